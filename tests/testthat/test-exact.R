# Quantiles implied by the default grid against those of a grid eight times
# finer, reaching further into the tails.
grid_accuracy <- function(time, event = 1, removed = 0, terminal_time = NULL,
                          terminal_count = 0) {
  life <- life_data(time, event, removed, terminal_time, terminal_count)
  stats <- marginal_stats(life$data, life$terminal)
  probs <- c(0.001, 0.5, 0.999)
  coarse <- exact_quantiles(shape_grid(stats), stats, probs)
  fine <- exact_quantiles(shape_grid(stats, spacing = 0.25 / 8, depth = 50,
                                     max_step = 1 / 8), stats, probs)
  max(abs(as.matrix(coarse[, -1] / fine[, -1] - 1)))
}

test_that("the grid's quantiles of alpha and beta are within 1e-6 of a finer grid's", {
  skip_if_slow_checker()
  set.seed(11)
  censored <- rweibull(300, 1.5, 100)
  cases <- list(
    three = list(c(1.2, 3.4, 5.1)),
    two_failures = list(c(1, 2)),
    shape_0.05_scale_1e9 = list(rweibull(40, 0.05, 1e9)),
    `shape_50_scale_1e-6` = list(rweibull(40, 50, 1e-6)),
    `times_1e-6_to_1e9` = list(c(1e-6, 1e-3, 1, 1e3, 1e6, 1e9)),
    censored_90 = list(pmin(censored, 20), as.numeric(censored < 20)),
    progressive = list(insulating_fluid$time, 1, insulating_fluid$removed),
    terminal = list(c(12, 30, 41, 55), 1, 0, 60, 6),
    large = list(rweibull(2e4, 3, 1e-4)),
    # alpha near 100 on log times 1.1 apart.
    shape_100_two_failures = list(c(1, 3, 3), c(0.01, 1, 1))
  )
  for (name in names(cases)) {
    expect_lt(do.call(grid_accuracy, cases[[name]]), 1e-6, label = name)
  }
})

# Where the bulk of the posterior sits near the ends of double precision.
# With two failures at the largest time and one of weight 1e-250 before it,
# S(alpha) = 2 for every alpha in reach, so alpha ~ Exp(rate = -A) exactly.
test_that("shapes near the ends of double precision are found and drawn", {
  stats <- marginal_stats(data.frame(time = c(1, 3, 3), event = c(1e-250, 1, 1),
                                     removed = 0))
  probs <- c(0.001, 0.5, 0.999)
  grid <- shape_grid(stats)
  expect_lt(max(abs(exact_quantiles(grid, stats, probs)$alpha /
                      stats::qexp(probs, -stats$A) - 1)), 1e-6)
  # With d barely above 1.04 the grid reaches e^-700 and its quantiles hold.
  stats <- marginal_stats(data.frame(time = 1:3, event = c(1, 0.04, 0), removed = 0))
  coarse <- exact_quantiles(shape_grid(stats), stats, probs)$alpha
  fine <- exact_quantiles(shape_grid(stats, spacing = 0.25 / 8, max_step = 1 / 8),
                          stats, probs)$alpha
  expect_lt(max(abs(coarse / fine - 1)), 1e-6)
  # A posterior narrower than one unit in the last place still ends the walk.
  stats <- marginal_stats(data.frame(time = 1:3, event = c(1, 1e50, 0), removed = 0))
  expect_lt(length(shape_grid(stats)$theta), 1e4)
})

test_that("the inversion returns the points where the distribution function reaches u", {
  stats <- marginal_stats(data.frame(time = insulating_fluid$time, event = 1,
                                     removed = insulating_fluid$removed))
  grid <- shape_grid(stats)
  u <- c(1e-6, 0.001, 0.3, 0.5, 0.97, 0.999999)
  theta <- shape_quantile(grid, u)
  piece <- findInterval(theta, grid$edges, all.inside = TRUE)
  reached <- grid$cumulative[piece] + piece_mass(grid, grid$edges[piece], theta)
  share <- reached / grid$cumulative[length(grid$cumulative)]
  # Relative to the smaller tail, so that the extreme shares count in full.
  expect_lt(max(abs(share - u) / pmin(u, 1 - u)), 1e-9)
})

test_that("the draws follow the distribution the grid inverts", {
  skip_if_slow_checker()
  fit <- weibull_exact(insulating_fluid$time, removed = insulating_fluid$removed,
                       draws = 5e4, seed = 5)
  stats <- marginal_stats(fit$data, fit$terminal)
  probs <- c(0.01, 0.1, 0.5, 0.9, 0.99)
  truth <- exact_quantiles(shape_grid(stats), stats, probs)
  for (v in c("alpha", "beta")) {
    draws <- fit$draws[, , v]
    error <- posterior::mcse_quantile(draws, probs)
    expect_true(all(abs(stats::quantile(draws, probs, names = FALSE) - truth[[v]]) <
                      4 * error), label = v)
  }
})

test_that("an exact fit is a one-chain wexlin_fit that every method takes", {
  fit <- weibull_exact(ball_bearings$time, draws = 300, seed = 2)
  expect_s3_class(fit, "wexlin_fit")
  expect_identical(fit$method, "exact")
  expect_identical(dim(fit$draws), c(300L, 1L, 2L))
  expect_identical(dimnames(fit$draws)$variable, c("alpha", "beta"))
  expect_identical(fit$settings[c("draws", "seed", "warmup")],
                   list(draws = 300L, seed = 2L, warmup = 0L))
  expect_gt(fit$settings$grid_points, 10)
  expect_identical(as.array(fit), fit$draws)
  expect_identical(dim(as.matrix(fit)), c(300L, 2L))
  expect_identical(nrow(as.data.frame(fit)), 300L)
  expect_length(coda::as.mcmc.list(fit), 1)
  expect_s3_class(posterior::as_draws(fit), "draws_array")
  expect_identical(nrow(reliability(fit, c(10, 50))), 2L)
  expect_identical(nrow(life_quantile(fit, 0.1)), 1L)
  expect_true(mean_life(fit)$estimate > 0)
  expect_identical(nrow(diagnostics(fit)), 2L)
  path <- withr::local_tempfile(fileext = ".png")
  grDevices::png(path)
  plot(fit, type = c("trace", "reliability"))
  grDevices::dev.off()
  expect_true(file.exists(path))
})

# Shapes near 0 put beta beyond double precision (0 or Inf); reliability()
# and its kin then use the kept beta^(-alpha), which stays in range.
test_that("reliability, life quantiles and mean life hold when beta overflows", {
  fit <- weibull_exact(ball_bearings$time, draws = 200, seed = 3)
  broken <- fit
  broken$draws[, , "beta"][1:100] <- rep(c(0, Inf), 50)
  t <- c(0, 20, 80)
  expect_equal(reliability(broken, t, draws = TRUE), reliability(fit, t, draws = TRUE),
               tolerance = 1e-12)
  expect_equal(life_quantile(broken, c(0.1, 0.5), draws = TRUE),
               life_quantile(fit, c(0.1, 0.5), draws = TRUE), tolerance = 1e-12)
  expect_equal(mean_life(broken, draws = TRUE), mean_life(fit, draws = TRUE),
               tolerance = 1e-12)
  # Event weights summing to 1.06: a third of beta's draws out of range.
  wide <- weibull_exact(1:3, event = c(1, 0.06, 0), seed = 1)
  expect_gt(mean(!is.finite(wide$draws[, , "beta"]) | wide$draws[, , "beta"] == 0), 0.3)
  for (out in list(reliability(wide, c(0, 1, 5)), life_quantile(wide, 0.1),
                   mean_life(wide))) {
    expect_false(anyNA(out))
  }
  expect_identical(reliability(wide, 0)$estimate, 1)
})

test_that("a seed gives the same draws and leaves R's random state alone", {
  set.seed(21)
  before <- .Random.seed
  a <- weibull_exact(ball_bearings$time, draws = 200, seed = 9)
  expect_identical(.Random.seed, before)
  expect_identical(a$draws, weibull_exact(ball_bearings$time, draws = 200, seed = 9)$draws)
  expect_false(identical(a$draws, weibull_exact(ball_bearings$time, draws = 200, seed = 10)$draws))
  # Independent of the user's generator.
  withr::with_seed(1, {
    RNGkind("L'Ecuyer-CMRG")
    b <- weibull_exact(ball_bearings$time, draws = 200, seed = 9)
    expect_identical(RNGkind()[1], "L'Ecuyer-CMRG")
  })
  expect_identical(a$draws, b$draws)
  # A user's old "Rounding" sampler is restored without R's warning again.
  withr::with_seed(1, {
    suppressWarnings(RNGkind(sample.kind = "Rounding"))
    d <- expect_no_warning(weibull_exact(ball_bearings$time, draws = 200, seed = 9))
    expect_identical(RNGkind()[3], "Rounding")
  })
  expect_identical(a$draws, d$draws)
  set.seed(4)
  c1 <- weibull_exact(ball_bearings$time, draws = 200)
  set.seed(4)
  expect_identical(c1$draws, weibull_exact(ball_bearings$time, draws = 200)$draws)
  expect_false(identical(c1$draws, weibull_exact(ball_bearings$time, draws = 200)$draws))
})

test_that("a Surv input gives the same draws as time and event", {
  time <- c(5, 8, 12, 20, 21, 30)
  status <- c(1, 1, 0, 1, 0, 1)
  a <- weibull_exact(survival::Surv(time, status), draws = 100, seed = 4)
  b <- weibull_exact(time, event = status, draws = 100, seed = 4)
  expect_identical(a$draws, b$draws)
  expect_identical(a$data, b$data)
})

test_that("bad draws and seeds are refused", {
  for (args in list(list(draws = 0), list(draws = 1.5), list(draws = "10"),
                    list(seed = "a"), list(seed = 0.5))) {
    expect_error(do.call(weibull_exact, c(list(ball_bearings$time), args)),
                 paste0("`", names(args), "`"), class = "wexlin_error")
  }
  expect_error(weibull_exact(ball_bearings$time, draws = 3e9),
               "`draws` must be at most 2147483647, the largest count R's integers hold, not 3e\\+09 .*1.2 TB",
               class = "wexlin_error")
  withr::local_options(wexlin.memory_budget = 1e4)
  expect_error(weibull_exact(ball_bearings$time, draws = 1e6),
               "`draws` = 1000000 .* needs about 400 MB", class = "wexlin_error")
})

# Default Metropolis fits, sized by convergence, against the exact draws:
# quantiles within four combined Monte Carlo standard errors.
test_that("exact quantiles agree with default weibull_mcmc() fits", {
  skip_if_slow_checker()
  cases <- list(
    bearings = list(time = ball_bearings$time),
    fluid = list(time = insulating_fluid$time, removed = insulating_fluid$removed),
    stopped = list(time = c(1.2, 2.9, 4.1, 5.5, 7.0), event = c(1, 1, 0, 1, 1),
                   terminal_time = 8, terminal_count = 4)
  )
  probs <- c(0.05, 0.5, 0.95)
  for (name in names(cases)) {
    exact <- do.call(weibull_exact, c(cases[[name]], draws = 20000, seed = 1))
    chains <- expect_no_warning(do.call(weibull_mcmc, c(cases[[name]], seed = 1)))
    kept <- seq_len(dim(chains$draws)[1])
    for (v in c("alpha", "beta")) {
      a <- exact$draws[, , v]
      b <- chains$draws[kept, , v]
      se <- sqrt(posterior::mcse_quantile(a, probs)^2 +
                   posterior::mcse_quantile(b, probs)^2)
      gap <- abs(stats::quantile(a, probs, names = FALSE) -
                   stats::quantile(b, probs, names = FALSE))
      expect_true(all(gap < 4 * se), label = paste(name, v, format(gap / se, digits = 2)))
    }
  }
})
