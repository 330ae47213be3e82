// Developer check of the screening bound in src/sampler.cpp: for given
// states, data and proposals, the distance of each screen's estimate from
// the exact increment, relative to the bound the sampler decides with; a
// hill-climb that searches the neighbourhood of a state for the largest
// such ratio; and the errors of screen_exp() and screen_exp_single().
// Compiled (with the flags of the build under test) and run by
// tools/check-screening.R. The screens are set
// up as the sampler sets them up: the cached survival sum is taken at the
// first scale of `log_beta_path` and carried along the path by accepted
// scale moves, as in a run.
//
// [[Rcpp::depends(RcppArmadillo)]]
#include "sampler_copy.h"  // src/sampler.cpp, copied by tools/check-screening.R

namespace {

struct Case {
  arma::vec times, events, removals;
  bool use_terminal;
  double terminal_time, terminal_count;
};

Case read_case(const Rcpp::List& k) {
  return Case{Rcpp::as<arma::vec>(k["times"]), Rcpp::as<arma::vec>(k["events"]),
              Rcpp::as<arma::vec>(k["removals"]),
              Rcpp::as<bool>(k["use_terminal"]),
              Rcpp::as<double>(k["terminal_time"]),
              Rcpp::as<double>(k["terminal_count"])};
}

// The screens' view of a case, set up as the sampler sets it up; false when
// the sampler would run without screening.
bool screen_view(const Case& c, arma::vec& log_x, arma::vec& weights, ScreenData& d) {
  return set_up_screen(c.times, c.events, c.removals, c.use_terminal,
                       c.terminal_time, c.terminal_count, log_x, weights, d);
}

// |estimate - exact| / bound; infinite when the exact increment is not
// finite, since a screened decision would then be taken on a finite estimate.
double error_ratio(double estimate, double exact, double bound) {
  if (!std::isfinite(exact)) return R_PosInf;
  return std::fabs(estimate - exact) / bound;
}

// As screened_decision() decides: on the bound alone. An estimate that is
// not a number is never decided; an infinite one within the cap would be,
// and its ratio, infinite, fails the check.
bool decides(const Screened& s) {
  return !std::isnan(s.estimate) && s.bound <= screen_max_bound;
}

// Ratios of the shape move (alpha -> alpha_new at the path's last scale)
// and the scale move (from there to exp(log_beta_step)), with the cached
// sum carried along `log_beta_path`; NA where the sampler would not decide
// the move by its screen. `raw` gets the ratios against the bound without its safety
// factor.
void move_ratios(const Case& c, double alpha, const std::vector<double>& log_path,
                 double alpha_new, double log_beta_step, double* ratio, double* raw) {
  ratio[0] = ratio[1] = raw[0] = raw[1] = NA_REAL;
  // As in a run: every scale is a double and its log-scale is log() of it
  // (the scale screen relies on log_beta == log(beta) exactly).
  std::vector<double> path = log_path, betas(log_path.size());
  for (std::size_t s = 0; s < path.size(); ++s) {
    betas[s] = std::exp(log_path[s]);
    path[s] = std::log(betas[s]);
  }
  arma::vec log_x, weights;
  ScreenData d;
  if (!screen_view(c, log_x, weights, d)) return;
  CachedSum cached;
  double log_beta = path[0];
  double beta = betas[0];
  if (!screen_in_range(d.max_abs_log_x, alpha, std::fabs(log_beta))) return;
  cached.at_s = survival_sum(d, alpha, log_beta);
  cached.log_beta_s = log_beta;
  for (std::size_t s = 1; s < path.size() && cached.valid(); ++s) {
    Screened step;
    // The move to betas[s] = exp(log_path[s]), screened on that exponent.
    if (screen_in_range(d.max_abs_log_x, alpha,
                        std::max(std::fabs(log_beta), std::fabs(log_path[s])))) {
      step = screen_scale(d, cached, alpha, log_beta, log_path[s]);
    }
    log_beta = path[s];
    beta = betas[s];
    rebase_cached(cached, alpha, log_beta, step);
  }
  if (!cached.valid()) return;

  if (screen_in_range(d.max_abs_log_x, std::max(alpha, alpha_new),
                      std::fabs(log_beta))) {
    // As in a run: from the shape table when it can give the sum.
    ShapeTable table;
    set_up_table(d, table);
    const ScaledSum q =
        proposal_sum(d, table, table_view(table), alpha_new, std::log(alpha_new), log_beta);
    const Screened s =
        screen_shape(d, cached, q, alpha, alpha_new, alpha_new - alpha,
                     std::log(alpha_new) - std::log(alpha), log_beta);
    if (decides(s)) {
      const double exact =
          shape_increment(c.times, c.events, c.removals, c.use_terminal,
                          c.terminal_time, c.terminal_count, alpha, beta, alpha_new);
      ratio[0] = error_ratio(s.estimate, exact, s.bound);
      raw[0] = error_ratio(s.estimate, exact, (s.bound - screen_floor) / screen_safety + screen_floor);
    }
  }
  // As in a run: the scale proposal is exp() of its exponent t, which the
  // screen takes in place of its log().
  const double beta_new = std::exp(log_beta_step);
  if (screen_in_range(d.max_abs_log_x, alpha,
                      std::max(std::fabs(log_beta), std::fabs(log_beta_step)))) {
    const Screened s = screen_scale(d, cached, alpha, log_beta, log_beta_step);
    if (decides(s)) {
      const double exact =
          scale_increment(c.times, c.events, c.removals, c.use_terminal,
                          c.terminal_time, c.terminal_count, alpha, beta, beta_new);
      ratio[1] = error_ratio(s.estimate, exact, s.bound);
      raw[1] = error_ratio(s.estimate, exact, (s.bound - screen_floor) / screen_safety + screen_floor);
    }
  }
}

std::vector<double> read_path(const Rcpp::List& k) {
  return Rcpp::as<std::vector<double>>(k["log_beta_path"]);
}

double or_zero(double x) { return std::isnan(x) ? 0.0 : x; }

}  // namespace

// One row per case: shape ratio, scale ratio, and the same two against the
// bound without its safety factor.
// [[Rcpp::export]]
Rcpp::NumericMatrix screening_error_ratios(Rcpp::List cases) {
  Rcpp::NumericMatrix out(cases.size(), 4);
  for (R_xlen_t i = 0; i < cases.size(); ++i) {
    Rcpp::List k = cases[i];
    double ratio[2], raw[2];
    // The scale proposal's exponent: log() of the case's proposal, which
    // exp() maps back to it, or (`t_nudge`) that many ulps away, where
    // log(exp(t)) differs from t as it often does in a run.
    double t = std::log(Rcpp::as<double>(k["beta_new"]));
    if (k.containsElementNamed("t_nudge")) {
      const int m = Rcpp::as<int>(k["t_nudge"]);
      for (int s = 0; s < std::abs(m); ++s) t = std::nextafter(t, m > 0 ? HUGE_VAL : -HUGE_VAL);
    }
    move_ratios(read_case(k), Rcpp::as<double>(k["alpha"]), read_path(k),
                Rcpp::as<double>(k["alpha_new"]), t, ratio, raw);
    out(i, 0) = ratio[0];
    out(i, 1) = ratio[1];
    out(i, 2) = raw[0];
    out(i, 3) = raw[1];
  }
  return out;
}

// Hill-climb from each case: perturbs log alpha, the last log scale of the
// path and the two proposal steps (relative perturbations, from coarse to
// fine) and keeps a perturbation whenever it raises the move's ratio against
// the bound without its safety factor. Returns the best ratio found per case
// and move, against the full bound and against the bound without its safety
// factor.
// [[Rcpp::export]]
Rcpp::NumericMatrix screening_hill_climb(Rcpp::List cases, int steps) {
  Rcpp::NumericMatrix out(cases.size(), 4);
  for (R_xlen_t i = 0; i < cases.size(); ++i) {
    Rcpp::List k = cases[i];
    const Case c = read_case(k);
    for (int move = 0; move < 2; ++move) {
      std::vector<double> path = read_path(k);
      double la = std::log(Rcpp::as<double>(k["alpha"]));
      double sa = std::log(Rcpp::as<double>(k["alpha_new"])) - la;
      double sb = std::log(Rcpp::as<double>(k["beta_new"])) - path.back();
      double ratio[2], raw[2];
      move_ratios(c, std::exp(la), path, std::exp(sa + la), sb + path.back(),
                  ratio, raw);
      double best = or_zero(raw[move]), best_full = or_zero(ratio[move]);
      for (int s = 0; s < steps; ++s) {
        const double scale = std::pow(10.0, -R::runif(0.0, 6.0));
        std::vector<double> trial = path;
        const double na = la + R::rnorm(0.0, scale);
        trial.back() += R::rnorm(0.0, scale);
        const double nsa = sa * std::exp(R::rnorm(0.0, scale * 10));
        const double nsb = sb * std::exp(R::rnorm(0.0, scale * 10));
        move_ratios(c, std::exp(na), trial, std::exp(nsa + na), nsb + trial.back(),
                    ratio, raw);
        const double r = or_zero(raw[move]);
        if (r > best) {
          best = r;
          best_full = or_zero(ratio[move]);
          la = na;
          path = trial;
          sa = nsa;
          sb = nsb;
        }
      }
      out(i, move) = best_full;
      out(i, move + 2) = best;
    }
  }
  return out;
}

// For each case, |S - s| / bound of the shape table's sum s of
// S(alpha_new, beta) (beta the last scale of the path), S computed in long
// double; NA where the table does not give the sum. The bound is the one
// the screens use, without a safety factor.
// [[Rcpp::export]]
Rcpp::NumericVector table_error_ratios(Rcpp::List cases) {
  Rcpp::NumericVector out(cases.size(), NA_REAL);
  for (R_xlen_t i = 0; i < cases.size(); ++i) {
    Rcpp::List k = cases[i];
    const Case c = read_case(k);
    arma::vec log_x, weights;
    ScreenData d;
    if (!screen_view(c, log_x, weights, d)) continue;
    ShapeTable table;
    set_up_table(d, table);
    const double a = Rcpp::as<double>(k["alpha_new"]);
    const double log_beta = std::log(std::exp(read_path(k).back()));
    ScaledSum s;
    if (!table.enabled || !screen_in_range(d.max_abs_log_x, a, std::fabs(log_beta)) ||
        !table_sum(d, table, table_view(table), a, std::log(a), log_beta, s)) {
      continue;
    }
    const long double lb = logl(static_cast<long double>(std::exp(log_beta)));
    long double ref = 0.0L;
    for (int j = 0; j < d.n_items; ++j) {
      const long double lx = logl(j < d.n_obs ? static_cast<long double>(c.times[j])
                                             : static_cast<long double>(c.terminal_time));
      ref += static_cast<long double>(d.weights[j]) * expl(a * (lx - lb));
    }
    const SurvivalSum sum = unscaled(s);
    // A sum that overflows is never decided on: its bound exceeds
    // screen_max_bound.
    if (!std::isfinite(sum.sum) || !std::isfinite(sum.err)) continue;
    out[i] = static_cast<double>(fabsl(static_cast<long double>(sum.sum) - ref)) / sum.err;
  }
  return out;
}

// Largest relative error of an exponential (screen_exp() for `single`
// false, screen_exp_single() for true) in units of the unit roundoff,
// against the long double exp(), over `n` arguments spread over
// [-708, 708] and `n` placed where the reduced argument is at its extremes:
// t = k c +- c / 2 with c = log(2) for screen_exp() and log(2) / 128 for
// screen_exp_single(), nudged by up to a few ulps to either side of the
// point where the reduction changes k.
template <bool single>
double exp_max_error(int n) {
  double worst = 0.0;
  const long double ln2 = 0.693147180559945309417232121458176568L;
  const long double c = single ? ln2 / 128 : ln2;
  const double k_max = std::floor(static_cast<double>(708.0L / c));
  for (int i = 0; i < 2 * n; ++i) {
    double t;
    if (i < n) {
      t = R::runif(-708.0, 708.0);
    } else {
      const double k = std::floor(R::runif(-k_max, k_max + 1.0));
      t = static_cast<double>(k * c + (R::runif(0.0, 1.0) < 0.5 ? -0.5L : 0.5L) * c);
      const int nudge = static_cast<int>(std::floor(R::runif(-4.0, 5.0)));
      for (int s = 0; s < nudge; ++s) t = std::nextafter(t, HUGE_VAL);
      for (int s = 0; s > nudge; --s) t = std::nextafter(t, -HUGE_VAL);
      t = std::max(-708.0, std::min(708.0, t));
    }
    const long double exact = expl(static_cast<long double>(t));
    const double value = single ? screen_exp_single(t) : screen_exp(t);
    const double err = static_cast<double>(
        fabsl(static_cast<long double>(value) - exact) / exact);
    worst = std::max(worst, err / unit_roundoff);
  }
  return worst;
}

// [[Rcpp::export]]
double screen_exp_max_error(int n) { return exp_max_error<false>(n); }

// [[Rcpp::export]]
double screen_exp_single_max_error(int n) { return exp_max_error<true>(n); }

// The range check's margin, so that the limit states follow the routine's.
// [[Rcpp::export]]
double range_check_margin() { return screen_margin; }
