grouped <- data.frame(time = c(10, 20, 30, 40, 50), event = c(1, 1, 0, 1, 0),
                      removed = c(0, 1, 0, 0, 0), n = c(3, 2, 5, 1, 4))

# Each grouped row written out as n[j] rows of weight 1.
expanded <- grouped[rep(seq_len(nrow(grouped)), grouped$n), c("time", "event", "removed")]

test_that("frequency weights give the likelihood of the expanded rows", {
  fit <- quietly(weibull_mcmc(grouped$time, grouped$event, grouped$removed,
                      weights = grouped$n, iter = 10, chains = 1, seed = 1))
  expect_identical(fit$rows$data, data.frame(
    time = grouped$time, event = c(3, 2, 0, 1, 0), removed = c(2, 3, 4, 0, 3)))
  a <- marginal_stats(fit$rows$data)
  b <- marginal_stats(expanded)
  expect_equal(c(a$d, a$A, a$centre), c(b$d, b$A, b$centre))
  theta <- log(seq(0.2, 8, length.out = 50))
  expect_equal(shape_log_density(theta, a), shape_log_density(theta, b),
               tolerance = 1e-12)
  expect_equal(log_survival_sum(exp(theta), a), log_survival_sum(exp(theta), b),
               tolerance = 1e-12)
  # Weights of 1 leave the rows, and so the chains, as they were.
  plain <- quietly(weibull_mcmc(grouped$time, grouped$event, iter = 50, chains = 2, seed = 4))
  ones <- quietly(weibull_mcmc(grouped$time, grouped$event, weights = 1, iter = 50,
                       chains = 2, seed = 4))
  expect_identical(ones$draws, plain$draws)
})

test_that("delayed entry adds a row of event weight 0 and survival weight -1 per unit", {
  time <- c(12, 25, 31, 40, 44, 52)
  status <- c(1, 1, 0, 1, 1, 0)
  entry <- c(0, 10, 0, 20, 0, 30)
  fit <- quietly(weibull_mcmc(time, status, entry = entry, iter = 300, chains = 2, seed = 5))
  rows <- data.frame(time = c(time, 10, 20, 30), event = c(status, 0, 0, 0),
                     removed = c(0, 0, 0, 0, 0, 0, -2, -2, -2))
  expect_identical(fit$rows$data, rows)
  # The same rows given to the routine directly give the same chains.
  runs <- fit_chains(rows, NULL, 300L, 150L, 2L, 5L, TRUE, 15)$runs
  expect_identical(fit$draws[, 1, ], runs[[1]]$draws, ignore_attr = TRUE)
  expect_identical(fit$draws[, 2, ], runs[[2]]$draws, ignore_attr = TRUE)
  # Surv(entry, time, status) is the same fit; entry 0 everywhere adds nothing.
  surv <- quietly(weibull_mcmc(survival::Surv(entry, time, status), iter = 300, chains = 2,
                       seed = 5))
  expect_identical(surv$draws, fit$draws)
  zero <- quietly(weibull_mcmc(time, status, entry = 0, iter = 300, chains = 2, seed = 5))
  expect_identical(zero$rows$data, data.frame(time = time, event = status, removed = 0))
  # Weighted late entrants: -k (1 + r) each.
  w <- quietly(weibull_mcmc(time, status, entry = entry, weights = 2, iter = 10, chains = 1,
                    seed = 1))
  expect_identical(w$rows$data$removed, c(rep(1, 6), -3, -3, -3))
})

test_that("data whose units all entered late are refused, and a prior mends them", {
  time <- c(12, 25, 31, 40)
  entry <- c(5, 10, 8, 20)
  expect_snapshot(show_error(weibull_mcmc(time, entry = entry, iter = 10)))
  stats <- marginal_stats(data.frame(time = c(time, entry), event = rep(1:0, each = 4),
                                     removed = rep(c(0, -2), each = 4)))
  # The reason: log(alpha) density grows like 1/alpha as alpha -> 0.
  slope <- diff(shape_log_density(log(c(1e-6, 1e-7)), stats)) / diff(log(c(1e-6, 1e-7)))
  expect_equal(slope, -1, tolerance = 1e-3)
  fit <- quietly(weibull_mcmc(time, entry = entry, prior = historical(c(15, 30), discount = 0.5),
                      iter = 10, chains = 1, seed = 1))
  expect_s3_class(fit, "wexlin_fit")
})

test_that("grouped data with delayed entry reach the exact posterior", {
  skip_if_slow_checker()
  field <- data.frame(entry = c(0, 0, 0, 0, 50, 50, 50), age = c(20, 40, 60, 80, 70, 90, 100),
                      status = c(1, 1, 1, 0, 1, 1, 0), n = c(12, 30, 41, 300, 20, 25, 200))
  fit <- quietly(weibull_mcmc(survival::Surv(entry, age, status) ~ 1, data = field, weights = n,
                      iter = 60000, chains = 4, seed = 11))
  expect_exact_quantiles(fit, exact_reference(fit$rows))
})
