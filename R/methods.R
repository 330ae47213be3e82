#' Print, format and summarise a fit
#'
#' `print()` shows a header (the data, and how the draws were made) and the
#' posterior summary. `summary()` computes it: for each parameter the
#' posterior median and the 2.5% and 97.5% quantiles, then the mean, each
#' with its Monte Carlo standard error (from [posterior::mcse_median()],
#' [posterior::mcse_quantile()] and [posterior::mcse_mean()]; for medians and
#' quantiles, infinite draws count as the largest doubles, which keeps their
#' order). An error at least as large as its estimate is flagged with `!`:
#' the draws fix that figure only to its order of magnitude. For a
#' [weibull_mcmc()] fit it adds the rank-normalised split R-hat and the bulk
#' and tail effective sample sizes (Vehtari et al. 2021, from the posterior
#' package, see [diagnostics()]) and the acceptance rate; its print method
#' says in words when R-hat is above 1.01 or an effective sample size below
#' 400, and what to do about it. A [weibull_exact()] fit has independent
#' draws, so there are no chain diagnostics to show, and the print says so.
#'
#' @section Means:
#' Medians and quantiles lead because they are finite and stable. Under the
#' prior \eqn{1/(\alpha\beta)} the posterior mean of the scale \eqn{\beta} is
#' infinite for every data set: given \eqn{\alpha}, \eqn{\beta^{-\alpha}}
#' has a Gamma distribution with shape \eqn{d}, the sum of the event weights,
#' so \eqn{E[\beta \mid \alpha]} is infinite whenever \eqn{\alpha \le 1/d},
#' and that region has positive posterior mass. The average of the draws of
#' \eqn{\beta} is finite, but it does not settle down as the draws grow: rare
#' huge draws move it without bound. The summary therefore reports the mean
#' of \eqn{\beta} as `Inf` (with no standard error), and its standard
#' deviation is not shown. The mean of \eqn{\alpha} is finite and shown, as a
#' mean. For the same reason [mean_life()] reports the posterior median of
#' the mean life.
#'
#' @param x,object A `wexlin_fit` from [weibull_mcmc()] or
#'   [weibull_exact()], or for the `summary.wexlin_fit` methods, its summary.
#' @param digits Number of significant digits for the estimates (Monte Carlo
#'   standard errors get two).
#' @param ... Unused; for compatibility with the generics.
#' @return `format()` a character vector of lines; `print()` its argument,
#'   invisibly; `summary()` an object of class `summary.wexlin_fit`, whose
#'   table `as.data.frame()` returns: one row per parameter with the columns
#'   `variable`, `median`, `mcse_median`, `2.5%`, `mcse_2.5%`, `97.5%`,
#'   `mcse_97.5%`, `mean`, `mcse_mean`, and for Metropolis fits `rhat`,
#'   `ess_bulk`, `ess_tail` and `acceptance`.
#' @references Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and
#'   Bürkner, P.-C. (2021). Rank-normalization, folding, and localization: an
#'   improved R-hat for assessing convergence of MCMC. *Bayesian Analysis*
#'   16(2), 667--718.
#' @examples
#' fit <- weibull_exact(ball_bearings$time, seed = 1)
#' fit
#' as.data.frame(summary(fit))
#'
#' chains <- weibull_mcmc(ball_bearings$time, seed = 1)
#' s <- summary(chains)
#' s
#' @name wexlin_fit
NULL

#' @rdname wexlin_fit
#' @export
format.wexlin_fit <- function(x, digits = 4, ...) {
  format(summary.wexlin_fit(x), digits = digits, advice = FALSE)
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
    list(table = summary_table(object), header = fit_header(object),
         method = fit_method(object), settings = object$settings),
    class = "summary.wexlin_fit"
  )
}

#' @rdname wexlin_fit
#' @param advice Whether to add advice on the diagnostics; `print()` of a fit
#'   leaves it out, that of its summary gives it.
#' @export
format.summary.wexlin_fit <- function(x, digits = 4, advice = TRUE, ...) {
  exact <- identical(x$method, "exact")
  c(x$header, "",
    "Posterior (Monte Carlo standard errors in brackets):",
    format_estimates(x$table, digits),
    if (!exact) c("", "Convergence (rank-normalised split R-hat, bulk and tail ESS):",
                  format_convergence(x$table)),
    "",
    strwrap(paste0(
      "The posterior mean of beta is infinite under the prior 1/(alpha beta): ",
      "read its median and quantiles (see ?summary.wexlin_fit)."), width = 78),
    if (exact) strwrap(paste0(
      "The draws are independent, from the exact posterior: they need no ",
      "warm-up or convergence diagnostics."), width = 78),
    if (!exact && advice) diagnostic_advice(x$table, x$settings))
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

# Fits made before the method was recorded are Metropolis fits.
fit_method <- function(x) {
  if (is.null(x$method)) "mcmc" else x$method
}

fit_header <- function(x) {
  s <- x$settings
  u <- unit_table(x)
  data_line <- sprintf("Data: %d times, %s failures, %s units in all%s",
                       nrow(x$data), format(sum(u$event)), format(sum(u$units)),
                       if (is.null(x$terminal)) "" else
                         sprintf(", %s still on test at %s", format(x$terminal$count),
                                 format(x$terminal$time)))
  extra <- c(field_line(x), prior_line(x$prior))
  if (identical(fit_method(x), "exact")) {
    return(c(
      "Weibull lifetime model, exact posterior (wexlin)",
      data_line, extra,
      sprintf("Draws: %d independent draw%s (inverse CDF on a grid of %d points)",
              s$draws, if (s$draws == 1) "" else "s", s$grid_points)
    ))
  }
  n_keep <- dim(x$draws)[1]
  thin <- if (is.null(s$thin) || s$thin == 1) "" else sprintf(", thin = %d", s$thin)
  c(
    "Weibull lifetime model, Metropolis sampling (wexlin)",
    data_line, extra,
    sprintf("Chains: %d; iter = %d, warmup = %d%s; draws kept: %d per chain, %d in all",
            s$chains, s$iter, s$warmup, thin, n_keep, n_keep * s$chains)
  )
}

# Parameters whose posterior mean is infinite under the prior 1/(alpha beta).
infinite_mean <- c(alpha = FALSE, beta = TRUE)

summary_table <- function(x) {
  variables <- dimnames(x$draws)$variable
  per_variable <- lapply(variables, function(v) {
    draws <- matrix(x$draws[, , v], nrow = dim(x$draws)[1])
    q <- stats::quantile(c(draws), c(0.5, 0.025, 0.975), names = FALSE)
    unbounded <- isTRUE(infinite_mean[v])
    ranked <- finite_draws(draws)
    c(median = q[1], mcse_median = mcse(posterior::mcse_median, ranked),
      `2.5%` = q[2], `mcse_2.5%` = mcse(posterior::mcse_quantile, ranked, 0.025),
      `97.5%` = q[3], `mcse_97.5%` = mcse(posterior::mcse_quantile, ranked, 0.975),
      mean = if (unbounded) Inf else mean(draws),
      mcse_mean = if (unbounded) NA_real_ else mcse(posterior::mcse_mean, draws))
  })
  table <- data.frame(variable = variables,
                      do.call(rbind, per_variable),
                      row.names = variables, check.names = FALSE)
  if (identical(fit_method(x), "exact")) return(table)
  diag <- draws_diagnostics(x$draws)
  table$rhat <- diag$rhat
  table$ess_bulk <- diag$ess_bulk
  table$ess_tail <- diag$ess_tail
  table$acceptance <- colMeans(x$acceptance)[variables]
  table
}

format_estimates <- function(table, digits) {
  pairs <- list(median = c("median", "mcse_median"),
                `2.5%` = c("2.5%", "mcse_2.5%"),
                `97.5%` = c("97.5%", "mcse_97.5%"),
                mean = c("mean", "mcse_mean"))
  loose <- FALSE
  shown <- vapply(pairs, function(cols) {
    estimate <- format_number(table[[cols[1]]], digits)
    error <- table[[cols[2]]]
    # An error as large as the estimate says only its order of magnitude:
    # flagged rather than read as a linear +-.
    wide <- !is.na(error) & error > 0 & error >= abs(table[[cols[1]]])
    loose <<- loose || any(wide)
    ifelse(is.na(error), estimate,
           sprintf("%s (%s%s)", estimate, format_number(error, 2),
                   ifelse(wide, "!", "")))
  }, character(nrow(table)))
  shown <- matrix(shown, nrow = nrow(table),
                  dimnames = list(table$variable, names(pairs)))
  c(utils::capture.output(print(shown, quote = FALSE, right = TRUE)),
    if (loose) strwrap(paste0(
      "(!) a Monte Carlo standard error at least as large as its estimate: ",
      "the draws fix that figure only to its order of magnitude."), width = 78))
}

# Significant digits, in fixed notation unless the number is very small or
# very large.
format_number <- function(x, digits) {
  fixed <- is.finite(x) & (x == 0 | (abs(x) >= 1e-3 & abs(x) < 1e7))
  trimws(ifelse(fixed, formatC(x, digits = digits, format = "fg"),
                formatC(x, digits = digits, format = "g")))
}

format_convergence <- function(table) {
  whole <- function(v) ifelse(is.na(v), "NA", format(round(v)))
  shown <- cbind(
    # Rounded up, so that a printed 1.010 passes the 1.01 target.
    rhat = ifelse(is.na(table$rhat), "NA",
                  sprintf("%.3f", ceiling(table$rhat * 1000 - 1e-9) / 1000)),
    ess_bulk = whole(table$ess_bulk),
    ess_tail = whole(table$ess_tail),
    accept = ifelse(is.na(table$acceptance), "NA", sprintf("%.2f", table$acceptance))
  )
  rownames(shown) <- table$variable
  utils::capture.output(print(shown, quote = FALSE, right = TRUE))
}

# The summary's advice on missed targets: the remedy the fit's warning
# names (unconverged_fix()), and, as there, a diagnostic that cannot be
# computed counts as missed. A summary saved without its fit's settings gets
# advice that holds for any run.
diagnostic_advice <- function(table, settings = NULL) {
  targets <- convergence_targets
  more <- if (is.null(settings)) "Run longer chains, or more of them" else
    paste0("For more draws, ", unconverged_fix(settings))
  ok <- targets_met(table)
  # "above 1.01 for beta", "above 1.01 or not computable for alpha and beta"
  missed <- function(what, miss, unknown) {
    if (!any(miss)) return(NULL)
    sprintf("%s%s for %s", what, if (any(unknown)) " or not computable" else "",
            paste(table$variable[miss], collapse = " and "))
  }
  rhat <- missed(sprintf("R-hat is above %s", targets$rhat), !ok$rhat,
                 is.na(table$rhat))
  ess <- missed(sprintf("the bulk or tail effective sample size is below %s", targets$ess),
                !(ok$bulk & ok$tail), is.na(table$ess_bulk) | is.na(table$ess_tail))
  advice <- c(
    if (!is.null(rhat)) c("", paste0(
      "Warning: ", rhat, ": the chains have not converged to one distribution. ",
      more, "; look at the trace plot, or use weibull_exact(), whose draws ",
      "are independent.")),
    if (!is.null(ess)) c("", paste0(
      "Warning: ", ess, ": too few independent draws for stable medians and ",
      "quantiles. ", more, "."))
  )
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
#' @param x A `wexlin_fit` from [weibull_mcmc()] or [weibull_exact()].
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
