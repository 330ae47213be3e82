# Field-data benchmark. Run from the repository root:
#   Rscript bench/field.R
# A fleet of 1,000,000 units in 24 monthly cohorts (30 to 720 days in
# service), failure ages to the month (its middle day), and records that began 360 days ago
# (delayed entry for the older cohorts), written as a few hundred grouped
# rows with frequency weights. Reports the fit time, checks
# that the grouped rows give the exact marginal of the shape of the expanded
# rows (one row per unit), and compares the fit's quantiles with the exact
# posterior, in Monte Carlo standard errors.
source("tools/setup.R")
suppressPackageStartupMessages(library(wexlin))

set.seed(2026)
n_units <- 1e6
in_service <- 30 * sample(1:24, n_units, replace = TRUE)    # days
entry <- pmax(0, in_service - 360)
life <- rweibull(n_units, shape = 1.8, scale = 2000)
seen <- life > entry
failed <- life <= in_service
units <- data.frame(entry = entry,
                    age = ifelse(failed, 30 * ceiling(life / 30) - 15, in_service),
                    failed = as.numeric(failed))[seen, ]
fleet <- aggregate(list(n = rep(1, nrow(units))), units, length)
cat(sprintf("Fleet: %d units (%d failed) as %d grouped rows\n",
            nrow(units), sum(units$failed), nrow(fleet)))

timed <- function(expr) {
  t <- system.time(value <- expr)[["elapsed"]]
  list(value = value, seconds = t)
}
for (iter in c(10000, 20000, 100000)) {
  run <- timed(weibull_mcmc(Surv(entry, age, failed) ~ 1, data = fleet, weights = n,
                            iter = iter, chains = 4, seed = 1))
  cat(sprintf("weibull_mcmc(), iter = %d, 4 chains: %.2f s\n", iter, run$seconds))
}
fit <- run$value
print(summary(fit))

# The exact marginal of log(alpha): grouped rows against one row per unit.
ns <- asNamespace("wexlin")
grouped <- ns$marginal_stats(fit$rows$data)
expanded_rows <- with(units, data.frame(
  time = c(age, entry[entry > 0]),
  event = c(failed, rep(0, sum(entry > 0))),
  removed = c(rep(0, length(age)), rep(-2, sum(entry > 0)))))
expanded <- ns$marginal_stats(expanded_rows)
mode <- log(ns$posterior_mode(grouped)$alpha)
theta <- mode + seq(-0.2, 0.2, length.out = 41)
t_grouped <- timed(ns$shape_log_density(theta, grouped))
t_expanded <- timed(ns$shape_log_density(theta, expanded))
difference <- t_grouped$value - t_expanded$value
cat(sprintf(paste0("Exact marginal at 41 shapes: grouped %d rows %.3f s, ",
                   "expanded %d rows %.2f s; largest departure from a ",
                   "constant difference: %.2e (log density range %.1f)\n"),
            nrow(fit$rows$data), t_grouped$seconds, nrow(expanded_rows),
            t_expanded$seconds, max(abs(difference - mean(difference))),
            diff(range(t_grouped$value))))

# The fit against the exact posterior (quadrature for alpha, exact
# independent draws for beta).
probs <- c(0.05, 0.5, 0.95)
grid <- mode + seq(-1, 1, length.out = 40001)
log_dens <- ns$shape_log_density(grid, grouped)
cdf <- cumsum(exp(log_dens - max(log_dens)))
cdf <- cdf / cdf[length(cdf)]
alpha_ref <- exp(approx(cdf, grid, probs, ties = "ordered")$y)
u_alpha <- exp(approx(cdf, grid, runif(2e5), ties = "ordered", rule = 2)$y)
log_v <- log(rgamma(2e5, shape = grouped$d)) - ns$log_survival_sum(u_alpha, grouped)
beta_ref <- quantile(exp(ns$log_scale_from(u_alpha, log_v, grouped)), probs)
for (v in c("alpha", "beta")) {
  x <- matrix(fit$draws[, , v], nrow = dim(fit$draws)[1])
  est <- quantile(c(x), probs)
  mcse <- vapply(probs, function(p) posterior::mcse_quantile(x, probs = p), numeric(1))
  ref <- if (v == "alpha") alpha_ref else beta_ref
  cat(sprintf("%s quantiles %s: fit %s, exact %s, z = %s\n", v,
              paste(probs, collapse = "/"), paste(signif(est, 5), collapse = "/"),
              paste(signif(ref, 5), collapse = "/"),
              paste(sprintf("%.2f", (est - ref) / mcse), collapse = "/")))
}
