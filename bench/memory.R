# Peak memory of fixed weibull_mcmc() runs against the estimate by which
# check_mcmc_memory() refuses a run before it starts (which must not be
# below the peak, nor far above it), and of runs sized by convergence whose
# chain length `wexlin.chain_memory` bounds. Each run is made in a child
# process after a short fit (which loads everything a fit uses): the peak is
# its peak resident memory during the run less its resident memory before.
# Linux only (/proc/self/status, and /proc/self/clear_refs to reset the
# peak). Run from the repository root after installing wexlin:
#   Rscript bench/memory.R        (bench/run.R runs it too)
# The largest run here peaks at about 1 GB; the runs take about 5 minutes,
# mostly in the diagnostics of the fixed runs' millions of draws.
suppressPackageStartupMessages(library(wexlin))

# Runs `lines` in a child process after a short fit, with the peak reset;
# returns what the last line prints, and the peak (bytes) as its first value.
peak_in_child <- function(lines, args) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "args <- as.numeric(commandArgs(trailingOnly = TRUE))",
    "kb <- function(field, pid = 'self') as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep(field, readLines(sprintf('/proc/%s/status', pid)), value = TRUE))) * 1024",
    "suppressPackageStartupMessages(library(wexlin))",
    "fit <- suppressWarnings(weibull_mcmc(c(1.2, 2.5, 4.1), iter = 1000, seed = 1))",
    "rm(fit); invisible(gc())",
    "before <- kb('VmRSS')",
    "writeLines('5', '/proc/self/clear_refs')",
    lines,
    "cat(kb('VmHWM') - before, result)"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(script, format(args, scientific = FALSE)), stdout = TRUE)
  as.numeric(strsplit(out[length(out)], " ")[[1]])
}

fixed_run <- c(
  "set.seed(1)",
  "n <- args[4]",
  "time <- if (n == 8) insulating_fluid$time else rweibull(n, 1.5, 2)",
  "fit <- suppressWarnings(weibull_mcmc(time, iter = args[1], warmup = args[2],",
  "                                     chains = args[3], seed = 1))",
  "result <- wexlin:::run_memory_need(args[1] - args[2], args[3], n)"
)

# Heavy tails: a run sized by convergence wants chains longer than the
# memory allows.
sized_run <- c(
  "options(wexlin.chain_memory = args[1])",
  "fit <- suppressWarnings(weibull_mcmc(c(1, 2, 3), event = c(1, 1, 0),",
  "                                     removed = c(0, 0, 20), seed = 1, time_budget = 200))",
  "result <- c(fit$settings$iter, fit$settings$chains)"
)

if (file.exists("/proc/self/clear_refs")) {
  cat("Peak memory of fixed weibull_mcmc() runs (child processes), against the estimate\n")
  sizes <- data.frame(iter = c(1e5, 1e6, 1e7, 4e6, 1e6),
                      warmup = c(0, 0, 5e6, 2e6, 5e5),
                      chains = c(1, 1, 1, 4, 4),
                      n_obs = c(8, 8, 8, 8, 1e4))
  figures <- t(vapply(seq_len(nrow(sizes)), function(i) {
    peak_in_child(fixed_run, unlist(sizes[i, ]))
  }, numeric(2)))
  sizes$kept_draws <- sizes$chains * (sizes$iter - sizes$warmup)
  sizes$peak_MB <- round(figures[, 1] / 1e6)
  sizes$estimate_MB <- round(figures[, 2] / 1e6)
  sizes$estimate_over_peak <- round(figures[, 2] / figures[, 1], 2)
  print(sizes, row.names = FALSE)

  # Under a parallel plan each worker keeps its chain's copies resident
  # while the main process makes the fit: the peaks of all the processes.
  parallel <- peak_in_child(c(
    "future::plan(future::multisession, workers = 2)",
    "procs <- c('self', unique(unlist(future.apply::future_lapply(1:4, function(i) Sys.getpid()))))",
    "fit <- suppressWarnings(weibull_mcmc(insulating_fluid$time, iter = 1000, chains = 2, seed = 1))",
    "invisible(future.apply::future_lapply(1:4, function(i) gc())); invisible(gc())",
    "rss <- sapply(procs, function(p) kb('VmRSS', p))",
    "for (p in procs) writeLines('5', sprintf('/proc/%s/clear_refs', p))",
    "fit <- suppressWarnings(weibull_mcmc(insulating_fluid$time, iter = 2e6, warmup = 0,",
    "                                     chains = 2, seed = 1))",
    "peaks <- sapply(procs, function(p) kb('VmHWM', p)) - rss",
    "result <- c(sum(peaks), wexlin:::run_memory_need(2e6, 2, 8))"
  ), numeric())
  cat(sprintf(paste0("2 chains of 2e6 on 2 multisession workers: peaks of all ",
                     "processes %.0f MB, estimate %.0f MB (%.2f)\n"),
              parallel[2] / 1e6, parallel[3] / 1e6, parallel[3] / parallel[2]))

  # The data's sized run wants chains of about 8e5 iterations (43 MB at
  # bytes_per_state), so these bounds bind; the whole run may take some 40 MB
  # more than a chain (?weibull_mcmc).
  cat("\nPeak memory of runs sized by convergence that `wexlin.chain_memory` bounds\n")
  bounds <- c(1e7, 2e7, 4e7)
  runs <- t(vapply(bounds, function(b) peak_in_child(sized_run, b), numeric(3)))
  print(data.frame(chain_memory_MB = bounds / 1e6, iter = runs[, 2], chains = runs[, 3],
                   peak_MB = round(runs[, 1] / 1e6),
                   within_chain_memory_and_40_MB = runs[, 1] <= bounds + 40e6),
        row.names = FALSE)
} else {
  cat("(peak memory of weibull_mcmc() runs: needs /proc/self/clear_refs)\n")
}
