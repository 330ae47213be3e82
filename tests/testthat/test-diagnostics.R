test_that("diagnostics use coda's estimators", {
  fit <- quick_fit(iter = 600, chains = 3)
  chains <- coda::as.mcmc.list(fit)
  d <- diagnostics(fit)
  expect_identical(rownames(d), c("alpha", "beta"))
  expect_equal(d$ess, unname(coda::effectiveSize(chains)))
  psrf <- coda::gelman.diag(chains, autoburnin = FALSE, multivariate = FALSE)$psrf
  expect_equal(d$rhat, unname(psrf[, "Point est."]))
})

test_that("degenerate chains give NA instead of an error", {
  one_draw <- quick_fit(iter = 11, warmup = 10)
  expect_true(all(is.na(diagnostics(one_draw)$rhat)))
  single_chain <- quick_fit(chains = 1)
  expect_true(all(is.na(diagnostics(single_chain)$rhat)))
  expect_error(diagnostics(list()), class = "wexlin_error")
})
