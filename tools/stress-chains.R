# Stress comparison: the chains of the installed wexlin must be identical to
# those of the straightforward evaluation of every move
# (bench/straightforward.cpp, built here with the compiler flags in effect,
# so R_MAKEVARS_USER selects the same build as the installed package), on
# random, extreme and edge data. Prints the number of mismatching runs and
# fails when there is any.
# Run from the repository root: Rscript tools/stress-chains.R [n_random]
args <- commandArgs(trailingOnly = TRUE)
n_random <- if (length(args) > 0) as.integer(args[[1]]) else 150L
suppressPackageStartupMessages(library(wexlin))
build <- tempfile("stress")
dir.create(build)
invisible(file.copy("src/sampler.cpp", file.path(build, "sampler_copy.h")))
invisible(file.copy("bench/straightforward.cpp", build))
Rcpp::sourceCpp(file.path(build, "straightforward.cpp"), cacheDir = build)

data_set <- function(times, events = rep(1, length(times)),
                     removals = rep(0, length(times)), use_terminal = FALSE,
                     terminal_time = 0, terminal_count = 0, n_iter = 3000L) {
  list(n_iter = as.integer(n_iter), burn_in = 0L, times = times,
       events = events, removals = removals, use_terminal = use_terminal,
       terminal_time = terminal_time, terminal_count = terminal_count)
}

set.seed(8)
sets <- list(
  heavy_events = data_set(rep(1, 10), events = rep(1e7, 10)),
  heavier_events = data_set(rep(1, 10), events = rep(1e10, 10),
                            removals = rep(1e9, 10)),
  heavy_small_times = data_set(rweibull(20, 2, 1e-6), events = rep(1e7, 20)),
  small_times = data_set(rweibull(30, 1.5, 1e-4)),
  tiny_times = data_set(rweibull(30, 0.7, 1e-9)),
  large_times = data_set(rweibull(30, 3, 1e6)),
  grouped = data_set(c(1, 2, 3, 4), events = c(3e6, 1e6, 5e5, 1e5),
                     removals = c(0, 1e5, 0, 4e6), use_terminal = TRUE,
                     terminal_time = 5, terminal_count = 2e6),
  mixed_sign = data_set(rweibull(25, 1.2, 3), events = runif(25, -1, 2),
                        removals = runif(25, -2, 1.5)),
  delayed_entry = data_set(c(rweibull(15, 2, 2), rep(0.5, 5)),
                           events = c(rep(1, 15), rep(0, 5)),
                           removals = c(rep(0, 15), rep(-2, 5))),
  fractional = data_set(rweibull(12, 0.8, 5), events = runif(12),
                        removals = runif(12, 0, 3)),
  steep = data_set(rweibull(40, 40, 1)),
  # Two failures among many censored units as a fit hands them over: times
  # within a thousandth of 1, so that the chains climb to shapes of 40 to
  # 4000, where the range check's margin decides what is screened.
  sparse_near_one = data_set(exp(c(-0.001, -0.0006, 0)), events = c(1, 1, 0),
                             removals = c(0, 0, 28), use_terminal = TRUE,
                             terminal_time = exp(0.00025), terminal_count = 30,
                             n_iter = 40000L),
  many = data_set(rweibull(1000, 1.5, 2), events = rbinom(1000, 1, 0.8),
                  removals = rpois(1000, 0.5), n_iter = 1500L),
  nan_time = data_set(c(1, NaN, 2)),
  zero_time = data_set(c(0, 1, 2)),
  infinite_weight = data_set(c(1, 2, 3), removals = c(0, Inf, 0)),
  huge_and_tiny = data_set(c(1e150, 1e-300, 5)),
  terminal_only = data_set(numeric(), numeric(), numeric(), use_terminal = TRUE,
                           terminal_time = 3, terminal_count = 5),
  no_data = data_set(numeric(), numeric(), numeric())
)
for (k in seq_len(n_random)) {
  n <- sample(c(1, 3, 8, 30, 200), 1)
  scale <- exp(runif(1, -25, 25))
  times <- pmax(rweibull(n, exp(runif(1, log(0.2), log(20))), scale), 1e-300)
  weight <- 10^runif(1, 0, 9)
  sets[[sprintf("random_%03d", k)]] <- data_set(
    times, events = weight * sample(c(0, 1, 1, 0.5), n, TRUE),
    removals = sample(c(0, 0, 1, -1, 2.5), n, TRUE) * weight,
    use_terminal = runif(1) < 0.3, terminal_time = max(times) * runif(1, 1, 2),
    terminal_count = rpois(1, 3) * weight, n_iter = sample(c(500L, 2000L), 1))
}

# Each run under R's default normals (inversion) and under Kinderman-Ramage
# (a fit's chains), whose draws the routine makes itself, with the state R
# is left in.
run <- function(kernel, args, seed, normal_kind) {
  RNGkind("Mersenne-Twister", normal_kind)
  set.seed(seed)
  chains <- tryCatch(do.call(kernel, unname(args)), error = conditionMessage)
  list(chains, .Random.seed)
}
mismatches <- character()
runs <- 0L
for (name in names(sets)) {
  seed <- sample.int(1e6, 1)
  for (normal_kind in c("Inversion", "Kinderman-Ramage")) {
    runs <- runs + 1L
    if (!identical(run(wexlin:::mcmc_kernel, sets[[name]], seed, normal_kind),
                   run(straightforward_kernel, sets[[name]], seed, normal_kind))) {
      mismatches <- c(mismatches, paste(name, normal_kind))
    }
  }
}
RNGkind("Mersenne-Twister", "Inversion")
# The routine's own normals by inversion against R's qnorm()
# (tools/normals-check.cpp).
invisible(file.copy("tools/normals-check.cpp", build))
Rcpp::sourceCpp(file.path(build, "normals-check.cpp"), cacheDir = build)
set.seed(5)
normals <- normals_check(2e7L)
cat(sprintf("normals by inversion: %.0f quantiles, %.0f differ from qnorm(); used by the routine: %s\n",
            normals$checked, normals$differ, normals$agrees))
if (normals$differ > 0) mismatches <- c(mismatches, "normals")
RNGkind("Mersenne-Twister", "Kinderman-Ramage")
set.seed(5)
kr <- kinderman_ramage_check(2e7L)
RNGkind("Mersenne-Twister", "Inversion")
cat(sprintf("Kinderman-Ramage normals: %.0f draws, %.0f differ from norm_rand(); used by the routine: %s\n",
            kr$checked, kr$differ, kr$agrees))
if (kr$differ > 0 || !kr$agrees) mismatches <- c(mismatches, "Kinderman-Ramage normals")

cat(sprintf("stress comparison: %d runs, %d mismatches%s\n", runs,
            length(mismatches),
            if (length(mismatches)) paste0(": ", paste(mismatches, collapse = ", ")) else ""))
if (length(mismatches) > 0) quit(status = 1)
