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
#' interval. A fit that missed its convergence targets (see [weibull_mcmc()])
#' is mentioned once per session, by a message of class
#' `wexlin_convergence_message`.
#'
#' @param fit A `wexlin_fit` from [weibull_mcmc()].
#' @param t Times: non-negative finite numbers.
#' @param p Shares failed: numbers strictly between 0 and 1.
#' @param level Probability of the credible interval.
#' @return A data frame with one row per value of `t` or `p` (one row for
#'   `mean_life()`), with the columns `t` or `p`, `estimate` (posterior
#'   median), `lower` and `upper` (the interval's bounds).
#' @examples
#' fit <- weibull_mcmc(ball_bearings$time, seed = 1)
#' reliability(fit, c(25, 50, 100))
#' life_quantile(fit, c(0.01, 0.1, 0.5))
#' mean_life(fit)
#' @export
reliability <- function(fit, t, level = 0.95) {
  call <- sys.call()
  check_fit(fit, call)
  if (missing(t)) wexlin_abort("`t` must be supplied: the times.", call)
  t <- check_numeric_vector(t, "t", call)
  check_elements(t, t < 0, "t", "not be negative", call)
  check_level(level, call)
  mention_unconverged(fit)
  draws <- as.matrix.wexlin_fit(fit)
  values <- vapply(t, function(ti) exp(-(ti / draws[, "beta"])^draws[, "alpha"]),
                   numeric(nrow(draws)))
  cbind(data.frame(t = t), interval_table(values, level))
}

#' @rdname reliability
#' @export
life_quantile <- function(fit, p, level = 0.95) {
  call <- sys.call()
  check_fit(fit, call)
  if (missing(p)) wexlin_abort("`p` must be supplied: the shares failed.", call)
  p <- check_numeric_vector(p, "p", call)
  check_elements(p, p <= 0 | p >= 1, "p", "lie strictly between 0 and 1", call)
  check_level(level, call)
  mention_unconverged(fit)
  draws <- as.matrix.wexlin_fit(fit)
  values <- vapply(p, function(pi) {
    draws[, "beta"] * (-log(1 - pi))^(1 / draws[, "alpha"])
  }, numeric(nrow(draws)))
  cbind(data.frame(p = p), interval_table(values, level))
}

#' @rdname reliability
#' @export
mean_life <- function(fit, level = 0.95) {
  call <- sys.call()
  check_fit(fit, call)
  check_level(level, call)
  mention_unconverged(fit)
  draws <- as.matrix.wexlin_fit(fit)
  values <- draws[, "beta"] * gamma(1 + 1 / draws[, "alpha"])
  interval_table(matrix(values, ncol = 1), level)
}

# Posterior median and equal-tailed interval of each column of `values`.
interval_table <- function(values, level) {
  tail <- (1 - level) / 2
  q <- apply(values, 2, stats::quantile, probs = c(0.5, tail, 1 - tail),
             names = FALSE)
  q <- matrix(q, nrow = 3)
  data.frame(estimate = q[1, ], lower = q[2, ], upper = q[3, ])
}
