# The fixed cost of a weibull_mcmc() call on tiny data. Run from the
# repository root:
#   Rscript bench/fixed-cost.R
# Times, in milliseconds per call, a fixed run of 10 iterations on 3 times
# (where the routine's own work is nil), sequentially and under a
# two-worker multisession plan, beside the routine alone and a bare
# future_lapply() of four trivial elements, which bounds what is left; the
# first default fit of a fresh session against the next one; and the time a
# long fit spends collecting garbage.
suppressPackageStartupMessages(library(wexlin))
time_calls <- function(expr, n) {
  f <- function() eval(expr)
  f()
  started <- proc.time()[["elapsed"]]
  for (i in seq_len(n)) f()
  1000 * (proc.time()[["elapsed"]] - started) / n
}
x <- c(1.2, 2.5, 4.1)
calls <- list(
  "routine alone" = quote(wexlin:::mcmc_kernel(10L, 0L, x, c(1, 1, 1), c(0, 0, 0),
                                               FALSE, 0, 0)),
  "weibull_mcmc(iter = 10)" = quote(suppressWarnings(weibull_mcmc(x, iter = 10,
                                                                  seed = 1))),
  "bare future_lapply, 4" = quote(future.apply::future_lapply(1:4, function(i) i,
                                                              future.seed = 1L))
)
for (name in names(calls)) {
  cat(sprintf("sequential    %-26s %7.2f ms\n", name, time_calls(calls[[name]], 50)))
}
future::plan(future::multisession, workers = 2)
for (name in names(calls)[-1]) {
  cat(sprintf("multisession  %-26s %7.2f ms\n", name, time_calls(calls[[name]], 20)))
}
future::plan(future::sequential)

# Runs `lines` in a fresh R process; the numbers its last line prints.
in_fresh_session <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(lines, script)
  as.numeric(strsplit(system2(file.path(R.home("bin"), "Rscript"), script,
                              stdout = TRUE), " ")[[1]])
}

# The first fit of a session also loads the namespaces the fit uses and
# future's one-time checks: timed in fresh R processes, as a user meets it.
first_call <- c(
  "t <- function(e) proc.time()[['elapsed']] - e",
  "s <- proc.time()[['elapsed']]; suppressPackageStartupMessages(library(wexlin)); a <- t(s)",
  "s <- proc.time()[['elapsed']]; invisible(weibull_mcmc(ball_bearings$time, seed = 1)); b <- t(s)",
  "s <- proc.time()[['elapsed']]; invisible(weibull_mcmc(ball_bearings$time, seed = 1)); c <- t(s)",
  "cat(a, b, c)"
)
runs <- vapply(1:3, function(i) in_fresh_session(first_call), numeric(3))
cat(sprintf("fresh session  library(wexlin) %.2f s, first default fit of ball_bearings %.2f s, the same fit again %.2f s (medians of 3)\n",
            median(runs[1, ]), median(runs[2, ]), median(runs[3, ])))

# A long fit's time collecting garbage: every chain's result is 16 bytes a
# state, and R's collections of it, full ones at some 40 ms with posterior
# and the future framework loaded, were 0.23 s of a 2 s fit as a session's
# first large one (2 failures among 8, seed 135: chains of 8e5 to 2.7e6).
# Timed in fresh R processes, after a small fit has loaded the namespaces.
long_fit <- c(
  "suppressPackageStartupMessages(library(wexlin))",
  "source('tests/testthat/helper-exact.R')",
  "invisible(suppressWarnings(weibull_mcmc(ball_bearings$time, iter = 200, chains = 1, seed = 1)))",
  "case <- censored_case(8, 2, 1.5, 100, seed = 3)",
  "g <- gc.time()[[3]]; s <- proc.time()[['elapsed']]",
  "invisible(do.call(weibull_mcmc, c(case$args, list(seed = 135))))",
  "cat(proc.time()[['elapsed']] - s, gc.time()[[3]] - g)"
)
runs <- vapply(1:3, function(i) in_fresh_session(long_fit), numeric(2))
cat(sprintf("fresh session  default fit of 2 failures among 8 (seed 135) %.2f s, of which collecting garbage %.3f s (medians of 3)\n",
            median(runs[1, ]), median(runs[2, ])))
