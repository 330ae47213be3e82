# The formula interface of the fitters: `Surv(time, status) ~ 1` with
# `data`, in which the row-wise arguments are looked up as in lm(); and
# `~ group`, one fit per level.

# Arguments evaluated in `data`, one value per row (or one for all).
row_arguments <- c("weights", "entry", "event", "removed")

# Fits `call` (a matched call of `fitter` whose `time` is a formula) in
# `env`, the caller's frame: one fit for `~ 1`, a `wexlin_fits` list by
# group otherwise.
fit_formula <- function(fitter, call, env) {
  args <- as.list(call)[-1]
  formula <- eval(args$time, env)
  data <- if (is.null(args$data)) NULL else eval(args$data, env)
  if (!is.null(data) && !is.data.frame(data)) {
    wexlin_abort(sprintf("`data` must be a data frame, not %s.", describe(data)), call)
  }
  if (length(formula) != 3) {
    wexlin_abort(paste0("`time` must be a two-sided formula such as ",
                        "Surv(time, status) ~ 1, not one without a left side."), call)
  }
  # Surv() need not be attached for the left side.
  lhs_env <- new.env(parent = environment(formula) %||% env)
  lhs_env$Surv <- survival::Surv
  time <- eval(formula[[2]], data, lhs_env)
  n <- if (inherits(time, "Surv")) nrow(time) else length(time)
  rowwise <- lapply(args[intersect(names(args), row_arguments)], function(e) {
    eval(e, data, env)
  })
  for (arg in names(rowwise)) {
    if (!is.null(rowwise[[arg]]) && !length(rowwise[[arg]]) %in% c(1, n)) {
      wexlin_abort(sprintf("`%s` must have length 1 or %d (the rows of the data), not %d.",
                           arg, n, length(rowwise[[arg]])), call)
    }
  }
  others <- lapply(args[setdiff(names(args), c("time", "data", row_arguments))],
                   eval, envir = env)
  fit_rows <- function(rows, label, others) {
    pick <- function(v) if (is.null(v) || length(v) == 1) v else v[rows]
    fit_args <- c(list(time = time[rows]), lapply(rowwise, pick), others)
    fit <- withCallingHandlers(
      do.call(fitter, fit_args),
      wexlin_error = function(e) {
        e$call <- call
        if (!is.null(label)) e$message <- sprintf("In group %s: %s", label, e$message)
        stop(e)
      }
    )
    fit$call <- call
    fit
  }
  group_terms <- attr(stats::terms(formula), "term.labels")
  if (length(group_terms) == 0) return(fit_rows(seq_len(n), NULL, others))
  group <- interaction(lapply(group_terms, function(term) {
    eval(str2lang(term), data, environment(formula) %||% env)
  }), drop = TRUE, sep = ":", lex.order = TRUE)
  if (length(group) != n || anyNA(group)) {
    wexlin_abort(sprintf(paste0(
      "The grouping (%s) must give one level, not missing, for each of the %d rows."),
      paste(group_terms, collapse = ", "), n), call)
  }
  # Draw-by-draw comparisons need independent draws, so each group gets
  # its own seed: seed, seed + 1, ... in the order of the levels.
  seed <- others$seed
  fits <- lapply(seq_along(levels(group)), function(k) {
    if (!is.null(seed)) others$seed <- group_seed(seed, k, call)
    fit_rows(which(group == levels(group)[k]), levels(group)[k], others)
  })
  names(fits) <- levels(group)
  structure(fits, class = "wexlin_fits", group = group_terms, call = call)
}

# `data` serves only a formula; without one it would be silently ignored.
check_no_data <- function(data, call = NULL) {
  if (!is.null(data)) {
    wexlin_abort(paste0("`data` is used only with a formula `time`, such as ",
                        "Surv(time, status) ~ 1; give the columns themselves ",
                        "otherwise."), call)
  }
}

group_seed <- function(seed, k, call) {
  seed <- check_seed(seed, call)
  as.integer((as.double(seed) + k - 1) %% .Machine$integer.max)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

#' Fits by group
#'
#' A formula with a right side, `Surv(time, status) ~ group`, gives one fit
#' per level of `group`: a `wexlin_fits` list of `wexlin_fit`s named by
#' level, which `[[` takes apart (for [compare_fits()], say). With a `seed`,
#' the groups get the seeds `seed`, `seed + 1`, ... in the order of their
#' levels, so that their draws are independent. Its print
#' method and `summary()` give a table by group: the units and failures, and
#' the posterior medians and equal-tailed intervals of \eqn{\alpha},
#' \eqn{\beta} and the B10 life.
#'
#' @param x,object A `wexlin_fits`.
#' @param level Probability of the intervals.
#' @param digits Number of significant digits.
#' @param row.names,optional Unused; for compatibility with [as.data.frame()].
#' @param ... Unused.
#' @return `summary()` and `as.data.frame()` the table as a data frame with
#'   the columns `group`, `units`, `failures`, and `estimate`, `lower` and
#'   `upper` of `alpha`, `beta` and `b10`; `format()` its lines; `print()` its
#'   argument, invisibly.
#' @examples
#' df <- data.frame(time = c(ball_bearings$time, ball_bearings$time * 1.4),
#'                  status = 1, design = rep(c("old", "new"), each = 23))
#' fits <- weibull_mcmc(Surv(time, status) ~ design, data = df, seed = 1)
#' fits
#' compare_fits(fits[["new"]], fits[["old"]])
#' @name wexlin_fits
NULL

#' @rdname wexlin_fits
#' @export
summary.wexlin_fits <- function(object, level = 0.95, ...) {
  check_level(level, sys.call())
  rows <- lapply(names(object), function(g) {
    fit <- object[[g]]
    u <- unit_table(fit)
    theta <- as.matrix.wexlin_fit(fit)
    values <- cbind(theta, life_quantile(fit, 0.1, draws = TRUE))
    q <- interval_table(values, level)
    data.frame(group = g, units = sum(u$units), failures = sum(u$event),
               alpha = q$estimate[1], alpha_lower = q$lower[1], alpha_upper = q$upper[1],
               beta = q$estimate[2], beta_lower = q$lower[2], beta_upper = q$upper[2],
               b10 = q$estimate[3], b10_lower = q$lower[3], b10_upper = q$upper[3])
  })
  structure(do.call(rbind, rows), level = level)
}

#' @rdname wexlin_fits
#' @export
as.data.frame.wexlin_fits <- function(x, row.names = NULL, optional = FALSE, ...) {
  table <- summary.wexlin_fits(x, ...)
  attr(table, "level") <- NULL
  table
}

#' @rdname wexlin_fits
#' @export
format.wexlin_fits <- function(x, digits = 4, level = 0.95, ...) {
  table <- summary.wexlin_fits(x, level = level)
  num <- function(v) formatC(v, digits = digits, format = "fg")
  cell <- function(name) {
    sprintf("%s [%s, %s]", num(table[[name]]), num(table[[paste0(name, "_lower")]]),
            num(table[[paste0(name, "_upper")]]))
  }
  shown <- data.frame(units = format(table$units), failures = format(table$failures),
                      alpha = cell("alpha"), beta = cell("beta"), B10 = cell("b10"),
                      row.names = table$group, check.names = FALSE)
  c(sprintf("Weibull fits by %s: %d groups", paste(attr(x, "group"), collapse = ":"),
            length(x)),
    sprintf("Posterior medians [%g%% intervals]", 100 * level),
    "",
    utils::capture.output(print(as.matrix(shown), quote = FALSE, right = TRUE)))
}

#' @rdname wexlin_fits
#' @export
print.wexlin_fits <- function(x, digits = 4, ...) {
  cat(format(x, digits = digits, ...), sep = "\n")
  invisible(x)
}
