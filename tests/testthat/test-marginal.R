# A small data set with every kind of row: failures, a censored unit,
# removals and a terminal term.
small_life <- function() {
  list(data = data.frame(time = c(0.8, 1.5, 2.1, 3.7, 4.0),
                         event = c(1, 1, 0, 1, 1), removed = c(0, 2, 0, 1, 0)),
       terminal = list(time = 5, count = 3))
}

# The log-likelihood written out term by term, on a grid of log alpha (rows)
# and log beta (columns).
brute_log_likelihood <- function(life, theta, log_beta) {
  d <- life$data
  t(vapply(theta, function(t) {
    alpha <- exp(t)
    ll <- 0
    for (j in seq_len(nrow(d))) {
      z <- log(d$time[j]) - log_beta
      ll <- ll + d$event[j] * (t - log_beta + (alpha - 1) * z) -
        (1 + d$removed[j]) * exp(alpha * z)
    }
    ll - life$terminal$count * exp(alpha * (log(life$terminal$time) - log_beta))
  }, numeric(length(log_beta))))
}

test_that("the marginal of log alpha and the Gamma of beta^-alpha match a 2-D grid", {
  life <- small_life()
  stats <- marginal_stats(life$data, life$terminal)
  theta <- seq(log(0.2), log(12), length.out = 301)
  log_beta <- seq(-10, 30, length.out = 8001)
  # On (log alpha, log beta) the prior 1/(alpha beta) cancels the Jacobian.
  ll <- brute_log_likelihood(life, theta, log_beta)
  joint <- exp(ll - max(ll))
  h <- log_beta[2] - log_beta[1]
  brute <- rowSums(joint) * h
  brute <- brute / sum(brute)
  exact <- exp(shape_log_density(theta, stats) - max(shape_log_density(theta, stats)))
  expect_lt(max(abs(exact / sum(exact) - brute)), 1e-8)
  # The same density, value and slope, from the grid's own terms.
  terms <- marginal_derivatives(theta, stats)
  expect_equal(terms[, "value"] - terms[1, "value"],
               shape_log_density(theta, stats) - shape_log_density(theta[1], stats),
               tolerance = 1e-12)
  slope <- diff(terms[, "value"]) / diff(theta)
  mid <- (terms[-1, "first"] + terms[-301, "first"]) / 2
  expect_lt(max(abs(slope - mid)), 1e-3 * max(abs(mid)))
  # Given alpha, v = beta^-alpha (centred) ~ Gamma(d, S(alpha)): its mean and
  # mean log from the grid's rows.
  for (i in c(60, 150, 240)) {
    alpha <- exp(theta[i])
    row <- joint[i, ] / sum(joint[i, ])
    log_v <- -alpha * (log_beta - stats$centre)
    log_s <- log_survival_sum(alpha, stats)
    expect_equal(sum(row * exp(log_v)), stats$d / exp(log_s), tolerance = 1e-8)
    expect_equal(sum(row * log_v), digamma(stats$d) - log_s, tolerance = 1e-8)
  }
})
