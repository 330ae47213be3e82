test_that("a historical prior with discount 1 pools the data, row for row", {
  new <- c(30, 48, 61, 75)
  old <- ball_bearings$time
  fit <- quietly(weibull_mcmc(new, prior = historical(old), iter = 200, chains = 2, seed = 3))
  pooled <- quietly(weibull_mcmc(c(new, old), iter = 200, chains = 2, seed = 3))
  expect_identical(fit$rows, pooled$rows)
  expect_identical(fit$draws, pooled$draws)
})

test_that("a discounted prior enters as its rows with both weights multiplied", {
  prior <- historical(c(10, 20, 30), event = c(1, 1, 0), removed = c(0, 2, 0),
                      terminal_time = 40, terminal_count = 3, weights = c(1, 2, 4),
                      discount = 0.25)
  fit <- quietly(weibull_mcmc(c(15, 35), terminal_time = 50, terminal_count = 2,
                      prior = prior, iter = 200, chains = 2, seed = 3))
  rows <- data.frame(time = c(15, 35, 10, 20, 30, 40),
                     event = c(1, 1, 0.25, 0.5, 0, 0),
                     removed = c(0, 0, 0.25 - 1, 1.5 - 1, 1 - 1, 0.75 - 1))
  expect_identical(fit$rows$data, rows)
  expect_identical(fit$rows$terminal, list(time = 50, count = 2))
  runs <- fit_chains(rows, list(time = 50, count = 2), 200L, 100L, 2L, 3L,
                     TRUE, 15)$runs
  expect_identical(fit$draws[, 2, ], runs[[2]]$draws, ignore_attr = TRUE)
  expect_snapshot(cat(fit_header(fit)[c(2, 3)], sep = "\n"))
  expect_snapshot(print(prior))
})

test_that("historical() validates its data and discount", {
  for (discount in list(0, 1.5, -1, "a", c(0.5, 0.5), NA)) {
    expect_error(historical(1:3, discount = discount), class = "wexlin_error")
  }
  expect_error(historical(c(1, -1)), class = "wexlin_error")
  expect_error(historical(1:3, weights = -1), class = "wexlin_error")
  expect_snapshot(show_error(historical(1:3, discount = 0)))
})
