# Predictions from the posterior draws: lives of new units, failure counts in
# a fleet, and comparisons of two fits.

#' @importFrom rstantools posterior_predict
#' @export
rstantools::posterior_predict

#' Lives of new units, drawn from the posterior predictive distribution
#'
#' Draws the life of a new unit from the Weibull distribution of each
#' posterior draw of \eqn{(\alpha, \beta)}: the posterior predictive
#' distribution, which carries the uncertainty of the parameters as well as
#' the unit-to-unit scatter. The generic is the one of rstantools, which
#' rstanarm and brms also use.
#'
#' @param object A `wexlin_fit`.
#' @param n Number of lives to draw; by default one per posterior draw. They
#'   use evenly spaced posterior draws, each the same number of times (within
#'   one) when `n` exceeds their number.
#' @param seed `NULL` to use R's random state, or one whole number to make
#'   the draws reproducible and leave R's random state as it was.
#' @param ... Unused.
#' @return A numeric vector of `n` lives.
#' @examples
#' fit <- weibull_mcmc(ball_bearings$time, seed = 1)
#' life <- posterior_predict(fit, 1000, seed = 1)
#' quantile(life, c(0.1, 0.5, 0.9))
#' @export
posterior_predict.wexlin_fit <- function(object, n = NULL, seed = NULL, ...) {
  call <- sys.call()
  theta <- as.matrix.wexlin_fit(object)
  n <- if (is.null(n)) nrow(theta) else check_whole(n, "n", 1, call = call)
  seed <- check_seed(seed, call)
  use <- spread_draws(nrow(theta), n)
  with_seed(seed, stats::rweibull(n, shape = theta[use, "alpha"],
                                  scale = theta[use, "beta"]))
}

#' Forecast the failures of a fleet
#'
#' For a fleet whose units have survived to the ages `age` (`count` units at
#' each), the number of failures within each `horizon`. A unit of age
#' \eqn{a} fails within the next \eqn{h} with probability
#' \eqn{1 - R(a + h) / R(a)}, so for each posterior draw the expected number
#' of failures is the sum of these over the units, and the number itself is
#' a sum of binomial counts.
#'
#' @param fit A `wexlin_fit`.
#' @param age Ages the units have survived to: non-negative finite numbers.
#' @param horizon Lengths of time ahead: positive finite numbers.
#' @param count Number of units at each age: whole non-negative numbers,
#'   recycled from length 1.
#' @param level Probability of both intervals.
#' @param seed `NULL` to use R's random state for the predictive counts, or
#'   one whole number to make them reproducible and leave R's random state as
#'   it was.
#' @return A data frame with one row per horizon and the columns `horizon`;
#'   `expected`, the posterior median of the expected number of failures;
#'   `lower` and `upper`, its equal-tailed credible interval; and
#'   `pred_lower` and `pred_upper`, the equal-tailed posterior predictive
#'   interval of the number of failures itself. The predictive interval comes
#'   from one simulated count per posterior draw, or several when there are
#'   fewer than 4000 draws, so that at least 4000 counts are simulated.
#' @examples
#' fit <- weibull_mcmc(ball_bearings$time, seed = 1)
#' # 500 bearings at 20 and 300 at 40 million revolutions: failures in the
#' # next 5 and 10 million.
#' forecast_failures(fit, age = c(20, 40), horizon = c(5, 10),
#'                   count = c(500, 300), seed = 1)
#' @export
forecast_failures <- function(fit, age, horizon, count = 1, level = 0.95,
                              seed = NULL) {
  call <- sys.call()
  check_fit(fit, call)
  if (missing(age)) wexlin_abort("`age` must be supplied: the units' ages.", call)
  if (missing(horizon)) {
    wexlin_abort("`horizon` must be supplied: the lengths of time ahead.", call)
  }
  age <- check_numeric_vector(age, "age", call)
  check_elements(age, age < 0, "age", "not be negative", call)
  if (length(age) == 0) wexlin_abort("`age` must contain at least one age.", call)
  horizon <- check_numeric_vector(horizon, "horizon", call)
  check_elements(horizon, horizon <= 0, "horizon", "be positive", call)
  if (length(horizon) == 0) {
    wexlin_abort("`horizon` must contain at least one length of time.", call)
  }
  count <- check_numeric_vector(count, "count", call)
  if (length(count) != 1 && length(count) != length(age)) {
    wexlin_abort(sprintf("`count` must have length 1 or %d (the number of ages), not %d.",
                         length(age), length(count)), call)
  }
  check_elements(count, count < 0 | count != round(count), "count",
                 "be whole non-negative numbers", call)
  count <- rep_len(count, length(age))
  check_level(level, call)
  seed <- check_seed(seed, call)

  theta <- as.matrix.wexlin_fit(fit)
  reps <- max(1L, ceiling(4000 / nrow(theta)))
  tail <- (1 - level) / 2
  rows <- with_seed(seed, lapply(horizon, function(h) {
    expected <- numeric(nrow(theta))
    simulated <- numeric(nrow(theta) * reps)
    for (i in seq_along(age)) {
      if (count[i] == 0) next
      p <- failure_probability(age[i], h, theta)
      expected <- expected + count[i] * p
      simulated <- simulated + stats::rbinom(length(simulated), count[i], p)
    }
    c(stats::quantile(expected, c(0.5, tail, 1 - tail), names = FALSE),
      stats::quantile(simulated, c(tail, 1 - tail), names = FALSE, type = 1))
  }))
  q <- matrix(unlist(rows), ncol = 5, byrow = TRUE)
  data.frame(horizon = horizon, expected = q[, 1], lower = q[, 2],
             upper = q[, 3], pred_lower = q[, 4], pred_upper = q[, 5])
}

# 1 - R(a + h) / R(a) for each draw, without cancellation for small h.
failure_probability <- function(a, h, theta) {
  alpha <- theta[, "alpha"]
  beta <- theta[, "beta"]
  -expm1(-(((a + h) / beta)^alpha - (a / beta)^alpha))
}

#' Compare two fits on a derived quantity
#'
#' Puts the draws of a quantity from two independent fits side by side, draw
#' by draw, and reports the posterior of their ratio and difference and the
#' posterior probability that the first exceeds the second; and, for lives,
#' the probability that a new unit of the first design outlasts a new unit of
#' the second. When the fits have different numbers of draws, the longer is
#' thinned to evenly spaced draws to match the shorter; draws of independent
#' fits may be paired in any order. Fits run with the same `seed` are not
#' independent (a warning of class `wexlin_warning_shared_seed` says so).
#'
#' @param a,b `wexlin_fit`s, for example two levels of a grouped fit.
#' @param quantity A function of a fit giving one value per posterior draw
#'   (such as `function(fit) life_quantile(fit, 0.1, draws = TRUE)`, the
#'   default, the B10 life).
#' @param level Probability of the credible intervals.
#' @param seed `NULL`, or one whole number making the probability of
#'   outlasting, which uses one simulated life per draw, reproducible (R's
#'   random state is then left as it was).
#' @return An object of class `wexlin_comparison`: a list with `quantity`
#'   (its label), `summary` (a data frame with rows `a`, `b`, `ratio` (a / b)
#'   and `difference` (a - b), and columns `estimate` (median), `lower`,
#'   `upper`), `prob_greater` (the posterior probability that the quantity of
#'   `a` exceeds that of `b`), `prob_outlasts` (the probability that a new
#'   unit of `a` outlives a new unit of `b`), `n_draws` and `draws` (a data
#'   frame of the matched draws of `a`, `b` and their ratio).
#' @examples
#' old <- weibull_mcmc(ball_bearings$time, seed = 1)
#' new <- weibull_mcmc(ball_bearings$time * 1.3, seed = 2)
#' compare_fits(new, old, seed = 1)
#' compare_fits(new, old, function(fit) reliability(fit, 50, draws = TRUE))
#' @export
compare_fits <- function(a, b, quantity = NULL, level = 0.95, seed = NULL) {
  call <- sys.call()
  check_fit(a, call)
  check_fit(b, call)
  label <- if (is.null(quantity)) "B10 life" else
    paste(deparse(substitute(quantity)), collapse = " ")
  if (is.null(quantity)) quantity <- function(fit) life_quantile(fit, 0.1, draws = TRUE)
  if (!is.function(quantity)) {
    wexlin_abort(sprintf("`quantity` must be a function of a fit, not %s.",
                         describe(quantity)), call)
  }
  check_level(level, call)
  seed <- check_seed(seed, call)
  warn_shared_seed(a, b, call)
  qa <- quantity_draws(quantity, a, "a", call)
  qb <- quantity_draws(quantity, b, "b", call)
  m <- min(length(qa), length(qb))
  ia <- spread_draws(length(qa), m)
  ib <- spread_draws(length(qb), m)
  qa <- qa[ia]
  qb <- qb[ib]
  ta <- as.matrix.wexlin_fit(a)[ia, , drop = FALSE]
  tb <- as.matrix.wexlin_fit(b)[ib, , drop = FALSE]
  # E[R_a(T_b)] with one life T_b per pair: the chance that a's unit is
  # still running when b's fails.
  life_b <- with_seed(seed, stats::rweibull(m, shape = tb[, "alpha"],
                                            scale = tb[, "beta"]))
  outlasts <- mean(exp(-(life_b / ta[, "beta"])^ta[, "alpha"]))
  values <- cbind(a = qa, b = qb, ratio = qa / qb, difference = qa - qb)
  summary <- interval_table(values, level)
  rownames(summary) <- colnames(values)
  structure(
    list(quantity = label, summary = summary, prob_greater = mean(qa > qb),
         prob_outlasts = outlasts, level = level, n_draws = m,
         draws = data.frame(a = qa, b = qb, ratio = qa / qb)),
    class = "wexlin_comparison"
  )
}

# Two Markov chain fits run from one seed use the same random numbers, so
# their draws are coupled and a draw-by-draw comparison understates the
# spread of a ratio or a difference.
warn_shared_seed <- function(a, b, call) {
  sa <- a$settings$seed
  sb <- b$settings$seed
  if (!identical(a, b) && !is.null(sa) && identical(sa, sb)) {
    warning(structure(
      class = c("wexlin_warning_shared_seed", "wexlin_warning", "warning", "condition"),
      list(message = paste0(
        "The two fits were run with the same seed, so their draws are not ",
        "independent and draw-by-draw comparisons understate the spread. ",
        "Refit one of them with another seed."), call = call)))
  }
}

quantity_draws <- function(quantity, fit, arg, call) {
  values <- quantity(fit)
  n <- nrow(as.matrix.wexlin_fit(fit))
  if (!is.numeric(values) || length(values) != n ||
      (!is.null(dim(values)) && ncol(values) != 1)) {
    wexlin_abort(sprintf(paste0(
      "`quantity` must give one number per posterior draw: %d for `%s`, ",
      "not %s."), n, arg, describe(values)), call)
  }
  as.double(values)
}

#' @rdname compare_fits
#' @param x A `wexlin_comparison`.
#' @param digits Number of significant digits.
#' @param ... Unused.
#' @export
format.wexlin_comparison <- function(x, digits = 4, ...) {
  shown <- x$summary
  shown[] <- lapply(shown, formatC, digits = digits, format = "fg")
  names(shown) <- c("median", sprintf("%g%% lower", 100 * x$level),
                    sprintf("%g%% upper", 100 * x$level))
  c(sprintf("Comparison of two fits on %s, %d matched draws", x$quantity,
            x$n_draws),
    "",
    utils::capture.output(print(as.matrix(shown), quote = FALSE, right = TRUE)),
    "",
    sprintf("P(a > b) = %.3f", x$prob_greater),
    sprintf("P(a new unit of a outlasts one of b) = %.3f", x$prob_outlasts))
}

#' @rdname compare_fits
#' @export
print.wexlin_comparison <- function(x, digits = 4, ...) {
  cat(format(x, digits = digits), sep = "\n")
  invisible(x)
}

# `n` indices into `total` draws, evenly spaced; each draw used the same
# number of times (within one) when n > total.
spread_draws <- function(total, n) {
  ((seq_len(n) - 1) * as.double(total)) %/% n + 1
}

