# Whether a fit's draws reach the convergence targets, the warning a fit
# that misses them raises, and the one-time note the helpers that summarise a
# fit give about it.

# Diagnostics of a draws array and whether every parameter meets the
# targets; a diagnostic that cannot be computed counts as missed.
convergence_status <- function(draws) {
  diag <- draws_diagnostics(draws)
  rhat_ok <- !is.na(diag$rhat) & diag$rhat <= convergence_targets$rhat
  bulk_ok <- !is.na(diag$ess_bulk) & diag$ess_bulk >= convergence_targets$ess
  tail_ok <- !is.na(diag$ess_tail) & diag$ess_tail >= convergence_targets$ess
  list(diagnostics = diag, met = all(rhat_ok & bulk_ok & tail_ok),
       missed = missed_targets(diag, rhat_ok, bulk_ok, tail_ok))
}

# "R-hat of beta is 1.032; tail ESS of beta is 212", one phrase per miss.
missed_targets <- function(diag, rhat_ok, bulk_ok, tail_ok) {
  shown <- function(x, f) ifelse(is.na(x), "not computable", f(x))
  c(
    sprintf("R-hat of %s is %s", diag$variable[!rhat_ok],
            shown(diag$rhat[!rhat_ok], function(x) sprintf("%.3f", x))),
    sprintf("bulk ESS of %s is %s", diag$variable[!bulk_ok],
            shown(diag$ess_bulk[!bulk_ok], function(x) format(round(x)))),
    sprintf("tail ESS of %s is %s", diag$variable[!tail_ok],
            shown(diag$ess_tail[!tail_ok], function(x) format(round(x))))
  )
}

# The warning of a fit that missed the targets: what was missed, and what
# would help, which depends on what bounded the run.
warn_unconverged <- function(status, settings, call = NULL) {
  if (status$met) return(invisible(FALSE))
  advice <- if (is.null(settings$pilot)) {
    "Leave `iter` and `warmup` unset for a run sized by convergence, or raise `iter`."
  } else if ("time" %in% settings$limited_by) {
    sprintf("The run stopped at its time budget of %g s: raise `time_budget`.",
            settings$time_budget)
  } else if ("memory" %in% settings$limited_by) {
    paste0("Memory bounded the chains' length: raise ",
           "`options(wexlin.chain_memory =)` (bytes per chain).")
  } else {
    "Refit with a larger `time_budget`, or with more `chains`."
  }
  message <- paste0(
    "The chains missed the convergence targets (R-hat <= ",
    convergence_targets$rhat, ", bulk and tail ESS >= ", convergence_targets$ess,
    "): ", paste(status$missed, collapse = "; "), ". Estimates from these ",
    "draws are unreliable. ", advice)
  warning(structure(
    class = c("wexlin_convergence_warning", "wexlin_warning", "warning", "condition"),
    list(message = message, call = call)
  ))
  invisible(TRUE)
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
  status <- convergence_status(fit$draws)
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
