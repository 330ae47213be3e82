// Checking tool (not part of the package): the routine's own normals by
// inversion (normal_quantile() of a copy of src/sampler.cpp) against R's
// qnorm(), and its own Kinderman-Ramage normals against R's norm_rand(), bit
// for bit. tools/stress-chains.R compiles it beside that copy.
//
// [[Rcpp::depends(RcppArmadillo)]]
#include "sampler_copy.h"

// Compares at `n` values of p drawn as R's norm_rand() draws them, and at p
// and 1 - p for 2,000 p in each binade from 2^-1 down to 2^-60 (every tail
// branch). Also says whether the routine's one-time check lets it use them.
// [[Rcpp::export]]
Rcpp::List normals_check(int n) {
  Rcpp::RNGScope scope;
  double checked = 0, differ = 0;
  auto check = [&](double p) {
    const double mine = normal_quantile(p), r = R::qnorm(p, 0.0, 1.0, 1, 0);
    checked += 1;
    if (std::memcmp(&mine, &r, sizeof r) != 0) differ += 1;
  };
  for (int i = 0; i < n; ++i) {
    double u = unif_rand();
    u = static_cast<int>(134217728 * u) + unif_rand();
    check(u / 134217728);
  }
  for (int e = 1; e <= 60; ++e) {
    for (int k = 0; k < 2000; ++k) {
      const double p = std::ldexp(1.0 + unif_rand(), -e);
      check(p);
      check(0.5 - p + 0.5);
    }
  }
  return Rcpp::List::create(Rcpp::Named("agrees") = inversion_agrees(),
                            Rcpp::Named("checked") = checked,
                            Rcpp::Named("differ") = differ);
}

// The routine's own Kinderman-Ramage normals, from a copy of R's
// Mersenne-Twister, against R's norm_rand() from the same state, for `n`
// draws under R's current kinds (Mersenne-Twister and Kinderman-Ramage).
// Also says whether the routine's one-time check lets it use them.
// [[Rcpp::export]]
Rcpp::List kinderman_ramage_check(int n) {
  Rcpp::RNGScope scope;
  MersenneTwister mine;
  const HostGenerator host = load_twister(mine);
  if (!host.twister || host.normal_kind() != kinderman_ramage_kind) {
    Rcpp::stop("R's kinds must be Mersenne-Twister and Kinderman-Ramage");
  }
  const double differ = kinderman_ramage_differences(mine, n);
  return Rcpp::List::create(Rcpp::Named("agrees") = kinderman_ramage_agrees(mine, host.code),
                            Rcpp::Named("checked") = static_cast<double>(n),
                            Rcpp::Named("differ") = differ);
}
