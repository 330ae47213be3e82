# Developer check: the screening estimate of each increment must lie within
# its bound of the exact increment. Prints the largest ratio of the error to
# the bound without its safety factor (it must stay well below 1).
# Run from the repository root: Rscript tools/check-screening.R
# Built outside the package tree, beside a copy of the sampler's source.
build <- tempfile("screening")
dir.create(build)
invisible(file.copy("src/sampler.cpp", file.path(build, "sampler_copy.h")))
invisible(file.copy("tools/screening-bound.cpp", build))
Rcpp::sourceCpp(file.path(build, "screening-bound.cpp"))
set.seed(1)
cases <- lapply(1:20000, function(i) {
  n <- sample(c(1, 5, 50, 1000), 1)
  scale <- exp(runif(1, -20, 20))
  alpha <- exp(runif(1, log(0.05), log(30)))
  beta <- scale * exp(rnorm(1, 0, 0.5))
  times <- rweibull(n, alpha, scale)
  times <- pmax(times, 1e-300)
  list(times = times, events = sample(c(0, 1, 0.5, 3), n, TRUE),
       removals = rpois(n, 1) * runif(1, 0, 3), use_terminal = runif(1) < 0.5,
       terminal_time = max(times) * runif(1, 1, 3), terminal_count = rpois(1, 5),
       alpha = alpha, beta = beta, alpha_new = alpha * exp(rnorm(1, 0, 0.05)),
       beta_new = beta * exp(rnorm(1, 0, 0.05)))
})
in_range <- vapply(cases, function(k) {
  m <- max(abs(log(c(k$times, k$terminal_time))))
  a <- max(k$alpha, k$alpha_new, 1)
  a * (m + max(abs(log(c(k$beta, k$beta_new)))) + 1) <= 700
}, logical(1))
ratios <- screening_error_ratios(cases[in_range])
cat(sprintf("%d cases in range; largest error / bound: %.3g; median %.3g\n",
            sum(in_range), max(ratios, na.rm = TRUE), median(ratios, na.rm = TRUE)))
stopifnot(all(ratios[is.finite(ratios)] < 1))
