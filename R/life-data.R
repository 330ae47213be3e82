# The life data every fitter takes, validated once: the same checks, in the
# same order, whichever fitter is called. `life_data()` returns a list whose
# parts later arguments extend by adding parts (or columns to `data`) rather
# than changing the ones here:
#   data      data.frame(time, event, removed), one row per time;
#   terminal  list(time, count), or NULL without a terminal term.
# The propriety of the posterior is a separate check, `check_proper()`, on
# the sufficient statistics of `marginal_stats()`, since it depends on every
# row that reaches the likelihood, whatever argument it came from.

life_data <- function(time, event = 1, removed = 0, terminal_time = NULL,
                      terminal_count = 0, call = NULL, event_given = TRUE) {
  if (missing(time)) {
    wexlin_abort("`time` must be supplied: the failure or censoring times.", call)
  }
  if (inherits(time, "Surv")) {
    if (event_given) {
      wexlin_abort(paste0("`event` must not be given with a Surv `time`: ",
                          "its status gives the events."), call)
    }
    parts <- split_surv(time, call)
    time <- parts$time
    event <- parts$event
  }
  time <- check_times(time, call)
  n <- length(time)
  event <- check_weights(event, "event", n, call)
  removed <- check_counts(removed, "removed", n, call)
  list(
    data = data.frame(time = time, event = event, removed = removed),
    terminal = check_terminal(terminal_time, terminal_count, time, call)
  )
}

# Removals count units: whole non-negative numbers, recycled from length 1.
check_counts <- function(x, arg, n, call = NULL) {
  values <- check_weights(x, arg, n, call)
  check_elements(values, values != round(values), arg,
                 "be whole numbers (it counts units)", call)
}

check_terminal <- function(terminal_time, terminal_count, time, call = NULL) {
  count <- check_non_negative_number(terminal_count, "terminal_count", call)
  if (count != round(count)) {
    wexlin_abort(sprintf(
      "`terminal_count` must be a whole number: it counts units, not %s.",
      describe(terminal_count)), call)
  }
  if (is.null(terminal_time)) {
    if (count > 0) {
      wexlin_abort("`terminal_count` needs `terminal_time`, the time the test ended.",
                   call)
    }
    return(NULL)
  }
  end <- check_positive_number(terminal_time, "terminal_time", call)
  last <- max(time)
  if (end < last) {
    wexlin_abort(sprintf(paste0(
      "`terminal_time` (%s) must not be earlier than any time: the test ",
      "ended at it, yet a unit was observed at %s. Give the time the test ",
      "stopped, at or after the last failure or censoring time."),
      format(end), format(last)), call)
  }
  list(time = end, count = count)
}

# Refuses data whose posterior under the prior 1/(alpha beta) does not
# exist. The marginal density of theta = log(alpha) is
# (d - 1) theta + alpha A - d log S(alpha) + const: as theta -> -Inf it
# behaves like exp((d - 1) theta), integrable only when d > 1; as
# theta -> +Inf the terms in alpha behave like
# alpha * sum e_j (log x_j - log x_max), which goes to -Inf only when some
# failure lies before the largest time x_max with survival weight.
check_proper <- function(stats, call = NULL) {
  if (!(stats$d > 1)) {
    wexlin_abort(sprintf(paste0(
      "`event` must record failures weighing more than 1 in all, not %s: ",
      "with %s the posterior does not exist (its density in the shape ",
      "alpha cannot be integrated towards alpha = 0 under the prior ",
      "1/(alpha beta)). Data with at least two failures have a posterior."),
      format(stats$d),
      if (stats$d == 0) "no failure" else "a single failure or less"), call)
  }
  failing <- stats$event > 0
  last <- max(stats$log_x[stats$weight > 0])
  if (all(stats$log_x[failing] >= last)) {
    wexlin_abort(sprintf(paste0(
      "`time` must not have every failure at the largest time in the data ",
      "(%s): the posterior does not exist then (the likelihood does not ",
      "fall as the shape alpha grows, so its density in alpha cannot be ",
      "integrated). Data with a failure at an earlier time, or units ",
      "still running after the failures (censored or terminal times that ",
      "are later), have a posterior."),
      format(exp(last + stats$centre))), call)
  }
  invisible(stats)
}

# Refuses data whose posterior exists but cannot be held in double
# precision, for both fitters (a chain on such data would be as meaningless
# as the grid). Three ways:
#   * event weights summing to d barely above 1: towards alpha = 0 the
#     density of theta = log(alpha) falls only like exp((d - 1) theta), so
#     mass lies below e^-700, where neither alpha nor the grid can go;
#   * a shape beyond e^700 (failures all but at the largest time);
#   * event weights so large that the log density, a sum of terms of size
#     about d, carries rounding errors beyond its own spread of a few units.
# A bound from the data settles most cases at O(n); otherwise the grid of
# weibull_exact() is built, and the mass beyond its ends measured.
check_shape_range <- function(stats, call = NULL) {
  check_resolution(stats, call)
  if (!shape_range_screened(stats)) {
    check_grid_reach(shape_grid(stats), stats, call)
  }
  invisible(stats)
}

# The largest share of the posterior that may lie beyond the grid's ends:
# it moves the 0.1% point of theta by about this / (1e-3 (d - 1)).
tail_tolerance <- 1e-12

# TRUE when the posterior surely lies within the limits. For theta below
# theta_1 = -log(2 d R), R the largest |log x| (centred), the log density
# is (d - 1) theta + const within +-1, when no survival weight is negative;
# so the share below -700 is at most e^2 / expm1((d - 1) (theta_1 + 700)).
# On the right, the density in alpha is at most a Gamma(d, B) density times
# a constant, B = sum e_j (log x_max - log x_j), so alpha stays far below
# e^700 when d / B does.
shape_range_screened <- function(stats) {
  used <- stats$weight > 0
  B <- stats$d * max(stats$log_x[used]) - stats$A
  right <- B > 0 && log(stats$d) - log(B) < shape_log_limit - 50
  if (any(stats$weight < 0)) return(right && stats$d >= 1.5)
  reach <- -log(2 * stats$d * max(abs(stats$log_x))) + shape_log_limit
  left <- reach > 0 && exp(2) / expm1((stats$d - 1) * reach) <= tail_tolerance
  right && left
}

# Refuses a grid whose ends leave mass beyond what doubles hold.
check_grid_reach <- function(grid, stats, call = NULL) {
  tails <- grid$tails
  if (tails["right", "open"] == 1) {
    wexlin_abort(paste0(
      "`time` and `event` put the posterior of the shape alpha beyond ",
      "e^700 (about 1e304), the range of double precision: the failures ",
      "before the largest time weigh too little against those at it. ",
      "Neither fitter can represent such a posterior; data with more ",
      "weight on failures before the largest time can."), call)
  }
  if (tails["left", "open"] == 1) {
    beyond <- exp(tails["left", "fall"]) / (stats$d - 1)
    share <- beyond / (grid$cumulative[length(grid$cumulative)] + beyond)
    if (!(share <= tail_tolerance)) {
      wexlin_abort(sprintf(paste0(
        "`event` weights sum to only %s, barely above 1: the posterior of ",
        "the shape alpha is then too wide to represent. Towards alpha = 0 ",
        "its density in log(alpha) falls only like alpha^(d - 1), so a ",
        "share of about %s of it lies at shapes below e^-700 (about ",
        "1e-304), beyond double precision, and neither fitter can give a ",
        "sound answer. More failures (event weights summing to 2 or more) ",
        "give a posterior that can be represented."),
        format(stats$d, digits = 15), format(share, digits = 2)), call)
    }
  }
  invisible(grid)
}

# The log density of theta is a sum of terms of size about d |theta| and
# d |log S|: with huge event weights its rounding error, about eps times
# those, exceeds the unit or so by which it varies across the posterior.
check_resolution <- function(stats, call = NULL) {
  # Below 1e12 the error is under 2e-4 times the terms' size in nats.
  if (stats$d <= 1e12) return(invisible(stats))
  theta <- marginal_mode(stats)
  terms <- shape_terms(theta, stats)
  rounding <- .Machine$double.eps * (
    stats$d * (abs(theta) + abs(log_survival_from(theta, terms))) +
      exp(theta) * sum(abs(stats$event * stats$log_x)))
  if (!(rounding <= 1)) {
    wexlin_abort(sprintf(paste0(
      "`event` weights sum to %s, too much for double precision: the ",
      "posterior is then narrower than the rounding of its own log ",
      "density (an error of about %s, against a spread of about 1), and ",
      "neither fitter can give a sound answer. Event weights summing to ",
      "at most about 1e15 can be resolved; weights that large are better ",
      "summarised by the maximum-likelihood estimate."),
      format(stats$d, digits = 3), format(rounding, digits = 2)), call)
  }
  invisible(stats)
}

# ---- run size ---------------------------------------------------------------

# Iterations per chain: at least 2 (the start plus one move), within the
# routine's int range, which gets its own message.
check_iter <- function(iter, call = NULL) {
  if (is_number(iter) && is.finite(iter) && iter == round(iter) &&
      iter > .Machine$integer.max) {
    wexlin_abort(sprintf(paste0(
      "`iter` must be at most %d, the largest run the routine can count, ",
      "not %s. Use more chains for more draws."),
      .Machine$integer.max, format(iter)), call)
  }
  check_whole(iter, "iter", 2, call = call)
}

# Independent draws: at least 1, within R's int range (the draws are
# counted and indexed as integers), which gets its own message.
check_draws <- function(draws, call = NULL) {
  if (is_number(draws) && is.finite(draws) && draws == round(draws) &&
      draws > .Machine$integer.max) {
    wexlin_abort(sprintf(paste0(
      "`draws` must be at most %d, the largest count R's integers hold, ",
      "not %s (that many draws would also need about %s of memory). Ask ",
      "for fewer draws, or combine fits with different seeds."),
      .Machine$integer.max, format(draws), format_bytes(400 * draws)), call)
  }
  check_whole(draws, "draws", 1, call = call)
}

# Bytes a fixed run needs at its peak, as measured by bench/memory.R (for
# runs of 1e6 to 2e7 kept draws, 1 and 4 chains, the estimate was 1.0 to 1.4
# times the peak resident memory). The peak comes after the chains, while
# the fit's diagnostics (posterior's rank-normalised R-hat and ESS) work on
# its draws: live at once are the draws array (16 bytes a kept draw), the
# matrix of one variable that the diagnostics take (8), posterior's ranked,
# folded and split copies of it and the Fourier transforms of each chain
# (complex, padded to twice its length); R collects the garbage among these
# only as its heap grows past the live data, so the peak is about 130 bytes
# per kept draw of all chains. The C allocator keeps freed blocks for reuse
# and the peak runs higher, by up to 50 bytes per kept draw of one chain
# (one chain of 5e6, 6e6 and 1e7 kept draws peaked at 860, 1,032 and
# 1,500 MB, against estimates of 850, 980 and 1,500 MB when this was 40
# bytes for at most 4e6 draws). Before
# that, the routine writes the kept states straight into its result (16
# bytes each, nothing for warm-up) and a chain's R-side copies take about
# 90 bytes per kept draw, which stay resident in a parallel worker (two
# workers, two chains of 2e6: 168 MB each) while the main process makes the
# fit. Each running chain holds working copies of the data, and 40 MB cover
# R's heap and the C allocator growing in steps (a fit of 1e5 draws peaked
# at 56 MB).
run_memory_need <- function(kept, chains, n_obs,
                            concurrent = min(chains, run_workers())) {
  workers <- if (concurrent > 1) concurrent * 90 * kept else 0
  130 * chains * kept + 50 * kept + workers +
    concurrent * 56 * n_obs + 4e7
}

run_workers <- function() {
  workers <- tryCatch(future::nbrOfWorkers(), error = function(e) 1)
  if (is.finite(workers) && workers >= 1) workers else 1
}

# The memory a fit may take: option `wexlin.memory_budget` (bytes), or by
# default half the machine's physical memory.
memory_budget <- function() {
  budget <- getOption("wexlin.memory_budget")
  if (!is.null(budget)) {
    if (!is_number(budget) || budget <= 0) {
      wexlin_abort(sprintf(paste0(
        "The option `wexlin.memory_budget` must be one positive number of ",
        "bytes, not %s."), describe(budget)))
    }
    return(as.double(budget))
  }
  physical_memory() / 2
}

# Physical memory in bytes: from /proc/meminfo on Linux, sysctl on macOS,
# otherwise taken as 8 GB.
physical_memory <- function() {
  bytes <- tryCatch({
    if (file.exists("/proc/meminfo")) {
      line <- grep("^MemTotal:", readLines("/proc/meminfo", n = 5), value = TRUE)
      as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", line)) * 1024
    } else if (Sys.info()[["sysname"]] == "Darwin") {
      as.numeric(system2("sysctl", c("-n", "hw.memsize"), stdout = TRUE))
    } else {
      NA_real_
    }
  }, error = function(e) NA_real_, warning = function(w) NA_real_)
  if (length(bytes) == 1 && is.finite(bytes) && bytes > 0) bytes else 8 * 1024^3
}

# Refuses a run needing more than the budget, before anything is allocated.
# `what` describes the run and `remedy` how to make it smaller.
check_memory <- function(need, what, remedy, call = NULL) {
  budget <- memory_budget()
  if (need > budget) {
    wexlin_abort(sprintf(paste0(
      "%s needs about %s of memory, more than the budget of %s ",
      "(by default half the machine's memory; ",
      "`options(wexlin.memory_budget = <bytes>)` sets it). %s"),
      what, format_bytes(need), format_bytes(budget), remedy), call)
  }
  invisible(need)
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  power <- max(0, min(length(units) - 1, floor(log(bytes, 1000))))
  value <- bytes / 1000^power
  sprintf("%s %s", trimws(formatC(value, digits = 3, format = "fg")), units[power + 1])
}

check_mcmc_memory <- function(iter, warmup, chains, n_obs, call = NULL) {
  check_memory(
    run_memory_need(iter - warmup, chains, n_obs),
    sprintf(paste0("`iter` = %s with %d chain%s (the kept draws and the ",
                   "diagnostics' copies of them: about 130 bytes per kept ",
                   "draw; warm-up takes none)"),
            format(iter), chains, if (chains == 1) "" else "s"),
    paste0("Lower `iter`, or raise `warmup`, or use fewer chains, or ",
           "weibull_exact(), which draws independently from the exact ",
           "posterior."),
    call
  )
}
