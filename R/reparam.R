# The exact reparametrisation that gives the routine's fixed step a useful
# size and puts its fixed start on the posterior's ridge. Under
# x' = (x / c)^k, a Weibull(alpha, beta) time becomes a Weibull(alpha / k,
# (beta / c)^k) one; the log-likelihood changes only by the constant
# sum e_j log|dx'/dx| and the prior 1 / (alpha beta) maps to 1 / (alpha' beta')
# times a constant, so the target keeps its form. Everything is done on the
# log scale, so times from 1e-6 to 1e9 neither overflow nor lose digits.
#
# k sets the step: on the log scale of alpha it is 0.05 whatever k is, but
# on that of beta it is 0.05 / k, and given alpha the posterior standard
# deviation of log beta' is about 1 / (alpha' sqrt(d)). With the mode at
# alpha' = 1.5 and few failures, the step is a small fraction of that and the
# chains crawl through beta's long upper tail; with the mode at
# alpha' = 48 / sqrt(d) (2.4 standard deviations, the usual optimum for a
# one-dimensional random walk, per step) they mix four to five times faster
# per iteration for 3 to 5 failures (measured).
#
# That optimum holds at the mode, but beta's upper tail lies where alpha is
# small: given alpha, log beta' sits about log(n / d) / alpha' above the last
# times, a ridge that climbs steeply as alpha' falls, and there the step on
# beta is again a small fraction of beta's spread. With very few failures
# among many censored units, alpha's marginal leans far towards small shapes
# (its median is 0.57 times its mode for 3 failures among 30, 0.35 for 2
# among 20) and chains with the mode at 48 / sqrt(d) reach beta's 97.5%
# quantile only in rare, long excursions: its autocorrelation time was 3,000
# iterations for 3 of 30 and 86,000 for 2 of 20 (runs of 10^7 iterations),
# and runs sized from shorter pilots, which had not seen such excursions,
# passed their own diagnostics with that quantile 10 or more Monte Carlo
# standard errors off. So the mode goes higher by the cube of that lean,
# mode / median: 150 for 3 of 30, little change from 10 failures on; at most
# 800 (see mode_shape_range). The step on beta is then far larger than beta's spread at the
# mode, where beta moves less often, but the ridge is nearly flat there and
# alpha still moves; the worst autocorrelation time of the 2.5%, 50% and
# 97.5% quantile indicators of alpha and beta fell to about 1,000 (3 of 30)
# and 4,000 (2 of 20) iterations, and was no worse on complete samples of 3
# to 23 times or on 10 failures among 100.
#
# The routine's start, alpha' = 1.5, is then below the mode, at
# alpha_0 = 1.5 k; c puts beta' = 2 at the most likely beta for that alpha,
# so the chains start on the ridge and climb to the bulk, which takes a few
# hundred iterations for a mode at 25 and up to 20,000 for a mode at 150 to
# 250 (R/run.R sizes the warm-up by the mode, to at most 50,000). From
# d = 1024 on, the step on beta is no longer too small, and the start is
# the mode. Where alpha' would often reach beyond the routine's screening
# range, c instead keeps it in (see screened_log_c()).

# The routine's fixed start.
start_shape <- 1.5
start_scale <- 2

# Bounds on alpha' at the mode: at least the start, and at most a value at
# which the chains still move mostly where the routine screens its moves
# (alpha' times the largest |log x'| + |log beta'| + 1/4 within 700; beyond
# that every move takes the exact increment, some ten times slower on many
# rows). For 2 failures the lean asks for 760 to 810 (among 20 or 200
# units, or with 30 running at the end of a test). An early cap of 250 cut
# default fits of 2 failures among 20 from 1.6-11.4 s to 1.9-2.5 s (seeds 1
# to 4), but that was before c kept the upper shapes screened
# (screened_log_c()). Since, at 450 rather than 250: the autocorrelation
# time of beta's 97.5% indicator fell from 4,600 to 3,900 iterations (2 of
# 20, 4 chains of 10^7), and 190 default fits with 2 failures (five data
# sets, 20 to 60 seeds each, run side by side) took 259 s in all instead of
# 302 s, 24 instead of 38 of them more than 2 s, with no quantile more than
# 5 standard errors off in either. At 800 rather than 450, once the
# routine's range check took a margin of 1/4 rather than 1 (before, moves
# beyond alpha' of about 650 went to the exact path, and an iteration cost
# 79 rather than 65 ns with 2 failures and 30 running): over 5,400 default
# fits (13 data sets with 2 to 6 failures, 300 to 800 seeds each, 12 at a
# time), 2.6% fewer iterations, 2 rather than 6 fits over 2e7 (the longest
# 2.64e7 rather than 2.76e7), 275 rather than 326 quantiles more than 4
# standard errors off and none more than 5 in either, none warned.
mode_shape_range <- c(1.5, 800)

# Where the posterior mode of alpha' should be for d events and a marginal
# of alpha whose mode is `lean` times its median.
mode_shape_for <- function(d, lean = 1) {
  min(max(48 / sqrt(d) * max(lean, 1)^3, mode_shape_range[1]),
      mode_shape_range[2])
}

# How far alpha's marginal leans towards small shapes: its mode over its
# median, from the exact marginal. 1 when the marginal cannot be gridded,
# which leaves the step sized at the mode.
shape_lean <- function(grid, mode_alpha) {
  if (is.null(grid)) return(1)
  median <- tryCatch(exp(shape_quantile(grid, 0.5)), error = function(e) NA_real_)
  if (is.finite(median) && median > 0) mode_alpha / median else 1
}

# k and log c: the mode of alpha at alpha' = mode_shape_for(d, lean), the
# start at (alpha_0 = 1.5 k, the most likely beta given alpha_0).
reparam_constants <- function(data, terminal = NULL,
                              marginal = exact_marginal(data, terminal)) {
  stats <- marginal$stats
  mode <- posterior_mode(stats)
  mode_shape <- mode_shape_for(stats$d, shape_lean(marginal$grid, mode$alpha))
  k <- mode$alpha / mode_shape
  alpha0 <- start_shape * k
  log_c <- ridge_log_scale(alpha0, stats) - log(start_scale) / k
  if (!is.finite(k) || k <= 0 || !is.finite(log_c)) {
    wexlin_abort(paste0("The posterior mode of these data could not be found, ",
                        "so the run cannot be reparametrised; ",
                        "use `reparametrise = FALSE`."))
  }
  below_mode <- mode_shape > start_shape
  if (below_mode) log_c <- screened_log_c(log_c, k, data, terminal, marginal)
  list(k = k, log_c = log_c, below_mode = below_mode, mode_shape = mode_shape)
}

# The routine screens a move (and otherwise takes its exact increment, some
# ten times slower) only while alpha' (max |log x'| + |log beta'| + 1/4)
# stays within 700 (`screen_margin`). With few failures among many censored
# units alpha' ranges far above its mode, and there beta' lies just above
# the latest times; with c from the start, those times lie below x' = 1
# (log x' about -0.85 for 2 failures among 20), and for 2 of 20, with the
# mode at alpha' = 760, 40% of the exact posterior is beyond that range
# (0.75% for 3 of 30, mode at 150). So where the range would bind at alpha's
# 99.5% quantile, c moves to where it binds least there, which centres the
# log times: 0.075% beyond for 2 of 20 (alpha' beyond 2,800, which no c
# brings in, is 0.05%), none for 3 of 30. The start is then below the ridge
# by that shift in log beta': about two standard deviations of log beta'
# given alpha' for 2 of 20 or 3 of 30, five to eight for 2 failures among
# 200 or a large terminal count. The climb from there is steep and short
# next to the warm-up. Elsewhere c stays.
screen_reach_limit <- 700
screen_margin <- 0.25
range_quantile <- 0.995

screened_log_c <- function(log_c, k, data, terminal, marginal) {
  grid <- marginal$grid
  if (is.null(grid)) return(log_c)
  stats <- marginal$stats
  alpha_hi <- tryCatch(exp(shape_quantile(grid, range_quantile)),
                       error = function(e) NA_real_)
  if (!is.finite(alpha_hi)) return(log_c)
  log_beta_hi <- ridge_log_scale(alpha_hi, stats)
  log_x <- log(c(data$time, if (!is.null(terminal)) terminal$time))
  reach <- function(l) {
    max(alpha_hi / k, 1) *
      (k * (max(abs(log_x - l)) + abs(log_beta_hi - l)) + screen_margin)
  }
  now <- reach(log_c)
  if (!is.finite(now) || !is.finite(log_beta_hi) || now <= screen_reach_limit / 2) {
    return(log_c)
  }
  ends <- range(log_x, log_beta_hi)
  if (!(ends[2] > ends[1])) return(log_c)
  best <- stats::optimize(reach, ends)$minimum
  if (reach(best) < now) best else log_c
}

# log x' for log x.
reparam_log_time <- function(log_x, constants) {
  constants$k * (log_x - constants$log_c)
}

# The data the routine sees: transformed times, with rows at one time merged
# (their event and survival weights add, so the likelihood is the same
# function; fewer rows make each iteration cheaper, as with censored units
# that all left the test together). Without constants, the data as given.
routine_data <- function(data, terminal, constants = NULL) {
  if (is.null(constants)) {
    return(list(time = data$time, event = data$event, removed = data$removed,
                terminal = terminal))
  }
  times <- unique(data$time)
  sums <- rowsum(cbind(data$event, 1 + data$removed),
                 match(data$time, times), reorder = FALSE)
  if (!is.null(terminal)) {
    terminal <- list(time = exp(reparam_log_time(log(terminal$time), constants)),
                     count = terminal$count)
  }
  list(time = exp(reparam_log_time(log(times), constants)),
       event = unname(sums[, 1]), removed = unname(sums[, 2] - 1),
       terminal = terminal)
}

# Draws [iteration, variable] of (alpha', beta') mapped back to (alpha, beta):
# alpha = k alpha', log beta = log c + log(beta') / k.
reparam_back <- function(draws, constants) {
  if (is.null(constants)) return(draws)
  draws[, "alpha"] <- constants$k * draws[, "alpha"]
  draws[, "beta"] <- exp(constants$log_c + log(draws[, "beta"]) / constants$k)
  draws
}

# The constant by which the original log-likelihood exceeds the transformed
# one: sum e_j log|dx'/dx| with log|dx'/dx| = log k + (k - 1) log x - k log c.
reparam_log_jacobian <- function(data, constants) {
  k <- constants$k
  sum(data$event * (log(k) + (k - 1) * log(data$time) - k * constants$log_c))
}
