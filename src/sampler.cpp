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
// vector must throw, never read out of range), so they must survive R's
// -DNDEBUG.
#define RCPPARMADILLO_UNDEFINE_NDEBUG
#undef ARMA_NO_DEBUG
#include <RcppArmadillo.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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

#if defined(__GNUC__)
#define WEXLIN_LIKELY(x) __builtin_expect(!!(x), 1)
#define WEXLIN_NOINLINE __attribute__((noinline))
#define WEXLIN_INLINE inline __attribute__((always_inline))
#define WEXLIN_LAMBDA_INLINE __attribute__((always_inline))
#else
#define WEXLIN_LAMBDA_INLINE
#define WEXLIN_LIKELY(x) (x)
#define WEXLIN_NOINLINE
#define WEXLIN_INLINE inline
#endif

// The draws from R's generator, made through its norm_rand() and unif_rand()
// with the arithmetic of R::rnorm(0.0, step_sd) and R::runif(0.0, 1.0) but
// without their argument checks, which these constants pass. R's rnorm()
// returns mu + norm_rand() * sigma, whose product is kept rounded here; for
// mu = 0 the sum differs from the product only for a product of -0.0,
// which it turns into +0.0, and a step is only ever added to a log-scale:
// -0.0 + l and +0.0 + l are the same for every l but -0.0, which log() never
// returns (log(1) is +0.0). So the sum is left out. Its runif() draws again
// until 0 < u < 1 and returns a + (b - a) * u, which for a = 0, b = 1 is u
// itself. The same numbers, the same state of R's generator.
//
// Under R's Mersenne-Twister with Kinderman-Ramage or inversion normals (the
// kinds of a fit's chains, and R's defaults), the run makes those draws
// itself, from a copy of R's state that R is given back when the run ends or
// fails (see load_twister() and store_twister()): R's calls for them took 7%
// of an iteration on small data. Under every other kind R's own functions
// make them.
//
// Under R's default normal kind, inversion, norm_rand() is
// qnorm5(u / 2^27, 0, 1, TRUE, FALSE) of u = floor(2^27 u1) + u2, two
// uniform draws; `inversion_normal()` makes those draws and evaluates that
// quantile here, operation for operation as R's nmath/qnorm.c does (Wichura's
// AS 241), which spares an iteration two calls into R and their argument
// checks (3% to 4% of an iteration on small data). It is used only where it
// gives R's own bits: under inversion, and when R's qnorm5() agrees with it
// bit for bit on a set of quantiles that reaches every branch
// (`inversion_agrees()`), which a build of R that fused its products, or a
// version of R that evaluated them otherwise, would not.
template <int N>
WEXLIN_INLINE double qnorm_horner(double r, const double (&c)[N]) {
  // (((c0 r + c1) r + c2) ...) r + c(N-1), every product rounded.
  double v = c[0];
  for (int i = 1; i < N; ++i) v = rounded(v * r) + c[i];
  return v;
}

const double qnorm_central_num[8] = {
    2509.0809287301226727, 33430.575583588128105, 67265.770927008700853,
    45921.953931549871457, 13731.693765509461125, 1971.5909503065514427,
    133.14166789178437745, 3.387132872796366608};
const double qnorm_central_den[8] = {
    5226.495278852854561, 28729.085735721942674, 39307.89580009271061,
    21213.794301586595867, 5394.1960214247511077, 687.1870074920579083,
    42.313330701600911252, 1.};
const double qnorm_near_num[8] = {
    7.7454501427834140764e-4, .0227238449892691845833, .24178072517745061177,
    1.27045825245236838258, 3.64784832476320460504, 5.7694972214606914055,
    4.6303378461565452959, 1.42343711074968357734};
const double qnorm_near_den[8] = {
    1.05075007164441684324e-9, 5.475938084995344946e-4, .0151986665636164571966,
    .14810397642748007459, .68976733498510000455, 1.6763848301838038494,
    2.05319162663775882187, 1.};
const double qnorm_far_num[8] = {
    2.01033439929228813265e-7, 2.71155556874348757815e-5, .0012426609473880784386,
    .026532189526576123093, .29656057182850489123, 1.7848265399172913358,
    5.4637849111641143699, 6.6579046435011037772};
const double qnorm_far_den[8] = {
    2.04426310338993978564e-15, 1.4215117583164458887e-7, 1.8463183175100546818e-5,
    7.868691311456132591e-4, .0148753612908506148525, .13692988092273580531,
    .59983220655588793769, 1.};

// The quantile for p within 0.075 of 0 or 1 (q = p - 1/2), out of line: 15%
// of draws.
double normal_quantile_tail(double p, double q) {
  double r = std::sqrt(-std::log(q > 0 ? (0.5 - p + 0.5) : p));
  double val;
  if (r <= 5.) {
    r += -1.6;
    val = qnorm_horner(r, qnorm_near_num) / qnorm_horner(r, qnorm_near_den);
  } else if (r >= 816) {
    val = r * M_SQRT2;
  } else {
    r += -5.;
    val = qnorm_horner(r, qnorm_far_num) / qnorm_horner(r, qnorm_far_den);
  }
  return q < 0.0 ? -val : val;
}

// qnorm5(p, 0, 1, TRUE, FALSE); R's own for p not in (0, 1).
WEXLIN_INLINE double normal_quantile(double p) {
  if (!(p > 0.0 && p < 1.0)) return R::qnorm(p, 0.0, 1.0, 1, 0);
  const double q = p - 0.5;
  double val;
  if (std::fabs(q) <= .425) {
    const double r = .180625 - rounded(q * q);
    val = rounded(q * qnorm_horner(r, qnorm_central_num)) /
          qnorm_horner(r, qnorm_central_den);
  } else {
    val = normal_quantile_tail(p, q);
  }
  // R's mu + sigma * val, for mu = 0 and sigma = 1.
  return 0.0 + val;
}

// R's inversion normal, of the uniform draws `uniform()` makes.
template <typename Uniform>
WEXLIN_INLINE double inversion_normal(Uniform&& uniform) {
  const int big = 134217728;  // 2^27
  double u = uniform();
  u = static_cast<int>(big * u) + uniform();
  return normal_quantile(u / big);
}

// Whether normal_quantile() gives R's qnorm5() bits: checked once, at
// quantiles that reach all three branches, both signs and the edges
// between them.
bool inversion_agrees() {
  static const bool agrees = [] {
    std::vector<double> p;
    for (int k = 0; k < 2048; ++k) p.push_back((k + 0.5) / 2048.0);
    for (double t = 0.25; t < 42.0; t += 0.0625) {
      p.push_back(std::exp(-t));
      p.push_back(0.5 - std::exp(-t) + 0.5);
    }
    for (double edge : {0.075, 0.925, 0.5 - 0.425, 0.5 + 0.425, std::exp(-25.0),
                        0.5 - std::exp(-25.0) + 0.5}) {
      double below = edge, above = edge;
      for (int k = 0; k < 8; ++k) {
        p.push_back(below = std::nextafter(below, 0.0));
        p.push_back(above = std::nextafter(above, 1.0));
      }
    }
    for (double x : p) {
      const double mine = normal_quantile(x);
      const double r = R::qnorm(x, 0.0, 1.0, 1, 0);
      if (std::memcmp(&mine, &r, sizeof mine) != 0) return false;
    }
    return true;
  }();
  return agrees;
}

// R's kinds as .Random.seed codes them: uniform kind + 100 x normal kind +
// 10000 x sample kind (R's RNGtype and N01type).
const int mersenne_twister_kind = 3;
const int inversion_kind = 4;
const int kinderman_ramage_kind = 5;
const int twister_words = 624;

// R's Mersenne-Twister, run here on a copy of R's state (see
// load_twister()): MT_genrand() and the fix-up by which R's unif_rand()
// keeps its draws strictly between 0 and 1, as R's RNG.c has them.
struct MersenneTwister {
  std::uint32_t mt[twister_words];
  int mti;

  void regenerate();

  WEXLIN_INLINE double uniform() {
    if (!WEXLIN_LIKELY(mti < twister_words)) regenerate();
    std::uint32_t y = mt[mti++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    const double x = static_cast<double>(y) * 2.3283064365386963e-10;
    const double i2_32m1 = 2.328306437080797e-10;  // 1 / (2^32 - 1)
    if (x <= 0.0) return 0.5 * i2_32m1;
    if (1.0 - x <= 0.0) return 1.0 - 0.5 * i2_32m1;
    return x;
  }
};

WEXLIN_NOINLINE void MersenneTwister::regenerate() {
  const int m = 397;
  const std::uint32_t mag01[2] = {0x0u, 0x9908b0dfu};
  const std::uint32_t upper = 0x80000000u, lower = 0x7fffffffu;
  int kk = 0;
  std::uint32_t y;
  for (; kk < twister_words - m; ++kk) {
    y = (mt[kk] & upper) | (mt[kk + 1] & lower);
    mt[kk] = mt[kk + m] ^ (y >> 1) ^ mag01[y & 0x1u];
  }
  for (; kk < twister_words - 1; ++kk) {
    y = (mt[kk] & upper) | (mt[kk + 1] & lower);
    mt[kk] = mt[kk + (m - twister_words)] ^ (y >> 1) ^ mag01[y & 0x1u];
  }
  y = (mt[twister_words - 1] & upper) | (mt[0] & lower);
  mt[twister_words - 1] = mt[m - 1] ^ (y >> 1) ^ mag01[y & 0x1u];
  mti = 0;
}

// R's norm_rand() under Kinderman-Ramage (nmath/snorm.c, the corrected
// version), operation for operation, its constants the doubles R's build
// holds. Nine draws in ten take the first branch; the rest, out of line.
constexpr double kr_a = 2.216035867166471;

inline double kr_fmin(double x, double y) { return (x < y) ? x : y; }
inline double kr_fmax(double x, double y) { return (x < y) ? y : x; }

// snorm.c's g(x) = C1 exp(-x x / 2) - C2 (A - x).
inline double kr_g(double x) {
  return rounded(0.398942280401433 * std::exp(-x * x / 2.0)) -
         rounded(0.180025191068563 * (kr_a - x));
}

WEXLIN_NOINLINE double kinderman_ramage_rest(MersenneTwister& g, double u1) {
  double u2, u3, tt;
  if (u1 >= 0.973310954173898) {  // the tail
    for (;;) {
      u2 = g.uniform();
      u3 = g.uniform();
      tt = kr_a * kr_a - rounded(2 * std::log(u3));
      if (u2 * u2 < (kr_a * kr_a) / tt) {
        return (u1 < 0.986655477086949) ? std::sqrt(tt) : -std::sqrt(tt);
      }
    }
  }
  if (u1 >= 0.958720824790463) {  // region 3
    for (;;) {
      u2 = g.uniform();
      u3 = g.uniform();
      tt = kr_a - rounded(0.630834801921960 * kr_fmin(u2, u3));
      if (kr_fmax(u2, u3) <= 0.755591531667601) return (u2 < u3) ? tt : -tt;
      if (0.034240503750111 * std::fabs(u2 - u3) <= kr_g(tt)) {
        return (u2 < u3) ? tt : -tt;
      }
    }
  }
  if (u1 >= 0.911312780288703) {  // region 2
    for (;;) {
      u2 = g.uniform();
      u3 = g.uniform();
      tt = 0.479727404222441 + rounded(1.105473661022070 * kr_fmin(u2, u3));
      if (kr_fmax(u2, u3) <= 0.872834976671790) return (u2 < u3) ? tt : -tt;
      if (0.049264496373128 * std::fabs(u2 - u3) <= kr_g(tt)) {
        return (u2 < u3) ? tt : -tt;
      }
    }
  }
  for (;;) {  // region 1
    u2 = g.uniform();
    u3 = g.uniform();
    tt = 0.479727404222441 - rounded(0.595507138015940 * kr_fmin(u2, u3));
    if (tt < 0.) continue;
    if (kr_fmax(u2, u3) <= 0.805577924423817) return (u2 < u3) ? tt : -tt;
    if (0.053377549506886 * std::fabs(u2 - u3) <= kr_g(tt)) {
      return (u2 < u3) ? tt : -tt;
    }
  }
}

WEXLIN_INLINE double kinderman_ramage_normal(MersenneTwister& g) {
  const double u1 = g.uniform();
  if (WEXLIN_LIKELY(u1 < 0.884070402298758)) {
    const double u2 = g.uniform();
    return kr_a * (rounded(1.131131635444180 * u1) + u2 - 1);
  }
  return kinderman_ramage_rest(g, u1);
}

// The run's draws, with the arithmetic of R::rnorm(0.0, step_sd) and
// R::runif(0.0, 1.0): R's own norm_rand() and unif_rand(), the normals by
// inversion here when that gives R's bits (`inversion`) ...
struct HostDraws {
  bool inversion;
  WEXLIN_INLINE double normal() {
    return inversion ? inversion_normal([] { return unif_rand(); }) : norm_rand();
  }
  WEXLIN_INLINE double uniform() { return unif_rand(); }
};

// ... or R's Mersenne-Twister run here, with the normals of R's kind.
template <int NormalKind>
struct TwisterDraws {
  MersenneTwister g;
  WEXLIN_INLINE double normal() {
    if (NormalKind == kinderman_ramage_kind) return kinderman_ramage_normal(g);
    return inversion_normal([this] { return g.uniform(); });
  }
  WEXLIN_INLINE double uniform() { return g.uniform(); }
};

template <typename Draws>
WEXLIN_INLINE double step_draw(Draws& draws) {
  return rounded(draws.normal() * step_sd);
}

template <typename Draws>
WEXLIN_INLINE double uniform_draw(Draws& draws) {
  double u;
  do {
    u = draws.uniform();
  } while (u <= 0.0 || u >= 1.0);
  return u;
}

// R's generator as R has it now: its kinds' code, and, for a
// Mersenne-Twister, its state copied into `g`. R writes its state to
// .Random.seed first, so that the copy is what R's next draw would use
// (after any fix-up R made of what it read, and whatever R code has run
// since the routine's entry). Not read (code -1: R's own functions are used)
// when .Random.seed is an active binding, whose function might tell otherwise
// than R's state, or a locked one.
struct HostGenerator {
  int code = -1;
  bool twister = false;
  int normal_kind() const { return code < 0 ? -1 : code % 10000 / 100; }
};

HostGenerator load_twister(MersenneTwister& g) {
  HostGenerator host;
  SEXP symbol = Rf_install(".Random.seed");
  // Nor when R could not write it: a locked global environment without it
  // (R's own write, when the random-number scope is left, then fails as
  // it would have).
  const bool unusable = R_existsVarInFrame(R_GlobalEnv, symbol)
                            ? R_BindingIsActive(symbol, R_GlobalEnv) ||
                                  R_BindingIsLocked(symbol, R_GlobalEnv)
                            : R_EnvironmentIsLocked(R_GlobalEnv);
  if (unusable) return host;
  Rcpp::unwindProtect([] {
    PutRNGstate();
    return R_NilValue;
  });
  SEXP seed = Rf_findVarInFrame(R_GlobalEnv, symbol);
  if (TYPEOF(seed) != INTSXP || XLENGTH(seed) < 1) return host;
  const int* s = INTEGER(seed);
  if (s[0] == NA_INTEGER || s[0] < 0) return host;
  host.code = s[0];
  // State word 0 is the position of the next draw: 1 to 624 after R's
  // fix-up; other values (625 asks R to reseed) leave the draws to R.
  host.twister = host.code % 100 == mersenne_twister_kind &&
                 XLENGTH(seed) == twister_words + 2 && s[1] >= 1 &&
                 s[1] <= twister_words;
  if (host.twister) {
    g.mti = s[1];
    std::memcpy(g.mt, s + 2, sizeof g.mt);
  }
  return host;
}

// Gives R the state the run has left in `g`: as .Random.seed, which R then
// reads, so that R's next draw, and the state it writes when the
// random-number scope is left, follow the run's last draw.
void store_twister(const MersenneTwister& g, int code) {
  Rcpp::unwindProtect([&] {
    SEXP seed = PROTECT(Rf_allocVector(INTSXP, twister_words + 2));
    int* s = INTEGER(seed);
    s[0] = code;
    s[1] = g.mti;
    std::memcpy(s + 2, g.mt, sizeof g.mt);
    Rf_defineVar(Rf_install(".Random.seed"), seed, R_GlobalEnv);
    UNPROTECT(1);
    GetRNGstate();
    return R_NilValue;
  });
}

// Of `n` normals, how many kinderman_ramage_normal() draws from `g` other
// than R's norm_rand() draws from R's state, which `g` is a copy of.
double kinderman_ramage_differences(MersenneTwister& g, int n) {
  double differ = 0;
  for (int i = 0; i < n; ++i) {
    const double theirs = norm_rand();
    const double ours = kinderman_ramage_normal(g);
    if (std::memcmp(&theirs, &ours, sizeof ours) != 0) differ += 1;
  }
  return differ;
}

// Whether kinderman_ramage_normal() gives the bits of R's norm_rand():
// checked once, on 20,000 draws from R's state `g` (each of the method's
// regions hundreds of times), which R is then given back. A build of R
// whose compiler fused its products (arm64's do by default) would not,
// and R's own functions then make the draws.
bool kinderman_ramage_agrees(const MersenneTwister& g, int code) {
  static int agrees = -1;
  if (agrees < 0) {
    MersenneTwister mine = g;
    agrees = kinderman_ramage_differences(mine, 20000) == 0 ? 1 : 0;
    store_twister(g, code);
  }
  return agrees == 1;
}

// On x86-64 builds for the baseline instruction set (SSE2, two doubles per
// vector), the survival pass and the iterations are compiled a second time
// for AVX2 with fused multiply-adds (four doubles per vector) and chosen at
// run time when the processor has them. What they may fuse is estimate
// arithmetic, whose bound allows fused operations (see "What the bound
// assumes about the build"); the exact increments are functions of their
// own, called from either, so the decisions, and the chains, do not depend
// on which one runs.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__AVX2__)
#define WEXLIN_AVX2_PASS 1
#else
#define WEXLIN_AVX2_PASS 0
#endif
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
// computes a cheap estimate of delta together with a rigorous bound on its
// distance from the exact increment above, and computes the exact increment
// only when log(u) lies within that bound of the estimate (or the state is
// near the range limits of exp(), or anything is not finite). The
// decisions, and so the chains, are those of the exact increments.
//
// The estimates rest on sums cached between moves. With x_j the times, e_j
// the event weights and w_j = 1 + r_j (the terminal time taking part as one
// more item with e = 0 and w = c), and S(a, b) = sum_j w_j (x_j / b)^a:
// - shape move: the hazard part is d_alpha * (sum e log x - log beta * sum e)
//   + d_log_alpha * sum e, from two cached data sums; the survival part is
//   S(alpha', beta) - S(alpha, beta). S(alpha', beta) comes from the shape
//   table (see "The shape table") in O(1) once the cell of alpha' is built,
//   and otherwise from one pass of screen_exp() over the data.
// - scale move: (x / beta')^alpha = (x / beta)^alpha * (beta / beta')^alpha,
//   so the survival part is (e^z - 1) S(alpha, beta), z = alpha (log beta -
//   log beta'): O(1).
// S(alpha, beta) is the sum of the last accepted shape move, taken at the
// scale of that time, beta_s, times f = exp(alpha (log beta_s - log beta)).
//
// The bound (see screen_shape() and screen_scale()) is a sum of rigorous
// first-order error terms, each with a little slack: the exact increment's
// distance from the real-number increment of the same doubles, plus the
// estimate's distance from it, for every rounding on both paths, for the
// logarithms, powers and exponentials (log() and pow() within 1 ulp;
// screen_exp() and screen_exp_single() within 48u, proved where they are
// defined) and for the cached sums' own roundings. It is then multiplied by
// a safety factor and given a floor.
// tools/check-screening.R checks it on random and adversarial states.
//
// What the bound assumes about the build: IEEE double arithmetic rounded to
// nearest (no x87 extended precision, no flush-to-zero, no -ffast-math) and
// the C library's exp(), log() and pow() within 1 ulp. It does not assume the
// absence of fused multiply-adds. The exact increments keep their bits in
// every build because `rounded()` stops contraction there. The estimate
// may be contracted (-march=haswell, -march=native, clang's default on
// arm64): a fused operation rounds once where the plain code rounds twice,
// so the error of at most u per operation that the bound charges holds for
// it too. The bound leaves uncharged only what both paths compute with the
// same bits: the shape move's d_alpha and d_log_alpha (one subtraction each,
// nothing to fuse). The scale move's log-scale difference, which the
// estimate forms of the proposal's exponent rather than of its log(), is
// charged (see screen_scale()). Results that underflow err by up to half the
// smallest subnormal, which no relative bound describes: a floor covers
// them, and the cached sums charge them absolutely where a factor can
// magnify them. Above a cap the exact path decides, so no term comes near
// overflow. The scale screen also relies on the run keeping log_beta equal
// to std::log(beta) bit for bit (it is only ever set from that call): the
// exact path takes log() of the scale itself, so a log-scale one ulp away
// would give its hazard difference from a different value than the
// screen's.

const double unit_roundoff = 0x1p-53;
const double screen_safety = 8.0;
// Keeps every exponent well inside the range of normal results of exp().
const double screen_max_exponent = 700.0;
// The range check's margin on the reach K + |log b| of a move (see
// screen_in_range()): it keeps a table cell's factor, whose exponent takes a
// cell's L for a log x, inside the range, and bounds the shapes screened by
// 700 / (K + margin). A quarter rather than a whole unit: with few failures
// among many censored units the reparametrised log times and log-scales lie
// within a few hundredths of 0, and the shapes at which the margin alone
// sent moves to the exact path (about 650 with a whole unit) are those of
// 18% of the exact posterior for a mode at alpha' = 800 (2 failures among 20
// or 200, or with 30 running); with a quarter, under 1%.
const double screen_margin = 0.25;
// How far beyond K a table cell's L (a weighted mean of the log x) may lie,
// for its roundings: less than the range check's margin.
const double table_centre_margin = 0.125;
// Underflowing operations err by up to half the smallest subnormal each,
// whatever the relative bound says; this floor covers 2^31 terms of them.
const double screen_floor = 0x1p-1000;
// A bound below this keeps every term, product and partial sum of both
// paths below 2^850, since the bound charges at least 2^-50 of each of them.
const double screen_max_bound = 0x1p800;
// Relative error of screen_exp() and screen_exp_single() (the C library's
// log() and pow() are taken to be within 1 ulp, 2u).
const double screen_exp_error = 48 * unit_roundoff;

// The polynomial part of screen_exp() below: e^r for |r| <= 0.3466.
WEXLIN_INLINE double screen_exp_polynomial(double r) {
  const double r2 = r * r;
  const double r4 = r2 * r2;
  const double r8 = r4 * r4;
  const double p01 = 1.0 + r;
  const double p23 = 0.5 + r * (1.0 / 6.0);
  const double p45 = (1.0 / 24.0) + r * (1.0 / 120.0);
  const double p67 = (1.0 / 720.0) + r * (1.0 / 5040.0);
  const double p89 = (1.0 / 40320.0) + r * (1.0 / 362880.0);
  const double p1011 = (1.0 / 3628800.0) + r * (1.0 / 39916800.0);
  const double p1213 = (1.0 / 479001600.0) + r * (1.0 / 6227020800.0);
  const double p03 = p01 + r2 * p23;
  const double p47 = p45 + r2 * p67;
  const double p811 = p89 + r2 * p1011;
  const double p07 = p03 + r4 * p47;
  const double p813 = p811 + r4 * p1213;
  return p07 + r8 * p813;
}

// exp(t) for |t| <= 708, branch-free so that a loop of it vectorises.
// t = k log(2) + r with |r| <= 0.3466: k * ln2_hi is exact (ln2_hi has 32
// significant bits, |k| <= 1022) and so, by Sterbenz, is t - k * ln2_hi;
// subtracting k * ln2_lo errs by at most u |r| + 2^-74. e^r is its Taylor
// polynomial of degree 13, whose truncation error is below
// e^0.3466 0.3466^14 / 14! < 6e-18 < 0.06u of e^r. The polynomial is
// evaluated by Estrin's scheme (short dependency chains): every one of its
// terms c_i r^i carries at most 17 rounding factors (1 + delta) (c_13 r^13:
// its coefficient, two products and two sums of its own, three in r^4 and
// seven in r^8), so the computed value is within 17.01u sum_i c_i |r|^i <=
// 17.01u e^|r| of it, at most 34.1u of e^r since e^|r| / e^r <= e^0.6932 <
// 2.001. 2^k is built in the exponent field, exactly, for -1022 <= k <=
// 1023, and scaling by it is exact. In all under 34.6u; `screen_exp_error`
// charges 48u. A fused multiply-add in any step only drops a rounding.
// tools/check-screening.R measures it.
WEXLIN_INLINE double screen_exp(double t) {
  const double shifter = 0x1.8p52;
  const double kd = t * 0x1.71547652b82fep0 + shifter;
  const double k = kd - shifter;
  const double r = (t - k * 0x1.62e42feep-1) - k * 0x1.a39ef35793c76p-33;
  const double p = screen_exp_polynomial(r);
  // kd holds k + 1.5 * 2^52, whose low bits are k: shifted into the
  // exponent field with the bias, they give 2^k.
  std::uint64_t bits;
  std::memcpy(&bits, &kd, sizeof bits);
  bits = (bits + 1023) << 52;
  double scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// 2^(j / 128) for j = 0, ..., 127, each the double nearest to it.
const double exp2_fractions[128] = {
    0x1.0000000000000p+0, 0x1.0163da9fb3335p+0, 0x1.02c9a3e778061p+0,
    0x1.04315e86e7f85p+0, 0x1.059b0d3158574p+0, 0x1.0706b29ddf6dep+0,
    0x1.0874518759bc8p+0, 0x1.09e3ecac6f383p+0, 0x1.0b5586cf9890fp+0,
    0x1.0cc922b7247f7p+0, 0x1.0e3ec32d3d1a2p+0, 0x1.0fb66affed31bp+0,
    0x1.11301d0125b51p+0, 0x1.12abdc06c31ccp+0, 0x1.1429aaea92de0p+0,
    0x1.15a98c8a58e51p+0, 0x1.172b83c7d517bp+0, 0x1.18af9388c8deap+0,
    0x1.1a35beb6fcb75p+0, 0x1.1bbe084045cd4p+0, 0x1.1d4873168b9aap+0,
    0x1.1ed5022fcd91dp+0, 0x1.2063b88628cd6p+0, 0x1.21f49917ddc96p+0,
    0x1.2387a6e756238p+0, 0x1.251ce4fb2a63fp+0, 0x1.26b4565e27cddp+0,
    0x1.284dfe1f56381p+0, 0x1.29e9df51fdee1p+0, 0x1.2b87fd0dad990p+0,
    0x1.2d285a6e4030bp+0, 0x1.2ecafa93e2f56p+0, 0x1.306fe0a31b715p+0,
    0x1.32170fc4cd831p+0, 0x1.33c08b26416ffp+0, 0x1.356c55f929ff1p+0,
    0x1.371a7373aa9cbp+0, 0x1.38cae6d05d866p+0, 0x1.3a7db34e59ff7p+0,
    0x1.3c32dc313a8e5p+0, 0x1.3dea64c123422p+0, 0x1.3fa4504ac801cp+0,
    0x1.4160a21f72e2ap+0, 0x1.431f5d950a897p+0, 0x1.44e086061892dp+0,
    0x1.46a41ed1d0057p+0, 0x1.486a2b5c13cd0p+0, 0x1.4a32af0d7d3dep+0,
    0x1.4bfdad5362a27p+0, 0x1.4dcb299fddd0dp+0, 0x1.4f9b2769d2ca7p+0,
    0x1.516daa2cf6642p+0, 0x1.5342b569d4f82p+0, 0x1.551a4ca5d920fp+0,
    0x1.56f4736b527dap+0, 0x1.58d12d497c7fdp+0, 0x1.5ab07dd485429p+0,
    0x1.5c9268a5946b7p+0, 0x1.5e76f15ad2148p+0, 0x1.605e1b976dc09p+0,
    0x1.6247eb03a5585p+0, 0x1.6434634ccc320p+0, 0x1.6623882552225p+0,
    0x1.68155d44ca973p+0, 0x1.6a09e667f3bcdp+0, 0x1.6c012750bdabfp+0,
    0x1.6dfb23c651a2fp+0, 0x1.6ff7df9519484p+0, 0x1.71f75e8ec5f74p+0,
    0x1.73f9a48a58174p+0, 0x1.75feb564267c9p+0, 0x1.780694fde5d3fp+0,
    0x1.7a11473eb0187p+0, 0x1.7c1ed0130c132p+0, 0x1.7e2f336cf4e62p+0,
    0x1.80427543e1a12p+0, 0x1.82589994cce13p+0, 0x1.8471a4623c7adp+0,
    0x1.868d99b4492edp+0, 0x1.88ac7d98a6699p+0, 0x1.8ace5422aa0dbp+0,
    0x1.8cf3216b5448cp+0, 0x1.8f1ae99157736p+0, 0x1.9145b0b91ffc6p+0,
    0x1.93737b0cdc5e5p+0, 0x1.95a44cbc8520fp+0, 0x1.97d829fde4e50p+0,
    0x1.9a0f170ca07bap+0, 0x1.9c49182a3f090p+0, 0x1.9e86319e32323p+0,
    0x1.a0c667b5de565p+0, 0x1.a309bec4a2d33p+0, 0x1.a5503b23e255dp+0,
    0x1.a799e1330b358p+0, 0x1.a9e6b5579fdbfp+0, 0x1.ac36bbfd3f37ap+0,
    0x1.ae89f995ad3adp+0, 0x1.b0e07298db666p+0, 0x1.b33a2b84f15fbp+0,
    0x1.b59728de5593ap+0, 0x1.b7f76f2fb5e47p+0, 0x1.ba5b030a1064ap+0,
    0x1.bcc1e904bc1d2p+0, 0x1.bf2c25bd71e09p+0, 0x1.c199bdd85529cp+0,
    0x1.c40ab5fffd07ap+0, 0x1.c67f12e57d14bp+0, 0x1.c8f6d9406e7b5p+0,
    0x1.cb720dcef9069p+0, 0x1.cdf0b555dc3fap+0, 0x1.d072d4a07897cp+0,
    0x1.d2f87080d89f2p+0, 0x1.d5818dcfba487p+0, 0x1.d80e316c98398p+0,
    0x1.da9e603db3285p+0, 0x1.dd321f301b460p+0, 0x1.dfc97337b9b5fp+0,
    0x1.e264614f5a129p+0, 0x1.e502ee78b3ff6p+0, 0x1.e7a51fbc74c83p+0,
    0x1.ea4afa2a490dap+0, 0x1.ecf482d8e67f1p+0, 0x1.efa1bee615a27p+0,
    0x1.f252b376bba97p+0, 0x1.f50765b6e4540p+0, 0x1.f7bfdad9cbe14p+0,
    0x1.fa7c1819e90d8p+0, 0x1.fd3c22b8f71f1p+0};

// exp(t) for |t| <= 708, for one value at a time (the shape table's factor,
// a scale move's (beta / beta')^alpha, the cached sum's factor), where a
// load from a table is cheaper than the polynomial terms it saves.
// t = k log(2) / 128 + r with |k| <= 130751 and |r| <= 0.002708: k * c_hi
// is exact (c_hi = ln2_hi / 128 has 32 significant bits, k at most 17) and
// so, by Sterbenz, is t - k * c_hi; subtracting k * c_lo errs by at most
// u |r| + 2^-74. Then e^t = 2^q 2^(j / 128) e^r with k = 128q + j,
// 0 <= j <= 127. e^r is its Taylor polynomial of degree 4, whose truncation
// error is below e^0.002708 0.002708^5 / 5! < 1.22e-15 < 11u of e^r; the
// evaluation gives each of its terms at most 7 rounding factors, within
// 7.01u e^|r| <= 7.05u of e^r. 2^(j / 128) errs by at most u / 2, its
// product with the polynomial by u, and 2^q (-1022 <= q <= 1021, built in
// the exponent field) scales exactly, the result being normal. In all under
// 20u; `screen_exp_error` charges 48u. A fused multiply-add in any step only
// drops a rounding. tools/check-screening.R measures it.
WEXLIN_INLINE double screen_exp_single(double t) {
  const double shifter = 0x1.8p52;
  const double kd = t * 0x1.71547652b82fep7 + shifter;
  const double k = kd - shifter;
  const double r = (t - k * 0x1.62e42feep-8) - k * 0x1.a39ef35793c76p-40;
  const double r2 = r * r;
  const double p = (1.0 + r) + r2 * ((0.5 + r * (1.0 / 6.0)) + r2 * (1.0 / 24.0));
  // kd holds k + 1.5 * 2^52, whose low bits are k in two's complement: the
  // lowest seven are j, and the rest, shifted into the exponent field with
  // the bias, give 2^q.
  std::uint64_t bits;
  std::memcpy(&bits, &kd, sizeof bits);
  const double fraction = exp2_fractions[bits & 127];
  bits = ((bits >> 7) + 1023) << 52;
  double scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return (p * fraction) * scale;
}

// Bound on the rounding of a sum of `n` terms (and the few operations around
// it), relative to the sum of their absolute values.
double sum_rounding(int n) { return 1.01 * (n + 8) * unit_roundoff; }

// The data as the screens see them, set up once per run.
struct ScreenData {
  int n_obs = 0;    // observations
  int n_items = 0;  // observations and the terminal time
  int n_padded = 0; // n_items rounded up to whole blocks
  const double* log_x = nullptr;    // log x_j, then log T
  const double* weights = nullptr;  // w_j = r_j + 1, then c
  double events = 0.0;        // sum e_j
  double events_abs = 0.0;    // sum |e_j|
  double events_log = 0.0;    // sum e_j log x_j
  double events_log_abs_half = 0.0;  // sum |e_j log x_j| + sum |e_j| / 2
  double max_abs_log_x = 0.0;   // max |log x_j| over the items
  double sum_err = 0.0;         // sum_rounding(n_items)
  // The rates of screen_shape() and screen_scale() but for their factor_err
  // parts, and the error of a scale move's ratio, charged at the range
  // check's caps (see set_screen_caps()). Not a number until set, so that
  // screens on data not set up by set_up_screen() decide nothing.
  double shape_rate = std::numeric_limits<double>::quiet_NaN();
  double ratio_err_cap = std::numeric_limits<double>::quiet_NaN();
  double scale_rate = std::numeric_limits<double>::quiet_NaN();
  double scale_shift = std::numeric_limits<double>::quiet_NaN();
  bool signed_weights = false;  // some w_j < 0: absolute sums differ
  bool avx2 = false;            // the pass may use AVX2 and FMA
};

// S(a, b) = sum_j w_j exp(a (log x_j - log b)) as screen_exp() gives it,
// with sum_j |w_j exp(...)| and a bound on its distance from the real sum of
// w_j (x_j / b)^a.
struct SurvivalSum {
  double sum = 0.0, abs = 0.0, err = 0.0;
};

// The items are padded with zero weights to a whole number of blocks, so
// that the pass is a loop of whole blocks that the compiler vectorises
// (GCC at -O2 as well) without reordering any single sum: four interleaved
// partial sums, each in index order, added at the end. A padded item adds an
// exact zero. Each exponent a * (log x - log b) errs by at most 4.02u a K,
// K = |log x| + |log b| (two logarithms and two roundings), hence each power
// by 4.02u a K plus screen_exp()'s error.
const int screen_block = 8;

// With no negative weight every term is nonnegative, and the sum of
// absolute values is the sum itself, the same operations on the same values.
template <bool signed_weights>
WEXLIN_INLINE SurvivalSum survival_pass(const ScreenData& d, double a,
                                        double log_beta) {
  const double* log_x = d.log_x;
  const double* w = d.weights;
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  double s_abs[4] = {0.0, 0.0, 0.0, 0.0};
  for (int j = 0; j < d.n_padded; j += screen_block) {
    double v[screen_block];
    for (int l = 0; l < screen_block; ++l) {
      v[l] = w[j + l] * screen_exp(a * (log_x[j + l] - log_beta));
    }
    for (int l = 0; l < screen_block; l += 4) {
      for (int q = 0; q < 4; ++q) {
        s[q] += v[l + q];
        if (signed_weights) s_abs[q] += std::fabs(v[l + q]);
      }
    }
  }
  SurvivalSum out;
  out.sum = (s[0] + s[1]) + (s[2] + s[3]);
  out.abs = signed_weights ? (s_abs[0] + s_abs[1]) + (s_abs[2] + s_abs[3]) : out.sum;
  const double k_max = d.max_abs_log_x + std::fabs(log_beta);
  // The last term is absolute: weighted powers that underflow err by up to
  // half the smallest subnormal each, which the factor f may later magnify.
  out.err = out.abs * (4.3 * unit_roundoff * a * k_max +
                       1.03 * (screen_exp_error + unit_roundoff) + 1.02 * d.sum_err) +
            (d.n_items + 8) * 0x1p-1074;
  return out;
}

WEXLIN_INLINE SurvivalSum survival_pass_for(const ScreenData& d, double a,
                                            double log_beta) {
  return d.signed_weights ? survival_pass<true>(d, a, log_beta)
                          : survival_pass<false>(d, a, log_beta);
}

SurvivalSum survival_sum_baseline(const ScreenData& d, double a,
                                  double log_beta) {
  return survival_pass_for(d, a, log_beta);
}

#if WEXLIN_AVX2_PASS
__attribute__((target("avx2,fma"))) SurvivalSum survival_sum_avx2(
    const ScreenData& d, double a, double log_beta) {
  return survival_pass_for(d, a, log_beta);
}
#endif

SurvivalSum survival_sum(const ScreenData& d, double a, double log_beta) {
#if WEXLIN_AVX2_PASS
  if (d.avx2) return survival_sum_avx2(d, a, log_beta);
#endif
  return survival_sum_baseline(d, a, log_beta);
}

// The cached survival sum of the current state: S(alpha, beta_s) and
// f = exp(alpha (log beta_s - log beta)), with a bound on f's relative
// error. A cache that cannot be used (none taken yet, the last accepted
// shape move not screened, f out of range) holds a sum that is not a
// number: every estimate taken from it is then not a number either, on
// which no screen decides (see screened_decision()), so the iterations need
// no test of it.
struct CachedSum {
  SurvivalSum at_s = {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0};
  double log_beta_s = 0.0;
  double factor = 1.0, factor_err = 0.0;
  bool valid() const { return !std::isnan(at_s.sum); }
  void give_up() { at_s.sum = std::numeric_limits<double>::quiet_NaN(); }
};

// Relative error of exp(a * (x - y)) computed with screen_exp_single() from the
// logarithms x, y of two doubles, against the real value for those doubles.
// The exponent errs by at most 2.001u a (|x| + |y|) through the logarithms
// (1 ulp each), u a |x - y| through the subtraction and u |arg| through the
// product; as |x - y| <= |x| + |y| and |arg| <= a (|x| + |y|) (1 + u)^2, by
// at most 4.002u a (|x| + |y|) in all. Formed as a * x - a * y instead, it
// errs by u a |x| + u a |y| through the two products and u |arg| <=
// u a (|x| + |y|) (1 + u)^2 through the difference: within the same 4.002u
// a (|x| + |y|) in all. Then screen_exp_single()'s own error.
WEXLIN_INLINE double exp_of_log_difference_err(double a, double x, double y) {
  const double arg_err = 4.002 * unit_roundoff * (a * (std::fabs(x) + std::fabs(y)));
  return 1.01 * (arg_err + screen_exp_error);
}

// Caps that the range check (screen_in_range()) puts on the products the
// bounds charge, for every move it lets the screens decide. With K the
// largest |log x| and m = screen_margin, it passes max(alpha, alpha', 1)
// (K + max(|log b|, |log b'|) + m) <= 700 as computed, so within
// 700 (1 + 4u) as real numbers. Hence:
// - alpha, alpha' < 701 / (K + m), the shape cap;
// - alpha |log b| and alpha |log b'| < 700, and the scale move's ratio
//   exponent, whose error grows with alpha (|log b| + |log b'| + 1) (see
//   screen_scale()), has that product below 1401 + (1 - 2m) 701 / (K + m):
//   for alpha >= 1 each of alpha (|log b| + m) and alpha (|log b'| + m) is
//   within 700 (1 + 4u), and the 1 adds alpha (1 - 2m); for alpha < 1 the
//   log-scales are each below 700;
// - a (|L| + |log b|) <= a (K + m / 2 + |log b|) < 701 for a table cell's L
//   (|L| <= K + m / 2, see build_cell()) and a shape a that passed the
//   check.
// Every term of the bounds grows with these products, so charging them at
// their caps, once per run, gives bounds at least as wide as charging them
// move by move, in fewer operations, for the same cached sum. The cached
// sum's factor_err compounds faster, with the ratio's error at its cap: it
// reaches factor_err_limit after some 210 (K near 0) to 275 (K of 100 or
// more) accepted scale moves with no accepted shape move, and the factor is
// then computed afresh, with a smaller error, so that after such a path a
// bound can be narrower than it would have been; it is as rigorous. The
// bounds widen (measured with a margin of 1, the mean bound of a run:
// 4.7e-12 to 1.7e-10 on insulating_fluid, 3.5e-7 to 4.7e-7 at n = 10^4), and
// a move is left undecided with a probability of that order: none of 2e6
// moves at n = 8, nor of 2e5 at n = 10^4, went to the exact path; with a
// quarter, whose caps are up to 4 times as large for K near 0, none of the
// 4e5 moves of a default fit of insulating_fluid nor of the 4e4 of one at
// n = 10^4 did.
const double table_cap_product = 701.0;   // a (|L| + |log b|)

// 1.02 (exp_of_log_difference_err(a, L, log b) + u) of a table sum, at its
// cap.
const double table_rel_cap =
    1.02 * 1.01 * 4.002 * unit_roundoff * table_cap_product +
    1.02 * (1.01 * screen_exp_error + unit_roundoff);

// The rates of the two screens but for their factor_err parts, with the
// shapes charged at their cap 701 / (K + m) and the ratio's error
// (exp_of_log_difference_err() of a scale move's ratio) at its cap; in the
// groupings of the terms they replace.
void set_screen_caps(ScreenData& d) {
  const double shape_cap = 701.0 / (d.max_abs_log_x + screen_margin);
  const double ratio_cap_product = 1401.0 + (1.0 - 2.0 * screen_margin) * shape_cap;
  const double u = unit_roundoff;
  d.ratio_err_cap = 1.01 * (4.002 * u * ratio_cap_product + screen_exp_error);
  d.shape_rate = 1.03 * u * shape_cap + 12.5 * u + 2.05 * d.sum_err;
  d.scale_rate = 1.041 * u * shape_cap + 6.2 * u + 2.06 * d.sum_err +
                 1.03 * d.ratio_err_cap;
  d.scale_shift = 4.01 * u * d.events_abs;
}

// The shape table: S(a, b) without a pass over the data. For positive
// weights, S(a, b) = e^{a (L - log b)} G(a) with G(a) = sum_j w_j e^{a l_j},
// l_j = log x_j - L, exactly, for any L; and for a = m + t,
// G(a) = sum_k t^k / k! M_k + R, M_k = sum_j w_j l_j^k e^{m l_j}, with
// |R| <= |t|^(K+1) / (K+1)! sum_j w_j |l_j|^(K+1) e^{m l_j + |t| |l_j|}
// (Taylor's theorem, term by term). The shapes are cut into cells of equal
// width in log a; a cell is built, once, when a proposal falls in it and the
// passes before have paid for it (see table_build_cost): its centre m,
// half-width h, its own L (the mean of log x under the weights w_j x_j^m,
// which keeps the l_j, and so the remainder, small), the coefficients
// M_k / k!, and one bound, valid over the whole cell, on the distance of the
// polynomial as evaluated from G. A proposal's S then costs a polynomial
// and one screen_exp_single(), whatever the number of observations; the pass
// remains for proposals outside the table, for cells whose bound is too wide
// to be useful, and for negative weights (where G may cancel).
const int table_degree = 8;
const int table_cells = 256;
const double table_cells_per_unit = 8.0;  // cells per unit of log a
const double table_log_shape_min = -24.0;
// A cell whose bound exceeds this fraction of its sum of absolute terms is
// left to the pass.
const double table_max_relative_err = 0x1p-30;

// A cell not built or left to the pass has a negative half-width, so that
// the one test of whether it holds a shape also tells whether it is usable.
// 128 bytes: a cell's address is then one shift from its index.
struct TableCell {
  int state = 0;  // 0 not built, 1 usable, -1 left to the pass
  double mid = 0.0, half = -1.0, log_centre = 0.0;
  double coef[table_degree + 1] = {};
  // 1.02 times the bound on |polynomial as evaluated - G(mid + t)|,
  // |t| <= half, as table_sum() charges it.
  double err_charged = 0.0;
  double unused[2] = {};  // keeps the cell at 128 bytes
};
static_assert(sizeof(TableCell) == 128, "a table cell is 128 bytes");

// Builds cell `i`: see above for what it holds. The bound, for |t| <= h, is
// the sum of
// - the remainder R, bounded at the cell's edge;
// - the coefficients' own errors: each l_j errs by at most
//   dl = 2.001u max |log x| + u max |l| (a logarithm and a subtraction),
//   each e^{m l_j} by a relative 48u (screen_exp()) + m dl + u m |l_j|, each
//   product and sum by u, each power l^k by k roundings; summed over the
//   polynomial they come to at most
//   (e_rel + (K + n + 10) 1.01u + h dl) B, B = sum_j w_j e^{m l_j + h |l_j|}
//   (since sum_k (h |l|)^k / k! <= e^{h |l|} and
//   sum_k k h^k |l|^(k-1) / k! = h e^{h |l|});
// - the evaluation of the polynomial at t (t = a - m is exact, a and m being
//   within a factor 2 of each other): at most (2K + 4) 1.01u sum_k |c_k| h^k;
// - results that underflow: half the smallest subnormal each, magnified by
//   at most (1 + h L) e^{h L} through the powers, L = max(1, max |l|).
void build_cell(const ScreenData& d, int i, TableCell& c) {
  c.state = -1;
  const double u = unit_roundoff;
  const double log_lo = table_log_shape_min + i / table_cells_per_unit;
  const double lo = std::exp(log_lo);
  const double hi = std::exp(log_lo + 1.0 / table_cells_per_unit);
  const double m = 0.5 * (lo + hi);
  const double h = 0.5 * (hi - lo) * (1.0 + 0x1p-20);
  const int n = d.n_items;
  double lx_max = -HUGE_VAL, w_sum = 0.0;
  for (int j = 0; j < n; ++j) {
    if (d.weights[j] > 0.0) lx_max = std::max(lx_max, d.log_x[j]);
    w_sum += d.weights[j];
  }
  if (!(w_sum > 0.0) || !std::isfinite(w_sum)) return;
  double s0 = 0.0, s1 = 0.0;
  for (int j = 0; j < n; ++j) {
    const double e =
        d.weights[j] > 0.0 ? d.weights[j] * std::exp(m * (d.log_x[j] - lx_max)) : 0.0;
    s0 += e;
    s1 += e * d.log_x[j];
  }
  const double centre = s1 / s0;
  // A weighted mean of the log x_j, so |L| <= max |log x_j| but for
  // roundings: with this margin, below the range check's, the factor's
  // exponent a (L - log b) stays inside the screening range (see
  // table_sum()).
  if (!(s0 > 0.0) || !(std::fabs(centre) <= d.max_abs_log_x + table_centre_margin)) return;

  double moment[table_degree + 1] = {};
  double tail = 0.0, b = 0.0, b_low = 0.0, l_max = 0.0;
  for (int j = 0; j < n; ++j) {
    const double l = d.log_x[j] - centre;
    const double al = std::fabs(l);
    if (!(std::fabs(m * l) + h * al <= screen_max_exponent)) return;
    const double e = d.weights[j] * screen_exp(m * l);
    double p = e;
    moment[0] += p;
    for (int k = 1; k <= table_degree; ++k) {
      p *= l;
      moment[k] += p;
    }
    const double g = std::exp(h * al);
    tail += std::fabs(p * l) * g;
    b += e * g;
    b_low += e / g;
    l_max = std::max(l_max, al);
  }
  double factorial = 1.0, h_power = 1.0, eval_abs = 0.0;
  for (int k = 0; k <= table_degree; ++k) {
    if (k > 0) factorial *= k;
    c.coef[k] = moment[k] / factorial;
    eval_abs += std::fabs(c.coef[k]) * h_power;
    h_power *= h;
  }
  const double remainder = h_power / (factorial * (table_degree + 1)) * tail;
  const double dl = 2.001 * u * d.max_abs_log_x + u * l_max;
  const double e_rel = screen_exp_error + 1.01 * m * dl + u * m * l_max + u;
  const double coef_err =
      (e_rel + (table_degree + n + 10) * 1.01 * u + h * dl) * b;
  const double eval_err = (2 * table_degree + 4) * 1.01 * u * eval_abs;
  const double big_l = std::max(1.0, l_max);
  const double underflow =
      (w_sum + n + 1) * 0x1p-1074 * (1.0 + h * big_l) * std::exp(h * big_l);
  const double err = 1.02 * (1.01 * remainder + coef_err + eval_err + underflow);
  // Over the cell G(a) >= sum_j w_j e^{m l_j - h |l_j|}, here b_low as
  // computed: a bound below half of it (half for its roundings) keeps the
  // polynomial as evaluated positive wherever the cell is used, with no
  // test there.
  if (!std::isfinite(err) || !std::isfinite(b) || !(err <= table_max_relative_err * b) ||
      !(err < 0.5 * b_low)) {
    return;
  }
  c.mid = m;
  c.half = h;
  c.log_centre = centre;
  c.err_charged = 1.02 * err;
  c.state = 1;
}

// A build costs about as much as 16 passes (three exponentials and nine
// sums in index order per item, none of it vectorised; measured 15 to 20 at
// n = 1e6). A run whose proposals reach many cells only a few times each (a
// short run or burn-in from a far start, cells left to the pass) would then
// cost several times what the passes alone cost (5x for 100 iterations at
// n = 1e6, shape 600). So builds are paid for by the passes before them: a
// cell is built only when the run has made this many passes since the last
// build (the first build is free), and the table never costs more than the
// passes themselves.
const int table_build_cost = 16;

// The cells, built as proposals reach them; none when the table is not
// enabled.
struct ShapeTable {
  std::vector<TableCell> cells;
  bool enabled = false;
  int credit = table_build_cost;  // passes made and not yet spent on a build
};

void set_up_table(const ScreenData& d, ShapeTable& table) {
  table.enabled = !d.signed_weights;
  if (table.enabled) table.cells.assign(table_cells, TableCell());
}

// The cells as the iterations read them, taken once per run: an empty view
// for a table that is not enabled.
struct TableView {
  TableCell* cells;
  std::uint32_t n_cells;
};

TableView table_view(ShapeTable& table) {
  return TableView{table.cells.data(), static_cast<std::uint32_t>(table.cells.size())};
}

// A survival sum in the form the shape screen takes it: S = scale * sum, with
// |S| <= scale * abs and an error of at most scale * err + 2^-1074 against
// the real sum. The screen's estimate and bound are then one product each
// away from `scale`, whose exponential is the last value an iteration's
// shape move waits for.
// A sum not computed is not a number (see CachedSum).
struct ScaledSum {
  double scale = 1.0, sum = std::numeric_limits<double>::quiet_NaN();
  double abs = 0.0, err = 0.0;
};

// S(a, b) from the table, for a and log b that pass the move's range check
// (screen_in_range()); log_a, within a few ulps of log(a), only picks the
// cell (so the run need not wait for log(a)), and the cell is used only if
// it holds a. The sum is e^{a (L - log b)} times the cell's polynomial; its
// error: the cell's bound, and the relative errors of the exponential and
// of the product. False, with `out` untouched, when the table cannot give S
// (then the pass does).
//
// The cell's index is the integer nearest to pos - 1/2, pos the position of
// log_a in cells, read from the low 32 bits of the sum with 1.5 * 2^52 and
// compared as an unsigned number with the count of cells (a negative index
// wraps round; a log_a that is not finite or lies beyond 2^51 cells gives
// some index). Since the cell is used only if it holds a, the index is only
// a guess: rounding near a cell's edge, or fused arithmetic, can at worst
// cost a pass.
//
// The factor's exponent needs no check of its own: the range check gives
// max(a, 1) (K + |log b| + m) <= 700, K = max |log x| and m = screen_margin,
// and the cell was built only with |L| <= K + m / 2, so |a (L - log b)| <=
// a (K + m / 2 + |log b|) (1 + u)^2 < 700.
WEXLIN_INLINE bool table_sum(const ScreenData& d, ShapeTable& table,
                             TableView view, double a, double log_a,
                             double log_beta, ScaledSum& out) {
  const double shifted =
      (log_a - (table_log_shape_min + 0.5 / table_cells_per_unit)) *
          table_cells_per_unit + 0x1.8p52;
  std::uint64_t index_bits;
  std::memcpy(&index_bits, &shifted, sizeof index_bits);
  const std::uint32_t index = static_cast<std::uint32_t>(index_bits);
  if (!(index < view.n_cells)) return false;
  TableCell& c = view.cells[index];
  double t = a - c.mid;
  if (!(std::fabs(t) <= c.half)) {
    // Not built, left to the pass, or not holding a.
    if (c.state != 0 || table.credit < table_build_cost) return false;
    table.credit -= table_build_cost;
    build_cell(d, static_cast<int>(index), c);
    t = a - c.mid;
    if (!(std::fabs(t) <= c.half)) return false;
  }
  const double arg = a * (c.log_centre - log_beta);
  // Estrin's scheme: short dependency chains.
  const double* k = c.coef;
  const double t2 = t * t, t4 = t2 * t2, t8 = t4 * t4;
  const double p01 = k[0] + t * k[1], p23 = k[2] + t * k[3];
  const double p45 = k[4] + t * k[5], p67 = k[6] + t * k[7];
  const double poly = (p01 + t2 * p23) + t4 * (p45 + t2 * p67) + t8 * k[8];
  // 1.02 (the cell's bound + poly (exp_of_log_difference_err() + u)), the
  // latter at its cap.
  out.scale = screen_exp_single(arg);
  out.sum = poly;
  out.err = c.err_charged + poly * table_rel_cap;
  out.abs = poly + out.err;
  return true;
}

// S(alpha', beta) for a shape proposal that passes the range check: from the
// table when it can, else by a pass (scale 1).
WEXLIN_INLINE ScaledSum proposal_sum(const ScreenData& d, ShapeTable& table,
                                     TableView view, double a, double log_a,
                                     double log_beta) {
  ScaledSum out;
  if (table_sum(d, table, view, a, log_a, log_beta, out)) return out;
  table.credit = std::min(table.credit + 1, INT_MAX - 1);
  const SurvivalSum q = survival_sum(d, a, log_beta);
  out.sum = q.sum;
  out.abs = q.abs;
  out.err = q.err;
  return out;
}

// The proposal's sum as the cache keeps it once the move is accepted: the
// same rounded product the screen's estimate used.
WEXLIN_INLINE SurvivalSum unscaled(const ScaledSum& q) {
  SurvivalSum out;
  out.sum = q.scale * q.sum;
  out.err = q.scale * q.err + 0x1p-1074;
  out.abs = q.scale * q.abs + 0x1p-1074;
  return out;
}

// A screened estimate of an increment and the bound on its error; for the
// scale move also (beta / beta')^alpha and its relative error. A move not
// screened keeps an estimate that is not a number and an infinite bound, on
// which no decision is taken (see screened_decision()), and an infinite
// ratio_err, so that the cached sum's factor is then computed afresh (see
// rebase_cached()).
struct Screened {
  double estimate = std::numeric_limits<double>::quiet_NaN(), bound = HUGE_VAL;
  double ratio = 0.0, ratio_err = HUGE_VAL;
};

// Estimate of shape_increment(alpha, beta, alpha_new), given the cached sum
// and q = S(alpha_new, beta). d_alpha and d_log_alpha are the exact path's
// own differences, the same bits.
//
// The bound is the sum of the exact path's error (hazard terms: the log of a
// rounded quotient, two products, a sum; powers of a rounded quotient,
// alpha u + 2u each; the weighted differences; the running sum) and the
// estimate's (the cached data sums and their products, the two survival
// sums, the current one through f, and the last three operations), with
// the terms collected by the sum they multiply; then the safety factor, a
// term for the rounding of the estimate itself (2u of it, bounded through
// its parts) and the floor. The terms in q are a product with q.scale,
// added last.
WEXLIN_INLINE Screened screen_shape(const ScreenData& d, const CachedSum& c,
                      const ScaledSum& q, double alpha, double alpha_new,
                      double d_alpha, double d_log_alpha, double log_beta) {
  Screened out;
  const double hazard =
      d_alpha * (d.events_log - log_beta * d.events) + d_log_alpha * d.events;
  const double now = c.factor * c.at_s.sum;
  out.estimate = hazard - (q.scale * q.sum - now);

  const double abs_now = c.factor * c.at_s.abs;
  // With |d_alpha| sum |e| / 2 folded in (d.events_log_abs_half), so that
  // 2 h_abs also stands for the term |d_alpha| sum |e| below.
  const double h_abs =
      std::fabs(d_alpha) * (d.events_log_abs_half + std::fabs(log_beta) * d.events_abs) +
      std::fabs(d_log_alpha) * d.events_abs;
  // One rate at least as large as every coefficient of the terms above
  // (h_abs 12.5u + 2.05g, 2u |hazard| <= 2.0003u h_abs; abs_now
  // 1.03u alpha + 1.01 factor_err + 6.2u + 1.03g, 2u |now| <= 2.0003u
  // abs_now; q.abs 1.03u alpha' + 5.2u + 1.03g, 2u |q.sum| <= 2.0003u
  // q.abs; |d_alpha| sum |e| 1.05u) within the factor 2 by which each is
  // taken below, in fewer operations. Not "at most twice as wide": every sum
  // now carries the whole rate, so h_abs and |d_alpha| sum |e|, whose own
  // coefficients are a few u, are charged the alpha and factor_err parts
  // too (measured: median 2.3, up to 4e5 times the collected form with
  // factor_err near its limit; posterior-like states still leave fewer than
  // 1 move in 10^4 to the exact path).
  // (The absolute 2^-1074 of q's error and size is left to the floor.)
  // The alpha part is charged at its cap (d.shape_rate).
  const double rate = d.shape_rate + 1.01 * c.factor_err;
  const double fixed = rate * (2.0 * (h_abs + abs_now)) + 1.01 * c.factor * c.at_s.err;
  const double per_scale = rate * (2.0 * q.abs) + q.err;
  out.bound = (screen_safety * fixed + screen_floor) +
              q.scale * (screen_safety * per_scale);
  return out;
}

// Estimate of scale_increment(alpha, beta, beta_new) from the cached sum:
// O(1). `log_beta_step` is the exponent t of beta_new = exp(t), not
// log(beta_new): with exp() within 1 ulp, and beta_new a normal double (the
// range check keeps |t| below 700), |t - ln(beta_new)| <= 2.0001u.
WEXLIN_INLINE Screened screen_scale(const ScreenData& d, const CachedSum& c, double alpha,
                      double log_beta, double log_beta_step) {
  Screened out;
  // The log-scale difference, formed as the exact path forms it from
  // log(beta_new) (see "What the bound assumes about the build"), but of t.
  const double d_log_scale =
      rounded(log_beta * alpha) - rounded(log_beta_step * alpha);
  // The ratio's exponent alpha (log beta - log beta'), as the same
  // difference of products (see exp_of_log_difference_err(); t's error
  // of 2.0001u in place of log()'s 2u |log beta'| keeps it within 4.002u
  // alpha (|log beta| + |t| + 1), which the cap covers: see
  // set_screen_caps()).
  const double z = d_log_scale;
  if (!(std::fabs(z) <= screen_max_exponent)) return out;
  out.ratio = screen_exp_single(z);  // (beta / beta')^alpha
  // exp_of_log_difference_err(alpha, log_beta, t) at its cap.
  out.ratio_err = d.ratio_err_cap;
  const double ratio_m1 = out.ratio - 1.0;
  const double now = c.factor * c.at_s.sum;
  out.estimate = d_log_scale * d.events - ratio_m1 * now;

  const double abs_now = c.factor * c.at_s.abs;
  const double abs_m1 = std::fabs(ratio_m1);
  const double h_abs = std::fabs(d_log_scale) * d.events_abs;
  const double re = out.ratio_err;
  // The exact path's error: the hazard products, the powers of rounded
  // quotients over sum |w| ((x / beta)^alpha + (x / beta')^alpha) <=
  // (2 + |e^z - 1|) f S, the running sum. The estimate's: the hazard sums;
  // e^z - 1 as the rounded difference of e^z (relative error ratio_err) and
  // 1, an absolute error of 1.01 (1 + |e^z - 1|) ratio_err + 1.01u
  // |e^z - 1|, so the cancellation for small z costs nothing; f S, whose
  // error now_err includes 2^-1074 because f S may underflow and e^z - 1
  // magnifies what it lost; and the last operations. Collected by the sum
  // they multiply and split into the part free of |e^z - 1| and the part
  // proportional to it; then the safety factor, a term for the rounding of
  // the estimate itself (2u of it, bounded through its parts) and the floor.
  // One rate at least as large as every coefficient of abs_now and h_abs
  // above within a factor 2 (with 2u |d_log_scale sum e| <= 2.0003u h_abs
  // and 2u |now| <= 2.0003u abs_now), in fewer operations. Not "at most
  // twice as wide": h_abs, whose own coefficient is a few u, is charged the
  // alpha, ratio_err and factor_err parts too (measured: median 4, up to
  // 5e5 times the collected form with factor_err near its limit; posterior-
  // like states still leave fewer than 1 move in 10^4 to the exact path).
  // The error of f S keeps its absolute 2^-1074 (f S may underflow) where
  // |e^z - 1| multiplies it; elsewhere the floor covers it.
  // The alpha and ratio_err parts are charged at their caps (d.scale_rate).
  const double rate = d.scale_rate + 1.03 * c.factor_err;
  const double f_err = 1.03 * c.factor * c.at_s.err + 0x1p-1073;
  // The exact path's log-scale difference d, of y = log(beta'), against
  // the estimate's d' of t: |y - t| <= 2u |t| + 2.0002u, so the products
  // alpha y and alpha t differ by at most 4.0001u alpha (|t| + 1), and
  // |d' - d| <= 4.0002u alpha (|t| + 1) + 2.0001u |d'|, per unit of event
  // weight (d.scale_shift, 4.01u sum |e|, and 3u h_abs). Charged move by
  // move rather than at the range check's cap: where sum |e| is far above
  // the survival sum (large event weights of both signs), the cap sent
  // four times as many moves to the exact path.
  const double shift = d.scale_shift * (alpha * (std::fabs(log_beta_step) + 1.0));
  const double fixed = rate * (2.0 * (h_abs + abs_now)) + re * f_err +
                       (3.0 * unit_roundoff * h_abs + shift);
  const double per_m1 = rate * (2.0 * abs_now) + f_err;
  out.bound = (screen_safety * fixed + screen_floor) + abs_m1 * (screen_safety * per_m1);
  return out;
}

// After an accepted scale move to log_beta_new: the cached sum's factor f
// for the new scale. Multiplied by the move's (beta / beta')^alpha when the
// screen computed it, while the errors so compounded stay small; else
// computed afresh. The cached sum is given up when f leaves the range in
// which its relative error bound holds.
const double factor_err_limit = 0x1p-30;

WEXLIN_INLINE void rebase_cached(CachedSum& c, double alpha, double log_beta_new,
                   const Screened& scale) {
  // Infinite when the screen did not compute the ratio.
  const double compounded_err = 1.01 * (c.factor_err + scale.ratio_err) + unit_roundoff;
  if (compounded_err <= factor_err_limit) {
    c.factor = c.factor * scale.ratio;
    c.factor_err = compounded_err;
  } else {
    const double arg = alpha * (c.log_beta_s - log_beta_new);
    if (!(std::fabs(arg) <= screen_max_exponent)) {
      c.give_up();
      return;
    }
    c.factor = screen_exp_single(arg);
    c.factor_err = exp_of_log_difference_err(alpha, c.log_beta_s, log_beta_new);
  }
  if (!(c.factor >= 0x1p-900 && c.factor <= 0x1p900)) c.give_up();
}

// Outcome of screening a move: 1 accept, 0 reject, -1 undecided. Compares
// with log(u) only when cheaper bounds on the C library's log(u), which is
// within 1 ulp of ln(u), cannot decide: ln(u) <= u - 1 and
// ln(u) >= (u - 1) / u, each widened by 2^-50 to cover the rounding of both
// sides. (Neither bound can hold together with the other.) Evaluated
// without branches: which of them settles a move is as good as random, and
// a mispredicted branch here costs more than the comparisons.
WEXLIN_INLINE int screened_decision(double u, const Screened& s) {
  // The bound charges at least 2^-50 of every term of the estimate, so a
  // bound within the limit leaves the estimate finite or, when some input
  // is not a number, not a number, which every comparison below rejects:
  // such a move comes out undecided.
  const bool usable = s.bound <= screen_max_bound;
  const double low = s.estimate - s.bound;
  const double high = s.estimate + s.bound;
  const bool accept = low > (u - 1.0) * (1.0 - 0x1p-50);
  const bool reject = high < (u - 1.0) / u * (1.0 + 0x1p-50);
  if (WEXLIN_LIKELY(usable & (accept | reject))) return accept ? 1 : 0;
  if (!usable) return -1;
  const double log_u = std::log(u);
  if (low > log_u) return 1;
  if (high < log_u) return 0;
  return -1;
}

// The Metropolis decision log(u) < delta of a move: taken from the screen
// when it settles it, otherwise from the exact increment, which
// `exact_increment()` computes.
template <typename Exact>
WEXLIN_INLINE bool accept_move(double u, const Screened& screened, Exact exact_increment) {
  const int decided = screened_decision(u, screened);
  if (WEXLIN_LIKELY(decided >= 0)) return decided == 1;
  return std::log(u) < exact_increment();
}

// The result, list(alpha = <n x 1 matrix>, beta = <n x 1 matrix>), into
// which the run writes the states it keeps: the chains need no storage of
// their own. R reports an allocation it cannot make as an R error of its
// own, and the routine's is std::bad_alloc: so the C allocator is first
// asked for each matrix's storage (and gives it back), and std::bad_alloc
// is thrown when it cannot be had. (malloc() rather than operator new: under
// AddressSanitizer a failed operator new aborts the process.) An R error in
// the R calls unwinds through here as for any failure.
SEXP result_matrix(arma::uword n_rows) {
  void* probe = std::malloc(std::size_t(n_rows) * sizeof(double));
  if (probe == nullptr && n_rows > 0) throw std::bad_alloc();
  std::free(probe);
  return Rcpp::unwindProtect(
      [&] { return Rf_allocMatrix(REALSXP, static_cast<int>(n_rows), 1); });
}

SEXP allocate_result(arma::uword n_rows) {
  Rcpp::Shield<SEXP> shape(result_matrix(n_rows));
  Rcpp::Shield<SEXP> scale(result_matrix(n_rows));
  return Rcpp::unwindProtect([&] {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, shape);
    SET_VECTOR_ELT(out, 1, scale);
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("alpha"));
    SET_STRING_ELT(names, 1, Rf_mkChar("beta"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
  });
}

// Whether every log-quotient log(x / beta) of a move, and every exponent
// alpha * log(x / beta), for the larger of the shapes and log-scales given,
// stays within the screening range: then no quotient, power or term of the
// exact increment can overflow or underflow either.
WEXLIN_INLINE bool screen_in_range(double max_abs_log_x, double max_alpha,
                     double max_abs_log_beta) {
  return std::max(max_alpha, 1.0) *
             (max_abs_log_x + max_abs_log_beta + screen_margin) <=
         screen_max_exponent;
}

// The screens' view of the data: log times and weights, with the terminal
// time as one more item, and the event sums. False when some value is not
// finite (a time that is not positive and finite has no finite logarithm):
// the run then goes without screening, every move by its exact increment.
bool set_up_screen(const arma::vec& times, const arma::vec& events,
                   const arma::vec& removals, bool use_terminal,
                   double terminal_time, double terminal_count,
                   arma::vec& log_x, arma::vec& weights, ScreenData& d) {
  const arma::uword n = times.n_elem;
  const arma::uword m = n + (use_terminal ? 1 : 0);
  // Item counts are ints in the pass; so many items go without screening.
  if (m > arma::uword(INT_MAX - screen_block)) return false;
  const arma::uword padded = (m + screen_block - 1) / screen_block * screen_block;
  log_x.zeros(padded);
  weights.zeros(padded);
  bool finite = true;
  double max_abs_log_x = 0.0;
  double e_sum = 0.0, e_abs = 0.0, el_sum = 0.0, el_abs = 0.0;
  for (arma::uword j = 0; j < n; ++j) {
    const double lx = std::log(times[j]);
    const double e = events[j];
    log_x[j] = lx;
    weights[j] = removals[j] + 1.0;
    finite = finite && std::isfinite(lx) && std::isfinite(e) &&
             std::isfinite(weights[j]);
    max_abs_log_x = std::max(max_abs_log_x, std::fabs(lx));
    e_sum += e;
    e_abs += std::fabs(e);
    el_sum += e * lx;
    el_abs += std::fabs(e * lx);
  }
  if (use_terminal) {
    log_x[n] = std::log(terminal_time);
    weights[n] = terminal_count;
    finite = finite && std::isfinite(log_x[n]) && std::isfinite(terminal_count);
    max_abs_log_x = std::max(max_abs_log_x, std::fabs(log_x[n]));
  }
  d.n_obs = static_cast<int>(n);
  d.n_items = static_cast<int>(m);
  d.n_padded = static_cast<int>(padded);
  d.log_x = log_x.memptr();
  d.weights = weights.memptr();
  d.events = e_sum;
  d.events_abs = e_abs;
  d.events_log = el_sum;
  d.events_log_abs_half = el_abs + 0.5 * e_abs;
  d.max_abs_log_x = max_abs_log_x;
  d.sum_err = sum_rounding(d.n_items);
  set_screen_caps(d);
#if WEXLIN_AVX2_PASS
  d.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
  d.signed_weights = false;
  for (arma::uword j = 0; j < m; ++j) {
    d.signed_weights = d.signed_weights || weights[j] < 0.0;
  }
  return finite && std::isfinite(e_abs) && std::isfinite(el_abs);
}

// Everything the iterations read and update.
struct Run {
  int n_iter, first_kept;
  const arma::vec &times, &events, &removals;
  bool use_terminal;
  double terminal_time, terminal_count;
  bool short_data, screening;
  const ScreenData& data;
  ShapeTable& table;
  CachedSum& cached;
  double *shape_out, *scale_out;
  double alpha, beta, log_alpha, log_beta;
};

// Asks the kernel to fault in, in one call, the pages of out[0 .. n) that a
// block of iterations is about to write: a page fault for each 4 KiB page
// otherwise cost 1% to 3% of a run's time on small data (measured on pages
// not yet written). Only the block's
// own pages, so that a long run commits its result no faster than it writes
// it and stays interruptible. A kernel without this advice refuses it, and
// the pages are then faulted in as they are written; nothing else changes.
inline void prefault(double* out, int n) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const std::uintptr_t page = 4096;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(out) & ~(page - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(out + n);
  if (n > 0) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)out;
  (void)n;
#endif
}

// Iterations 1 .. n_iter - 1 from the state in `r`, with `draws`.
template <typename Draws>
WEXLIN_INLINE void run_iterations(Run& r, Draws& draws) {
  const int n_iter = r.n_iter, first_kept = r.first_kept;
  const arma::vec &times = r.times, &events = r.events, &removals = r.removals;
  const bool use_terminal = r.use_terminal;
  const double terminal_time = r.terminal_time, terminal_count = r.terminal_count;
  const bool short_data = r.short_data, screening = r.screening;
  const ScreenData& data = r.data;
  // A copy for the screens: its fields are then known not to change
  // across the generator's calls, and what the bounds take from them alone is
  // computed once. proposal_sum(), whose builds and passes are out of line,
  // takes `data` instead, so that the copy's address never leaves this
  // function and that knowledge holds.
  const ScreenData screen = r.data;
  ShapeTable& table = r.table;
  const TableView cells = table_view(table);
  CachedSum& cached = r.cached;
  double* const shape_out = r.shape_out;
  double* const scale_out = r.scale_out;
  double alpha = r.alpha, beta = r.beta, log_alpha = r.log_alpha, log_beta = r.log_beta;
  // The largest |log x| for the range check, infinite (no move in range)
  // for a run without screening.
  const double screen_reach = screening ? screen.max_abs_log_x : HUGE_VAL;
  // One iteration; `keeps` (std::true_type or std::false_type) says whether
  // its state is kept, so that the burn-in and the kept part are two loops
  // and no iteration tests which part it is in.
  auto iterate = [&](int i, auto keeps) WEXLIN_LAMBDA_INLINE {
    // The iteration's four draws first, in their order: nothing below
    // draws, and the generator's work can then overlap the arithmetic of
    // the moves.
    const double alpha_step = step_draw(draws);
    const double alpha_u = uniform_draw(draws);
    const double beta_step = step_draw(draws);
    const double beta_u = uniform_draw(draws);
    const double log_alpha_step = alpha_step + log_alpha;
    const double alpha_new = std::exp(log_alpha_step);
    const double log_alpha_new = std::log(alpha_new);
    // The screens take the scale proposal's log-scale as the exponent of
    // beta' = exp(log_beta_step), within 2.0001u of ln(beta') (see
    // screen_scale()): log() of beta' itself is taken only for a move that
    // is accepted, a fifth of the scale moves on sparse data.
    const double log_beta_step = beta_step + log_beta;
    const double beta_new = std::exp(log_beta_step);
    // One range check for both moves, with the larger of the two shapes and
    // of the two log-scales: the shape move then has its own condition and,
    // whichever shape it leaves, so does the scale move. Stricter than two
    // checks only where a shape or a log-scale is within a step of the
    // limit; a move it leaves unscreened takes its exact increment.
    const bool screened =
        screen_in_range(screen_reach, std::max(alpha, alpha_new),
                        std::max(std::fabs(log_beta), std::fabs(log_beta_step)));
    ScaledSum proposed;
    Screened shape_screen;
    if (screened) {
      proposed = proposal_sum(data, table, cells, alpha_new, log_alpha_step, log_beta);
      shape_screen = screen_shape(screen, cached, proposed, alpha, alpha_new,
                                  alpha_new - alpha, log_alpha_new - log_alpha,
                                  log_beta);
    }
    const bool shape_accepted = accept_move(alpha_u, shape_screen, [&] {
          return shape_increment(times, events, removals, use_terminal,
                                 terminal_time, terminal_count, alpha, beta,
                                 alpha_new);
        });
    // Selections rather than a branch on the decision.
    alpha = shape_accepted ? alpha_new : alpha;
    log_alpha = shape_accepted ? log_alpha_new : log_alpha;
    const SurvivalSum proposed_sum = unscaled(proposed);
    cached.at_s.sum = shape_accepted ? proposed_sum.sum : cached.at_s.sum;
    cached.at_s.abs = shape_accepted ? proposed_sum.abs : cached.at_s.abs;
    cached.at_s.err = shape_accepted ? proposed_sum.err : cached.at_s.err;
    cached.log_beta_s = shape_accepted ? log_beta : cached.log_beta_s;
    cached.factor = shape_accepted ? 1.0 : cached.factor;
    cached.factor_err = shape_accepted ? 0.0 : cached.factor_err;
    if (keeps) shape_out[i - first_kept] = alpha;

    Screened scale_screen;
    if (screened) {
      scale_screen = screen_scale(screen, cached, alpha, log_beta, log_beta_step);
    }
    if (accept_move(beta_u, scale_screen, [&] {
          return scale_increment(times, events, removals, use_terminal,
                                 terminal_time, terminal_count, alpha, beta,
                                 beta_new);
        })) {
      beta = beta_new;
      log_beta = std::log(beta_new);
      rebase_cached(cached, alpha, log_beta, scale_screen);
    }
    if (keeps) scale_out[i - first_kept] = beta;
  };
  // Iterations from .. to - 1, in blocks that end where the next asks for
  // an interrupt. Lets Ctrl-C stop a long run: Rcpp's check throws, so the
  // result is released and R's random state is written back, as for any
  // failure; it draws nothing, so the chains do not depend on it.
  auto iterate_range = [&](int from, int to, auto keeps) WEXLIN_LAMBDA_INLINE {
    int i = from;
    while (i < to) {
      if ((i & interrupt_period_mask) == 0) Rcpp::checkUserInterrupt();
      const int block_end = static_cast<int>(std::min<long long>(
          to, (static_cast<long long>(i) | interrupt_period_mask) + 1));
      if (keeps) {
        prefault(shape_out + (i - first_kept), block_end - i);
        prefault(scale_out + (i - first_kept), block_end - i);
      }
      for (; i < block_end; ++i) iterate(i, keeps);
    }
  };
  // A short data vector fails after the first draw, as the first shape
  // increment would.
  if (short_data && n_iter > 1) {
    step_draw(draws);
    throw std::out_of_range("Mat::operator(): index out of bounds");
  }
  const int burn_in_end = std::max(1, std::min(first_kept, n_iter));
  iterate_range(1, burn_in_end, std::false_type());
  iterate_range(burn_in_end, n_iter, std::true_type());
}

template <typename Draws>
void run_iterations_baseline(Run& r, Draws& draws) {
  run_iterations(r, draws);
}

// The iterations for AVX2 with fused multiply-adds (see above): the
// functions they call from here on are inlined, so compiled alike.
#if WEXLIN_AVX2_PASS
template <typename Draws>
__attribute__((target("avx2,fma"))) void run_iterations_avx2(Run& r, Draws& draws) {
  run_iterations(r, draws);
}
#endif

template <typename Draws>
void run_iterations_with(Run& r, Draws& draws) {
#if WEXLIN_AVX2_PASS
  if (r.data.avx2) {
    run_iterations_avx2(r, draws);
  } else {
    run_iterations_baseline(r, draws);
  }
#else
  run_iterations_baseline(r, draws);
#endif
}

// The iterations with draws from R's Mersenne-Twister run here; R is then
// given the state the run left, whether it ends or fails.
template <typename Draws>
void run_twister(Run& r, Draws& draws, int code) {
  try {
    run_iterations_with(r, draws);
  } catch (...) {
    store_twister(draws.g, code);
    throw;
  }
  store_twister(draws.g, code);
}

// The iterations with R's draws: from R's Mersenne-Twister run here when R
// uses it with Kinderman-Ramage or inversion normals, and R is then given
// the state the run left, whether it ends or fails; otherwise from R's
// functions. A run without iterations draws nothing and reads nothing.
void run_all_iterations(Run& r) {
  HostDraws host_draws{false};
  if (r.n_iter <= 1) return run_iterations_with(r, host_draws);
  MersenneTwister twister;
  const HostGenerator host = load_twister(twister);
  const bool inversion = host.normal_kind() == inversion_kind && inversion_agrees();
  if (host.twister && inversion) {
    TwisterDraws<inversion_kind> draws{twister};
    run_twister(r, draws, host.code);
    return;
  }
  if (host.twister && host.normal_kind() == kinderman_ramage_kind &&
      kinderman_ramage_agrees(twister, host.code)) {
    TwisterDraws<kinderman_ramage_kind> draws{twister};
    run_twister(r, draws, host.code);
    return;
  }
  host_draws.inversion = inversion;
  run_iterations_with(r, host_draws);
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
  // With no states at all there is no initial state to write.
  if (n_iter == 0) {
    throw std::out_of_range("Mat::operator(): index out of bounds");
  }
  // The states kept are first .. n_iter - 1. A burn-in past the last state
  // (a negative one wraps to a huge unsigned index) fails, as a range error,
  // only once the run has made all its draws: until then nothing is kept.
  const arma::uword last = static_cast<arma::uword>(n_iter) - 1;
  const arma::uword first = static_cast<arma::uword>(burn_in);
  const bool keeps = first <= last;
  Rcpp::Shield<SEXP> result(keeps ? allocate_result(last - first + 1) : R_NilValue);
  // State i goes to row i - first_kept; no state reaches first_kept = n_iter.
  const int first_kept = keeps ? burn_in : n_iter;
  double* shape_out = keeps ? REAL(VECTOR_ELT(result, 0)) : nullptr;
  double* scale_out = keeps ? REAL(VECTOR_ELT(result, 1)) : nullptr;

  double alpha = initial_shape;
  double beta = initial_scale;
  if (first_kept == 0) {
    shape_out[0] = alpha;
    scale_out[0] = beta;
  }
  // Always log(alpha) and log(beta) of the current state, the same bits.
  double log_alpha = std::log(alpha);
  double log_beta = std::log(beta);

  // Short weight vectors are only an error once an increment would read
  // past their end, in the first shape move.
  const bool short_data =
      events.n_elem < times.n_elem || removals.n_elem < times.n_elem;

  // Screening state, allocated once.
  arma::vec log_x, weights;
  ScreenData data;
  const bool screening =
      n_iter > 1 && !short_data &&
      set_up_screen(times, events, removals, use_terminal, terminal_time,
                    terminal_count, log_x, weights, data);
  ShapeTable table;
  if (screening) set_up_table(data, table);
  CachedSum cached;
  if (screening && screen_in_range(data.max_abs_log_x, alpha, std::fabs(log_beta))) {
    cached.at_s = survival_sum(data, alpha, log_beta);
    cached.log_beta_s = log_beta;
  }
  Run run{n_iter, first_kept, times, events, removals, use_terminal,
          terminal_time, terminal_count, short_data, screening, data, table,
          cached, shape_out, scale_out, alpha, beta, log_alpha, log_beta};
  run_all_iterations(run);

  if (!keeps) {
    throw std::out_of_range(
        "Col::subvec(): indices out of bounds or incorrectly used");
  }
  return Rcpp::List(static_cast<SEXP>(result));
}
