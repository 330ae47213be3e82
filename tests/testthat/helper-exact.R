# Exact posterior quantiles of alpha and beta by numerical integration, the
# reference for statistical tests of fits. The marginal of theta = log(alpha)
# is integrated on a fine grid that covers all but e^-40 of its mass; beta's
# distribution function mixes the Gamma law of beta^(-alpha) given alpha,
#   P(beta <= b) = sum over the grid of p(alpha) P(beta^(-alpha) >= b^(-alpha)),
# and is inverted with uniroot().

exact_grid <- function(data, terminal = NULL, n = 4001) {
  stats <- wexlin:::marginal_stats(data, terminal)
  log_density <- function(theta) wexlin:::shape_log_density(theta, stats)
  mode <- stats::optimize(log_density, c(log(1e-4), log(1e4)), maximum = TRUE,
                          tol = 1e-10)$maximum
  peak <- log_density(mode)
  edge <- function(direction) {
    step <- 0.05
    theta <- mode + direction * step
    while (log_density(theta) > peak - 40) {
      step <- step * 1.5
      theta <- theta + direction * step
    }
    theta
  }
  theta <- seq(edge(-1), edge(1), length.out = n)
  density <- exp(log_density(theta) - peak)
  # Trapezoid weights; the grid is uniform.
  weight <- density * c(0.5, rep(1, n - 2), 0.5)
  list(theta = theta, weight = weight / sum(weight), density = density,
       log_s = wexlin:::log_survival_sum(exp(theta), stats), stats = stats)
}

reference_quantiles <- function(data, terminal = NULL, probs = c(0.025, 0.5, 0.975)) {
  g <- exact_grid(data, terminal)
  n <- length(g$theta)
  pieces <- (g$density[-1] + g$density[-n]) / 2
  cdf <- c(0, cumsum(pieces)) / sum(pieces)
  alpha <- exp(stats::approx(cdf, g$theta, probs, ties = "ordered")$y)
  a <- exp(g$theta)
  beta_cdf <- function(log_b) {
    rate_times_b <- exp(-a * (log_b - g$stats$centre) + g$log_s)
    sum(g$weight * stats::pgamma(rate_times_b, g$stats$d, lower.tail = FALSE))
  }
  # Start from beta at the mode of the marginal.
  mid <- g$theta[which.max(g$density)]
  log_v <- log(g$stats$d) - wexlin:::log_survival_sum(exp(mid), g$stats)
  guess <- wexlin:::log_scale_from(exp(mid), log_v, g$stats)
  beta <- vapply(probs, function(p) {
    exp(stats::uniroot(function(lb) beta_cdf(lb) - p, c(guess - 1, guess + 1),
                       extendInt = "upX", tol = 1e-12)$root)
  }, numeric(1))
  alpha_cdf <- function(q) stats::approx(g$theta, cdf, log(q), rule = 2)$y
  list(alpha = alpha, beta = beta, probs = probs,
       cdf = list(alpha = alpha_cdf,
                  beta = function(q) vapply(log(q), beta_cdf, numeric(1))))
}

# The gap between a fit's quantiles and the exact ones, in Monte Carlo
# standard errors measured in probability: the exact probability below the
# fit's quantile less p, over sqrt(p (1 - p) / ESS) with the quantile's ESS
# (posterior::ess_quantile()). Where beta's upper tail spans decades, the
# difference over posterior::mcse_quantile(), a width in beta's units, put
# even independent exact draws millions of standard errors off.
quantile_gaps <- function(fit, exact) {
  gaps <- lapply(c("alpha", "beta"), function(v) {
    x <- wexlin:::finite_draws(matrix(fit$draws[, , v], nrow = dim(fit$draws)[1]))
    vapply(seq_along(exact$probs), function(i) {
      p <- exact$probs[i]
      estimate <- stats::quantile(c(x), p, names = FALSE)
      ess <- posterior::ess_quantile(x, probs = p)
      (exact$cdf[[v]](estimate) - p) / sqrt(p * (1 - p) / ess)
    }, numeric(1))
  })
  stats::setNames(gaps, c("alpha", "beta"))
}

# Data sets for statistical tests of fits: each a list of the data frame the
# fit holds, the terminal term and the arguments of weibull_mcmc().
fit_case <- function(time, event = 1, removed = 0, terminal_time = NULL,
                     terminal_count = 0) {
  n <- length(time)
  data <- data.frame(time = time, event = rep_len(as.double(event), n),
                     removed = rep_len(as.double(removed), n))
  terminal <- if (is.null(terminal_time)) NULL else
    list(time = terminal_time, count = terminal_count)
  args <- list(time = time, event = data$event, removed = data$removed,
               terminal_time = terminal_time, terminal_count = terminal_count)
  list(data = data, terminal = terminal, args = args)
}

# Type-I censoring: units still running at the `d`-th failure are censored there.
censored_case <- function(n, d, shape, scale, seed) {
  time <- sort(withr::with_seed(seed, stats::rweibull(n, shape, scale)))
  end <- time[d]
  fit_case(pmin(time, end), event = as.numeric(seq_len(n) <= d))
}
