# The fixed cost of a weibull_mcmc() call on tiny data. Run from the
# repository root:
#   Rscript bench/fixed-cost.R
# Times, in milliseconds per call, a fixed run of 10 iterations on 3 times
# (where the routine's own work is nil), sequentially and under a
# two-worker multisession plan, beside the routine alone and a bare
# future_lapply() of four trivial elements, which bounds what is left.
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
