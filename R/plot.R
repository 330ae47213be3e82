#' Plot a fit
#'
#' `type = "trace"` draws, for each parameter, the trace of every chain and
#' the posterior density of each chain, overlaid. `type = "reliability"`
#' draws the posterior median reliability function \eqn{R(t)} with its
#' credible band over the data's time range, and the product-limit
#' (Kaplan-Meier) estimate of the data as steps; for progressively censored
#' data the units removed at a failure count as censored at its time, and
#' the units still on test at the end as censored at `terminal_time`. Both
#' types together, `type = c("trace", "reliability")`, make one figure.
#'
#' @param x A `wexlin_fit` from [weibull_mcmc()].
#' @param type `"trace"`, `"reliability"` or both.
#' @param level Probability of the credible band.
#' @param n_grid Number of times at which the band is evaluated.
#' @param ... Further graphical parameters for the reliability panel.
#' @return `x`, invisibly.
#' @examples
#' fit <- weibull_mcmc(ball_bearings$time, seed = 1)
#' plot(fit)
#' plot(fit, type = "reliability")
#' @export
plot.wexlin_fit <- function(x, type = "trace", level = 0.95, n_grid = 200, ...) {
  call <- sys.call()
  types <- c("trace", "reliability")
  if (!is.character(type) || length(type) < 1 || !all(type %in% types)) {
    wexlin_abort(sprintf("`type` must be \"trace\", \"reliability\" or both, not %s.",
                         describe(type)), call)
  }
  check_level(level, call)
  n_grid <- check_whole(n_grid, "n_grid", 2, call = call)
  mention_unconverged(x)
  variables <- dimnames(x$draws)$variable
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  if ("trace" %in% type) {
    rows <- length(variables) + ("reliability" %in% type)
    ids <- c(seq_len(2 * length(variables)),
             if ("reliability" %in% type) rep(2 * length(variables) + 1, 2))
    graphics::layout(matrix(ids, nrow = rows, byrow = TRUE))
    graphics::par(mar = c(4, 4, 2.5, 1))
    for (v in variables) {
      trace_panel(x, v)
      density_panel(x, v)
    }
  }
  if ("reliability" %in% type) reliability_panel(x, level, n_grid, ...)
  invisible(x)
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

trace_panel <- function(x, variable) {
  values <- chain_matrix(x, variable)
  thin <- if (is.null(x$settings$thin)) 1L else x$settings$thin
  iterations <- x$settings$warmup + thin * seq_len(nrow(values))
  graphics::matplot(iterations, values, type = "l", lty = 1,
                    col = chain_colours(ncol(values)), xlab = "Iteration",
                    ylab = variable, main = paste("Trace of", variable))
}

density_panel <- function(x, variable) {
  values <- chain_matrix(x, variable)
  colours <- chain_colours(ncol(values))
  dens <- lapply(seq_len(ncol(values)), function(k) chain_density(values[, k]))
  graphics::plot(range(unlist(lapply(dens, `[[`, "x"))),
                 c(0, max(unlist(lapply(dens, `[[`, "y")))), type = "n",
                 xlab = variable, ylab = "Density",
                 main = paste("Posterior of", variable))
  for (k in seq_along(dens)) graphics::lines(dens[[k]], col = colours[k])
}

# A chain that never moved has no spread for a kernel density.
chain_density <- function(v) {
  if (length(unique(v)) < 2) return(list(x = rep(v[1], 2), y = c(0, 1)))
  stats::density(v)
}

reliability_panel <- function(x, level, n_grid, ...) {
  upper_time <- max(x$data$time, if (!is.null(x$terminal)) x$terminal$time)
  grid <- seq(0, upper_time, length.out = n_grid)
  band <- reliability(x, grid, level = level)
  graphics::plot(range(grid), c(0, 1), type = "n", xlab = "Time",
                 ylab = "Reliability R(t)",
                 main = sprintf("Reliability, with %g%% credible band", 100 * level),
                 ...)
  graphics::polygon(c(grid, rev(grid)), c(band$lower, rev(band$upper)),
                    col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
  graphics::lines(grid, band$estimate, col = "steelblue4", lwd = 2)
  km <- product_limit(x)
  graphics::lines(km$time, km$surv, type = "s", lwd = 1.5)
  graphics::legend("topright", bty = "n",
                   legend = c("posterior median", "credible band", "Kaplan-Meier"),
                   col = c("steelblue4", grDevices::adjustcolor("steelblue", 0.3), "black"),
                   lwd = c(2, 8, 1.5))
}

# The product-limit estimate of the data: at each time, `event` units fail
# and the rest of the 1 + `removed` units leaving the test there are
# censored; the units still running at the end are censored there.
product_limit <- function(x) {
  d <- x$data
  censored <- pmax(1 + d$removed - d$event, 0)
  time <- c(d$time, d$time)
  status <- c(rep(1, nrow(d)), rep(0, nrow(d)))
  weight <- c(d$event, censored)
  if (!is.null(x$terminal) && x$terminal$count > 0) {
    time <- c(time, x$terminal$time)
    status <- c(status, 0)
    weight <- c(weight, x$terminal$count)
  }
  keep <- weight > 0
  km <- survival::survfit(survival::Surv(time[keep], status[keep]) ~ 1,
                          weights = weight[keep])
  list(time = c(0, km$time), surv = c(1, km$surv))
}
