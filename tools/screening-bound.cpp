// Developer check of the screening bound in src/sampler.cpp: for given
// states, data and proposals, the distance of each screen's estimate from
// the exact increment, relative to the bound the sampler decides with, and
// a hill-climb that searches the neighbourhood of a state for the largest
// such ratio. Compiled (with the flags of the build under test) and run by
// tools/check-screening.R.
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

// |estimate - exact| / bound; infinite when the exact increment is not
// finite, since a screened decision would then be taken on a finite estimate.
double error_ratio(double estimate, double exact, double bound) {
  if (!std::isfinite(exact)) return R_PosInf;
  return std::fabs(estimate - exact) / bound;
}

// Ratios |estimate - exact| / bound of the shape move (alpha -> alpha_new at
// beta) and of the scale move (beta -> beta_new at alpha), computed as the
// sampler does; NA where the sampler would not decide the move by its
// screen (out of range, estimate not finite or bound above its cap). `raw` gets the ratios against the
// bound without its safety factor.
void move_ratios(const Case& c, double alpha, double beta, double alpha_new,
                 double beta_new, double* ratio, double* raw) {
  const int n = static_cast<int>(c.times.n_elem);
  arma::vec log_x = arma::log(c.times), weights = c.removals + 1.0;
  arma::vec now(n), proposed(n);
  const double log_beta = std::log(beta);
  const double log_t = c.use_terminal ? std::log(c.terminal_time) : 0.0;
  double max_abs_log_x = std::fabs(log_t);
  bool finite = std::isfinite(log_t);
  for (int j = 0; j < n; ++j) {
    now[j] = std::exp(alpha * (log_x[j] - log_beta));
    max_abs_log_x = std::max(max_abs_log_x, std::fabs(log_x[j]));
    finite = finite && std::isfinite(log_x[j]);
  }
  const double t_now = c.use_terminal ? std::exp(alpha * (log_t - log_beta)) : 0.0;
  double t_new = 0.0, bound = 0.0;
  ratio[0] = ratio[1] = raw[0] = raw[1] = NA_REAL;
  if (!finite) return;

  if (screen_in_range(max_abs_log_x, std::max(alpha, alpha_new),
                      std::fabs(log_beta))) {
    const double est = screen_shape(
        n, log_x.memptr(), c.events.memptr(), weights.memptr(), now.memptr(),
        c.use_terminal, log_t, c.terminal_count, t_now, alpha, log_beta,
        alpha_new, proposed.memptr(), &t_new, &bound);
    const double exact =
        shape_increment(c.times, c.events, c.removals, c.use_terminal,
                        c.terminal_time, c.terminal_count, alpha, beta, alpha_new);
    if (std::isfinite(est) && bound <= screen_max_bound) {
      ratio[0] = error_ratio(est, exact, bound);
      raw[0] = error_ratio(est, exact, bound / screen_safety);
    }
  }
  const double log_beta_new = std::log(beta_new);
  if (screen_in_range(max_abs_log_x, alpha,
                      std::max(std::fabs(log_beta), std::fabs(log_beta_new)))) {
    const double est = screen_scale(
        n, log_x.memptr(), c.events.memptr(), weights.memptr(), now.memptr(),
        c.use_terminal, log_t, c.terminal_count, t_now, alpha, log_beta,
        log_beta_new, proposed.memptr(), &t_new, &bound);
    const double exact =
        scale_increment(c.times, c.events, c.removals, c.use_terminal,
                        c.terminal_time, c.terminal_count, alpha, beta, beta_new);
    if (std::isfinite(est) && bound <= screen_max_bound) {
      ratio[1] = error_ratio(est, exact, bound);
      raw[1] = error_ratio(est, exact, bound / screen_safety);
    }
  }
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
    move_ratios(read_case(k), Rcpp::as<double>(k["alpha"]),
                Rcpp::as<double>(k["beta"]), Rcpp::as<double>(k["alpha_new"]),
                Rcpp::as<double>(k["beta_new"]), ratio, raw);
    out(i, 0) = ratio[0];
    out(i, 1) = ratio[1];
    out(i, 2) = raw[0];
    out(i, 3) = raw[1];
  }
  return out;
}

// Hill-climb from each case: perturbs log alpha, log beta and the two
// proposal steps (relative perturbations, from coarse to fine) and keeps a
// perturbation whenever it raises the larger of the move's ratios. Returns
// the best ratio found per case and move, against the full bound.
// [[Rcpp::export]]
Rcpp::NumericMatrix screening_hill_climb(Rcpp::List cases, int steps) {
  Rcpp::NumericMatrix out(cases.size(), 2);
  for (R_xlen_t i = 0; i < cases.size(); ++i) {
    Rcpp::List k = cases[i];
    const Case c = read_case(k);
    for (int move = 0; move < 2; ++move) {
      double la = std::log(Rcpp::as<double>(k["alpha"]));
      double lb = std::log(Rcpp::as<double>(k["beta"]));
      double sa = std::log(Rcpp::as<double>(k["alpha_new"])) - la;
      double sb = std::log(Rcpp::as<double>(k["beta_new"])) - lb;
      double ratio[2], raw[2];
      move_ratios(c, std::exp(la), std::exp(lb), std::exp(sa + la),
                  std::exp(sb + lb), ratio, raw);
      double best = or_zero(ratio[move]);
      for (int s = 0; s < steps; ++s) {
        const double scale = std::pow(10.0, -R::runif(0.0, 6.0));
        const double na = la + R::rnorm(0.0, scale);
        const double nb = lb + R::rnorm(0.0, scale);
        const double nsa = sa * std::exp(R::rnorm(0.0, scale * 10));
        const double nsb = sb * std::exp(R::rnorm(0.0, scale * 10));
        move_ratios(c, std::exp(na), std::exp(nb), std::exp(nsa + na),
                    std::exp(nsb + nb), ratio, raw);
        const double r = or_zero(ratio[move]);
        if (r > best) {
          best = r;
          la = na;
          lb = nb;
          sa = nsa;
          sb = nsb;
        }
      }
      out(i, move) = best;
    }
  }
  return out;
}
