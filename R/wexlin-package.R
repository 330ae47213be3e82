#' wexlin: Bayesian Weibull reliability analysis
#'
#' Fits the shape and scale of a Weibull lifetime model by a component-wise
#' random-walk Metropolis sampler implemented in C++, on complete,
#' right-censored, progressively Type-II censored or end-of-test censored
#' data. Start with [weibull_mcmc()].
#'
#' @keywords internal
#' @useDynLib wexlin, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
