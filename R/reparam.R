# The exact reparametrisation that puts the routine's fixed start at the
# posterior mode. Under x' = (x / c)^k, a Weibull(alpha, beta) time becomes a
# Weibull(alpha / k, (beta / c)^k) one; the log-likelihood changes only by
# the constant sum e_j log|dx'/dx| and the prior 1 / (alpha beta) maps to
# 1 / (alpha' beta') times a constant, so the target keeps its form. The
# routine starts at alpha' = 1.5, beta' = 2; choosing k = alpha_mode / 1.5 and
# log c = log beta_mode - log(2) / k makes that start the mode. Everything is
# done on the log scale, so times from 1e-6 to 1e9 neither overflow nor
# lose digits.

# The routine's fixed start, which the transformed mode must meet.
start_shape <- 1.5
start_scale <- 2

# k and log c from the joint mode on the log scales.
reparam_constants <- function(data, terminal = NULL) {
  mode <- posterior_mode(marginal_stats(data, terminal))
  k <- mode$alpha / start_shape
  log_c <- log(mode$beta) - log(start_scale) / k
  if (!is.finite(k) || k <= 0 || !is.finite(log_c)) {
    wexlin_abort(paste0("The posterior mode of these data could not be found, ",
                        "so the run cannot be reparametrised; ",
                        "use `reparametrise = FALSE`."))
  }
  list(k = k, log_c = log_c)
}

# log x' for log x.
reparam_log_time <- function(log_x, constants) {
  constants$k * (log_x - constants$log_c)
}

# The data the routine sees: transformed times, with rows at one time merged
# (their event and survival weights add, so the likelihood is the same
# function; fewer rows make each iteration cheaper, as with censored units
# that all left the test together). Without constants, the data as given.
routine_data <- function(data, terminal, constants = NULL) {
  if (is.null(constants)) {
    return(list(time = data$time, event = data$event, removed = data$removed,
                terminal = terminal))
  }
  times <- unique(data$time)
  sums <- rowsum(cbind(data$event, 1 + data$removed),
                 match(data$time, times), reorder = FALSE)
  if (!is.null(terminal)) {
    terminal <- list(time = exp(reparam_log_time(log(terminal$time), constants)),
                     count = terminal$count)
  }
  list(time = exp(reparam_log_time(log(times), constants)),
       event = unname(sums[, 1]), removed = unname(sums[, 2] - 1),
       terminal = terminal)
}

# Draws [iteration, variable] of (alpha', beta') mapped back to (alpha, beta):
# alpha = k alpha', log beta = log c + log(beta') / k.
reparam_back <- function(draws, constants) {
  if (is.null(constants)) return(draws)
  draws[, "alpha"] <- constants$k * draws[, "alpha"]
  draws[, "beta"] <- exp(constants$log_c + log(draws[, "beta"]) / constants$k)
  draws
}

# The constant by which the original log-likelihood exceeds the transformed
# one: sum e_j log|dx'/dx| with log|dx'/dx| = log k + (k - 1) log x - k log c.
reparam_log_jacobian <- function(data, constants) {
  k <- constants$k
  sum(data$event * (log(k) + (k - 1) * log(data$time) - k * constants$log_c))
}
