#' Convergence diagnostics of a fit
#'
#' The rank-normalised split R-hat and the bulk and tail effective sample
#' sizes of each parameter (Vehtari et al. 2021), computed over all chains by
#' [posterior::rhat()], [posterior::ess_bulk()] and [posterior::ess_tail()].
#' R-hat above 1.01, or an effective sample size below 400, means the chains
#' have not yet given a reliable answer. The draws of a [weibull_exact()] fit
#' are independent, so for them these only confirm it (R-hat near 1, ESS near
#' the number of draws).
#'
#' @param fit A `wexlin_fit` from [weibull_mcmc()] or [weibull_exact()].
#' @return A data frame with one row per parameter and the columns
#'   `variable`, `rhat`, `ess_bulk` and `ess_tail` (`NA` where they cannot be
#'   computed, as from a single draw or a chain that never moved).
#' @references Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and
#'   Bürkner, P.-C. (2021). Rank-normalization, folding, and localization: an
#'   improved R-hat for assessing convergence of MCMC. *Bayesian Analysis*
#'   16(2), 667--718.
#' @examples
#' fit <- weibull_mcmc(ball_bearings$time, seed = 1)
#' diagnostics(fit)
#' @export
diagnostics <- function(fit) {
  check_fit(fit, sys.call())
  draws_diagnostics(fit$draws)
}

check_fit <- function(fit, call = NULL) {
  if (!inherits(fit, "wexlin_fit")) {
    wexlin_abort(sprintf("`fit` must be a wexlin_fit from weibull_mcmc() or weibull_exact(), not %s.",
                         describe_class(fit)), call)
  }
  invisible(fit)
}

describe_class <- function(x) {
  if (is.object(x)) sprintf("an object of class \"%s\"", class(x)[1]) else describe(x)
}

# Draws beyond double precision (beta of posteriors with shapes near 0, from
# two failures, say, which both fitters draw as Inf) at the largest double:
# rank-normalised diagnostics and quantiles, and their Monte Carlo standard
# errors, depend on the draws' order only, which that keeps, where the
# posterior package gives NA for any Inf.
finite_draws <- function(x) {
  big <- is.infinite(x)
  x[big] <- sign(x[big]) * .Machine$double.xmax
  x
}

# A Monte Carlo standard error from posterior, NA where it cannot be had
# (a single draw, draws that never moved).
mcse <- function(f, draws, ...) {
  value <- tryCatch(suppressWarnings(f(draws, ...)), error = function(e) NA_real_)
  value <- unname(value)
  if (length(value) != 1 || !is.finite(value)) NA_real_ else value
}

# Rank-normalised split R-hat, bulk and tail effective sample sizes
# (Vehtari et al. 2021) of each variable of a draws array [iteration,
# chain, variable], from the posterior package. NA where a variable's
# draws cannot give one (a single draw, or a chain that never moved).
draws_diagnostics <- function(draws) {
  variables <- dimnames(draws)$variable
  one <- function(f, v) {
    x <- finite_draws(matrix(draws[, , v], nrow = dim(draws)[1]))
    value <- tryCatch(suppressWarnings(f(x)), error = function(e) NA_real_)
    if (length(value) != 1 || !is.finite(value)) NA_real_ else value
  }
  data.frame(
    variable = variables,
    rhat = vapply(variables, function(v) one(posterior::rhat, v), numeric(1)),
    ess_bulk = vapply(variables, function(v) one(posterior::ess_bulk, v), numeric(1)),
    ess_tail = vapply(variables, function(v) one(posterior::ess_tail, v), numeric(1)),
    row.names = variables
  )
}
