// Component-wise random-walk Metropolis sampler for the shape and scale of a
// Weibull lifetime model, and the log-likelihood increments it rests on.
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

// The increments below take the per-observation quantities of the current
// state as inputs instead of recomputing them: with y_j = x_j / beta, the
// current powers y_j^alpha, the logarithms log(y_j) and the weights
// removals_j + 1. pow() and log() of the same arguments give the same bits,
// so the result is the same as evaluating every term afresh, at half the
// number of pow() calls. Each increment writes the powers of its proposal to
// `pow_new` (and the scale move its quotients to `y_new`), which become the
// current ones when the proposal is accepted.

// Both increments first compute the proposal's powers in a loop of their
// own and then sum the terms in a second loop without calls, whose running
// values can stay in registers: the same operations in the same order.

// Change of the log-likelihood when the shape moves from `alpha` to
// `alpha_new` with the scale held at `beta`.
double shape_increment(int n_obs, const double* y, const double* log_y,
                       const double* pow_now, const double* events,
                       const double* weights, bool use_terminal,
                       double terminal_time, double terminal_count,
                       double terminal_pow_now, double alpha, double beta,
                       double alpha_new, double* pow_new,
                       double* terminal_pow_new) {
  for (int j = 0; j < n_obs; ++j) pow_new[j] = std::pow(y[j], alpha_new);
  const double d_alpha = alpha_new - alpha;
  const double d_log_alpha = std::log(alpha_new) - std::log(alpha);
  double sum = 0.0;
  for (int j = 0; j < n_obs; ++j) {
    const double hazard =
        (rounded(d_alpha * log_y[j]) + d_log_alpha) * events[j];
    const double survival = (pow_new[j] - pow_now[j]) * weights[j];
    sum = sum + (rounded(hazard) - rounded(survival));
  }
  if (use_terminal) {
    *terminal_pow_new = std::pow(terminal_time / beta, alpha_new);
    sum = sum - rounded((*terminal_pow_new - terminal_pow_now) * terminal_count);
  }
  return sum;
}

// Change of the log-likelihood when the scale moves from `beta` to
// `beta_new` with the shape held at `alpha`.
double scale_increment(int n_obs, const double* times, const double* pow_now,
                       const double* events, const double* weights,
                       bool use_terminal, double terminal_time,
                       double terminal_count, double terminal_pow_now,
                       double alpha, double beta, double beta_new,
                       double* y_new, double* pow_new,
                       double* terminal_pow_new) {
  for (int j = 0; j < n_obs; ++j) {
    y_new[j] = times[j] / beta_new;
    pow_new[j] = std::pow(y_new[j], alpha);
  }
  const double log_beta_alpha = rounded(std::log(beta) * alpha);
  const double log_beta_new_alpha = rounded(std::log(beta_new) * alpha);
  const double d_log_scale = log_beta_alpha - log_beta_new_alpha;
  double sum = 0.0;
  for (int j = 0; j < n_obs; ++j) {
    const double hazard = d_log_scale * events[j];
    const double survival = (pow_new[j] - pow_now[j]) * weights[j];
    sum = sum + (rounded(hazard) - rounded(survival));
  }
  if (use_terminal) {
    *terminal_pow_new = std::pow(terminal_time / beta_new, alpha);
    sum = sum - rounded((*terminal_pow_new - terminal_pow_now) * terminal_count);
  }
  return sum;
}

// One complete run: `n_iter` chain states (the initial one included), of
// which the first `burn_in` are dropped. Four draws from R's generator per
// iteration, in the order normal, uniform (shape), normal, uniform (scale).
Rcpp::List rcpp_mcmc_kernel_internal(int n_iter, int burn_in, arma::vec times,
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

  // Short weight vectors are only an error once an increment would read
  // past their end, in the first shape move.
  const int n_obs = static_cast<int>(times.n_elem);
  const bool short_data =
      events.n_elem < times.n_elem || removals.n_elem < times.n_elem;

  // Working values of the current state, one of each per observation,
  // allocated once: the quotients y, their logarithms, the powers y^alpha
  // and the weights. A move writes its proposal's powers to `proposed` (and
  // the scale move its quotients to `y_new`); acceptance swaps them in.
  const arma::uword n_work =
      (n_iter > 1 && !short_data) ? times.n_elem : arma::uword(0);
  arma::vec y(n_work), log_y(n_work), pow_now(n_work), proposed(n_work),
      y_new(n_work), weights(n_work);
  for (arma::uword j = 0; j < n_work; ++j) {
    y[j] = times[j] / beta;
    log_y[j] = std::log(y[j]);
    pow_now[j] = std::pow(y[j], alpha);
    weights[j] = removals[j] + 1.0;
  }
  double terminal_pow_now =
      use_terminal ? std::pow(terminal_time / beta, alpha) : 0.0;
  double terminal_proposed = 0.0;

  for (int i = 1; i < n_iter; ++i) {
    const double alpha_step = R::rnorm(0.0, step_sd);
    if (short_data) {
      throw std::out_of_range("Mat::operator(): index out of bounds");
    }
    const double alpha_new = std::exp(alpha_step + std::log(alpha));
    const double alpha_delta = shape_increment(
        n_obs, y.memptr(), log_y.memptr(), pow_now.memptr(), events.memptr(),
        weights.memptr(), use_terminal, terminal_time, terminal_count,
        terminal_pow_now, alpha, beta, alpha_new, proposed.memptr(),
        &terminal_proposed);
    const double alpha_u = R::runif(0.0, 1.0);
    if (std::log(alpha_u) < alpha_delta) {
      alpha = alpha_new;
      pow_now.swap(proposed);
      terminal_pow_now = terminal_proposed;
    }
    shape_chain(i) = alpha;

    const double beta_step = R::rnorm(0.0, step_sd);
    const double beta_new = std::exp(beta_step + std::log(beta));
    const double beta_delta = scale_increment(
        n_obs, times.memptr(), pow_now.memptr(), events.memptr(),
        weights.memptr(), use_terminal, terminal_time, terminal_count,
        terminal_pow_now, alpha, beta, beta_new, y_new.memptr(),
        proposed.memptr(), &terminal_proposed);
    const double beta_u = R::runif(0.0, 1.0);
    if (std::log(beta_u) < beta_delta) {
      beta = beta_new;
      pow_now.swap(proposed);
      terminal_pow_now = terminal_proposed;
      // log(x / beta) changes only when beta moves.
      y.swap(y_new);
      for (arma::uword j = 0; j < n_work; ++j) log_y[j] = std::log(y[j]);
    }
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
