test_that("diagnostics are posterior's rank-normalised R-hat and bulk and tail ESS", {
  fit <- quick_fit(iter = 600, chains = 3)
  d <- diagnostics(fit)
  expect_named(d, c("variable", "rhat", "ess_bulk", "ess_tail"))
  expect_identical(rownames(d), c("alpha", "beta"))
  beta <- posterior::extract_variable_matrix(posterior::as_draws(fit), "beta")
  expect_identical(d["beta", "rhat"], posterior::rhat(beta))
  expect_identical(d["beta", "ess_bulk"], posterior::ess_bulk(beta))
  expect_identical(d["beta", "ess_tail"], posterior::ess_tail(beta))
})

test_that("degenerate chains give NA instead of an error", {
  one_draw <- quick_fit(iter = 11, warmup = 10)
  expect_true(all(is.na(unlist(diagnostics(one_draw)[, -1]))))
  expect_error(diagnostics(list()), class = "wexlin_error")
})

test_that("draws of beta beyond double precision leave the diagnostics computable", {
  # Rank-normalised diagnostics depend on the order of the draws only: Inf
  # draws (as with shapes near 0) give what draws larger than any other
  # give, tied as the Inf ones are.
  draws <- quick_fit(iter = 600, seed = 4)$draws
  top <- draws[, , "beta"] > stats::quantile(draws[, , "beta"], 0.99)
  huge <- draws
  huge[, , "beta"][top] <- 1e300
  infinite <- draws
  infinite[, , "beta"][top] <- Inf
  expect_false(anyNA(draws_diagnostics(infinite)))
  expect_equal(draws_diagnostics(infinite), draws_diagnostics(huge))
})
