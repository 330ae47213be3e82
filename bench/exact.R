# Benchmark of weibull_exact(). Run from the repository root:
#   Rscript bench/exact.R
# Reports the time of 4,000 draws at 100 to 100,000 observations (target:
# at most 1 s at 100,000), the grid's size, and the accuracy of the grid:
# the largest relative difference of the 0.1%, 50% and 99.9% points of
# alpha and beta from those of a grid eight times finer (target: 1e-6), on
# data with times from 1e-6 to 1e9 and shapes from 0.05 to 50. Last, the
# time a Metropolis run of weibull_mcmc() needs for as many effective draws.
source("tools/setup.R")
if (!requireNamespace("bench", quietly = TRUE)) install.packages("bench")
suppressPackageStartupMessages(library(wexlin))

make_data <- function(n, shape = 1.5, scale = 100, censored = 0.3) {
  set.seed(n)
  x <- rweibull(n, shape, scale)
  limit <- stats::quantile(x, 1 - censored)
  list(time = pmin(x, limit), event = as.numeric(x < limit))
}

cat("Time of 4,000 draws (seconds, median of repeated runs)\n\n")
rows <- lapply(c(100, 1000, 10000, 100000), function(n) {
  data <- make_data(n)
  timing <- bench::mark(weibull_exact(data$time, event = data$event, seed = 1),
                        iterations = if (n < 1e5) 11 else 5, check = FALSE,
                        filter_gc = FALSE, memory = FALSE)
  fit <- weibull_exact(data$time, event = data$event, seed = 1)
  data.frame(n_obs = n, seconds = as.numeric(timing$median),
             grid_points = fit$settings$grid_points)
})
print(do.call(rbind, rows), digits = 3, row.names = FALSE)

cat("\nGrid accuracy: largest relative difference from a grid 8 times finer\n\n")
accuracy <- function(time, event = 1, removed = 0, terminal_time = NULL,
                     terminal_count = 0) {
  life <- wexlin:::life_data(time, event, removed, terminal_time, terminal_count)
  stats <- wexlin:::marginal_stats(life$data, life$terminal)
  probs <- c(0.001, 0.5, 0.999)
  grid <- wexlin:::shape_grid(stats)
  coarse <- wexlin:::exact_quantiles(grid, stats, probs)
  fine <- wexlin:::exact_quantiles(
    wexlin:::shape_grid(stats, spacing = 0.25 / 8, depth = 50, max_step = 1 / 8),
    stats, probs)
  c(n_obs = length(time), grid_points = length(grid$theta),
    max_relative_difference = max(abs(as.matrix(coarse[, -1] / fine[, -1] - 1))))
}
set.seed(2)
censored <- rweibull(200, 1.5, 100)
cases <- list(
  three_failures = list(c(1.2, 3.4, 5.1)),
  two_failures = list(c(1, 2)),
  shape_0.05_scale_1e9 = list(rweibull(50, 0.05, 1e9)),
  shape_50_scale_1e9 = list(rweibull(50, 50, 1e9)),
  shape_0.05_scale_1e_6 = list(rweibull(50, 0.05, 1e-6)),
  shape_50_scale_1e_6 = list(rweibull(50, 50, 1e-6)),
  times_1e_6_to_1e9 = list(c(1e-6, 1e-3, 1, 1e3, 1e6, 1e9)),
  censored_90_percent = list(pmin(censored, 10), as.numeric(censored < 10)),
  ball_bearings = list(ball_bearings$time),
  insulating_fluid = list(insulating_fluid$time, 1, insulating_fluid$removed),
  terminal = list(c(12, 30, 41, 55), 1, 0, 60, 6),
  n_100000 = list(rweibull(1e5, 2, 1e4))
)
acc <- t(vapply(cases, function(a) do.call(accuracy, a), numeric(3)))
print(signif(acc, 3))

cat("\nDraws against the reference: 4,000 draws' 5%, 50% and 95% points of alpha\n",
    "and beta, in Monte Carlo standard errors from a grid 8 times finer's\n\n", sep = "")
agreement <- function(time, event = 1, removed = 0, terminal_time = NULL,
                      terminal_count = 0) {
  started <- proc.time()[["elapsed"]]
  fit <- weibull_exact(time, event, removed, terminal_time, terminal_count, seed = 7)
  seconds <- proc.time()[["elapsed"]] - started
  stats <- wexlin:::marginal_stats(fit$data, fit$terminal)
  probs <- c(0.05, 0.5, 0.95)
  fine <- wexlin:::exact_quantiles(
    wexlin:::shape_grid(stats, spacing = 0.25 / 8, depth = 50, max_step = 1 / 8),
    stats, probs)
  z <- unlist(lapply(c("alpha", "beta"), function(v) {
    draws <- fit$draws[, , v]
    (stats::quantile(draws, probs, names = FALSE) - fine[[v]]) /
      posterior::mcse_quantile(draws, probs)
  }))
  c(n_obs = length(time), failures = sum(fit$data$event), seconds = seconds,
    max_abs_z = max(abs(z)))
}
set.seed(3)
x90 <- rweibull(1000, 2, 1e-4)
limit <- stats::quantile(x90, 0.1)
varied <- list(
  complete_n3 = list(c(0.4, 1.1, 2.3)),
  complete_1e6_scale = list(rweibull(30, 1.2, 1e6)),
  censored_90_percent_1e_4_scale = list(pmin(x90, limit), as.numeric(x90 < limit)),
  progressive = list(insulating_fluid$time, 1, insulating_fluid$removed),
  terminal = list(c(12, 30, 41, 55), 1, 0, 60, 6),
  n_100000 = list(rweibull(1e5, 0.7, 5e3))
)
print(signif(t(vapply(varied, function(a) do.call(agreement, a), numeric(4))), 3))

cat("\nSeconds for 4,000 effective draws of beta (bulk ESS), ball_bearings\n\n")
exact_time <- as.numeric(bench::mark(weibull_exact(ball_bearings$time, seed = 1),
                                     iterations = 11, check = FALSE,
                                     memory = FALSE)$median)
started <- proc.time()[["elapsed"]]
chains <- weibull_mcmc(ball_bearings$time, iter = 200000, warmup = 10000,
                       chains = 4, seed = 1)
mcmc_time <- proc.time()[["elapsed"]] - started
ess <- diagnostics(chains)["beta", "ess_bulk"]
cat(sprintf("weibull_exact(): %.3f s; weibull_mcmc(): %.3f s for bulk ESS %.0f, so %.3f s per 4,000\n",
            exact_time, mcmc_time, ess, mcmc_time * 4000 / ess))
