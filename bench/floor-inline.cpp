// Benchmark reference only (not part of the package): bench/floor.cpp's loop
// with the normals drawn as the routine draws them under R's default normal
// kind (inversion_normal(uniform) of a copy of src/sampler.cpp: the same bits as
// R's rnorm(), without two calls into R for each). bench/run.R compiles it
// beside that copy, so that the routine's cost is also seen against the
// cheapest way to make its own draws.
//
// [[Rcpp::depends(RcppArmadillo)]]
#include "sampler_copy.h"

// [[Rcpp::export]]
double generator_floor_inline(int n_iter) {
  double alpha = 1.5, beta = 2.0, kept = 0.0;
  auto uniform = [] { return unif_rand(); };
  for (int i = 1; i < n_iter; ++i) {
    const double alpha_new = std::exp(inversion_normal(uniform) * 0.05 + std::log(alpha));
    if (R::runif(0.0, 1.0) < 0.5) alpha = alpha_new;
    const double beta_new = std::exp(inversion_normal(uniform) * 0.05 + std::log(beta));
    if (R::runif(0.0, 1.0) < 0.5) beta = beta_new;
    kept += alpha + beta;
  }
  return kept;
}
