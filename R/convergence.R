# Whether a fit's draws reach the convergence targets, the warning a fit
# that misses them raises, and the one-time note the helpers that summarise a
# fit give about it.

# Diagnostics of a draws array and whether every parameter meets the
# targets; a diagnostic that cannot be computed counts as missed.
convergence_status <- function(draws) {
  diag <- draws_diagnostics(draws)
  ok <- targets_met(diag)
  list(diagnostics = diag, met = all(ok$rhat & ok$bulk & ok$tail),
       missed = missed_targets(diag, ok$rhat, ok$bulk, ok$tail))
}

# Per variable of a table of diagnostics (`rhat`, `ess_bulk`, `ess_tail`),
# whether each target is met; one that cannot be computed is missed.
targets_met <- function(diag) {
  list(rhat = !is.na(diag$rhat) & diag$rhat <= convergence_targets$rhat,
       bulk = !is.na(diag$ess_bulk) & diag$ess_bulk >= convergence_targets$ess,
       tail = !is.na(diag$ess_tail) & diag$ess_tail >= convergence_targets$ess)
}

# The fit's 0.5%, 1%, 2.5%, 10%, 50%, 90%, 97.5%, 99% and 99.5% quantiles of
# alpha and beta against those of the exact posterior (R/exact.R). The routine's target is
# known exactly, and this catches what R-hat and ESS cannot: with very few
# failures among many censored units, beta's upper tail (where alpha is
# small) is reached only in rare, long excursions, and chains that made too
# few of them all agree with one another, with ESS in the hundreds and R-hat
# near 1, while the 97.5% quantile of beta is far off. The 0.5% and 99.5%
# quantiles are compared because a tail missed beyond the 99% point moves
# the 97.5% one little in probability (draws without beta's top 1%, for 3
# failures among 30: 0.966 for 0.975, under 5 standard errors, while that
# quantile was ten times too small); at 99.5% it shows. The 1% and 99%
# ones: on small samples (3 and 6 failures, complete; 4 failed and 6
# running; ball bearings; 2 failures among 8), 3 of 2,700 fits ended more
# than 5 standard errors off at one of them (5.8 and 5.4 at alpha's 1%,
# 5.2 at beta's 99%), the 0.5% and 2.5% ones within; compared too, none
# of 2,700 did, for 10% more time on such data (19 ms a fit) and as many
# iterations.
#
# The gap is measured in probability: the exact posterior's probability
# below the fit's quantile (`exact_p`) less p, over the Monte Carlo standard
# error of a share p, sqrt(p (1 - p) / ESS) with the quantile's own ESS
# (posterior::ess_quantile()). Where the distribution function is nearly
# linear over the quantile's uncertainty this is the fit's quantile less the
# exact one over its Monte Carlo standard error (posterior::mcse_quantile(),
# reported as `mcse`), and the two agree. Where beta's upper tail spans
# decades they do not: the distribution function is flat there, a small
# error in probability is a large one in beta, and the standard error in
# beta's own units, a symmetric width, does not measure it. Independent
# draws from the exact posterior then came out 49 to 2.4e7 such standard
# errors off in 4 of 20 sets of 4,000 (2 failures and 30 units running at
# the end of the test), and fits of such data ran until their time budget
# and warned. NA where the exact quantile is beyond double range (beta's,
# with two failures among thousands of units): the draws' is then finite or
# the largest double either way. NULL when the exact marginal cannot be
# gridded or its quantiles cannot be had.
agreement_probs <- c(0.005, 0.01, 0.025, 0.1, 0.5, 0.9, 0.975, 0.99, 0.995)
exact_agreement <- function(draws, data, terminal, probs = agreement_probs,
                            marginal = exact_marginal(data, terminal),
                            reference = exact_reference(marginal, probs),
                            with_mcse = TRUE) {
  if (is.null(reference)) return(NULL)
  probs <- reference$probs
  rows <- lapply(c("alpha", "beta"), function(v) {
    x <- finite_draws(matrix(draws[, , v], nrow = dim(draws)[1]))
    estimate <- stats::quantile(c(x), probs, names = FALSE, na.rm = TRUE)
    ess <- vapply(probs, function(p) mcse(posterior::ess_quantile, x, probs = p),
                  numeric(1))
    # A quantile at the largest double has every draw at or below it, and
    # no ESS of its own; that of the share below it stands in, so that a
    # fit with too many draws beyond double range is compared there too.
    top <- is.na(ess) & estimate >= .Machine$double.xmax
    if (any(top)) ess[top] <- mcse(posterior::ess_basic, x < .Machine$double.xmax)
    below <- reference$cdf[[v]](estimate)
    gap <- (below - probs) / sqrt(probs * (1 - probs) / ess)
    exact <- reference$exact[[v]]
    gap <- ifelse(is.finite(exact), gap, NA_real_)
    data.frame(variable = v, p = probs, exact = exact, estimate = estimate,
               mcse = NA_real_, exact_p = below, gap = gap)
  })
  rows <- do.call(rbind, rows)
  if (with_mcse) rows$mcse <- agreement_mcse(draws, rows)
  rows
}

# The exact posterior's quantiles at `probs` and its distribution functions,
# which the comparisons of a fit's runs share (the quantiles took 17 ms of
# a comparison's 58 on small data); NULL when the marginal cannot be
# gridded or its quantiles cannot be had.
exact_reference <- function(marginal, probs = agreement_probs) {
  grid <- marginal$grid
  if (is.null(grid)) return(NULL)
  scale_cdf <- NULL
  exact <- tryCatch({
    scale_cdf <- scale_cdf_for(grid, marginal$stats)
    exact_quantiles(grid, marginal$stats, probs, scale_cdf)
  }, error = function(e) NULL)
  if (is.null(exact)) return(NULL)
  list(probs = probs, exact = exact,
       cdf = list(alpha = function(q) shape_cdf(grid, log(q)),
                  beta = function(q) vapply(log(q), scale_cdf, numeric(1))))
}

# posterior::mcse_quantile() of each quantile of a comparison: reported,
# not judged by, so a run sized by convergence takes it only for the
# comparison it keeps (it was 21 ms of a comparison's 58 on small data).
agreement_mcse <- function(draws, agreement) {
  vapply(seq_len(nrow(agreement)), function(i) {
    x <- finite_draws(matrix(draws[, , agreement$variable[i]], nrow = dim(draws)[1]))
    mcse(posterior::mcse_quantile, x, probs = agreement$p[i])
  }, numeric(1))
}

# The status with the exact agreement added: a quantile further than
# `agreement_limit` standard errors from the exact one is a missed target.
agreement_limit <- 5
with_agreement <- function(status, agreement) {
  if (is.null(agreement)) return(status)
  off <- !is.na(agreement$gap) & abs(agreement$gap) > agreement_limit
  if (!any(off)) return(status)
  a <- agreement[off, , drop = FALSE]
  status$diagnostics_met <- status$met
  status$met <- FALSE
  status$missed <- c(status$missed, sprintf(
    "the %g%% quantile of %s is %s Monte Carlo standard errors %s the exact posterior's",
    100 * a$p, a$variable, format_gap(abs(a$gap)), ifelse(a$gap < 0, "below", "above")))
  status$disagrees <- TRUE
  status
}

# "6.3", and "1.89e+11" rather than "189026500000.0" for a quantile whose
# standard error is tiny beside its distance.
format_gap <- function(gap) {
  ifelse(gap < 1e4, sprintf("%.1f", gap), sprintf("%.3g", gap))
}

# "R-hat of beta is 1.032; tail ESS of beta is 212", one phrase per miss.
# A missed R-hat is rounded up and a missed ESS down, so that a figure
# never reads as the target it missed (1.0104 as "1.010", 399.6 as "400").
missed_targets <- function(diag, rhat_ok, bulk_ok, tail_ok) {
  shown <- function(x, f) ifelse(is.na(x), "not computable", f(x))
  rhat <- function(x) sprintf("%.3f", ceiling(x * 1000) / 1000)
  ess <- function(x) format(floor(x), trim = TRUE, scientific = FALSE)
  c(
    sprintf("R-hat of %s is %s", diag$variable[!rhat_ok],
            shown(diag$rhat[!rhat_ok], rhat)),
    sprintf("bulk ESS of %s is %s", diag$variable[!bulk_ok],
            shown(diag$ess_bulk[!bulk_ok], ess)),
    sprintf("tail ESS of %s is %s", diag$variable[!tail_ok],
            shown(diag$ess_tail[!tail_ok], ess))
  )
}

# The warning of a fit that missed the targets: what was missed, and what
# would help, which depends on what bounded the run.
warn_unconverged <- function(status, settings, call = NULL) {
  if (status$met) return(invisible(FALSE))
  advice <- unconverged_advice(status, settings)
  message <- paste0(
    "The chains missed the convergence targets (R-hat <= ",
    convergence_targets$rhat, ", bulk and tail ESS >= ", convergence_targets$ess,
    ", quantiles within ", agreement_limit,
    " Monte Carlo standard errors of the exact posterior's): ", paste(status$missed, collapse = "; "), ". Estimates from these ",
    "draws are unreliable. ", advice)
  warning(structure(
    class = c("wexlin_convergence_warning", "wexlin_warning", "warning", "condition"),
    list(message = message, call = call)
  ))
  invisible(TRUE)
}

# What would help a fit that missed its targets: what bounded the run, and,
# when only the exact comparison caught it, that its own diagnostics could
# not.
unconverged_advice <- function(status, settings) {
  fix <- unconverged_fix(settings)
  exact <- "weibull_exact() draws this posterior exactly"
  if (isTRUE(status$disagrees) && isTRUE(status$diagnostics_met)) {
    return(paste0("The chains visited a tail too rarely for their own diagnostics ",
                  "to see it. ", exact, "; otherwise ", fix, "."))
  }
  paste0(toupper(substr(fix, 1, 1)), substring(fix, 2), ".",
         if (isTRUE(status$disagrees)) paste0(" ", exact, "."))
}

# What would give a fit more draws, by what bounded its run: the fit's
# warning and its summary's advice name the same.
unconverged_fix <- function(settings) {
  if (is.null(settings$pilot)) {
    "leave `iter` and `warmup` unset for a run sized by convergence, or raise `iter`"
  } else if ("time" %in% settings$limited_by) {
    sprintf("raise `time_budget` (the run stopped at its time budget of %s s)",
            format(settings$time_budget, scientific = FALSE))
  } else if ("memory" %in% settings$limited_by) {
    paste0("raise `options(wexlin.chain_memory =)` (bytes per chain: ",
           "memory bounded the chains' length)")
  } else {
    "refit with a larger `time_budget`, or with more `chains`"
  }
}

# Fits already mentioned in this session, so that each is mentioned once.
mentioned_fits <- new.env(parent = emptyenv())

# A key for a fit's draws: fits with the same draws are the same fit here.
fit_key <- function(fit) {
  paste(c(dim(fit$draws), format(sum(fit$draws), digits = 17),
          format(fit$draws[length(fit$draws)], digits = 17)), collapse = ":")
}

# Says once per fit and session, as a message, that a fit missed the targets.
mention_unconverged <- function(fit) {
  # Independent draws have no convergence to miss.
  if (identical(fit_method(fit), "exact")) return(invisible())
  key <- fit_key(fit)
  if (exists(key, envir = mentioned_fits, inherits = FALSE)) return(invisible())
  assign(key, TRUE, envir = mentioned_fits)
  status <- with_agreement(convergence_status(fit$draws), fit$agreement)
  if (status$met) return(invisible())
  message(structure(
    class = c("wexlin_convergence_message", "wexlin_message", "message", "condition"),
    list(message = paste0(
      "Note: this fit missed its convergence targets (",
      paste(status$missed, collapse = "; "),
      "), so these estimates are unreliable; see summary(fit).\n"),
      call = NULL)
  ))
  invisible()
}
