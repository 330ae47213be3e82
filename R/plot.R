#' Plot a fit
#'
#' Draws one or more panels in one figure:
#' * `"trace"`: for each parameter, the trace of every chain and the
#'   posterior density of each chain, overlaid; draws that span more than
#'   three orders of magnitude (the scale's, with very few failures) are
#'   drawn on a log axis, with the density of their logarithm;
#' * `"probability"`: a Weibull probability plot. The failures are drawn at
#'   their median-rank plotting positions (Bernard's approximation
#'   \eqn{F \approx (i - 0.3) / (n + 0.4)}, with Johnson's adjusted ranks
#'   \eqn{i} when units are censored, removed or still running) on Weibull
#'   paper: log time across, \eqn{\log(-\log(1 - F))} up, labelled in
#'   percent failed. The posterior median of \eqn{F(t)} and its credible band
#'   are drawn over them; a Weibull distribution is a straight line there;
#' * `"reliability"`: the posterior median reliability function \eqn{R(t)}
#'   with its credible band, and the product-limit (Kaplan-Meier) estimate of
#'   the data as steps;
#' * `"hazard"` and `"density"`: the posterior median hazard
#'   \eqn{h(t)} and life density \eqn{f(t)} with their credible bands (the
#'   failure times as a rug on the density).
#'
#' Units removed at a failure count as censored just after it, the units
#' still running at the end as censored at `terminal_time`; frequency
#' weights count units, and units that entered late (delayed entry) join the
#' risk sets only from their entry age. With grouped failures, each distinct
#' failure time gets one point, at the adjusted rank of its last failure.
#'
#' The bands are pointwise, equal-tailed, from at most 10,000 evenly spaced
#' draws, at `n_grid` times covering the whole of `xlim` (log-spaced on a
#' log axis).
#'
#' @param x A `wexlin_fit` from [weibull_mcmc()].
#' @param type One or more of `"trace"`, `"probability"`, `"reliability"`,
#'   `"hazard"` and `"density"`.
#' @param level Probability of the credible band.
#' @param n_grid Number of times at which the band is evaluated.
#' @param ... Further graphical parameters for the panels other than the
#'   trace, such as `xlim`, `ylim`, `log` (`"x"`, `"y"` or `"xy"`; the
#'   probability plot's axes are always Weibull paper), `main`.
#' @return `x`, invisibly.
#' @examples
#' fit <- weibull_mcmc(ball_bearings$time, seed = 1)
#' plot(fit)
#' plot(fit, type = "probability")
#' plot(fit, type = "reliability", xlim = c(0, 300))
#' plot(fit, type = c("hazard", "density"))
#' @export
plot.wexlin_fit <- function(x, type = c("trace", "probability"), level = 0.95,
                            n_grid = 200, ...) {
  call <- sys.call()
  types <- c("trace", "probability", "reliability", "hazard", "density")
  if (!is.character(type) || length(type) < 1 || anyNA(type) ||
      !all(type %in% types)) {
    wexlin_abort(sprintf("`type` must be one or more of %s, not %s.",
                         paste0("\"", types, "\"", collapse = ", "),
                         describe(type)), call)
  }
  type <- unique(type)
  check_level(level, call)
  n_grid <- check_whole(n_grid, "n_grid", 2, call = call)
  args <- list(...)
  check_plot_args(args, call)
  mention_unconverged(x)
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  panels <- setdiff(type, "trace")
  variables <- dimnames(x$draws)$variable
  if ("trace" %in% type) {
    ids <- c(seq_len(2 * length(variables)),
             rep(2 * length(variables) + seq_along(panels), each = 2))
    graphics::layout(matrix(ids, ncol = 2, byrow = TRUE))
    graphics::par(mar = c(4, 4, 2.5, 1))
    for (v in variables) {
      trace_panel(x, v)
      chain_density_panel(x, v)
    }
  } else if (length(panels) > 1) {
    graphics::par(mfrow = c(ceiling(length(panels) / 2), 2),
                  mar = c(4, 4, 2.5, 1))
  }
  draws <- plot_draws(x)
  for (p in panels) {
    panel <- switch(p, probability = probability_panel,
                    reliability = reliability_panel, hazard = hazard_panel,
                    density = life_density_panel)
    do.call(panel, c(list(x, draws, level, n_grid), args))
  }
  invisible(x)
}

check_plot_args <- function(args, call) {
  if (!is.null(args$xlim)) {
    xlim <- args$xlim
    if (!is.numeric(xlim) || length(xlim) != 2 || anyNA(xlim) ||
        any(!is.finite(xlim)) || any(xlim < 0) || xlim[1] >= xlim[2]) {
      wexlin_abort(sprintf(paste0(
        "`xlim` must be two increasing non-negative finite times, not %s."),
        describe(xlim)), call)
    }
  }
  if (!is.null(args$log)) {
    if (!is.character(args$log) || length(args$log) != 1 ||
        !args$log %in% c("", "x", "y", "xy", "yx")) {
      wexlin_abort(sprintf("`log` must be \"\", \"x\", \"y\" or \"xy\", not %s.",
                           describe(args$log)), call)
    }
    if (grepl("x", args$log) && !is.null(args$xlim) && args$xlim[1] <= 0) {
      wexlin_abort("`xlim` must start above 0 on a log time axis.", call)
    }
  }
  invisible(args)
}

chain_colours <- function(n) {
  grDevices::hcl.colors(max(n, 2), "Dark 3")[seq_len(n)]
}

# The draws of one variable as an iteration x chain matrix.
chain_matrix <- function(x, variable) {
  values <- x$draws[, , variable, drop = FALSE]
  dim(values) <- dim(values)[1:2]
  values
}

# Whether draws span more than three orders of magnitude: then they are
# shown on a log scale. With few failures among many censored units, beta's
# draws reach 1e40 and more, and on a linear scale one spike hides the rest.
spans_decades <- function(values) {
  v <- values[is.finite(values)]
  length(v) > 1 && min(v) > 0 && max(v) / min(v) > 1e3
}

trace_panel <- function(x, variable) {
  values <- finite_draws(chain_matrix(x, variable))
  thin <- if (is.null(x$settings$thin)) 1L else x$settings$thin
  iterations <- x$settings$warmup + thin * seq_len(nrow(values))
  graphics::matplot(iterations, values, type = "l", lty = 1,
                    col = chain_colours(ncol(values)), xlab = "Iteration",
                    ylab = variable, main = paste("Trace of", variable),
                    log = if (spans_decades(values)) "y" else "")
}

# On a log scale, the density of log10(draws), on an axis labelled in
# powers of ten: in log10 units, so that draws near the largest double (and
# the density's reach beyond them) stay finite.
chain_density_panel <- function(x, variable) {
  values <- finite_draws(chain_matrix(x, variable))
  on_log <- spans_decades(values)
  if (on_log) values <- log10(values)
  colours <- chain_colours(ncol(values))
  dens <- lapply(seq_len(ncol(values)), function(k) chain_density(values[, k]))
  graphics::plot(range(unlist(lapply(dens, `[[`, "x"))),
                 c(0, max(unlist(lapply(dens, `[[`, "y")))), type = "n",
                 xlab = variable, xaxt = if (on_log) "n" else "s",
                 ylab = if (on_log) paste0("Density of log10(", variable, ")") else "Density",
                 main = paste("Posterior of", variable))
  if (on_log) {
    at <- pretty(graphics::par("usr")[1:2])
    graphics::axis(1, at = at, labels = parse(text = paste0("10^", at)))
  }
  for (k in seq_along(dens)) graphics::lines(dens[[k]], col = colours[k])
}

# A chain that never moved has no spread for a kernel density.
chain_density <- function(v) {
  if (length(unique(v)) < 2) return(list(x = rep(v[1], 2), y = c(0, 1)))
  stats::density(v)
}

# At most `max_draws` evenly spaced draws: the bands' Monte Carlo error is
# then far below their width, and memory stays at n_grid x max_draws.
plot_draws <- function(x, max_draws = 10000) {
  draws <- as.matrix.wexlin_fit(x)
  if (nrow(draws) > max_draws) {
    draws <- draws[unique(round(seq(1, nrow(draws), length.out = max_draws))), ,
                   drop = FALSE]
  }
  draws
}

# Pointwise posterior median and equal-tailed band of `f(t, alpha, beta)`
# over the time grid.
pointwise_band <- function(grid, draws, level, f) {
  tail <- (1 - level) / 2
  q <- vapply(grid, function(t) {
    stats::quantile(f(t, draws[, "alpha"], draws[, "beta"]),
                    c(0.5, tail, 1 - tail), names = FALSE, na.rm = TRUE)
  }, numeric(3))
  list(t = grid, estimate = q[1, ], lower = q[2, ], upper = q[3, ])
}

# The time grid: the whole of `xlim`, log-spaced on a log axis.
time_grid <- function(xlim, n_grid, log_x) {
  if (log_x) exp(seq(log(xlim[1]), log(xlim[2]), length.out = n_grid)) else
    seq(xlim[1], xlim[2], length.out = n_grid)
}

observed_range <- function(x) {
  u <- unit_table(x)
  range(u$time, u$entry[u$entry > 0])
}

default_xlim <- function(x, log_x) {
  r <- observed_range(x)
  if (log_x) c(r[1] / 1.5, r[2] * 1.5) else c(0, r[2])
}

# Keeps a band drawable on a log y axis, where zeros have no place.
clip_band <- function(band, floor) {
  band$estimate <- pmax(band$estimate, floor)
  band$lower <- pmax(band$lower, floor)
  band$upper <- pmax(band$upper, floor)
  band
}

band_colour <- function() grDevices::adjustcolor("steelblue", 0.3)

draw_band <- function(band) {
  ok <- is.finite(band$lower) & is.finite(band$upper)
  graphics::polygon(c(band$t[ok], rev(band$t[ok])),
                    c(band$lower[ok], rev(band$upper[ok])),
                    col = band_colour(), border = NA)
  graphics::lines(band$t, band$estimate, col = "steelblue4", lwd = 2)
}

band_legend <- function(where, extra = NULL, extra_style = list()) {
  graphics::legend(where, bty = "n",
                   legend = c("posterior median", "credible band", extra),
                   col = c("steelblue4", band_colour(), extra_style$col),
                   lwd = c(2, 8, extra_style$lwd), lty = c(1, 1, extra_style$lty),
                   pch = c(NA, NA, extra_style$pch))
}

# Sets up a panel from the user's graphical parameters over our defaults.
open_panel <- function(defaults, args) {
  args <- utils::modifyList(defaults, args)
  do.call(graphics::plot, c(list(x = args$xlim, y = args$ylim, type = "n"),
                            args[setdiff(names(args), c("xlim", "ylim"))],
                            list(xlim = args$xlim, ylim = args$ylim)))
}

reliability_panel <- function(x, draws, level, n_grid, ...) {
  args <- list(...)
  log <- if (is.null(args$log)) "" else args$log
  log_x <- grepl("x", log)
  log_y <- grepl("y", log)
  xlim <- if (is.null(args$xlim)) default_xlim(x, log_x) else args$xlim
  band <- pointwise_band(time_grid(xlim, n_grid, log_x), draws, level,
                         function(t, a, b) exp(-(t / b)^a))
  floor <- 1e-4
  if (log_y) band <- clip_band(band, floor)
  open_panel(list(xlim = xlim, ylim = c(if (log_y) floor else 0, 1),
                  xlab = "Time", ylab = "Reliability R(t)",
                  main = sprintf("Reliability, with %g%% credible band", 100 * level)),
             args)
  draw_band(band)
  km <- product_limit(x)
  graphics::lines(km$time, if (log_y) pmax(km$surv, floor) else km$surv,
                  type = "s", lwd = 1.5)
  band_legend("topright", "Kaplan-Meier", list(col = "black", lwd = 1.5, lty = 1,
                                               pch = NA))
}

hazard_panel <- function(x, draws, level, n_grid, ...) {
  curve_panel(x, draws, level, n_grid, list(...),
              f = function(t, a, b) (a / b) * (t / b)^(a - 1),
              ylab = "Hazard h(t)", title = "Hazard")
}

life_density_panel <- function(x, draws, level, n_grid, ...) {
  curve_panel(x, draws, level, n_grid, list(...),
              f = function(t, a, b) (a / b) * (t / b)^(a - 1) * exp(-(t / b)^a),
              ylab = "Density f(t)", title = "Life density", rug = TRUE)
}

# A positive curve of time with its band. At t = 0 the hazard of a shape
# below 1 is infinite, so a linear grid starts just above 0.
curve_panel <- function(x, draws, level, n_grid, args, f, ylab, title,
                        rug = FALSE) {
  log <- if (is.null(args$log)) "" else args$log
  log_x <- grepl("x", log)
  log_y <- grepl("y", log)
  xlim <- if (is.null(args$xlim)) default_xlim(x, log_x) else args$xlim
  grid <- time_grid(xlim, n_grid, log_x)
  if (grid[1] == 0) grid[1] <- grid[2] / 100
  band <- pointwise_band(grid, draws, level, f)
  finite_upper <- band$upper[is.finite(band$upper)]
  top <- if (length(finite_upper) > 0) max(finite_upper) else 1
  # A hazard that diverges at 0 would squash the rest of the curve.
  if (!log_y) top <- min(top, 3 * max(band$upper[-(1:2)], na.rm = TRUE))
  positive <- band$lower[is.finite(band$lower) & band$lower > 0]
  floor <- if (!log_y) 0 else if (length(positive) > 0) max(min(positive) / 1.5, top / 1e6) else top / 1e6
  if (log_y) band <- clip_band(band, floor)
  open_panel(list(xlim = xlim, ylim = c(floor, top), xlab = "Time", ylab = ylab,
                  main = sprintf("%s, %g%% band", title, 100 * level)),
             args)
  draw_band(band)
  if (rug) {
    u <- unit_table(x)
    graphics::rug(u$time[u$event > 0])
  }
  band_legend("topright")
}

# ln(-ln(1 - F)), the Weibull-paper ordinate.
weibull_paper <- function(p) log(-log1p(-p))

probability_panel <- function(x, draws, level, n_grid, ...) {
  args <- list(...)
  args$log <- NULL
  positions <- plotting_positions(x)
  r <- observed_range(x)
  xlim <- if (is.null(args$xlim)) c(r[1] / 1.5, r[2] * 1.5) else args$xlim
  if (xlim[1] <= 0) xlim[1] <- r[1] / 1.5
  # alpha (log t - log beta) is ln(-ln R(t)) without rounding F near 0 or 1.
  band <- pointwise_band(time_grid(xlim, n_grid, TRUE), draws, level,
                         function(t, a, b) a * (log(t) - log(b)))
  # The band is cut at 0.001% and 99.999% failed; the points always show.
  limits <- weibull_paper(c(1e-5, 1 - 1e-5))
  y_points <- weibull_paper(positions$median_rank)
  shown <- range(band$estimate, weibull_paper(c(0.005, 0.9)))
  ylim <- c(max(shown[1], limits[1]), min(shown[2], limits[2]))
  ylim <- range(ylim, y_points)
  band$lower <- pmax(pmin(band$lower, limits[2]), limits[1])
  band$upper <- pmax(pmin(band$upper, limits[2]), limits[1])
  defaults <- list(xlim = xlim, ylim = ylim, log = "x", yaxt = "n",
                   xlab = "Time (log scale)", ylab = "Failed (%)",
                   main = sprintf("Weibull probability plot, %g%% band",
                                  100 * level))
  open_panel(defaults, args)
  percent <- c(0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5,
               10, 20, 30, 50, 63.2, 80, 90, 95, 99, 99.9, 99.99)
  at <- weibull_paper(percent / 100)
  shown <- at >= graphics::par("usr")[3] & at <= graphics::par("usr")[4]
  graphics::abline(h = at[shown], col = "grey88")
  graphics::abline(v = axis_ticks(graphics::par("usr")[1:2]), col = "grey88")
  graphics::axis(2, at = at[shown], labels = as.character(percent[shown]), las = 1,
                 cex.axis = 0.8)
  draw_band(band)
  graphics::points(positions$time, y_points, pch = 19, cex = 0.8)
  band_legend("topleft", "median ranks", list(col = "black", lwd = NA, lty = NA,
                                              pch = 19))
}

# Decade and half-decade lines on a log axis, from its log10 user range.
axis_ticks <- function(usr) {
  decades <- 10^(floor(usr[1]):ceiling(usr[2]))
  c(decades, 2 * decades, 5 * decades)
}

# Every unit of the data, on one row per data row: units leaving at `time`
# (a failure with its removed units, each row's frequency weight times), the
# failures among them, and the age from which they were observed. The units
# still on test at the end are one more row, observed from age 0.
unit_table <- function(x) {
  d <- x$data
  weight <- if (is.null(d$weight)) rep(1, nrow(d)) else d$weight
  entry <- if (is.null(d$entry)) rep(0, nrow(d)) else d$entry
  u <- data.frame(time = d$time, event = d$event * weight,
                  units = (1 + d$removed) * weight, entry = entry)
  if (!is.null(x$terminal) && x$terminal$count > 0) {
    u <- rbind(u, data.frame(time = x$terminal$time, event = 0,
                             units = x$terminal$count, entry = 0))
  }
  u[u$units > 0, , drop = FALSE]
}

# Median-rank plotting positions, one per distinct failure time. Johnson's
# adjusted rank of a failure is i' = i_prev + (n + 1 - i_prev) / (1 + r),
# where r counts the units still at risk (the failing one included). So
# n + 1 - i' shrinks by the factor r / (r + 1) at each failure, and by
# (r - k + 1) / (r + 1) over k failures at one time, which also serves
# weighted and grouped data. At-risk counts exclude units not yet entered;
# at a tie, failures come before removals and censoring.
plotting_positions <- function(x) {
  u <- unit_table(x)
  n <- sum(u$units)
  fail_times <- sort(unique(u$time[u$event > 0]))
  failures <- vapply(fail_times, function(t) sum(u$event[u$time == t]), numeric(1))
  at_risk <- count_from(u$time, u$units, fail_times) -
    count_from(u$entry, u$units, fail_times)
  factor <- pmax(at_risk - failures + 1, 0) / (at_risk + 1)
  rank <- (n + 1) * (1 - cumprod(factor))
  data.frame(time = fail_times, failures = failures, at_risk = at_risk,
             adjusted_rank = rank, median_rank = (rank - 0.3) / (n + 0.4))
}

# For each t, the total weight of the values at or above t.
count_from <- function(values, weight, t) {
  o <- order(values)
  tail_sums <- rev(cumsum(rev(weight[o])))
  i <- findInterval(t, values[o], left.open = TRUE) + 1
  c(tail_sums, 0)[i]
}

# The product-limit estimate of the data: at each time, `event` units fail
# and the rest of the units leaving there are censored; the units still
# running at the end are censored there; late entrants join at their entry.
product_limit <- function(x) {
  u <- unit_table(x)
  censored <- pmax(u$units - u$event, 0)
  both <- function(v) c(v, v)
  time <- both(u$time)
  entry <- both(u$entry)
  status <- c(rep(1, nrow(u)), rep(0, nrow(u)))
  weight <- c(u$event, censored)
  keep <- weight > 0
  surv <- if (any(entry > 0)) {
    survival::Surv(entry[keep], time[keep], status[keep])
  } else {
    survival::Surv(time[keep], status[keep])
  }
  km <- survival::survfit(surv ~ 1, weights = weight[keep])
  list(time = c(0, km$time), surv = c(1, km$surv))
}
