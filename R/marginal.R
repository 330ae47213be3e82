# The exact posterior, reduced to one dimension. With d = sum of the event
# weights, A = sum e_j log x_j and S(alpha) = sum w_j x_j^alpha over every
# row (the terminal term being a row with event weight 0 and survival weight
# c), the density of theta = log(alpha) under L(alpha, beta) / (alpha beta) is
#   (d - 1) theta + alpha A - d log S(alpha) + const,
# and given alpha, beta^(-alpha) ~ Gamma(d, S(alpha)). Everything is kept in
# log space so that times from 1e-6 to 1e9 and shapes from 0.05 to 50 neither
# overflow nor cancel.

# The sufficient pieces of the likelihood: times on the log scale, centred
# at `centre` (which changes the log density only by a constant), the
# event weights and the survival weights of every row.
marginal_stats <- function(data, terminal = NULL) {
  log_x <- log(c(data$time, if (!is.null(terminal)) terminal$time))
  event <- c(data$event, if (!is.null(terminal)) 0)
  weight <- c(1 + data$removed, if (!is.null(terminal)) terminal$count)
  used <- event != 0 | weight != 0
  log_x <- log_x[used]
  event <- event[used]
  weight <- weight[used]
  centre <- sum(event * log_x) / sum(event)
  list(
    log_x = log_x - centre, event = event, weight = weight,
    d = sum(event), A = sum(event * (log_x - centre)), centre = centre
  )
}

# log S(alpha) on the centred scale, for each alpha: a signed log-sum-exp,
# since survival weights may be negative (delayed entry, for instance).
log_survival_sum <- function(alpha, stats) {
  vapply(alpha, function(a) {
    z <- a * stats$log_x
    m <- max(z[stats$weight != 0])
    m + log(sum(stats$weight * exp(z - m)))
  }, numeric(1))
}

# Log density of theta = log(alpha), up to a constant. `power` is d - 1 for
# the posterior marginal; d gives the profile likelihood, whose maximum is
# the joint mode on the log scales.
shape_log_density <- function(theta, stats, power = stats$d - 1) {
  alpha <- exp(theta)
  power * theta + alpha * stats$A - stats$d * log_survival_sum(alpha, stats)
}

# Log of the scale beta, on the original time scale, for a shape alpha and
# v = beta^(-alpha).
log_scale_from <- function(alpha, log_v, stats) {
  stats$centre - log_v / alpha
}

# The most likely log beta given alpha, on the original time scale:
# beta^(-alpha) = d / S(alpha).
ridge_log_scale <- function(alpha, stats) {
  log_scale_from(alpha, log(stats$d) - log_survival_sum(alpha, stats), stats)
}

# The joint mode of the density on (log alpha, log beta), which is the
# maximum-likelihood estimate: the shape maximises the profile, and then
# beta lies on the ridge.
posterior_mode <- function(stats) {
  theta <- stats::optimize(function(t) shape_log_density(t, stats, stats$d),
                           interval = c(log(1e-4), log(1e4)), maximum = TRUE,
                           tol = 1e-10)$maximum
  alpha <- exp(theta)
  list(alpha = alpha, beta = exp(ridge_log_scale(alpha, stats)))
}
