# Convergence diagnostics from coda, guarded for the degenerate chains
# (a single draw, a chain that never moved) on which coda's estimators fail.

#' Convergence diagnostics of a fit
#'
#' The effective sample size of each parameter, summed over the chains
#' ([coda::effectiveSize()]), and the potential scale reduction factor R-hat
#' ([coda::gelman.diag()], point estimate, without auto burn-in), which needs
#' at least two chains.
#'
#' @param fit A `wexlin_fit` from [weibull_mcmc()].
#' @return A data frame with one row per parameter and the columns `ess` and
#'   `rhat` (`NA` where it cannot be computed).
#' @examples
#' fit <- weibull_mcmc(ball_bearings$time, seed = 1)
#' diagnostics(fit)
#' @export
diagnostics <- function(fit) {
  check_fit(fit, sys.call())
  chains <- as.mcmc.list.wexlin_fit(fit)
  variables <- dimnames(fit$draws)$variable
  data.frame(
    ess = effective_size(chains, variables),
    rhat = rhat(chains, variables),
    row.names = variables
  )
}

effective_size <- function(chains, variables) {
  ess <- tryCatch(coda::effectiveSize(chains), error = function(e) NULL)
  if (is.null(ess)) return(stats::setNames(rep(NA_real_, length(variables)), variables))
  ess <- ess[variables]
  ess[!is.finite(ess)] <- NA_real_
  ess
}

rhat <- function(chains, variables) {
  out <- stats::setNames(rep(NA_real_, length(variables)), variables)
  if (length(chains) < 2 || coda::niter(chains) < 4) return(out)
  psrf <- tryCatch(
    suppressWarnings(coda::gelman.diag(chains, autoburnin = FALSE,
                                       multivariate = FALSE)$psrf),
    error = function(e) NULL
  )
  if (is.null(psrf)) return(out)
  out[] <- psrf[variables, "Point est."]
  out[!is.finite(out)] <- NA_real_
  out
}

check_fit <- function(fit, call = NULL) {
  if (!inherits(fit, "wexlin_fit")) {
    wexlin_abort(sprintf("`fit` must be a wexlin_fit from weibull_mcmc(), not %s.",
                         describe_class(fit)), call)
  }
  invisible(fit)
}

describe_class <- function(x) {
  if (is.object(x)) sprintf("an object of class \"%s\"", class(x)[1]) else describe(x)
}

# Rank-normalised split R-hat, bulk and tail effective sample sizes
# (Vehtari et al. 2021) of each variable of a draws array [iteration,
# chain, variable], from the posterior package. NA where a variable's
# draws cannot give one (a single draw, or a chain that never moved).
draws_diagnostics <- function(draws) {
  variables <- dimnames(draws)$variable
  one <- function(f, v) {
    x <- matrix(draws[, , v], nrow = dim(draws)[1])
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
