# Cost of the shape table when a run's proposals reach many cells few times
# each: short runs from the fixed start (shape 1.5) on large data whose
# posterior shape is far from it (shape 600: the cells are used) or whose
# times span e^-300 to e^300 (shape near 0.005: the cells are left to the
# pass). Each run is timed beside the same data with one more item of weight
# -2^-52 (removal -1 - 2^-52, no event), which turns the table off (it
# serves nonnegative weights only), so every proposal takes the pass: the
# cost before the table. Builds are paid for by earlier passes
# (table_build_cost in src/sampler.cpp), so the ratio stays below about 2.
# Run from the repository root: Rscript bench/table-cost.R [n]
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) > 0) as.numeric(args[[1]]) else 1e6
suppressPackageStartupMessages(library(wexlin))
fastest <- function(expr, reps = 3) {
  best <- Inf
  for (r in seq_len(reps)) {
    set.seed(2)
    best <- min(best, system.time(eval(expr))[["elapsed"]])
  }
  best
}
set.seed(1)
data_sets <- list(steep = rweibull(n, 600, 1), wide = exp(runif(n, -300, 300)))
for (name in names(data_sets)) {
  x <- data_sets[[name]]
  for (n_iter in c(100L, 300L, 1000L, 5000L)) {
    table <- fastest(quote(wexlin:::mcmc_kernel(n_iter, 0L, x, rep(1, n), rep(0, n),
                                                FALSE, 0, 0)))
    pass <- fastest(quote(wexlin:::mcmc_kernel(n_iter, 0L, c(x, 1), c(rep(1, n), 0),
                                               c(rep(0, n), -1 - 2^-52), FALSE, 0, 0)))
    cat(sprintf("%-5s n = %g, %5d iterations: table %6.2f s, pass only %6.2f s, ratio %.2f\n",
                name, n, n_iter, table, pass, table / pass))
  }
}
