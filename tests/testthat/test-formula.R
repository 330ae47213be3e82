field <- data.frame(age = c(10, 20, 30, 40, 15, 25, 35, 45),
                    status = c(1, 1, 0, 1, 1, 1, 1, 0),
                    n = c(3, 2, 5, 1, 2, 4, 1, 3),
                    design = rep(c("B", "A"), each = 4))

test_that("a formula with data gives the fit of its columns", {
  f <- quietly(weibull_mcmc(Surv(age, status) ~ 1, data = field, weights = n, iter = 100,
                    chains = 2, seed = 2))
  direct <- quietly(weibull_mcmc(survival::Surv(field$age, field$status), weights = field$n,
                         iter = 100, chains = 2, seed = 2))
  expect_identical(f$draws, direct$draws)
  expect_identical(f$rows, direct$rows)
  expect_identical(f$call[[2]], quote(Surv(age, status) ~ 1))
})

test_that("~ group fits each level as its own rows, with seeds seed, seed + 1, ...", {
  fits <- quietly(weibull_mcmc(Surv(age, status) ~ design, data = field, weights = n,
                       iter = 100, chains = 2, seed = 2))
  expect_s3_class(fits, "wexlin_fits")
  expect_named(fits, c("A", "B"))
  a <- field[field$design == "A", ]
  alone <- quietly(weibull_mcmc(survival::Surv(a$age, a$status), weights = a$n, iter = 100,
                        chains = 2, seed = 2))
  expect_identical(fits[["A"]]$draws, alone$draws)
  b <- field[field$design == "B", ]
  alone_b <- quietly(weibull_mcmc(survival::Surv(b$age, b$status), weights = b$n, iter = 100,
                          chains = 2, seed = 3))
  expect_identical(fits[["B"]]$draws, alone_b$draws)
  table <- summary(fits)
  expect_identical(table$group, c("A", "B"))
  expect_identical(table$units, c(10, 11))
  expect_identical(table$failures, c(7, 6))
  expect_identical(table$b10[1], median(life_quantile(fits[["A"]], 0.1, draws = TRUE)))
  lines <- format(fits)
  expect_match(lines[1], "by design: 2 groups")
  expect_true(any(grepl("^A ", lines)) && any(grepl("^B ", lines)))
})

test_that("formula errors name the argument, and the group", {
  cases <- list(
    quote(quietly(weibull_mcmc(Surv(age, status) ~ 1, data = list(1), iter = 10))),
    quote(quietly(weibull_mcmc(~ design, data = field, iter = 10))),
    quote(quietly(weibull_mcmc(Surv(age, status) ~ 1, data = field, weights = 1:3, iter = 10))),
    quote(quietly(weibull_mcmc(field$age, data = field, iter = 10)))
  )
  for (case in cases) {
    expect_error(eval(case), class = "wexlin_error", label = deparse(case))
  }
  bad <- transform(field, status = c(1, 1, 0, 1, 0, 0, 0, 0))
  expect_snapshot(show_error(weibull_mcmc(Surv(age, status) ~ design, data = bad,
                                          iter = 10)))
})
