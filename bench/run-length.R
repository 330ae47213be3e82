# How long a run must be to reach the targets, against what default fits
# spend. Run from the repository root after installing wexlin:
#   Rscript bench/run-length.R [seeds] [cores]   (defaults 1:20 and 1)
# For data with very few failures (where default fits are slowest), makes
# fixed runs of 4 chains of several lengths with the warm-up and thinning a
# default fit would give them, under the seeds given, and reports the share
# that met R-hat and ESS, and the share that also agreed with the exact
# posterior (what a default fit asks before it ends), with their median
# seconds; then default fits under the same seeds: their median, 90% and
# largest seconds, and how many took over 2 s. The success share rises
# steeply with the length (with 2 failures among 20, 5% of runs of 3e5
# iterations a chain, 72% of 5e5, 95% of 8e5, 100% of 1.6e6, 40 seeds), and
# the pilot a default fit starts with cannot tell which length a seed needs:
# that sets the share of slow default fits. With cores > 1 the seeds run in
# parallel (Linux and macOS), and every time is longer than in one process.
# Seeds 1:20 take about 6 minutes in one process; 1:40 took 54 s on 14
# cores.
suppressPackageStartupMessages(library(wexlin))
source("tests/testthat/helper-exact.R")
args <- commandArgs(TRUE)
seeds <- if (length(args) >= 1) eval(parse(text = args[1])) else 1:20
cores <- if (length(args) >= 2) as.integer(args[2]) else 1L
ns <- asNamespace("wexlin")

cases <- list(
  "Type II, 2 of 20 (90%), ~1e6" = list(case = censored_case(20, 2, 3, 1e6, 7),
                                        lengths = c(3e5, 5e5, 8e5, 1.2e6, 1.6e6)),
  "terminal, 2 failed, 30 running" = list(
    case = fit_case(c(40, 75), terminal_time = 100, terminal_count = 30),
    lengths = c(3e5, 5e5, 8e5, 1.2e6, 1.6e6)),
  "Type II, 3 of 30 (90%)" = list(case = censored_case(30, 3, 1.5, 100, 1),
                                  lengths = c(1e5, 2e5, 4e5, 8e5))
)

# One fixed run of `iter` a chain, as adaptive_run() would make it.
fixed_run <- function(case, setup, iter, seed) {
  warmup <- ns$warmup_for(iter, setup$least)
  started <- proc.time()[["elapsed"]]
  runs <- ns$run_chains(setup$target, as.integer(iter), warmup, 4L, seed,
                        ns$thin_for(iter - warmup), setup$constants, "chain")
  draws <- ns$runs_array(runs)
  status <- ns$convergence_status(draws)
  agreement <- ns$exact_agreement(draws, case$data, case$terminal,
                                  marginal = setup$marginal)
  c(met = status$met, agreed = ns$with_agreement(status, agreement)$met,
    seconds = proc.time()[["elapsed"]] - started)
}

default_fit <- function(case, seed) {
  fit <- suppressWarnings(do.call(weibull_mcmc, c(case$args, list(seed = seed))))
  fit$elapsed
}

over_seeds <- function(f) {
  out <- if (cores > 1) parallel::mclapply(seeds, f, mc.cores = cores) else
    lapply(seeds, f)
  do.call(rbind, out)
}

# Loads what a fit uses, untimed.
invisible(suppressWarnings(weibull_mcmc(ball_bearings$time, iter = 200, chains = 1,
                                        seed = 1)))
for (name in names(cases)) {
  case <- cases[[name]]$case
  marginal <- ns$exact_marginal(case$data, case$terminal)
  constants <- ns$reparam_constants(case$data, case$terminal, marginal)
  setup <- list(marginal = marginal, constants = constants,
                least = ns$least_warmup(constants),
                target = ns$routine_data(case$data, case$terminal, constants))
  cat(sprintf("\n%s (%d seeds)\n", name, length(seeds)))
  for (iter in cases[[name]]$lengths) {
    r <- over_seeds(function(s) fixed_run(case, setup, iter, s))
    cat(sprintf("  fixed, %8.0f a chain: met R-hat and ESS %3.0f%%, and the exact posterior %3.0f%%; median %.2f s\n",
                iter, 100 * mean(r[, "met"]), 100 * mean(r[, "agreed"]),
                stats::median(r[, "seconds"])))
  }
  t <- c(over_seeds(function(s) default_fit(case, s)))
  cat(sprintf("  default fits: median %.2f s, 90%% %.2f s, largest %.2f s; over 2 s: %d of %d\n",
              stats::median(t), stats::quantile(t, 0.9), max(t), sum(t > 2), length(t)))
}
