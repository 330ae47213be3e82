test_that("every panel draws, alone and together, and returns the fit", {
  fit <- quietly(weibull_mcmc(insulating_fluid$time, removed = insulating_fluid$removed,
                              terminal_time = 8, terminal_count = 1, iter = 200,
                              chains = 2, seed = 1))
  path <- withr::local_tempfile(fileext = ".png")
  grDevices::png(path)
  on.exit(grDevices::dev.off(), add = TRUE)
  types <- list("trace", "probability", "reliability", "hazard", "density",
                c("trace", "probability"), c("hazard", "density", "reliability"))
  for (type in types) {
    expect_identical(withVisible(quietly(plot(fit, type = type)))$value, fit)
  }
  for (log in c("x", "y", "xy")) {
    for (type in c("reliability", "hazard", "density")) {
      expect_silent(plot(fit, type = type, log = log, xlim = c(0.05, 50)))
    }
  }
  expect_error(plot(fit, type = "pairs"), class = "wexlin_error")
  expect_error(plot(fit, type = "reliability", xlim = c(5, 1)), class = "wexlin_error")
  expect_error(plot(fit, type = "hazard", log = "x", xlim = c(0, 5)),
               class = "wexlin_error")
})

test_that("draws spanning decades are traced on a log axis, others on a linear one", {
  # beta from 1 to 1e8 and one draw beyond double range, as with very few
  # failures; alpha within a factor of 3.
  draws <- array(c(withr::with_seed(1, stats::runif(200, 1, 3)),
                   10^withr::with_seed(2, stats::runif(200, 0, 8))),
                 c(100, 2, 2), dimnames = list(NULL, NULL, variable = c("alpha", "beta")))
  draws[5, 1, "beta"] <- Inf
  x <- list(draws = draws, settings = list(warmup = 0L, thin = 1L))
  path <- withr::local_tempfile(fileext = ".png")
  grDevices::png(path)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (v in c("alpha", "beta")) {
    trace_panel(x, v)
    expect_identical(graphics::par("ylog"), v == "beta")
    # the density of log10(beta), of alpha itself
    chain_density_panel(x, v)
    shown <- graphics::par("usr")[1:2]
    spread <- range(finite_draws(draws[, , v]))
    if (v == "beta") spread <- log10(spread)
    expect_true(all(is.finite(shown)) && shown[1] < spread[1] && shown[2] > spread[2],
                label = v)
  }
})

test_that("the density of beta on a log axis spans its draws when some overflow", {
  # Two failures among thousands of units: beta's draws reach 1e300 and some
  # are Inf. The density of log(beta) reaches past log(.Machine$double.xmax),
  # and exp() of its grid gave an infinite x-limit: the panel showed an
  # empty axis from 1e-22 to 1e-10.
  draws <- array(c(withr::with_seed(1, stats::runif(400, 0.01, 2)),
                   10^withr::with_seed(2, stats::runif(400, 3, 305))),
                 c(200, 2, 2), dimnames = list(NULL, NULL, variable = c("alpha", "beta")))
  draws[c(3, 50, 90), 1, "beta"] <- Inf
  x <- list(draws = draws, settings = list(warmup = 0L, thin = 1L))
  path <- withr::local_tempfile(fileext = ".png")
  grDevices::png(path)
  on.exit(grDevices::dev.off(), add = TRUE)
  chain_density_panel(x, "beta")
  shown <- graphics::par("usr")[1:2]
  expect_true(all(is.finite(shown)))
  expect_lte(shown[1], 3)
  expect_gte(shown[2], 300)
})

test_that("the band covers the whole of xlim, on a log grid for a log axis", {
  expect_equal(range(time_grid(c(0, 400), 5, FALSE)), c(0, 400))
  g <- time_grid(c(0.1, 1000), 5, TRUE)
  expect_equal(g, 10^(-1:3))
})

test_that("median ranks follow Johnson's adjusted ranks with censoring", {
  # Five units, one suspended at 15000: the classic reverse-rank example.
  time <- c(5100, 9500, 15000, 22000, 40000)
  status <- c(1, 1, 0, 1, 1)
  fit <- quietly(weibull_mcmc(survival::Surv(time, status), iter = 10, chains = 1, seed = 1))
  pos <- plotting_positions(fit)
  # Textbook form: i' = i_prev + (n + 1 - i_prev) / (1 + reverse rank).
  n <- length(time)
  rank <- numeric()
  prev <- 0
  for (j in seq_len(n)) {
    if (status[j] == 1) {
      prev <- prev + (n + 1 - prev) / (1 + (n - j + 1))
      rank <- c(rank, prev)
    }
  }
  expect_equal(rank, c(1, 2, 10 / 3, 14 / 3))
  expect_equal(pos$adjusted_rank, rank)
  expect_equal(pos$median_rank, (rank - 0.3) / (n + 0.4))
  expect_equal(pos$time, time[status == 1])
  # Progressive censoring: units removed at a failure leave after it, so
  # the same units written as censored rows just after give the same ranks.
  prog <- quietly(weibull_mcmc(c(1, 2, 3, 4), removed = c(0, 2, 0, 0), iter = 10,
                       chains = 1, seed = 1))
  rows <- quietly(weibull_mcmc(c(1, 2, 2.5, 2.5, 3, 4), event = c(1, 1, 0, 0, 1, 1),
                       iter = 10, chains = 1, seed = 1))
  expect_equal(plotting_positions(prog)$adjusted_rank,
               plotting_positions(rows)$adjusted_rank)
  # Complete data: the ranks are 1..n.
  complete <- quietly(weibull_mcmc(c(3, 1, 2), iter = 10, chains = 1, seed = 1))
  expect_equal(plotting_positions(complete)$adjusted_rank, 1:3)
})

test_that("risk sets count weighted units, and late entrants from their entry", {
  time <- c(5, 8, 8, 12, 15, 20, 22)
  status <- c(1, 1, 0, 1, 0, 1, 0)
  entry <- c(0, 0, 6, 0, 10, 10, 0)
  n <- c(2, 3, 4, 1, 5, 2, 6)
  fit <- quietly(weibull_mcmc(survival::Surv(entry, time, status), weights = n, iter = 10,
                      chains = 1, seed = 1))
  pos <- plotting_positions(fit)
  km <- survival::survfit(survival::Surv(entry, time, status) ~ 1, weights = n)
  failed <- km$n.event > 0
  expect_equal(pos$time, km$time[failed])
  expect_equal(pos$at_risk, km$n.risk[failed])
  expect_equal(pos$failures, km$n.event[failed])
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
