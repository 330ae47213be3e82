# A fit whose five draws are fixed by hand.
hand_fit <- function(alpha = c(0.8, 1.2, 1.5, 2, 3), beta = c(40, 60, 50, 80, 100)) {
  fit <- quick_fit(iter = 5, warmup = 0, chains = 1)
  fit$draws <- array(c(alpha, beta), dim = c(length(alpha), 1, 2),
                     dimnames = list(iteration = seq_along(alpha), chain = "1",
                                     variable = c("alpha", "beta")))
  fit$settings$seed <- NULL # drawn by hand, from no seed
  fit
}

test_that("forecast_failures matches a hand computation on five draws", {
  fit <- hand_fit()
  alpha <- c(0.8, 1.2, 1.5, 2, 3)
  beta <- c(40, 60, 50, 80, 100)
  surv <- function(t) exp(-(t / beta)^alpha)
  age <- c(10, 30)
  count <- c(40, 10)
  f <- forecast_failures(fit, age, horizon = c(5, 20), count = count, seed = 3)
  expect_named(f, c("horizon", "expected", "lower", "upper", "pred_lower", "pred_upper"))
  for (i in 1:2) {
    h <- f$horizon[i]
    expected <- count[1] * (1 - surv(age[1] + h) / surv(age[1])) +
      count[2] * (1 - surv(age[2] + h) / surv(age[2]))
    expect_equal(unlist(f[i, c("expected", "lower", "upper")], use.names = FALSE),
                 unname(quantile(expected, c(0.5, 0.025, 0.975))))
  }
  # One age: the count is a mixture over the draws of binomials, whose exact
  # quantiles the simulated interval must hit (the oracle is kept away from
  # a step of its distribution function, beyond Monte Carlo reach).
  one <- forecast_failures(fit, 20, horizon = 10, count = 50, level = 0.8, seed = 4)
  p <- 1 - surv(30) / surv(20)
  cdf <- vapply(-1:50, function(k) mean(pbinom(k, 50, p)), numeric(1))
  step <- function(q) which(cdf >= q)[1] - 2 # the count k with F(k - 1) < q <= F(k)
  lower <- step(0.1)
  upper <- step(0.9)
  expect_true(all(abs(cdf[rep(c(lower, upper), each = 2) + 1:2] - c(0.1, 0.1, 0.9, 0.9)) > 0.015))
  expect_identical(c(one$pred_lower, one$pred_upper), c(lower, upper))
  # Reproducible under a seed, and R's random state is left alone.
  set.seed(1)
  before <- .Random.seed
  expect_identical(forecast_failures(fit, age, 5, count, seed = 3),
                   f[1, , drop = FALSE])
  expect_identical(.Random.seed, before)
})

test_that("posterior_predict draws lives from evenly spread posterior draws", {
  fit <- hand_fit()
  set.seed(9)
  before <- .Random.seed
  life <- posterior_predict(fit, 10, seed = 2)
  expect_identical(.Random.seed, before)
  # Each of the five draws twice, in order: the same as rweibull on them.
  withr::with_seed(2, expected <- rweibull(10, shape = rep(c(0.8, 1.2, 1.5, 2, 3), each = 2),
                                           scale = rep(c(40, 60, 50, 80, 100), each = 2)))
  expect_identical(life, expected)
  expect_length(posterior_predict(fit), 5)
  expect_error(posterior_predict(fit, 0), class = "wexlin_error")
})

test_that("compare_fits pairs draws after thinning the longer fit", {
  a <- hand_fit()
  b <- hand_fit(alpha = seq(1, 2.8, by = 0.2), beta = seq(20, 65, by = 5))
  cmp <- compare_fits(a, b, seed = 1)
  expect_s3_class(cmp, "wexlin_comparison")
  expect_identical(cmp$n_draws, 5L)
  b10_a <- c(life_quantile(a, 0.1, draws = TRUE))
  b10_b <- c(life_quantile(b, 0.1, draws = TRUE))[c(1, 3, 5, 7, 9)]
  expect_identical(cmp$draws$ratio, b10_a / b10_b)
  expect_identical(cmp$prob_greater, mean(b10_a > b10_b))
  expect_identical(cmp$summary["ratio", "estimate"], median(b10_a / b10_b))
  # A fit against itself: no preference either way for a new unit.
  # S(T) is uniform for T of the same law: 4000 pairs give 0.5 +- 0.0046.
  big <- hand_fit(alpha = rep(c(1, 2), 2000), beta = rep(c(10, 30), 2000))
  expect_lt(abs(compare_fits(big, big, seed = 1)$prob_outlasts - 0.5), 4 * 0.0046)
  expect_error(compare_fits(a, b, function(fit) 1), class = "wexlin_error")
  # Chains from one seed share their random numbers: not independent.
  x <- quick_fit(iter = 20)
  y <- quietly(weibull_mcmc(ball_bearings$time * 2, iter = 20, chains = 2, seed = 7))
  expect_warning(compare_fits(x, y), class = "wexlin_warning_shared_seed")
  expect_snapshot(print(cmp))
})

test_that("prediction functions validate their arguments", {
  fit <- hand_fit()
  cases <- list(
    quote(forecast_failures(fit, -1, 5)), quote(forecast_failures(fit, 1, 0)),
    quote(forecast_failures(fit, 1)), quote(forecast_failures(fit, c(1, 2), 5, count = 1:3)),
    quote(forecast_failures(fit, 1, 5, count = 1.5)), quote(forecast_failures(list(), 1, 5)),
    quote(posterior_predict(fit, seed = "a")), quote(compare_fits(fit, 1))
  )
  for (case in cases) {
    expect_error(eval(case), class = "wexlin_error", label = deparse(case))
  }
})
