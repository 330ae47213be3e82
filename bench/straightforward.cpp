// Benchmark reference only (not part of the package): the sampler with the
// straightforward evaluation of the increments, every term computed afresh
// (four pow() calls and a log() per observation and iteration). Compiled by
// bench/run.R with Rcpp::sourceCpp() to compare speed and chains with the
// package.
//
// [[Rcpp::depends(RcppArmadillo)]]
//
// The arithmetic is written in the exact grouping that makes the chains
// reproducible to the last bit: every operation is rounded on its own, sums
// run in increasing index order from +0.0, and no product may be fused into a
// following addition (see `rounded()`).

// Armadillo's bounds checks are part of this file's contract (a short data
// vector or a bad burn-in must throw, never read out of range), so they must
// survive R's -DNDEBUG.
#define RCPPARMADILLO_UNDEFINE_NDEBUG
#undef ARMA_NO_DEBUG
#include <RcppArmadillo.h>

#include <cmath>
#include <stdexcept>

#if defined(ARMA_NO_DEBUG)
#error "Armadillo's run-time checks must stay enabled"
#endif
static_assert(sizeof(arma::uword) == 4,
              "chains are sized with Armadillo's 32-bit unsigned word");

namespace {

// Returns x after forcing it to be materialised as a rounded double. A
// compiler that contracts `a * b + c` into a fused multiply-add skips the
// rounding of the product and so changes the last bits of a sum; it cannot
// look through this barrier. Costs no instruction on the two targets below.
inline double rounded(double x) {
#if defined(__GNUC__) && defined(__x86_64__)
  __asm__("" : "+x"(x));
#elif defined(__GNUC__) && defined(__aarch64__)
  __asm__("" : "+w"(x));
#else
  volatile double kept = x;
  x = kept;
#endif
  return x;
}

const double initial_shape = 1.5;
const double initial_scale = 2.0;
const double step_sd = 0.05;

}  // namespace

// Change of the log-likelihood when the shape moves from `alpha` to
// `alpha_new` with the scale held at `beta`.
double shape_increment(const arma::vec& times, const arma::vec& events,
                       const arma::vec& removals, bool use_terminal,
                       double terminal_time, double terminal_count,
                       double alpha, double beta, double alpha_new) {
  const int n_obs = static_cast<int>(times.n_elem);
  const double d_alpha = alpha_new - alpha;
  const double d_log_alpha = std::log(alpha_new) - std::log(alpha);
  double sum = 0.0;
  for (int j = 0; j < n_obs; ++j) {
    const double e = events(j);
    const double y = times(j) / beta;
    const double hazard = (rounded(d_alpha * std::log(y)) + d_log_alpha) * e;
    const double w = removals(j) + 1.0;
    const double survival = (std::pow(y, alpha_new) - std::pow(y, alpha)) * w;
    sum = sum + (rounded(hazard) - rounded(survival));
  }
  if (use_terminal) {
    const double y_end = terminal_time / beta;
    sum = sum - rounded((std::pow(y_end, alpha_new) - std::pow(y_end, alpha)) *
                        terminal_count);
  }
  return sum;
}

// Change of the log-likelihood when the scale moves from `beta` to
// `beta_new` with the shape held at `alpha`.
double scale_increment(const arma::vec& times, const arma::vec& events,
                       const arma::vec& removals, bool use_terminal,
                       double terminal_time, double terminal_count,
                       double alpha, double beta, double beta_new) {
  const int n_obs = static_cast<int>(times.n_elem);
  const double log_beta_alpha = rounded(std::log(beta) * alpha);
  const double log_beta_new_alpha = rounded(std::log(beta_new) * alpha);
  double sum = 0.0;
  for (int j = 0; j < n_obs; ++j) {
    const double e = events(j);
    const double hazard = (log_beta_alpha - log_beta_new_alpha) * e;
    const double w = removals(j) + 1.0;
    const double x = times(j);
    const double survival =
        (std::pow(x / beta_new, alpha) - std::pow(x / beta, alpha)) * w;
    sum = sum + (rounded(hazard) - rounded(survival));
  }
  if (use_terminal) {
    sum = sum - rounded((std::pow(terminal_time / beta_new, alpha) -
                         std::pow(terminal_time / beta, alpha)) *
                        terminal_count);
  }
  return sum;
}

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
