// Benchmark reference only (not part of the package): the floor that R's
// generator sets for one iteration of the sampler, that is its four draws
// (normal, uniform, normal, uniform) and the exp() and log() of the two
// proposals, in a bare loop with nothing else. bench/run.R compiles it with
// Rcpp::sourceCpp() and compares the routine's time per iteration with it.
//
#include <Rcpp.h>

// [[Rcpp::export]]
double generator_floor(int n_iter) {
  double alpha = 1.5, beta = 2.0, kept = 0.0;
  for (int i = 1; i < n_iter; ++i) {
    const double alpha_new = std::exp(R::rnorm(0.0, 0.05) + std::log(alpha));
    if (R::runif(0.0, 1.0) < 0.5) alpha = alpha_new;
    const double beta_new = std::exp(R::rnorm(0.0, 0.05) + std::log(beta));
    if (R::runif(0.0, 1.0) < 0.5) beta = beta_new;
    kept += alpha + beta;
  }
  return kept;
}
