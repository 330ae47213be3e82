// Component-wise random-walk Metropolis sampler for the shape and scale of a
// Weibull lifetime model, and the log-likelihood increments it rests on.
//
// The increments are written in the exact grouping that makes the chains
// reproducible to the last bit: every operation is rounded on its own, sums
// run in increasing index order from +0.0, and no product may be fused into a
// following addition (see `rounded()`). Each move first tries to decide on a
// cheap estimate of its increment with a rigorous error bound and computes
// the exact increment only when that does not settle it (see "Screening"),
// so the decisions, and the chains, are those of the exact increments.

// Armadillo's bounds checks are part of this file's contract (a short data
// vector or a bad burn-in must throw, never read out of range), so they must
// survive R's -DNDEBUG.
#define RCPPARMADILLO_UNDEFINE_NDEBUG
#undef ARMA_NO_DEBUG
#include <RcppArmadillo.h>

#include <algorithm>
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
// R is asked for a pending user interrupt every 2^16 iterations.
const int interrupt_period_mask = (1 << 16) - 1;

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

namespace {

// Screening. A move's decision depends only on whether log(u) < delta, and
// delta is almost never within a hair of log(u). So each move first
// computes a cheap estimate of delta, using exp(alpha * (log x - log beta))
// for the powers (one exp() per observation instead of pow(), and no
// per-observation log() or division), together with a rigorous bound on
// its distance from the exact increment above. Only when log(u) lies within
// that bound, or anything is not finite or near the range limits of exp(),
// is the exact increment computed. The decisions, and so the chains, are
// those of the exact increments.
//
// The bound. With u the unit roundoff and K_j = |log x_j| + |log beta| + 1,
// the estimate and exact powers of observation j differ by at most about
// 16u P (1 + alpha K_j), given exp(), log() and pow() within 2 ulps; the
// shape term's log-quotient by at most about 10u K_j, and the rounding of
// the running sum adds at most (n + 2) u times the sum of the absolute terms.
// The per-term constant used is 64u, and the whole bound is multiplied by
// a further safety factor of 16.
//
// What the bound assumes about the build: IEEE double arithmetic rounded to
// nearest (no x87 extended precision, no flush-to-zero, no -ffast-math) and
// exp(), log() and pow() within 2 ulps. It does not assume the absence of
// fused multiply-adds. The exact increments keep their bits in every build
// because `rounded()` stops contraction there. The estimate may be
// contracted (-march=haswell, -march=native, clang's default on arm64): a
// fused operation rounds once where the plain code rounds twice, so the
// per-operation error of at most u that the bound charges holds for it too.
// Only a quantity that the bound leaves uncharged because both paths compute
// it with the same bits needs the barrier in the estimate as well: the scale
// move's log-scale difference. A floor covers errors of subnormal results,
// which no relative bound describes, and a cap leaves to the exact path
// every move whose terms come near overflow.

const double unit_roundoff = 0x1p-53;
const double screen_term_factor = 64 * unit_roundoff;
const double screen_safety = 16.0;
// Keeps every exponent well inside exp()'s range of normal results.
const double screen_max_exponent = 700.0;
// Underflowing operations err by up to half the smallest subnormal each,
// whatever the relative bound says; this floor covers 2^31 terms of them.
const double screen_floor = 0x1p-1000;
// A bound below this keeps every term, product and partial sum of both
// paths below 2^850, since the bound charges at least 2^-43 of each of them.
const double screen_max_bound = 0x1p800;

// Bound on the error of one weighted difference of estimated powers,
// weight * (p_new - p_now), where each power p = exp(a * (log x - log beta))
// and k = |log x| + |log beta| + 1 for its own log-scale (see above).
double power_error(double weight, double p_new, double a_new, double k_new,
                   double p_now, double a_now, double k_now) {
  return std::fabs(weight) *
         (p_new * (1.0 + a_new * k_new) + p_now * (1.0 + a_now * k_now));
}

// The whole bound, from the per-term errors and the absolute terms.
double screen_bound(double term_errors, double abs_terms, int n_obs) {
  return screen_safety * (screen_term_factor * term_errors +
                          2.02 * (n_obs + 2) * unit_roundoff * abs_terms) +
         screen_floor;
}

// Outcome of screening a move: 1 accept, 0 reject, -1 undecided.
int screened_decision(double log_u, double estimate, double bound) {
  if (!std::isfinite(estimate) || !(bound <= screen_max_bound)) return -1;
  if (estimate - bound > log_u) return 1;
  if (estimate + bound < log_u) return 0;
  return -1;
}

// Estimate of shape_increment(alpha, beta, alpha_new) and its error bound.
// `pow_now` holds exp(alpha * (log_x - log_beta)) of the current state;
// the proposal's values are written to `pow_new`.
double screen_shape(int n_obs, const double* log_x, const double* events,
                    const double* weights, const double* pow_now,
                    bool use_terminal, double log_terminal_time,
                    double terminal_count, double terminal_pow_now,
                    double alpha, double log_beta, double alpha_new,
                    double* pow_new, double* terminal_pow_new,
                    double* bound) {
  const double d_alpha = alpha_new - alpha;
  const double d_log_alpha = std::log(alpha_new) - std::log(alpha);
  const double k_beta = std::fabs(log_beta) + 1.0;
  double sum = 0.0, abs_sum = 0.0, err = 0.0;
  for (int j = 0; j < n_obs; ++j) {
    const double log_y = log_x[j] - log_beta;
    pow_new[j] = std::exp(alpha_new * log_y);
    const double hazard = (d_alpha * log_y + d_log_alpha) * events[j];
    const double term = hazard - (pow_new[j] - pow_now[j]) * weights[j];
    sum += term;
    abs_sum += std::fabs(term);
    const double k = std::fabs(log_x[j]) + k_beta;
    err += power_error(weights[j], pow_new[j], alpha_new, k, pow_now[j], alpha, k) +
           std::fabs(events[j]) * (std::fabs(d_alpha) * k + std::fabs(d_log_alpha));
  }
  if (use_terminal) {
    *terminal_pow_new = std::exp(alpha_new * (log_terminal_time - log_beta));
    const double term = (*terminal_pow_new - terminal_pow_now) * terminal_count;
    sum -= term;
    abs_sum += std::fabs(term);
    const double k = std::fabs(log_terminal_time) + k_beta;
    err += power_error(terminal_count, *terminal_pow_new, alpha_new, k,
                       terminal_pow_now, alpha, k);
  }
  *bound = screen_bound(err, abs_sum, n_obs);
  return sum;
}

// Estimate of scale_increment(alpha, beta, beta_new) and its error bound.
double screen_scale(int n_obs, const double* log_x, const double* events,
                    const double* weights, const double* pow_now,
                    bool use_terminal, double log_terminal_time,
                    double terminal_count, double terminal_pow_now,
                    double alpha, double log_beta, double log_beta_new,
                    double* pow_new, double* terminal_pow_new,
                    double* bound) {
  // The exact path's own products, rounded alike: a fused multiply-add here
  // would differ from them by half an ulp of alpha * log(beta) per unit of
  // event weight, which the bound does not charge.
  const double d_log_scale =
      rounded(log_beta * alpha) - rounded(log_beta_new * alpha);
  const double k_beta = std::fabs(log_beta) + 1.0;
  const double k_beta_new = std::fabs(log_beta_new) + 1.0;
  double sum = 0.0, abs_sum = 0.0, err = 0.0;
  for (int j = 0; j < n_obs; ++j) {
    pow_new[j] = std::exp(alpha * (log_x[j] - log_beta_new));
    const double hazard = d_log_scale * events[j];
    const double term = hazard - (pow_new[j] - pow_now[j]) * weights[j];
    sum += term;
    abs_sum += std::fabs(term);
    const double abs_log_x = std::fabs(log_x[j]);
    err += power_error(weights[j], pow_new[j], alpha, abs_log_x + k_beta_new,
                       pow_now[j], alpha, abs_log_x + k_beta) +
           std::fabs(hazard);
  }
  if (use_terminal) {
    *terminal_pow_new = std::exp(alpha * (log_terminal_time - log_beta_new));
    const double term = (*terminal_pow_new - terminal_pow_now) * terminal_count;
    sum -= term;
    abs_sum += std::fabs(term);
    const double abs_log_t = std::fabs(log_terminal_time);
    err += power_error(terminal_count, *terminal_pow_new, alpha,
                       abs_log_t + k_beta_new, terminal_pow_now, alpha,
                       abs_log_t + k_beta);
  }
  *bound = screen_bound(err, abs_sum, n_obs);
  return sum;
}

// The Metropolis decision log(u) < delta of a move: taken from the screen
// when the move is in range and the bound settles it, otherwise from the
// exact increment, which `exact_increment()` computes.
template <typename Exact>
bool accept_move(double log_u, bool in_range, double estimate, double bound,
                 Exact exact_increment) {
  const int screened = in_range ? screened_decision(log_u, estimate, bound) : -1;
  if (screened >= 0) return screened == 1;
  return log_u < exact_increment();
}

// An n x 1 double matrix holding `x`. R API only, so that an allocation
// error leaves no C++ object behind (R resets its protection stack).
SEXP column_matrix(const arma::vec& x) {
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(x.n_elem), 1));
  std::copy(x.begin(), x.end(), REAL(out));
  UNPROTECT(1);
  return out;
}

// The result: list(alpha = <n x 1 matrix>, beta = <n x 1 matrix>), the
// shape chain converted first.
SEXP result_list(const arma::vec& shape, const arma::vec& scale) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, column_matrix(shape));
  SET_VECTOR_ELT(out, 1, column_matrix(scale));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("alpha"));
  SET_STRING_ELT(names, 1, Rf_mkChar("beta"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(2);
  return out;
}

// Whether every log-quotient log(x / beta) of a move, and every exponent
// alpha * log(x / beta), for the larger of the shapes and log-scales given,
// stays within the screening range: then no quotient, power or term of the
// exact increment can overflow or underflow either.
bool screen_in_range(double max_abs_log_x, double max_alpha,
                     double max_abs_log_beta) {
  return std::max(max_alpha, 1.0) *
             (max_abs_log_x + max_abs_log_beta + 1.0) <=
         screen_max_exponent;
}

}  // namespace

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

  // Screening state, allocated once: log x, the weights, and the estimated
  // powers of the current state and of a proposal (swapped in on
  // acceptance). A time that is not positive and finite, or such a
  // terminal time, has no finite logarithm: the run then goes without
  // screening, every move by its exact increment.
  const arma::uword n_work =
      (n_iter > 1 && !short_data) ? times.n_elem : arma::uword(0);
  arma::vec log_x(n_work), weights(n_work), pow_now(n_work), proposed(n_work);
  double log_beta = std::log(beta);
  const double log_terminal_time = use_terminal ? std::log(terminal_time) : 0.0;
  bool screening = std::isfinite(log_terminal_time);
  double max_abs_log_x = std::fabs(log_terminal_time);
  for (arma::uword j = 0; j < n_work; ++j) {
    log_x[j] = std::log(times[j]);
    weights[j] = removals[j] + 1.0;
    pow_now[j] = std::exp(alpha * (log_x[j] - log_beta));
    screening = screening && std::isfinite(log_x[j]);
    max_abs_log_x = std::max(max_abs_log_x, std::fabs(log_x[j]));
  }
  double terminal_pow_now =
      use_terminal ? std::exp(alpha * (log_terminal_time - log_beta)) : 0.0;
  double terminal_proposed = 0.0;
  double bound = 0.0;

  for (int i = 1; i < n_iter; ++i) {
    // Lets Ctrl-C stop a long run. Rcpp's check throws, so the chains are
    // freed and R's random state is written back, as for any failure; it
    // draws nothing, so the chains do not depend on it.
    if ((i & interrupt_period_mask) == 0) Rcpp::checkUserInterrupt();
    const double alpha_step = R::rnorm(0.0, step_sd);
    if (short_data) {
      throw std::out_of_range("Mat::operator(): index out of bounds");
    }
    const double alpha_new = std::exp(alpha_step + std::log(alpha));
    const double alpha_estimate =
        screening ? screen_shape(n_obs, log_x.memptr(), events.memptr(),
                                 weights.memptr(), pow_now.memptr(),
                                 use_terminal, log_terminal_time,
                                 terminal_count, terminal_pow_now, alpha,
                                 log_beta, alpha_new, proposed.memptr(),
                                 &terminal_proposed, &bound)
                  : 0.0;
    const double alpha_log_u = std::log(R::runif(0.0, 1.0));
    const bool alpha_in_range =
        screening && screen_in_range(max_abs_log_x, std::max(alpha, alpha_new),
                                     std::fabs(log_beta));
    if (accept_move(alpha_log_u, alpha_in_range, alpha_estimate, bound, [&] {
          return shape_increment(times, events, removals, use_terminal,
                                 terminal_time, terminal_count, alpha, beta,
                                 alpha_new);
        })) {
      alpha = alpha_new;
      pow_now.swap(proposed);
      terminal_pow_now = terminal_proposed;
    }
    shape_chain(i) = alpha;

    const double beta_step = R::rnorm(0.0, step_sd);
    const double beta_new = std::exp(beta_step + std::log(beta));
    const double log_beta_new = std::log(beta_new);
    const double beta_estimate =
        screening ? screen_scale(n_obs, log_x.memptr(), events.memptr(),
                                 weights.memptr(), pow_now.memptr(),
                                 use_terminal, log_terminal_time,
                                 terminal_count, terminal_pow_now, alpha,
                                 log_beta, log_beta_new, proposed.memptr(),
                                 &terminal_proposed, &bound)
                  : 0.0;
    const double beta_log_u = std::log(R::runif(0.0, 1.0));
    const bool beta_in_range =
        screening &&
        screen_in_range(max_abs_log_x, alpha,
                        std::max(std::fabs(log_beta), std::fabs(log_beta_new)));
    if (accept_move(beta_log_u, beta_in_range, beta_estimate, bound, [&] {
          return scale_increment(times, events, removals, use_terminal,
                                 terminal_time, terminal_count, alpha, beta,
                                 beta_new);
        })) {
      beta = beta_new;
      log_beta = log_beta_new;
      pow_now.swap(proposed);
      terminal_pow_now = terminal_proposed;
    }
    scale_chain(i) = beta;
  }

  // subvec() throws std::out_of_range for a burn-in past the last state; a
  // negative one wraps to a huge unsigned index and fails the same way.
  const arma::uword last = n_states - 1;
  const arma::uword first = static_cast<arma::uword>(burn_in);
  const arma::vec kept_shape = shape_chain.subvec(first, last);
  const arma::vec kept_scale = scale_chain.subvec(first, last);

  // Should R fail to allocate the result, its error unwinds this frame,
  // freeing the chains, before it continues to the caller.
  return Rcpp::List(Rcpp::unwindProtect([&] {
    return result_list(kept_shape, kept_scale);
  }));
}
