test_that("a fixed short run warns at fit time, saying what was missed and what to do", {
  w <- expect_warning(weibull_mcmc(ball_bearings$time, iter = 300, chains = 2, seed = 1),
                      class = "wexlin_convergence_warning")
  expect_identical(class(w), c("wexlin_convergence_warning", "wexlin_warning",
                               "warning", "condition"))
  expect_match(conditionMessage(w), "R-hat of (alpha|beta) is 1\\.[0-9]{3}")
  expect_match(conditionMessage(w), "bulk ESS of (alpha|beta) is [0-9]+")
  expect_match(conditionMessage(w), "Leave `iter` and `warmup` unset", fixed = TRUE)
  # A single kept draw has no diagnostics at all: that is a miss too.
  w <- expect_warning(weibull_mcmc(ball_bearings$time, iter = 11, warmup = 10, seed = 1),
                      class = "wexlin_convergence_warning")
  expect_match(conditionMessage(w), "R-hat of alpha is not computable", fixed = TRUE)
})

test_that("the helpers mention an unconverged fit once, and a converged one never", {
  poor <- quick_fit(iter = 300, seed = 21)
  expect_message(reliability(poor, 50), class = "wexlin_convergence_message")
  expect_no_message(life_quantile(poor, 0.1))
  expect_no_message(mean_life(poor))
  other <- quick_fit(iter = 300, seed = 22)
  expect_message(life_quantile(other, 0.1), "missed its convergence targets")
  path <- withr::local_tempfile(fileext = ".png")
  grDevices::png(path)
  on.exit(grDevices::dev.off(), add = TRUE)
  third <- quick_fit(iter = 300, seed = 23)
  expect_message(plot(third), class = "wexlin_convergence_message")

  good <- weibull_mcmc(ball_bearings$time, seed = 1)
  expect_no_message(reliability(good, 50))
  expect_no_message(plot(good))
})
