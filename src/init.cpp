// The library's boundary with R: the one registered `.Call` routine, which
// converts its arguments, runs the sampler inside R's random-number scope and
// turns every C++ failure into an R error condition.

#include <RcppArmadillo.h>

#include <R_ext/Rdynload.h>

#include <string>
#include <typeinfo>

Rcpp::List rcpp_mcmc_kernel_internal(int n_iter, int burn_in, arma::vec times,
                                     arma::vec events, arma::vec removals,
                                     bool use_terminal, double terminal_time,
                                     double terminal_count);

namespace {

bool is_coercible(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

// Coerces `x` to `target` the way Rcpp::as would, but under R's unwind
// protection: an R error raised inside the coercion (a warning made an error
// by options(warn = 2), no memory) then unwinds the C++ frames, freeing what
// the call has built, before it continues to the caller. Values Rcpp would
// refuse (wrong length for a scalar, wrong type) are passed through for
// Rcpp::as to report in its own words.
SEXP coerced(SEXP x, SEXPTYPE target, bool scalar) {
  if (TYPEOF(x) == target || !is_coercible(x)) return x;
  if (scalar && Rf_length(x) != 1) return x;
  return Rcpp::unwindProtect([&] { return Rf_coerceVector(x, target); });
}

// Rcpp refuses a type it cannot convert by throwing only when NDEBUG is
// defined; in a build without it, it aborts the R process. So the refusal
// is raised here, in Rcpp's own words, whatever the build.
void refuse_type(SEXP x, SEXPTYPE target) {
  throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                             Rf_type2char(TYPEOF(x)), Rf_type2char(target));
}

template <typename T>
T scalar_arg(SEXP x, SEXPTYPE target) {
  // A value of the wrong length is reported first, as Rcpp::as does.
  if (!is_coercible(x) && Rf_length(x) == 1) refuse_type(x, target);
  Rcpp::Shield<SEXP> value(coerced(x, target, true));
  return Rcpp::as<T>(value);
}

arma::vec vector_arg(SEXP x) {
  if (!is_coercible(x)) refuse_type(x, REALSXP);
  Rcpp::Shield<SEXP> value(coerced(x, REALSXP, false));
  return Rcpp::as<arma::vec>(value);
}

// The R call that reached `.Call`: the innermost closure call on R's
// context stack (`.Call` itself is a builtin and not listed there). It is
// read with sys.call(-1) from inside a throwaway closure, which counts frames
// on the stack rather than from an environment: Rcpp's own lookup evaluates
// sys.calls() in the global environment, matches no frame and finds nothing.
SEXP calling_call() {
  Rcpp::Shield<SEXP> body(Rf_lang2(Rf_install("sys.call"), Rf_ScalarInteger(-1)));
  Rcpp::Shield<SEXP> fun(Rf_lang4(Rf_install("function"), R_NilValue, body,
                                  R_NilValue));
  Rcpp::Shield<SEXP> expr(Rf_lang1(fun));
  return Rf_eval(expr, R_BaseEnv);
}

SEXP condition_for(const std::exception& ex, bool include_call) {
  const std::string type = demangle(typeid(ex).name());
  Rcpp::Shelter<SEXP> shelter;
  SEXP call = R_NilValue;
  SEXP cppstack = R_NilValue;
  if (include_call) {
    call = shelter(calling_call());
    cppstack = shelter(rcpp_get_stack_trace());
  }
  SEXP classes = shelter(get_exception_classes(type));
  SEXP condition = shelter(make_condition(ex.what(), call, cppstack, classes));
  rcpp_set_stack_trace(R_NilValue);
  return condition;
}

// Converts the arguments last to first (so that of several bad arguments the
// last one is reported) and runs the sampler. The scope is entered before
// any conversion and, by destruction order, left after the vectors are freed
// and before any error is raised.
SEXP run_sampler(SEXP n_iter, SEXP burn_in, SEXP times, SEXP events,
                 SEXP removals, SEXP use_terminal, SEXP terminal_time,
                 SEXP terminal_count) {
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double terminal_count_v = scalar_arg<double>(terminal_count, REALSXP);
  const double terminal_time_v = scalar_arg<double>(terminal_time, REALSXP);
  const bool use_terminal_v = scalar_arg<bool>(use_terminal, LGLSXP);
  arma::vec removals_v = vector_arg(removals);
  arma::vec events_v = vector_arg(events);
  arma::vec times_v = vector_arg(times);
  const int burn_in_v = scalar_arg<int>(burn_in, INTSXP);
  const int n_iter_v = scalar_arg<int>(n_iter, INTSXP);
  // Moving hands the converted storage to the sampler's by-value parameters.
  result = rcpp_mcmc_kernel_internal(
      n_iter_v, burn_in_v, std::move(times_v), std::move(events_v),
      std::move(removals_v), use_terminal_v, terminal_time_v,
      terminal_count_v);
  return result;
}

}  // namespace

extern "C" SEXP _wexlin_rcpp_mcmc_kernel_internal(
    SEXP n_iter, SEXP burn_in, SEXP times, SEXP events, SEXP removals,
    SEXP use_terminal, SEXP terminal_time, SEXP terminal_count) {
  static SEXP stop_sym = Rf_install("stop");
  int outcome = 0;  // 1 interrupt, 2 error condition, 3 resumed R error
  SEXP condition = R_NilValue;
  int n_protected = 0;
  try {
    return run_sampler(n_iter, burn_in, times, events, removals, use_terminal,
                       terminal_time, terminal_count);
  } catch (Rcpp::internal::InterruptedException&) {
    outcome = 1;
  } catch (Rcpp::LongjumpException& ex) {
    outcome = 3;
    condition = ex.token;
  } catch (Rcpp::exception& ex) {
    outcome = 2;
    ex.copy_stack_trace_to_r();
    condition = PROTECT(condition_for(ex, ex.include_call()));
    ++n_protected;
  } catch (std::exception& ex) {
    outcome = 2;
    condition = PROTECT(condition_for(ex, true));
    ++n_protected;
  } catch (...) {
    outcome = 2;
    condition = PROTECT(string_to_try_error("c++ exception (unknown reason)"));
    ++n_protected;
  }
  // Every native resource of the call is gone by now: R's stop() and the
  // resumed jump leave without running destructors.
  if (outcome == 1) Rf_onintr();
  if (outcome == 2) {
    SEXP expr = PROTECT(Rf_lang2(stop_sym, condition));
    ++n_protected;
    Rf_eval(expr, R_BaseEnv);
  }
  if (outcome == 3) Rcpp::internal::resumeJump(condition);
  UNPROTECT(n_protected);
  return R_NilValue;
}

static const R_CallMethodDef call_routines[] = {
    {"_wexlin_rcpp_mcmc_kernel_internal",
     (DL_FUNC)&_wexlin_rcpp_mcmc_kernel_internal, 8},
    {NULL, NULL, 0}};

extern "C" void R_init_wexlin(DllInfo* info) {
  R_registerRoutines(info, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(info, FALSE);
}
