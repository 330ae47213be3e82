# Default fits of data drawn at random over the space a default fit must
# cover: n from 3 to 10,000 (log-uniform), time scales from 1e-4 to 1e6,
# shapes from 0.5 to 5, and complete, Type II censored (10% to 100%
# failing), randomly censored, progressively censored and terminal-count
# samples. Run from the repository root after installing wexlin:
#   Rscript bench/random-data.R [data sets] [cores]   (defaults 1:60 and 1)
# Each fit is seeded 1. Reports, per data set, the time, the runs, the
# largest gap to the exact posterior's quantiles in Monte Carlo standard
# errors (quantile_gaps() in tests/testthat/helper-exact.R) and whether the
# fit warned; then the slowest fits, the largest gap and the count of
# warnings. bench/convergence.R covers chosen hard cases; these are what
# random data look like (1:1000, 990 fits, on 14 cores in 50 s: no warning,
# every gap within 4.5, the slowest fit 1.5 s, for 2 failures among 7
# units). Data with fewer than 2 failures have no posterior and are skipped.
suppressPackageStartupMessages(library(wexlin))
source("tests/testthat/helper-exact.R")
args <- commandArgs(TRUE)
ids <- if (length(args) >= 1) eval(parse(text = args[1])) else 1:60
cores <- if (length(args) >= 2) as.integer(args[2]) else 1L

random_case <- function(id) {
  withr::with_seed(1000 + id, {
    n <- round(exp(stats::runif(1, log(3), log(1e4))))
    t <- stats::rweibull(n, exp(stats::runif(1, log(0.5), log(5))),
                         10^stats::runif(1, -4, 6))
    kind <- sample(c("complete", "Type II", "random", "progressive", "terminal"), 1)
    event <- rep(1, n)
    removed <- 0
    terminal_time <- NULL
    terminal_count <- 0
    if (kind == "Type II") {
      d <- max(2, round(n * stats::runif(1, 0.1, 1)))
      t <- sort(t)
      event <- as.numeric(seq_len(n) <= d)
      t <- pmin(t, t[d])
    } else if (kind == "random") {
      end <- stats::runif(n, 0, 2 * stats::quantile(t, stats::runif(1, 0.1, 1)))
      event <- as.numeric(t <= end)
      t <- pmin(t, end)
    } else if (kind == "progressive") {
      d <- max(2, round(n * stats::runif(1, 0.1, 0.6)))
      t <- sort(t)[seq_len(min(d, n))]
      removed <- if (n > d) c(stats::rmultinom(1, n - d, rep(1, d))) else 0
      event <- 1
    } else if (kind == "terminal") {
      terminal_time <- stats::quantile(t, stats::runif(1, 0.1, 0.95), names = FALSE)
      terminal_count <- sum(t > terminal_time)
      t <- t[t <= terminal_time]
      event <- 1
    }
  })
  if (sum(rep_len(event, length(t))) < 2) return(NULL)
  list(kind = kind, n = n, case = fit_case(t, event = event, removed = removed,
                                           terminal_time = terminal_time,
                                           terminal_count = terminal_count))
}

one_fit <- function(id) {
  drawn <- random_case(id)
  if (is.null(drawn)) return(NULL)
  case <- drawn$case
  warned <- FALSE
  fit <- withCallingHandlers(
    do.call(weibull_mcmc, c(case$args, list(seed = 1))),
    wexlin_convergence_warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    })
  exact <- reference_quantiles(case$data, case$terminal)
  data.frame(data = id, kind = drawn$kind, n = drawn$n,
             failures = sum(case$data$event), seconds = round(fit$elapsed, 2),
             runs = nrow(fit$settings$runs),
             max_gap_mcse = round(max(abs(unlist(quantile_gaps(fit, exact))),
                                      na.rm = TRUE), 1),
             warned = warned)
}

# Loads what a fit uses, untimed.
invisible(suppressWarnings(weibull_mcmc(ball_bearings$time, iter = 200, chains = 1,
                                        seed = 1)))
rows <- if (cores > 1) parallel::mclapply(ids, one_fit, mc.cores = cores) else
  lapply(ids, one_fit)
rows <- do.call(rbind, rows)
options(width = 200)
print(rows, row.names = FALSE)
cat("\nSlowest:\n")
print(utils::head(rows[order(-rows$seconds), ], 5), row.names = FALSE)
cat(sprintf("\n%d fits; warned: %d; largest gap %.1f MCSE; beyond 5: %d; over 2 s with n <= 50: %d; slowest %.2f s\n",
            nrow(rows), sum(rows$warned), max(rows$max_gap_mcse),
            sum(rows$max_gap_mcse > 5), sum(rows$seconds > 2 & rows$n <= 50),
            max(rows$seconds)))
