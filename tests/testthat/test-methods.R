test_that("print and summary output", {
  fit <- quick_fit(iter = 1000, chains = 2, seed = 3)
  expect_snapshot(print(fit))
  expect_snapshot(print(summary(fit)))
  single <- quick_fit(iter = 3000, chains = 1, seed = 3)
  expect_snapshot(summary(single))
  ended <- quietly(weibull_mcmc(c(2, 3, 5), terminal_time = 6, terminal_count = 4,
                                iter = 50, chains = 2, seed = 1, reparametrise = FALSE))
  expect_snapshot(ended)
  exact <- weibull_exact(insulating_fluid$time, removed = insulating_fluid$removed,
                         seed = 3)
  expect_snapshot(print(exact))
  expect_snapshot(summary(exact))
})

test_that("print returns its argument invisibly and format gives lines", {
  fit <- quick_fit(iter = 100)
  expect_invisible(print(fit))
  expect_identical(withVisible(print(fit))$value, fit)
  expect_type(format(fit), "character")
  expect_invisible(print(summary(fit)))
})

test_that("the summary table holds medians, quantiles and posterior's MCSEs", {
  fit <- quick_fit(iter = 500, chains = 3)
  tab <- as.data.frame(summary(fit))
  expect_identical(rownames(tab), c("alpha", "beta"))
  expect_named(tab, c("variable", "median", "mcse_median", "2.5%", "mcse_2.5%",
                      "97.5%", "mcse_97.5%", "mean", "mcse_mean", "rhat",
                      "ess_bulk", "ess_tail", "acceptance"))
  all <- as.matrix(fit)
  alpha <- posterior::extract_variable_matrix(posterior::as_draws(fit), "alpha")
  expect_identical(tab$median, unname(apply(all, 2, median)))
  expect_identical(tab[["97.5%"]], unname(apply(all, 2, quantile, 0.975, names = FALSE)))
  expect_identical(tab$mcse_median[1], unname(posterior::mcse_median(alpha)))
  expect_identical(tab[["mcse_2.5%"]][1], unname(posterior::mcse_quantile(alpha, 0.025)))
  expect_identical(tab$mcse_mean[1], posterior::mcse_mean(alpha))
  # E[beta] is infinite under the prior 1/(alpha beta), whatever the draws say.
  expect_identical(tab$mean, c(mean(all[, "alpha"]), Inf))
  expect_identical(tab$mcse_mean[2], NA_real_)
  expect_identical(tab[, c("rhat", "ess_bulk", "ess_tail")],
                   diagnostics(fit)[, c("rhat", "ess_bulk", "ess_tail")])
  expect_identical(tab$acceptance, unname(colMeans(fit$acceptance)))
})

test_that("exact fits show no chain diagnostics", {
  exact <- weibull_exact(ball_bearings$time, draws = 500, seed = 1)
  tab <- as.data.frame(summary(exact))
  expect_named(tab, c("variable", "median", "mcse_median", "2.5%", "mcse_2.5%",
                      "97.5%", "mcse_97.5%", "mean", "mcse_mean"))
  shown <- format(summary(exact))
  expect_false(any(grepl("R-hat|rhat|ESS|accept", shown)))
  expect_true(any(grepl("independent", shown)))
})

# Two failures: 1 of 4000 beta draws overflows to Inf, and the 97.5% point
# of beta has a Monte Carlo standard error above the estimate.
test_that("quantile MCSEs rest on ranks, so an infinite draw keeps them", {
  fit <- weibull_exact(c(1.3, 2.7), seed = 1)
  beta <- fit$draws[, , "beta"]
  expect_true(any(beta == Inf))
  tab <- as.data.frame(summary(fit))
  # Any value above the finite draws gives the same errors.
  ranked <- replace(beta, beta == Inf, 2 * max(beta[is.finite(beta)]))
  expect_identical(unlist(tab["beta", c("mcse_median", "mcse_2.5%", "mcse_97.5%")],
                          use.names = FALSE),
                   c(posterior::mcse_median(ranked),
                     unname(posterior::mcse_quantile(ranked, c(0.025, 0.975)))))
  expect_gt(tab["beta", "mcse_97.5%"], tab["beta", "97.5%"])
  shown <- format(fit)
  expect_match(shown, "3520 \\(5365!\\)", all = FALSE)
  expect_match(shown, "at least as large as its estimate", all = FALSE)
  expect_false(any(grepl("!", format(weibull_exact(ball_bearings$time, seed = 1)))))
})

test_that("summary warns in words about poor convergence, and only then", {
  poor <- format(summary(quick_fit(iter = 200, chains = 2)))
  expect_true(any(grepl("R-hat is above 1.01", poor)))
  expect_true(any(grepl("effective sample size is below 400", poor)))
  expect_false(any(grepl("Warning", format(quick_fit(iter = 200, chains = 2)))))
  skip_if_slow_checker()
  good <- format(summary(quietly(weibull_mcmc(ball_bearings$time, iter = 100000,
                                      warmup = 5000, chains = 2, seed = 2))))
  expect_false(any(grepl("Warning", good)))
})

test_that("summary advises the remedy the fit's warning names, by what bounded the run", {
  fit <- quick_fit(iter = 200, chains = 2)
  s <- summary(fit)
  sized <- data.frame(iter = 1000L)
  cases <- list(
    list(settings = fit$settings, remedy = "leave `iter` and `warmup` unset"),
    list(settings = list(pilot = sized, limited_by = "time", time_budget = 0.01),
         remedy = "raise `time_budget` (the run stopped at its time budget of 0.01 s)"),
    list(settings = list(pilot = sized, limited_by = "memory"),
         remedy = "raise `options(wexlin.chain_memory =)`"),
    list(settings = list(pilot = sized), remedy = "refit with a larger `time_budget`")
  )
  for (case in cases) {
    s$settings <- case$settings
    shown <- format(s)
    advice <- gsub("[[:space:]]+", " ", paste(shown, collapse = " "))
    expect_match(advice, paste("For more draws,", case$remedy), fixed = TRUE)
    warned <- unconverged_advice(list(), case$settings)
    expect_match(paste0(tolower(substr(warned, 1, 1)), substring(warned, 2)),
                 case$remedy, fixed = TRUE)
    # No code span is split across lines.
    expect_true(all(lengths(regmatches(shown, gregexpr("`", shown))) %% 2 == 0))
  }
  # A summary saved without its fit's settings; a diagnostic that cannot be
  # computed is missed, as in the fit's warning.
  s$settings <- NULL
  s$table$ess_tail[1] <- NA
  advice <- gsub("[[:space:]]+", " ", paste(format(s), collapse = " "))
  expect_match(advice, "Run longer chains, or more of them", fixed = TRUE)
  expect_match(advice, "below 400 or not computable for alpha", fixed = TRUE)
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
