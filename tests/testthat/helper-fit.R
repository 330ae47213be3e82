# Small fits shared by the tests: few iterations keep the suite quick.
quick_fit <- function(..., iter = 400, chains = 2, seed = 7) {
  weibull_mcmc(ball_bearings$time, ..., iter = iter, chains = chains, seed = seed)
}
