# Default fits against their targets. Run from the repository root:
#   Rscript bench/convergence.R [seeds]     (seeds default to 1; e.g. 1:3)
# For varied data (n from 3 to 10,000, time scales from 1e-4 to 1e6,
# censoring to 90%, progressive and terminal cases, delayed entry, frequency
# weights and a historical prior), fits each data set with
# the defaults of weibull_mcmc() and reports the seconds taken, the smallest
# bulk or tail ESS, the largest rank-normalised R-hat, and the largest gap
# between the fit's 2.5%, 50% and 97.5% quantiles of alpha and beta and the
# exact posterior's, in Monte Carlo standard errors measured in probability
# (quantile_gaps() in tests/testthat/helper-exact.R; beside it, in the
# quantile's own units over posterior::mcse_quantile(), which does not
# measure the error where beta's tail spans decades). Targets: R-hat <= 1.01,
# ESS >= 400, gap < 5; at most 20 s a fit, 2 s for n <= 50; a fit that misses
# a target warns ("warned"; the fit compares its quantiles with the exact
# ones itself, so a gap beyond 5 always warns). A run sized by convergence
# also ends only within 5 MCSE of the exact posterior: "caught" counts the
# runs of a fit that met R-hat and ESS but not that, and were followed by a
# longer one. So the gap is no independent check of the fit's last run; the
# caught runs show how often the diagnostics alone would have misled.
suppressPackageStartupMessages(library(wexlin))
options(width = 200)
source("tests/testthat/helper-exact.R")
args <- commandArgs(TRUE)
seeds <- if (length(args)) eval(parse(text = args[1])) else 1L

random_censored <- function(n, shape, scale, upper, seed) {
  withr::with_seed(seed, {
    t <- stats::rweibull(n, shape, scale)
    c <- stats::runif(n, 0, upper)
  })
  fit_case(pmin(t, c), event = as.numeric(t <= c))
}
# Random censoring with exactly `d` failures: the first seed from `seed` on,
# in steps of 1000, that gives them.
random_censored_d <- function(n, d, shape, scale, seed) {
  repeat {
    withr::with_seed(seed, {
      t <- stats::rweibull(n, shape, scale)
      c <- stats::runif(n, 0, 0.3 * scale)
    })
    if (sum(t <= c) == d) break
    seed <- seed + 1000
  }
  fit_case(pmin(t, c), event = as.numeric(t <= c))
}
# Arguments of weibull_mcmc() for field data: n counts the units (the
# weights), the failures their failed share.
field_case <- function(...) {
  args <- list(...)
  weight <- if (is.null(args$weights)) rep(1, length(args$time)) else args$weights
  list(args = args, n = sum(weight), failures = sum(weight * args$event))
}
draw <- function(n, shape, scale, seed) {
  withr::with_seed(seed, stats::rweibull(n, shape, scale))
}
cases <- list(
  "complete, n = 3" = fit_case(c(1.2, 2.5, 4.1)),
  "complete, n = 6" = fit_case(c(17, 31, 48, 60, 82, 115)),
  "ball_bearings, n = 23" = fit_case(ball_bearings$time),
  "insulating_fluid, progressive" = fit_case(insulating_fluid$time,
                                             removed = insulating_fluid$removed),
  "progressive, 10 of 40" = fit_case(sort(draw(10, 2, 1000, 1)), removed = 3),
  "terminal, 4 failed, 6 running" = fit_case(c(12, 30, 41, 55), terminal_time = 60,
                                             terminal_count = 6),
  "terminal, 8 failed, 12 running" = fit_case(c(5, 9, 14, 20, 22, 31, 40, 44),
                                              terminal_time = 50, terminal_count = 12),
  "Type II, 5 of 50 (90%), ~1e6" = censored_case(50, 5, 1.5, 1e6, 1),
  "Type II, 10 of 100 (90%)" = censored_case(100, 10, 1.5, 200, 3),
  "random censoring 90%, n = 200" = random_censored(200, 1.2, 100, 25, 2),
  "times ~1e-4, n = 20" = fit_case(draw(20, 3, 1e-4, 5)),
  "times ~1e6, n = 100" = fit_case(draw(100, 0.8, 1e6, 6)),
  "tens of thousands, n = 200" = fit_case(draw(200, 1.8, 3e4, 4)),
  "censoring 50%, n = 1000" = random_censored(1000, 2.5, 300, 600, 7),
  "tens of thousands, n = 10000" = fit_case(draw(1e4, 1.3, 5e4, 8)),
  # Very few failures among many censored units: beta's upper tail is far
  # out and reached only in rare excursions (see R/reparam.R).
  "Type II, 3 of 30 (90%)" = censored_case(30, 3, 1.5, 100, 1),
  "Type II, 3 of 30 (90%), ~1e-4" = censored_case(30, 3, 2, 1e-4, 5),
  "random censoring, 3 of 30" = random_censored_d(30, 3, 1.5, 100, 4),
  "Type II, 2 of 20 (90%), ~1e6" = censored_case(20, 2, 3, 1e6, 7),
  "random censoring, 2 of 50" = random_censored_d(50, 2, 1.5, 100, 5),
  # beta's 97.5% point near 1e62
  "terminal, 2 failed, 30 running" = fit_case(c(40, 75), terminal_time = 100,
                                              terminal_count = 30),
  # Field data, whose rows the fit builds (its `rows`, against which the
  # exact posterior is taken): delayed entry, frequency weights and a
  # discounted historical sample, each with few failures.
  "delayed entry, 2 of 8" = field_case(
    time = c(120, 300, 150, 400, 500, 600, 700, 800), event = c(1, 1, 0, 0, 0, 0, 0, 0),
    entry = c(50, 100, 0, 200, 0, 300, 100, 0)),
  "weights, 2 of 42" = field_case(time = c(100, 250, 400), event = c(1, 1, 0),
                                  weights = c(1, 1, 40)),
  "power prior, 2 of 22" = field_case(
    time = c(40, 75, 100), event = c(1, 1, 0), weights = c(1, 1, 20),
    prior = historical(c(30, 60, 90, 120), event = c(1, 1, 1, 0),
                       weights = c(1, 1, 1, 10), discount = 0.5))
)

# The gap in the quantile's own units, over posterior::mcse_quantile().
value_gaps <- function(fit, exact) {
  unlist(lapply(c("alpha", "beta"), function(v) {
    x <- wexlin:::finite_draws(matrix(fit$draws[, , v], nrow = dim(fit$draws)[1]))
    vapply(seq_along(exact$probs), function(i) {
      p <- exact$probs[i]
      (stats::quantile(c(x), p, names = FALSE) - exact[[v]][i]) /
        posterior::mcse_quantile(x, probs = p)
    }, numeric(1))
  }))
}

# The first fit of a session loads the namespaces of posterior and of the
# future framework (0.6 to 0.9 s): made here, untimed, so that every fit
# below is timed alike.
invisible(suppressWarnings(weibull_mcmc(ball_bearings$time, iter = 200, chains = 1,
                                        seed = 1)))

rows <- list()
for (seed in seeds) for (name in names(cases)) {
  case <- cases[[name]]
  warned <- FALSE
  fit <- withCallingHandlers(
    do.call(weibull_mcmc, c(case$args, list(seed = seed))),
    wexlin_convergence_warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    })
  field <- is.null(case$data)
  rows_fitted <- if (field) fit$rows else case
  exact <- reference_quantiles(rows_fitted$data, rows_fitted$terminal)
  diag <- wexlin:::draws_diagnostics(fit$draws)
  row <- data.frame(
    data = name, seed = seed,
    n = if (field) case$n else nrow(case$data),
    failures = if (field) case$failures else sum(case$data$event),
    seconds = round(fit$elapsed, 2),
    min_ess = round(min(diag$ess_bulk, diag$ess_tail)),
    max_rhat = round(max(diag$rhat), 4),
    max_gap_mcse = round(max(abs(unlist(quantile_gaps(fit, exact)))), 1),
    value_gap = signif(max(abs(value_gaps(fit, exact))), 2),
    warned = warned, iter = fit$settings$iter, chains = fit$settings$chains,
    runs = nrow(fit$settings$runs),
    # runs that met R-hat and ESS while more than 5 MCSE off the exact
    # posterior, each followed by a longer one
    caught = sum(fit$settings$runs$max_gap > 5, na.rm = TRUE)
  )
  print(row, row.names = FALSE)
  rows[[length(rows) + 1]] <- row
}
cat("\n")
rows <- do.call(rbind, rows)
print(rows, row.names = FALSE)
over <- !is.na(rows$max_gap_mcse) & rows$max_gap_mcse > 5
cat(sprintf(paste0("\n%d fits; beyond 5 MCSE: %d (of which warned: %d); warned in all: %d; ",
                   "diagnostics missed without a warning: %d;\n",
                   "fits with a run that met R-hat and ESS but was beyond 5 MCSE ",
                   "(then run longer): %d;\n",
                   "slowest fit: %.2f s (n <= 50: %.2f s); all fits: %.1f s\n"),
            nrow(rows), sum(over), sum(over & rows$warned), sum(rows$warned),
            sum(!rows$warned & (rows$max_rhat > 1.01 | rows$min_ess < 400)),
            sum(rows$caught > 0),
            max(rows$seconds), max(rows$seconds[rows$n <= 50]), sum(rows$seconds)))
