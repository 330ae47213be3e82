# A fit whose draws are fixed by hand, so the closed forms can be checked.
fixed_fit <- function() {
  fit <- quick_fit(iter = 5, warmup = 0, chains = 2)
  fit$draws[, , "alpha"] <- c(1, 1.5, 2, 2.5, 3, 0.8, 1.2, 1.7, 2.2, 4)
  fit$draws[, , "beta"] <- c(50, 60, 70, 80, 90, 55, 65, 75, 85, 95)
  fit
}

interval <- function(values, level = 0.95) {
  tail <- (1 - level) / 2
  unname(quantile(values, c(0.5, tail, 1 - tail)))
}

test_that("reliability, life quantiles and mean life follow the closed forms", {
  fit <- fixed_fit()
  alpha <- c(fit$draws[, , "alpha"])
  beta <- c(fit$draws[, , "beta"])
  r <- reliability(fit, c(0, 40, 100), level = 0.9)
  expect_named(r, c("t", "estimate", "lower", "upper"))
  for (i in 1:3) {
    expect_identical(unlist(r[i, -1], use.names = FALSE),
                     interval(exp(-(r$t[i] / beta)^alpha), 0.9))
  }
  expect_identical(r$estimate[1], 1)
  q <- life_quantile(fit, c(0.1, 0.5))
  for (i in 1:2) {
    expect_identical(unlist(q[i, -1], use.names = FALSE),
                     interval(beta * (-log(1 - q$p[i]))^(1 / alpha)))
  }
  m <- mean_life(fit)
  expect_identical(unlist(m, use.names = FALSE), interval(beta * gamma(1 + 1 / alpha)))
  # B10 life is where the reliability is 0.9.
  b10 <- life_quantile(fit, 0.1, level = 0.5)
  expect_true(b10$lower <= b10$estimate && b10$estimate <= b10$upper)
})

test_that("draws = TRUE gives the draws that the summaries summarise", {
  fit <- fixed_fit()
  alpha <- c(fit$draws[, , "alpha"])
  beta <- c(fit$draws[, , "beta"])
  r <- reliability(fit, c(40, 100), draws = TRUE)
  expect_identical(dimnames(r), list(NULL, c("t=40", "t=100")))
  expect_identical(r[, 2], exp(-(100 / beta)^alpha))
  q <- life_quantile(fit, 0.1, draws = TRUE)
  expect_identical(c(q), beta * (-log(1 - 0.1))^(1 / alpha))
  expect_identical(unlist(life_quantile(fit, 0.1)[, -1], use.names = FALSE),
                   interval(q[, 1]))
  expect_identical(c(mean_life(fit, draws = TRUE)), beta * gamma(1 + 1 / alpha))
  expect_error(mean_life(fit, draws = NA), class = "wexlin_error")
})

test_that("reliability functions validate their arguments", {
  fit <- fixed_fit()
  cases <- list(
    quote(reliability(fit)), quote(reliability(fit, -1)),
    quote(reliability(fit, "a")), quote(reliability(fit, NA)),
    quote(reliability(fit, 1, level = 1)), quote(reliability(list(), 1)),
    quote(life_quantile(fit, 0)), quote(life_quantile(fit, 1)),
    quote(life_quantile(fit, c(0.5, NaN))), quote(life_quantile(fit)),
    quote(mean_life(fit, level = c(0.9, 0.95))), quote(mean_life(1))
  )
  for (case in cases) {
    expect_error(eval(case), class = "wexlin_error", label = deparse(case))
  }
  expect_snapshot({
    show_error(life_quantile(fit, 1.5))
    show_error(reliability(fit, -1))
    show_error(mean_life(list()))
  })
})
