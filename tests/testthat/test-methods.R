test_that("print and summary output", {
  fit <- quick_fit(iter = 1000, chains = 2, seed = 3)
  expect_snapshot(print(fit))
  expect_snapshot(print(summary(fit)))
  single <- quick_fit(iter = 3000, chains = 1, seed = 3)
  expect_snapshot(summary(single))
  ended <- quietly(weibull_mcmc(c(2, 3, 5), terminal_time = 6, terminal_count = 4,
                                iter = 50, chains = 2, seed = 1, reparametrise = FALSE))
  expect_snapshot(ended)
})

test_that("print returns its argument invisibly and format gives lines", {
  fit <- quick_fit(iter = 100)
  expect_invisible(print(fit))
  expect_identical(withVisible(print(fit))$value, fit)
  expect_type(format(fit), "character")
  expect_invisible(print(summary(fit)))
})

test_that("the summary table holds the posterior summaries", {
  fit <- quick_fit(iter = 500, chains = 3)
  tab <- as.data.frame(summary(fit))
  expect_identical(rownames(tab), c("alpha", "beta"))
  expect_named(tab, c("variable", "mean", "sd", "2.5%", "50%", "97.5%", "ess",
                      "rhat", "acceptance"))
  all <- as.matrix(fit)
  expect_identical(tab$mean, unname(colMeans(all)))
  expect_identical(tab[["97.5%"]], unname(apply(all, 2, quantile, 0.975, names = FALSE)))
  expect_identical(tab$acceptance, unname(colMeans(fit$acceptance)))
  expect_equal(tab$ess, unname(coda::effectiveSize(coda::as.mcmc.list(fit))))
  expect_true(all(!is.na(tab$rhat)))
  expect_true(all(is.na(as.data.frame(summary(quick_fit(chains = 1)))$rhat)))
})

test_that("summary warns in words about poor convergence, and only then", {
  poor <- format(summary(quick_fit(iter = 200, chains = 2)))
  expect_true(any(grepl("R-hat is above 1.01", poor)))
  expect_true(any(grepl("effective sample size is below 400", poor)))
  good <- format(summary(weibull_mcmc(ball_bearings$time, iter = 40000,
                                      warmup = 5000, chains = 2, seed = 2)))
  expect_false(any(grepl("Warning", good)))
})

test_that("conversions keep every draw in place", {
  fit <- quick_fit(iter = 30, warmup = 10, chains = 3)
  arr <- as.array(fit)
  expect_identical(arr, fit$draws)
  mat <- as.matrix(fit)
  expect_identical(dim(mat), c(60L, 2L))
  expect_identical(mat[21:40, "beta"], unname(arr[, 2, "beta"]))
  df <- as.data.frame(fit)
  expect_named(df, c(".chain", ".iteration", ".draw", "alpha", "beta"))
  expect_identical(df$alpha[df$.chain == 3 & df$.iteration == 7], arr[[7, 3, "alpha"]])
  expect_identical(df$.draw, 1:60)

  chains <- coda::as.mcmc.list(fit)
  expect_s3_class(chains, "mcmc.list")
  expect_length(chains, 3)
  for (k in 1:3) {
    expect_identical(unclass(chains[[k]])[, "alpha"], unname(arr[, k, "alpha"]))
    expect_identical(unname(unclass(chains[[k]])[, "beta"]), unname(arr[, k, "beta"]))
  }
  expect_identical(coda::mcpar(chains[[1]]), c(11, 30, 1))
  one <- coda::as.mcmc.list(quick_fit(iter = 11, warmup = 10))
  expect_identical(dim(one[[1]]), c(1L, 2L))
})

test_that("posterior's draws_array keeps every draw in place", {
  skip_if_not_installed("posterior")
  fit <- quick_fit(iter = 30, warmup = 10, chains = 3)
  for (draws in list(posterior::as_draws_array(fit), posterior::as_draws(fit))) {
    expect_s3_class(draws, "draws_array")
    expect_identical(posterior::variables(draws), c("alpha", "beta"))
    expect_identical(unclass(draws)[, , "alpha"], unclass(fit$draws)[, , "alpha"])
    expect_identical(unclass(draws)[, , "beta"], unclass(fit$draws)[, , "beta"])
  }
})
