#' Prior knowledge from earlier data: a power prior
#'
#' `historical()` describes life data from an earlier test or an earlier
#' design for the `prior` argument of [weibull_mcmc()]. It is a power prior:
#' the earlier data's likelihood raised to the power `discount`, times the
#' prior \eqn{1/(\alpha\beta)}. In the likelihood sum the earlier rows enter
#' with their event and survival weights multiplied by `discount`, so
#' `discount = 1` pools the two data sets and `discount = 0.5` counts each
#' earlier unit as half a unit.
#'
#' @inheritParams weibull_mcmc
#' @param weights Frequency weights of the earlier rows, or `NULL` for 1.
#' @param discount The power: one number with 0 < `discount` <= 1.
#' @return An object of class `wexlin_prior`: a list with `data` (a data frame
#'   of `time`, `event`, `removed` and, when given, `weight`), `terminal` and
#'   `discount`.
#' @examples
#' earlier <- historical(ball_bearings$time, discount = 0.5)
#' earlier
#' fit <- weibull_mcmc(c(30, 48, 61, 75), terminal_time = 80, terminal_count = 4,
#'                     prior = earlier, seed = 1)
#' fit
#' @export
historical <- function(time, event = 1, removed = 0, terminal_time = NULL,
                       terminal_count = 0, weights = NULL, discount = 1) {
  call <- sys.call()
  life <- life_data(time, event, removed, terminal_time, terminal_count, call,
                    event_given = !missing(event))
  life <- add_field_columns(life, weights, NULL, call)
  if (!is_number(discount) || discount <= 0 || discount > 1) {
    wexlin_abort(sprintf(paste0(
      "`discount` must be one number with 0 < discount <= 1 (the share of ",
      "the earlier data's weight kept), not %s."), describe(discount)), call)
  }
  structure(list(data = life$data, terminal = life$terminal,
                 discount = as.double(discount)),
            class = "wexlin_prior")
}

check_prior <- function(prior, call = NULL) {
  if (is.null(prior)) return(NULL)
  if (!inherits(prior, "wexlin_prior")) {
    wexlin_abort(sprintf("`prior` must be NULL or made by historical(), not %s.",
                         describe_class(prior)), call)
  }
  prior
}

# Failures and units the prior's data stand for, before and after discount.
prior_size <- function(prior) {
  d <- prior$data
  weight <- if (is.null(d$weight)) 1 else d$weight
  end <- if (is.null(prior$terminal)) 0 else prior$terminal$count
  failures <- sum(d$event * weight)
  units <- sum((1 + d$removed) * weight) + end
  list(failures = failures, units = units,
       worth_failures = failures * prior$discount,
       worth_units = units * prior$discount)
}

prior_line <- function(prior) {
  if (is.null(prior)) return(character())
  s <- prior_size(prior)
  sprintf(paste0("Prior: historical data (power prior), %s failures of %s ",
                 "units, discount %s: worth %s failures of %s units"),
          format(s$failures), format(s$units), format(prior$discount),
          format(signif(s$worth_failures, 4)), format(signif(s$worth_units, 4)))
}

#' @rdname historical
#' @param x A `wexlin_prior`.
#' @param ... Unused.
#' @export
format.wexlin_prior <- function(x, ...) {
  prior_line(x)
}

#' @rdname historical
#' @export
print.wexlin_prior <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}
