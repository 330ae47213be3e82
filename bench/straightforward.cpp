// Benchmark reference only (not part of the package): the sampler with the
// straightforward evaluation of every move, the exact increments of
// src/sampler.cpp computed afresh each time (four pow() calls and a log()
// per observation and iteration), with no screening and no caches.
// bench/run.R compiles it with Rcpp::sourceCpp() beside a copy of the
// package's sampler source, to compare speed and chains with the package.
//
// [[Rcpp::depends(RcppArmadillo)]]
#include "sampler_copy.h"

// One complete run: `n_iter` chain states (the initial one included), of
// which the first `burn_in` are dropped. Four draws from R's generator per
// iteration, in the order normal, uniform (shape), normal, uniform (scale).
// [[Rcpp::export]]
Rcpp::List straightforward_kernel(int n_iter, int burn_in, arma::vec times,
                                     arma::vec events, arma::vec removals,
                                     bool use_terminal, double terminal_time,
                                     double terminal_count) {
  // Read as an unsigned length, a negative count would ask for gigabytes.
  if (n_iter < 0) {
    throw std::invalid_argument("n_iter must not be negative");
  }
  const arma::uword n_states = static_cast<arma::uword>(n_iter);
  arma::vec shape_chain(n_states, arma::fill::zeros);
  arma::vec scale_chain(n_states, arma::fill::zeros);

  // Bounds-checked: with no states at all this is where the run fails.
  shape_chain(0) = initial_shape;
  scale_chain(0) = initial_scale;
  double alpha = initial_shape;
  double beta = initial_scale;

  for (int i = 1; i < n_iter; ++i) {
    const double alpha_step = R::rnorm(0.0, step_sd);
    const double alpha_new = std::exp(alpha_step + std::log(alpha));
    const double alpha_delta =
        shape_increment(times, events, removals, use_terminal, terminal_time,
                        terminal_count, alpha, beta, alpha_new);
    const double alpha_u = R::runif(0.0, 1.0);
    if (std::log(alpha_u) < alpha_delta) alpha = alpha_new;
    shape_chain(i) = alpha;

    const double beta_step = R::rnorm(0.0, step_sd);
    const double beta_new = std::exp(beta_step + std::log(beta));
    const double beta_delta =
        scale_increment(times, events, removals, use_terminal, terminal_time,
                        terminal_count, alpha, beta, beta_new);
    const double beta_u = R::runif(0.0, 1.0);
    if (std::log(beta_u) < beta_delta) beta = beta_new;
    scale_chain(i) = beta;
  }

  // subvec() throws std::out_of_range for a burn-in past the last state; a
  // negative one wraps to a huge unsigned index and fails the same way.
  const arma::uword last = n_states - 1;
  const arma::uword first = static_cast<arma::uword>(burn_in);
  const arma::vec kept_shape = shape_chain.subvec(first, last);
  const arma::vec kept_scale = scale_chain.subvec(first, last);

  Rcpp::List result(2);
  result[0] = Rcpp::wrap(kept_shape);
  result[1] = Rcpp::wrap(kept_scale);
  result.names() = Rcpp::CharacterVector::create("alpha", "beta");
  return result;
}
