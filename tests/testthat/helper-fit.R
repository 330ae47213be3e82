# Small fixed fits shared by the tests: few iterations keep the suite quick,
# and the chains run on the data as given, so that they can be checked
# against the routine itself. Such short runs miss the convergence targets;
# that warning is not what the tests using them are about.
quick_fit <- function(..., iter = 400, chains = 2, seed = 7, reparametrise = FALSE) {
  quietly(weibull_mcmc(ball_bearings$time, ..., iter = iter, chains = chains,
                       seed = seed, reparametrise = reparametrise))
}

quietly <- function(expr) {
  suppressMessages(suppressWarnings(expr, classes = "wexlin_convergence_warning"),
                   classes = "wexlin_convergence_message")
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

# Resident memory says nothing under a sanitizer or valgrind, which keep
# freed memory in quarantine; there their own leak checks take over.
skip_if_memory_checked <- function() {
  skip_if(nzchar(Sys.getenv("WEXLIN_SANITIZER")), "resident memory under a memory checker")
}

# Statistical checks against the exact posterior need long runs, which a
# memory checker slows fifty-fold; the plain run of the suite does them.
skip_if_slow_checker <- function() {
  skip_if(nzchar(Sys.getenv("WEXLIN_SANITIZER")), "long statistical runs under a memory checker")
}

# The generator state each chain's routine call starts from, for a fit with
# `seed`, written out: the chain's L'Ecuyer-CMRG stream (as future.seed
# gives it) draws 624 whole 32-bit words, which become the state of a
# Mersenne-Twister generator at its end, with Kinderman-Ramage normals and
# R's default sample kind (kind code 10503).
chain_start_states <- function(chains, seed) {
  streams <- future.apply::future_lapply(seq_len(chains), function(i) .Random.seed,
                                         future.seed = seed)
  lapply(streams, function(stream) {
    withr::with_preserve_seed({
      assign(".Random.seed", stream, envir = globalenv())
      words <- floor(stats::runif(624) * 4294967295) - 2147483647
    })
    c(10503L, 624L, as.integer(words))
  })
}
