# Benchmark of the sampler. Run from the repository root:
#   Rscript bench/run.R
# First the headline figures, side by side in one run: the routine's time per
# iteration on small data (insulating_fluid, n = 8) against the floor that
# R's generator sets (bench/floor.cpp), and its time against the
# straightforward evaluation at 1,000 and 20,000 observations. Then compares,
# at 10, 100, 1,000 and 10,000 observations, the time per
# iteration of the package's routine, of a straightforward C++ evaluation of
# the increments (bench/straightforward.cpp, every term computed afresh) and
# of a plain vectorised R implementation of the same sampler; checks that
# the chains are identical; reports how the time grows with n_obs x n_iter
# and the peak memory of a long run, and of whole fits against the
# estimates that bound them (bench/memory.R).
source("tools/setup.R")
if (!requireNamespace("bench", quietly = TRUE)) install.packages("bench")
suppressPackageStartupMessages(library(wexlin))

# The reference is built outside the package tree, beside a copy of the
# package's sampler source whose exact increments it calls.
build <- tempfile("bench")
dir.create(build)
invisible(file.copy("src/sampler.cpp", file.path(build, "sampler_copy.h")))
invisible(file.copy("bench/straightforward.cpp", build))
Rcpp::sourceCpp(file.path(build, "straightforward.cpp"))
package_kernel <- function(...) wexlin:::mcmc_kernel(...)
invisible(file.copy(c("bench/floor.cpp", "bench/floor-inline.cpp"), build))
Rcpp::sourceCpp(file.path(build, "floor.cpp"))
Rcpp::sourceCpp(file.path(build, "floor-inline.cpp"))

# Timings of each expression, `reps` rounds of them taken in turn, so that
# a busy machine slows both alike: seconds, a row per round, a column per
# expression.
timings <- function(exprs, reps) {
  out <- matrix(NA_real_, reps, length(exprs), dimnames = list(NULL, names(exprs)))
  for (r in seq_len(reps)) {
    for (k in seq_along(exprs)) {
      set.seed(1)
      out[r, k] <- system.time(eval(exprs[[k]]))[["elapsed"]]
    }
  }
  out
}
# The shortest of each, named as `exprs`.
fastest <- function(exprs, reps = 9) apply(timings(exprs, reps), 2, min)

cat("Headline\n")
fluid <- insulating_fluid
small_iter <- 1000000L
# This machine's speed drifts by tens of percent within seconds, so the
# ratio is of the fastest of 15 rounds each, with the median of the rounds'
# own ratios beside it. The routine draws its normals without R's calls
# (bench/floor-inline.cpp): its ratio to that floor is shown too.
small_rounds <- timings(list(
  routine = quote(wexlin:::mcmc_kernel(small_iter, 0L, fluid$time, fluid$event,
                                       fluid$removed, FALSE, 0, 0)),
  floor = quote(generator_floor(small_iter)),
  floor_inline = quote(generator_floor_inline(small_iter))), reps = 15)
small <- apply(small_rounds, 2, min)
small_ns <- 1e9 * small / small_iter
cat(sprintf("small data (n = 8): routine %.0f ns/iteration, generator floor %.0f ns/iteration, ratio %.2f (target <= 1.3; median of the rounds' ratios %.2f)\n",
            small_ns[["routine"]], small_ns[["floor"]], small[["routine"]] / small[["floor"]],
            stats::median(small_rounds[, "routine"] / small_rounds[, "floor"])))
cat(sprintf("  against the floor with the routine's own normal draws (%.0f ns/iteration): ratio %.2f (median %.2f)\n",
            small_ns[["floor_inline"]], small[["routine"]] / small[["floor_inline"]],
            stats::median(small_rounds[, "routine"] / small_rounds[, "floor_inline"])))
for (n_obs in c(1000, 20000)) {
  set.seed(n_obs)
  big <- list(times = rweibull(n_obs, 1.5, 2), events = rbinom(n_obs, 1, 0.9),
              removals = rpois(n_obs, 0.3))
  big_iter <- as.integer(5e6 / n_obs)
  args <- list(big_iter, 0L, big$times, big$events, big$removals, FALSE, 0, 0)
  times <- fastest(list(routine = quote(do.call(package_kernel, args)),
                        straightforward = quote(do.call(straightforward_kernel, args))),
                   reps = 5)
  set.seed(2)
  screened <- do.call(package_kernel, args)
  set.seed(2)
  same <- identical(screened, do.call(straightforward_kernel, args))
  cat(sprintf("large data (n = %d): routine %.1f ns, straightforward %.1f ns per observation-iteration, ratio %.3f (target <= 0.10); chains identical: %s\n",
              n_obs, 1e9 * times[["routine"]] / (n_obs * big_iter),
              1e9 * times[["straightforward"]] / (n_obs * big_iter),
              times[["routine"]] / times[["straightforward"]], same))
}

# ESS per second of default weibull_mcmc() and weibull_exact(), and of NUTS
# (rstan, when installed) on the same posterior.
source("bench/ess.R")


# The same sampler in vectorised R: the increments as whole-vector
# arithmetic. R's sum() accumulates in extended precision, so its last bits,
# and now and then a decision, can differ from the C++ chains.
r_kernel <- function(n_iter, burn_in, times, events, removals, use_terminal,
                     terminal_time, terminal_count) {
  shape <- numeric(n_iter)
  scale <- numeric(n_iter)
  alpha <- shape[1] <- 1.5
  beta <- scale[1] <- 2
  w <- removals + 1
  for (i in seq_len(n_iter - 1)) {
    alpha_new <- exp(rnorm(1, 0, 0.05) + log(alpha))
    y <- times / beta
    d <- sum(((alpha_new - alpha) * log(y) + (log(alpha_new) - log(alpha))) * events -
               (y^alpha_new - y^alpha) * w)
    if (use_terminal) {
      d <- d - ((terminal_time / beta)^alpha_new - (terminal_time / beta)^alpha) *
        terminal_count
    }
    if (isTRUE(log(runif(1)) < d)) alpha <- alpha_new
    shape[i + 1] <- alpha
    beta_new <- exp(rnorm(1, 0, 0.05) + log(beta))
    d <- sum((log(beta) * alpha - log(beta_new) * alpha) * events -
               ((times / beta_new)^alpha - (times / beta)^alpha) * w)
    if (use_terminal) {
      d <- d - ((terminal_time / beta_new)^alpha - (terminal_time / beta)^alpha) *
        terminal_count
    }
    if (isTRUE(log(runif(1)) < d)) beta <- beta_new
    scale[i + 1] <- beta
  }
  keep <- seq.int(burn_in + 1, n_iter)
  list(alpha = matrix(shape[keep], ncol = 1), beta = matrix(scale[keep], ncol = 1))
}

# Data near the sampler's starting point, with some censoring and removals.
make_data <- function(n_obs) {
  set.seed(n_obs)
  list(times = rweibull(n_obs, 1.5, 2), events = rbinom(n_obs, 1, 0.9),
       removals = rpois(n_obs, 0.3))
}

run <- function(kernel, data, n_iter, seed = 1) {
  set.seed(seed)
  kernel(as.integer(n_iter), 0L, data$times, data$events, data$removals,
         FALSE, 0, 0)
}

seconds <- function(kernel, data, n_iter, reps) {
  timing <- bench::mark(run(kernel, data, n_iter), iterations = reps,
                        check = FALSE, filter_gc = FALSE, memory = FALSE)
  as.numeric(timing$median)
}

cat("Time per iteration (microseconds), median of repeated runs\n\n")
sizes <- c(10, 100, 1000, 10000)
iters_c <- c(100000, 30000, 5000, 1000)
iters_r <- c(5000, 3000, 500, 100)
rows <- lapply(seq_along(sizes), function(k) {
  data <- make_data(sizes[k])
  p <- seconds(package_kernel, data, iters_c[k], 7) / iters_c[k]
  s <- seconds(straightforward_kernel, data, iters_c[k], 7) / iters_c[k]
  r <- seconds(r_kernel, data, iters_r[k], 3) / iters_r[k]
  same <- identical(run(package_kernel, data, iters_c[k]),
                    run(straightforward_kernel, data, iters_c[k]))
  same_r <- identical(run(package_kernel, data, iters_r[k]),
                      run(r_kernel, data, iters_r[k]))
  data.frame(n_obs = sizes[k], package = 1e6 * p, straightforward = 1e6 * s,
             vectorised_R = 1e6 * r, package_vs_straightforward = p / s,
             package_vs_R = p / r, identical_to_straightforward = same,
             identical_to_R = same_r)
})
print(do.call(rbind, rows), digits = 3, row.names = FALSE)

cat("\nHeadline: 1,000 observations, 5,000 iterations, side by side\n")
data <- make_data(1000)
timing <- bench::mark(package = run(package_kernel, data, 5000),
                      straightforward = run(straightforward_kernel, data, 5000),
                      iterations = 11, check = TRUE, filter_gc = FALSE,
                      memory = FALSE)
cat(sprintf("package %.1f ms, straightforward %.1f ms, ratio %.3f (chains identical)\n",
            1e3 * as.numeric(timing$median[1]), 1e3 * as.numeric(timing$median[2]),
            as.numeric(timing$median[1]) / as.numeric(timing$median[2])))

cat("\nGrowth with n_obs x n_iter (package)\n")
grid <- expand.grid(n_obs = c(100, 1000, 10000), n_iter = c(1000, 4000))
grid$seconds <- mapply(function(n, it) seconds(package_kernel, make_data(n), it, 5),
                       grid$n_obs, grid$n_iter)
grid$ns_per_obs_iter <- 1e9 * grid$seconds / (grid$n_obs * grid$n_iter)
print(grid, digits = 3, row.names = FALSE)
slope <- coef(lm(log(seconds) ~ log(n_obs * n_iter), data = grid))[[2]]
cat(sprintf("log-log slope of time on n_obs x n_iter: %.3f (1 is linear)\n", slope))

cat("\nPeak memory of a long run (child process, 10 observations)\n")
peak_script <- tempfile(fileext = ".R")
writeLines(c(
  "hwm <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
  "  grep('VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024",
  "suppressPackageStartupMessages(library(wexlin))",
  "before <- hwm()",
  "set.seed(1)",
  "res <- wexlin:::mcmc_kernel(5000000L, 0L, rweibull(10, 1.5, 2), rep(1, 10), rep(0, 10), FALSE, 0, 0)",
  "cat(sprintf('peak resident memory: %.0f MB before the run, %.0f MB after (2 chains of 5e6 doubles are %.0f MB)\\n',",
  "  before, hwm(), 2 * 5e6 * 8 / 2^20))"
), peak_script)
if (file.exists("/proc/self/status")) {
  system2(file.path(R.home("bin"), "Rscript"), peak_script)
} else {
  cat("(needs /proc/self/status)\n")
}

# Peak memory of whole weibull_mcmc() runs against the package's estimates.
source("bench/memory.R")
