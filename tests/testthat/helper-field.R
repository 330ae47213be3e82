# The exact posterior of routine rows, for checks of field-data fits: alpha
# quantiles by quadrature of the one-dimensional marginal, and beta
# quantiles from exact independent draws (alpha by inverse CDF on the grid,
# then beta^(-alpha) ~ Gamma(d, S(alpha))).
exact_reference <- function(rows, probs = c(0.05, 0.5, 0.95), n = 2e5) {
  stats <- marginal_stats(rows$data, rows$terminal)
  mode <- log(posterior_mode(stats)$alpha)
  theta <- seq(mode - 4, mode + 4, length.out = 40001)
  log_dens <- shape_log_density(theta, stats)
  keep <- log_dens > max(log_dens) - 40
  theta <- theta[keep]
  cdf <- cumsum(exp(log_dens[keep] - max(log_dens)))
  cdf <- cdf / cdf[length(cdf)]
  withr::with_seed(1, {
    alpha <- exp(stats::approx(cdf, theta, stats::runif(n), ties = "ordered", rule = 2)$y)
    log_rate <- log_survival_sum(alpha, stats)
    log_v <- log(stats::rgamma(n, shape = stats$d)) - log_rate
  })
  beta <- exp(log_scale_from(alpha, log_v, stats))
  list(alpha = exp(stats::approx(cdf, theta, probs, ties = "ordered")$y),
       beta = unname(stats::quantile(beta, probs)), probs = probs)
}

# Checks a fit's alpha and beta quantiles against the exact reference,
# within `k` Monte Carlo standard errors (of the fit's draws, plus the
# reference's own for beta).
expect_exact_quantiles <- function(fit, ref, k = 5) {
  draws <- fit$draws
  for (v in c("alpha", "beta")) {
    x <- matrix(draws[, , v], nrow = dim(draws)[1])
    for (i in seq_along(ref$probs)) {
      p <- ref$probs[i]
      est <- unname(stats::quantile(c(x), p))
      mcse <- posterior::mcse_quantile(x, probs = p)
      expect_lt(abs(est - ref[[v]][i]), k * mcse,
                label = sprintf("%s quantile %g: %g vs exact %g (mcse %g)", v, p,
                                est, ref[[v]][i], mcse))
    }
  }
}
