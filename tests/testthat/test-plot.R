test_that("plots draw without error and return the fit", {
  fit <- quietly(weibull_mcmc(insulating_fluid$time, removed = insulating_fluid$removed,
                              terminal_time = 8, terminal_count = 1, iter = 200,
                              chains = 2, seed = 1))
  path <- withr::local_tempfile(fileext = ".png")
  grDevices::png(path)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (type in list("trace", "reliability", c("trace", "reliability"))) {
    expect_identical(withVisible(quietly(plot(fit, type = type)))$value, fit)
  }
  expect_error(plot(fit, type = "pairs"), class = "wexlin_error")
})

test_that("the Kaplan-Meier steps count removed units as censored", {
  fit <- quietly(weibull_mcmc(c(1, 2, 3), removed = c(1, 0, 0), iter = 10,
                              chains = 1, seed = 1))
  km <- product_limit(fit)
  # 4 units: a failure at 1 (3 of 4 survive), then one removed leaves 2.
  expect_equal(km$surv, c(1, 3 / 4, 3 / 8, 0))
  ended <- quietly(weibull_mcmc(c(1, 2), terminal_time = 5, terminal_count = 2,
                                iter = 10, chains = 1, seed = 1))
  expect_equal(product_limit(ended)$surv, c(1, 3 / 4, 1 / 2, 1 / 2))
})
