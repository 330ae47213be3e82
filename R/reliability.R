#' Reliability, life quantiles and mean life
#'
#' Posterior summaries of reliability quantities, computed draw by draw from
#' the posterior draws of the shape \eqn{\alpha} and scale \eqn{\beta}:
#' * `reliability()`: the reliability (survival) function
#'   \eqn{R(t) = \exp(-(t/\beta)^\alpha)} at each time `t`;
#' * `life_quantile()`: the time by which a share `p` of the units has
#'   failed, \eqn{\beta(-\log(1 - p))^{1/\alpha}}; `p = 0.1` gives the B10
#'   life;
#' * `mean_life()`: the mean time to failure
#'   \eqn{\beta\,\Gamma(1 + 1/\alpha)}.
#'
#' Each is reported as its posterior median with an equal-tailed credible
#' interval, or with `draws = TRUE` as its draws, for quantities of your own
#' (see [compare_fits()]). For the mean life the median is the only sound
#' summary: the posterior mean of the mean life is infinite for every data
#' set under the prior \eqn{1/(\alpha\beta)}, since it is at least a constant
#' times that of \eqn{\beta}, which is (see the Means section of
#' [summary.wexlin_fit()]).
#' A fit that missed its convergence targets (see [weibull_mcmc()]) is
#' mentioned once per session, by a message of class
#' `wexlin_convergence_message`.
#'
#' @param fit A `wexlin_fit` from [weibull_mcmc()] or [weibull_exact()].
#' @param t Times: non-negative finite numbers.
#' @param p Shares failed: numbers strictly between 0 and 1.
#' @param level Probability of the credible interval.
#' @param draws `FALSE` for the summary, `TRUE` for the draws.
#' @return A data frame with one row per value of `t` or `p` (one row for
#'   `mean_life()`), with the columns `t` or `p`, `estimate` (the posterior
#'   median, not the mean), `lower` and `upper` (the interval's bounds). With
#'   `draws = TRUE`, a matrix with one row per posterior draw (the chains one
#'   after another, as [as.matrix.wexlin_fit()]) and one column per value of
#'   `t` or `p` (one column for `mean_life()`).
#' @examples
#' fit <- weibull_mcmc(ball_bearings$time, seed = 1)
#' reliability(fit, c(25, 50, 100))
#' life_quantile(fit, c(0.01, 0.1, 0.5))
#' mean_life(fit)
#' b10 <- life_quantile(fit, 0.1, draws = TRUE)
#' mean(b10 > 40) # posterior probability that the B10 life exceeds 40
#' @export
reliability <- function(fit, t, level = 0.95, draws = FALSE) {
  call <- sys.call()
  check_fit(fit, call)
  if (missing(t)) wexlin_abort("`t` must be supplied: the times.", call)
  t <- check_numeric_vector(t, "t", call)
  check_elements(t, t < 0, "t", "not be negative", call)
  check_level(level, call)
  check_flag(draws, "draws", call)
  mention_unconverged(fit)
  theta <- as.matrix.wexlin_fit(fit)
  values <- vapply(t, function(ti) exp(-(ti / theta[, "beta"])^theta[, "alpha"]),
                   numeric(nrow(theta)))
  # (t / beta)^alpha = exp(alpha (log t - centre) + log v); R(0) = 1.
  values <- in_range(values, fit, theta, function(alpha, log_v, centre) {
    vapply(t, function(ti) {
      if (ti == 0) return(rep(1, length(alpha)))
      exp(-exp(alpha * (log(ti) - centre) + log_v))
    }, numeric(length(alpha)))
  })
  report(values, data.frame(t = t), level, draws)
}

#' @rdname reliability
#' @export
life_quantile <- function(fit, p, level = 0.95, draws = FALSE) {
  call <- sys.call()
  check_fit(fit, call)
  if (missing(p)) wexlin_abort("`p` must be supplied: the shares failed.", call)
  p <- check_numeric_vector(p, "p", call)
  check_elements(p, p <= 0 | p >= 1, "p", "lie strictly between 0 and 1", call)
  check_level(level, call)
  check_flag(draws, "draws", call)
  mention_unconverged(fit)
  theta <- as.matrix.wexlin_fit(fit)
  values <- vapply(p, function(pi) {
    theta[, "beta"] * (-log(1 - pi))^(1 / theta[, "alpha"])
  }, numeric(nrow(theta)))
  values <- in_range(values, fit, theta, function(alpha, log_v, centre) {
    vapply(p, function(pi) exp(centre + (log(-log1p(-pi)) - log_v) / alpha),
           numeric(length(alpha)))
  })
  report(values, data.frame(p = p), level, draws)
}

#' @rdname reliability
#' @export
mean_life <- function(fit, level = 0.95, draws = FALSE) {
  call <- sys.call()
  check_fit(fit, call)
  check_level(level, call)
  check_flag(draws, "draws", call)
  mention_unconverged(fit)
  theta <- as.matrix.wexlin_fit(fit)
  values <- matrix(theta[, "beta"] * gamma(1 + 1 / theta[, "alpha"]), ncol = 1)
  values <- in_range(values, fit, theta, function(alpha, log_v, centre) {
    matrix(exp(centre - log_v / alpha + lgamma(1 + 1 / alpha)), ncol = 1)
  })
  report(values, NULL, level, draws)
}

# Draws whose beta left double precision (0 or Inf, at shapes near 0) make
# the plain formulas wrong or NaN (Inf * 0); for those rows, and any NaN,
# `log_form(alpha, log_v, centre)` recomputes the values from
# log v = log((beta / e^centre)^(-alpha)), which exact fits keep at full
# precision (other fits: centre 0 and log v = -alpha log beta). The other
# rows keep the plain formulas' values.
in_range <- function(values, fit, theta, log_form) {
  beta <- theta[, "beta"]
  bad <- !(beta > 0 & is.finite(beta)) | rowSums(is.nan(values)) > 0
  if (!any(bad)) return(values)
  log_v <- if (is.null(fit$log_v)) {
    list(values = -theta[, "alpha"] * log(beta), centre = 0)
  } else {
    fit$log_v
  }
  values[bad, ] <- log_form(theta[bad, "alpha"], log_v$values[bad], log_v$centre)
  values
}

# The draws of a quantity (one column per value of `at`), or their summary
# table with the values of `at` in front.
report <- function(values, at, level, draws) {
  if (draws) {
    colnames(values) <- if (is.null(at)) "mean_life" else
      paste0(names(at), "=", as.character(at[[1]]))
    return(values)
  }
  table <- interval_table(values, level)
  if (is.null(at)) table else cbind(at, table)
}

# Posterior median and equal-tailed interval of each column of `values`.
interval_table <- function(values, level) {
  tail <- (1 - level) / 2
  q <- apply(values, 2, stats::quantile, probs = c(0.5, tail, 1 - tail),
             names = FALSE)
  q <- matrix(q, nrow = 3)
  data.frame(estimate = q[1, ], lower = q[2, ], upper = q[3, ])
}
