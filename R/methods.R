#' Print, format and summarise a fit
#'
#' `print()` shows a header (chains, iterations, warm-up, draws kept) and the
#' posterior summary table. `summary()` computes that table: posterior mean,
#' standard deviation, the 2.5%, 50% and 97.5% quantiles, the effective
#' sample size, R-hat (with two chains or more) and the acceptance rate of
#' each parameter. Its print method says in words when the chains have not
#' converged (R-hat above 1.01) or give too few effective draws (below 400),
#' and what to do about it.
#'
#' @param x,object A `wexlin_fit` from [weibull_mcmc()], or for the
#'   `summary.wexlin_fit` methods, its summary.
#' @param digits Number of significant digits for the estimates.
#' @param ... Unused; for compatibility with the generics.
#' @return `format()` a character vector of lines; `print()` its argument,
#'   invisibly; `summary()` an object of class `summary.wexlin_fit`, whose
#'   table `as.data.frame()` returns.
#' @examples
#' fit <- weibull_mcmc(ball_bearings$time, seed = 1)
#' fit
#' s <- summary(fit)
#' s
#' as.data.frame(s)
#' @name wexlin_fit
NULL

#' @rdname wexlin_fit
#' @export
format.wexlin_fit <- function(x, digits = 4, ...) {
  c(fit_header(x), "", format_table(summary_table(x), digits))
}

#' @rdname wexlin_fit
#' @export
print.wexlin_fit <- function(x, digits = 4, ...) {
  cat(format(x, digits = digits), sep = "\n")
  invisible(x)
}

#' @rdname wexlin_fit
#' @export
summary.wexlin_fit <- function(object, ...) {
  structure(
    list(table = summary_table(object), header = fit_header(object)),
    class = "summary.wexlin_fit"
  )
}

#' @rdname wexlin_fit
#' @export
format.summary.wexlin_fit <- function(x, digits = 4, ...) {
  c(x$header, "", format_table(x$table, digits), diagnostic_advice(x$table))
}

#' @rdname wexlin_fit
#' @export
print.summary.wexlin_fit <- function(x, digits = 4, ...) {
  cat(format(x, digits = digits), sep = "\n")
  invisible(x)
}

#' @rdname wexlin_fit
#' @param row.names,optional Passed on by [as.data.frame()]; unused.
#' @export
as.data.frame.summary.wexlin_fit <- function(x, row.names = NULL,
                                             optional = FALSE, ...) {
  x$table
}

fit_header <- function(x) {
  s <- x$settings
  n_keep <- dim(x$draws)[1]
  thin <- if (is.null(s$thin) || s$thin == 1) "" else sprintf(", every %dth kept", s$thin)
  d <- x$data
  failures <- sum(d$event)
  units <- sum(1 + d$removed) + if (is.null(x$terminal)) 0 else x$terminal$count
  c(
    "Weibull lifetime model, Metropolis sampling (wexlin)",
    sprintf("Data: %d times, %s failures, %s units in all%s",
            nrow(d), format(failures), format(units),
            if (is.null(x$terminal)) "" else
              sprintf(", %s still on test at %s", format(x$terminal$count),
                      format(x$terminal$time))),
    sprintf("Chains: %d; iter = %d, warmup = %d%s; draws kept: %d per chain, %d in all",
            s$chains, s$iter, s$warmup, thin, n_keep, n_keep * s$chains)
  )
}

summary_table <- function(x) {
  variables <- dimnames(x$draws)$variable
  all <- as.matrix.wexlin_fit(x)
  quantiles <- t(apply(all, 2, stats::quantile, probs = c(0.025, 0.5, 0.975),
                       names = FALSE))
  diag <- diagnostics(x)
  data.frame(
    variable = variables,
    mean = colMeans(all),
    sd = apply(all, 2, stats::sd),
    `2.5%` = quantiles[, 1], `50%` = quantiles[, 2], `97.5%` = quantiles[, 3],
    ess = diag$ess,
    rhat = diag$rhat,
    acceptance = colMeans(x$acceptance),
    row.names = variables, check.names = FALSE
  )
}

format_table <- function(table, digits) {
  shown <- table[, c("mean", "sd", "2.5%", "50%", "97.5%")]
  shown[] <- lapply(shown, formatC, digits = digits, format = "fg")
  shown$ess <- ifelse(is.na(table$ess), "NA", format(round(table$ess)))
  shown$rhat <- ifelse(is.na(table$rhat), "NA", sprintf("%.3f", table$rhat))
  shown$accept <- ifelse(is.na(table$acceptance), "NA",
                         sprintf("%.2f", table$acceptance))
  utils::capture.output(print(as.matrix(shown), quote = FALSE, right = TRUE))
}

diagnostic_advice <- function(table) {
  advice <- character()
  high_rhat <- table$variable[!is.na(table$rhat) & table$rhat > 1.01]
  if (length(high_rhat) > 0) {
    advice <- c(advice, "", paste0(
      "Warning: R-hat is above 1.01 for ", paste(high_rhat, collapse = " and "),
      ": the chains have not converged to one distribution. Run more ",
      "iterations (larger `iter` and `warmup`) or more chains, and look at ",
      "the trace plot."))
  }
  low_ess <- table$variable[!is.na(table$ess) & table$ess < 400]
  if (length(low_ess) > 0) {
    advice <- c(advice, "", paste0(
      "Warning: the effective sample size is below 400 for ",
      paste(low_ess, collapse = " and "), ": too few independent draws for ",
      "stable quantiles. Run more iterations (larger `iter`) or more chains."))
  }
  if (length(advice) > 0) strwrap(advice, width = 78, exdent = 2) else advice
}

#' Convert the draws of a fit
#'
#' `as.array()` gives the draws as a 3-d array `[iteration, chain,
#' variable]`; `as.matrix()` as a matrix with one row per draw (the chains
#' one after another) and one column per parameter; `as.data.frame()` as a
#' data frame with the columns `.chain`, `.iteration`, `.draw`, `alpha` and
#' `beta`. [coda::as.mcmc.list()] and, with the posterior package installed,
#' `posterior::as_draws_array()` and `posterior::as_draws()` convert a fit
#' for those packages' tools.
#'
#' @param x A `wexlin_fit` from [weibull_mcmc()].
#' @param row.names,optional Unused; for compatibility with [as.data.frame()].
#' @param ... Unused.
#' @return The draws in the form named.
#' @examples
#' fit <- weibull_mcmc(ball_bearings$time, seed = 1)
#' dim(as.array(fit))
#' head(as.data.frame(fit))
#' coda::gelman.diag(coda::as.mcmc.list(fit))
#' @name wexlin_draws
NULL

#' @rdname wexlin_draws
#' @export
as.array.wexlin_fit <- function(x, ...) {
  x$draws
}

#' @rdname wexlin_draws
#' @export
as.matrix.wexlin_fit <- function(x, ...) {
  d <- dim(x$draws)
  out <- matrix(x$draws, nrow = d[1] * d[2], ncol = d[3])
  colnames(out) <- dimnames(x$draws)$variable
  out
}

#' @rdname wexlin_draws
#' @export
as.data.frame.wexlin_fit <- function(x, row.names = NULL, optional = FALSE, ...) {
  d <- dim(x$draws)
  values <- as.matrix.wexlin_fit(x)
  data.frame(
    .chain = rep(seq_len(d[2]), each = d[1]),
    .iteration = rep(seq_len(d[1]), times = d[2]),
    .draw = seq_len(d[1] * d[2]),
    values
  )
}

#' @rdname wexlin_draws
#' @importFrom coda as.mcmc.list
#' @export
as.mcmc.list.wexlin_fit <- function(x, ...) {
  thin <- if (is.null(x$settings$thin)) 1L else x$settings$thin
  start <- x$settings$warmup + thin
  d <- dim(x$draws)
  coda::mcmc.list(lapply(seq_len(d[2]), function(k) {
    values <- matrix(x$draws[, k, ], nrow = d[1], ncol = d[3],
                     dimnames = list(NULL, dimnames(x$draws)$variable))
    coda::mcmc(values, start = start, thin = thin)
  }))
}

#' @rdname wexlin_draws
#' @exportS3Method posterior::as_draws_array
as_draws_array.wexlin_fit <- function(x, ...) {
  posterior::as_draws_array(x$draws)
}

#' @rdname wexlin_draws
#' @exportS3Method posterior::as_draws
as_draws.wexlin_fit <- function(x, ...) {
  posterior::as_draws_array(x$draws)
}
