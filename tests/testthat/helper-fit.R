# Small fits shared by the tests: few iterations keep the suite quick.
quick_fit <- function(..., iter = 400, chains = 2, seed = 7) {
  weibull_mcmc(ball_bearings$time, ..., iter = iter, chains = chains, seed = seed)
}

# Prints the class and message of the error `expr` raises, for snapshots of
# error wording that do not depend on testthat's own condition formatting.
show_error <- function(expr) {
  err <- tryCatch({
    expr
    NULL
  }, error = identity)
  if (is.null(err)) cat("no error\n") else cat(sprintf("<%s> %s\n", class(err)[1], conditionMessage(err)))
}
