// Developer check of the screening bound in src/sampler.cpp: over many
// random states, data and proposals, how close the estimates come to the
// exact increments, relative to the bound without its safety factor.
// Compiled and run by tools/check-screening.R.
//
// [[Rcpp::depends(RcppArmadillo)]]
#include "sampler_copy.h"  // src/sampler.cpp, copied by tools/check-screening.R

// [[Rcpp::export]]
Rcpp::NumericVector screening_error_ratios(Rcpp::List cases) {
  Rcpp::NumericVector ratios(2 * cases.size());
  for (R_xlen_t c = 0; c < cases.size(); ++c) {
    Rcpp::List k = cases[c];
    const arma::vec times = Rcpp::as<arma::vec>(k["times"]);
    const arma::vec events = Rcpp::as<arma::vec>(k["events"]);
    const arma::vec removals = Rcpp::as<arma::vec>(k["removals"]);
    const bool use_terminal = Rcpp::as<bool>(k["use_terminal"]);
    const double t_time = Rcpp::as<double>(k["terminal_time"]);
    const double t_count = Rcpp::as<double>(k["terminal_count"]);
    const double alpha = Rcpp::as<double>(k["alpha"]);
    const double beta = Rcpp::as<double>(k["beta"]);
    const double alpha_new = Rcpp::as<double>(k["alpha_new"]);
    const double beta_new = Rcpp::as<double>(k["beta_new"]);
    const int n = static_cast<int>(times.n_elem);
    arma::vec log_x = arma::log(times), weights = removals + 1.0;
    arma::vec now(n), proposed(n);
    const double log_beta = std::log(beta), log_t = std::log(t_time);
    for (int j = 0; j < n; ++j) now[j] = std::exp(alpha * (log_x[j] - log_beta));
    const double t_now = std::exp(alpha * (log_t - log_beta));
    double t_new = 0.0, bound = 0.0;
    const double est_shape = screen_shape(
        n, log_x.memptr(), events.memptr(), weights.memptr(), now.memptr(),
        use_terminal, log_t, t_count, t_now, alpha, log_beta, alpha_new,
        proposed.memptr(), &t_new, &bound);
    const double exact_shape = shape_increment(times, events, removals, use_terminal,
                                               t_time, t_count, alpha, beta, alpha_new);
    ratios[2 * c] = std::fabs(est_shape - exact_shape) / (bound / screen_safety);
    const double est_scale = screen_scale(
        n, log_x.memptr(), events.memptr(), weights.memptr(), now.memptr(),
        use_terminal, log_t, t_count, t_now, alpha, log_beta, std::log(beta_new),
        proposed.memptr(), &t_new, &bound);
    const double exact_scale = scale_increment(times, events, removals, use_terminal,
                                               t_time, t_count, alpha, beta, beta_new);
    ratios[2 * c + 1] = std::fabs(est_scale - exact_scale) / (bound / screen_safety);
  }
  return ratios;
}
