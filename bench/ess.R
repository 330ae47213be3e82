# Effective draws per second: default weibull_mcmc(), weibull_exact() and,
# when rstan is installed, Stan's NUTS on the same posterior (flat on
# log alpha and log beta, the same likelihood). Run from the repository
# root after installing wexlin: Rscript bench/ess.R (bench/run.R runs it too).
# rstan needs the BH headers: install.packages("BH") if Debian's r-cran-rstan
# finds none.
suppressPackageStartupMessages(library(wexlin))

set.seed(11)
sim <- function(n, shape, scale, censor_at = Inf) {
  x <- rweibull(n, shape, scale)
  data.frame(time = pmin(x, censor_at), event = as.numeric(x <= censor_at))
}
datasets <- list(
  ball_bearings = data.frame(time = ball_bearings$time, event = 1, removed = 0),
  insulating_fluid = data.frame(time = insulating_fluid$time, event = 1,
                                removed = insulating_fluid$removed),
  sim_n100 = transform(sim(100, 1.8, 500, 700), removed = 0),
  sim_n10000 = transform(sim(1e4, 0.9, 2e4, 4e4), removed = 0)
)

min_ess <- function(draws) {
  d <- posterior::as_draws_array(draws)
  min(posterior::summarise_draws(d, "ess_bulk", "ess_tail")[, c("ess_bulk", "ess_tail")])
}

timed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - t0)
}

stan_code <- "
data { int<lower=0> N; vector[N] log_x; vector[N] e; vector[N] w; }
parameters { real log_alpha; real log_beta; }
model {
  real a = exp(log_alpha);
  vector[N] z = a * (log_x - log_beta);
  target += sum(e .* (log_alpha - log_beta + (a - 1) * (log_x - log_beta)))
            - sum(w .* exp(z));
}
"
use_stan <- requireNamespace("rstan", quietly = TRUE)
if (use_stan) {
  compiled <- timed(suppressMessages(rstan::stan_model(model_code = stan_code)))
  cat(sprintf("Stan model compiled in %.1f s\n", compiled$seconds))
}

# The first fit of a session loads the namespaces of posterior and of the
# future framework (0.6 to 0.8 s): made here, untimed, so that every fit
# below is timed alike.
invisible(suppressWarnings(weibull_mcmc(datasets[[1]]$time, iter = 200, chains = 1,
                                        seed = 1)))

rows <- list()
for (name in names(datasets)) {
  d <- datasets[[name]]
  mc <- timed(suppressWarnings(weibull_mcmc(d$time, event = d$event,
                                            removed = d$removed, seed = 1)))
  ex <- timed(weibull_exact(d$time, event = d$event, removed = d$removed,
                            seed = 1))
  row <- data.frame(
    data = name, n = nrow(d),
    mcmc_s = mc$seconds, mcmc_ess = min_ess(as.array(mc$value)),
    exact_s = ex$seconds, exact_ess = min_ess(as.array(ex$value))
  )
  row$mcmc_ess_per_s <- row$mcmc_ess / row$mcmc_s
  row$exact_ess_per_s <- row$exact_ess / row$exact_s
  if (use_stan) {
    stan_data <- list(N = nrow(d), log_x = log(d$time), e = d$event,
                      w = 1 + d$removed)
    st <- timed(suppressWarnings(rstan::sampling(
      compiled$value, data = stan_data, chains = 4, iter = 2000, seed = 1,
      refresh = 0, cores = 1)))
    arr <- rstan::extract(st$value, pars = c("log_alpha", "log_beta"),
                          permuted = FALSE)
    arr <- exp(arr)
    dimnames(arr)[[3]] <- c("alpha", "beta")
    row$stan_s <- st$seconds
    row$stan_ess <- min_ess(arr)
    row$stan_ess_per_s <- row$stan_ess / row$stan_s
    row$stan_ess_per_s_with_compile <- row$stan_ess / (row$stan_s + compiled$seconds)
  }
  rows[[name]] <- row
}
out <- do.call(rbind, rows)
rownames(out) <- NULL
print(format(out, digits = 3), row.names = FALSE)
