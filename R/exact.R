#' Independent draws from the exact posterior of a Weibull lifetime model
#'
#' Draws the shape \eqn{\alpha} and scale \eqn{\beta} of a Weibull lifetime
#' model from their exact posterior under the prior \eqn{1/(\alpha\beta)},
#' the same posterior [weibull_mcmc()] samples, without a Markov chain: the
#' draws are independent, so they need no warm-up and no convergence
#' diagnostics, and their only error besides the Monte Carlo error is that
#' of a one-dimensional quadrature, far below it.
#'
#' @section Method:
#' With \eqn{d = \sum_j e_j}, \eqn{A = \sum_j e_j \log x_j} and
#' \eqn{S(\alpha) = \sum_j w_j x_j^\alpha + c T^\alpha}, where
#' \eqn{w_j = 1 + r_j} and \eqn{c, T} are the terminal count and time,
#' integrating \eqn{\beta} out leaves the density of \eqn{\theta = \log\alpha},
#' \deqn{\log p(\theta) = (d - 1)\theta + \alpha A - d \log S(\alpha) + const,}
#' and given \eqn{\alpha}, \eqn{\beta^{-\alpha}} follows a Gamma distribution
#' with shape \eqn{d} and rate \eqn{S(\alpha)}. `weibull_exact()` writes
#' \eqn{\log S(\alpha) = \log W + \alpha M(\theta)}, with \eqn{W = S(0)} the
#' total survival weight and \eqn{M} bounded and smooth, and evaluates
#' \eqn{M} and its first two derivatives in log space (a log-sum-exp over the
#' times, centred at their failure-weighted mean) at grid points placed
#' outward from the mode of \eqn{p(\theta)}: a quarter of the local standard
#' deviation apart for small data (up to one for large data, where the
#' interpolation error falls like \eqn{1/d^2}), closer where the slope is
#' steep, at most 1 apart, until the density has fallen by a factor of
#' \eqn{e^{-40}}. Between grid points \eqn{M} is interpolated by quintic
#' Hermite polynomials. Each draw of \eqn{\theta} inverts the distribution
#' function of the interpolated density (Gauss-Legendre quadrature on
#' sub-cells, Newton's method), and \eqn{\beta} follows from a Gamma draw.
#'
#' @section Accuracy:
#' On data from 2 to 100,000 times, complete, censored (up to 90\%),
#' progressively censored or with a terminal term, with times from 1e-6 to
#' 1e9 and shapes from 0.05 to 50, the 0.1\%, 50\% and 99.9\% points of
#' \eqn{\alpha} and \eqn{\beta} implied by the grid agree with those of a grid
#' eight times finer to a relative 1e-6 or better (4e-7 for two failures,
#' below 1e-8 from three failures on, below 1e-12 for large data; see
#' `bench/exact.R`). The draws are exact up to that error, far below the
#' Monte Carlo error of any feasible number of draws (about 1e-2 relative
#' for the median from 4000 draws). With event weights summing to little
#' more than 1, the posterior puts mass on shapes so small that the extreme
#' draws of \eqn{\beta} leave the range of double precision (0 or `Inf`);
#' [reliability()], [life_quantile()] and [mean_life()] then use the kept
#' \eqn{\beta^{-\alpha}}, which stays in range. Data whose posterior
#' reaches beyond double precision are refused, by both fitters, with a
#' `wexlin_error`: event weights summing to so little above 1 that more
#' than 1e-12 of the mass lies at shapes below \eqn{e^{-700}} (d = 1.03 is
#' refused, 1.04 accepted, for three times), shapes beyond \eqn{e^{700}},
#' and event weights so large (above about 1e15) that the rounding of the
#' log density exceeds its spread. Where \eqn{\alpha} times the spread of
#' the log times exceeds 30, the grid is twice as fine (an error of 1e-7
#' with \eqn{\alpha} near 1e250).
#' The work is \eqn{O(n)} for each of some 25 to 100 grid points plus
#' \eqn{O(1)} per draw: 4000 draws from 100,000 times take about 0.2 s.
#'
#' @section When to use which fitter:
#' For the model both fit, `weibull_exact()` is faster, exact and needs no
#' diagnostics: prefer it. [weibull_mcmc()] runs the package's Metropolis
#' routine, for comparisons with other samplers, for checks of the routine
#' itself, and as the general path for likelihoods the exact sampler may
#' not cover.
#'
#' @inheritParams weibull_mcmc
#' @param draws Number of independent draws.
#' @param seed `NULL`, or one whole number making the draws reproducible; with
#'   a seed, R's own random state is left as it was (and the draws do not
#'   depend on [RNGkind()]). With `NULL` the draws come from R's current
#'   random state.
#'
#' @return An object of class `wexlin_fit` like that of [weibull_mcmc()],
#'   whose `draws` array has one chain of `draws` iterations, with `method =
#'   "exact"`, `acceptance` all `NA`, and `settings` holding `draws`, `seed`,
#'   `warmup = 0`, `grid_points` and the `mode` of \eqn{\alpha}'s marginal.
#'   All methods for fits apply: print, summary, plot, [reliability()],
#'   [life_quantile()], [mean_life()] and the conversions.
#'
#' @examples
#' fit <- weibull_exact(ball_bearings$time, seed = 1)
#' fit
#' life_quantile(fit, 0.1) # B10 life
#'
#' # Progressively Type-II censored data.
#' fluid <- weibull_exact(insulating_fluid$time,
#'                        removed = insulating_fluid$removed, seed = 1)
#' summary(fluid)
#'
#' # Ten units, stopped at 60 hours with six still running.
#' weibull_exact(c(12, 30, 41, 55), terminal_time = 60, terminal_count = 6,
#'               seed = 1)
#' @export
weibull_exact <- function(time, event = 1, removed = 0, terminal_time = NULL,
                          terminal_count = 0, draws = 4000, seed = NULL,
                          weights = NULL, entry = NULL, prior = NULL,
                          data = NULL) {
  call <- match.call()
  if (!missing(time) && inherits(time, "formula")) {
    return(fit_formula(weibull_exact, call, parent.frame()))
  }
  check_no_data(data, call)
  life <- fit_inputs(time, event, removed, terminal_time, terminal_count,
                     weights, entry, prior, call, event_given = !missing(event))
  stats <- marginal_stats(life$rows$data, life$rows$terminal)
  draws <- check_draws(draws, call)
  seed <- check_seed(seed, call)
  # The inversion holds about fifty numbers per draw at once (measured).
  check_memory(
    400 * draws,
    sprintf("`draws` = %d (about 400 bytes per draw while drawing)", draws),
    "Ask for fewer `draws`.", call
  )

  started <- proc.time()[["elapsed"]]
  grid <- check_grid_reach(shape_grid(stats), stats, call)
  values <- exact_draws(grid, stats, draws, seed)
  fit <- new_exact_fit(values, life, grid, draws, seed, call,
                       elapsed = proc.time()[["elapsed"]] - started)
  # beta^(-alpha) on the centred time scale, which stays in range when beta
  # does not (shapes near 0), for reliability() and its kin.
  fit$log_v <- list(values = values$log_v, centre = stats$centre)
  add_field_parts(fit, life)
}

new_exact_fit <- function(values, life, grid, draws, seed, call, elapsed) {
  variables <- c("alpha", "beta")
  array_draws <- runs_array(list(list(draws = cbind(alpha = values$alpha,
                                                    beta = values$beta))))
  structure(
    list(draws = array_draws,
         acceptance = matrix(NA_real_, 1, 2,
                             dimnames = list(chain = "1", variable = variables)),
         data = life$data, terminal = life$terminal, method = "exact",
         settings = list(draws = draws, seed = seed, warmup = 0L,
                         grid_points = length(grid$theta),
                         mode = exp(grid$mode)),
         call = call, elapsed = elapsed),
    class = "wexlin_fit"
  )
}

# Draws theta by inverting the marginal's distribution function, then
# v = beta^(-alpha) from its Gamma, in that order, from R's generator.
exact_draws <- function(grid, stats, draws, seed) {
  random <- with_seed(seed, {
    list(u = stats::runif(draws), gamma = stats::rgamma(draws, shape = stats$d))
  }, kind = "Mersenne-Twister", normal.kind = "Inversion",
  sample.kind = "Rejection")
  u <- random$u
  gamma <- random$gamma
  theta <- shape_quantile(grid, u)
  alpha <- exp(theta)
  log_v <- log(gamma) - grid_log_survival(grid, theta)
  list(alpha = alpha, beta = exp(log_scale_from(alpha, log_v, stats)),
       log_v = log_v)
}

# ---- log S and its derivatives ------------------------------------------

# log S(alpha) on the centred scale is log W + alpha M(theta), with W = S(0),
# the total survival weight, and theta = log(alpha). M is bounded (between
# the smallest and largest log time) and smooth at both ends, so it is what
# the grid interpolates: an error in M moves log beta = centre - (log G -
# log S) / alpha by that error itself, at every shape. For each theta this
# returns M and its first two derivatives in theta, and the pieces of log S:
# with the weights q_j = w_j x_j^alpha / S, m1 = E_q[log x] and
# var = Var_q[log x], M' = m1 - M and M'' = alpha var - M'.
shape_terms <- function(theta, stats) {
  log_x <- stats$log_x
  weight <- stats$weight
  used <- weight != 0
  top <- max(log_x[used])
  spread <- max(abs(log_x[used]))
  total_weight <- sum(weight)
  share <- weight / total_weight
  out <- matrix(NA_real_, length(theta), 5,
                dimnames = list(NULL, c("M", "M1", "M2", "m1", "var")))
  for (i in seq_along(theta)) {
    alpha <- exp(theta[i])
    shift <- alpha * top
    terms <- weight * exp(alpha * log_x - shift)
    total <- sum(terms)
    m1 <- sum(terms * log_x) / total
    centred <- log_x - m1
    variance <- sum(terms * centred * centred) / total
    # log(S / W) without cancellation when alpha is small.
    log_ratio <- if (alpha * spread <= 0.5) {
      log1p(sum(share * expm1(alpha * log_x)))
    } else {
      shift + log(total) - log(total_weight)
    }
    M <- log_ratio / alpha
    M1 <- m1 - M
    out[i, ] <- c(M, M1, alpha * variance - M1, m1, variance)
  }
  attr(out, "log_total_weight") <- log(total_weight)
  out
}

# log S(alpha) on the centred scale, for each theta, from shape_terms().
log_survival_from <- function(theta, terms) {
  attr(terms, "log_total_weight") + exp(theta) * terms[, "M"]
}

# Log density of theta and its first two derivatives:
# f = (d - 1) theta + alpha A - d log S, f' = (d - 1) + alpha (A - d m1),
# f'' = alpha (A - d m1) - d alpha^2 var.
marginal_derivatives <- function(theta, stats, terms = shape_terms(theta, stats)) {
  alpha <- exp(theta)
  tilt <- alpha * (stats$A - stats$d * terms[, "m1"])
  cbind(
    value = (stats$d - 1) * theta + alpha * stats$A -
      stats$d * log_survival_from(theta, terms),
    first = (stats$d - 1) + tilt,
    second = tilt - stats$d * curvature_term(alpha, terms[, "var"])
  )
}

# alpha^2 var, without Inf * 0 when alpha^2 overflows (shapes beyond 1e154,
# whose weights then sit on one time, var = 0).
curvature_term <- function(alpha, var) {
  square <- alpha^2
  ifelse(is.finite(square), square * var, alpha * (alpha * var))
}

# ---- the grid ---------------------------------------------------------------

# Shapes are held as theta = log(alpha) within +-700: e^700 is about 1e304,
# near the ends of double precision; the grid, the mode and the checks of
# the posterior's reach all stop there.
shape_log_limit <- 700

# The mode of theta's marginal: its log density is concave in alpha, so its
# derivative in theta changes sign once. Bracket that change within the
# limits, then Newton steps kept inside the bracket. A mode beyond a limit
# comes back as that limit.
marginal_mode <- function(stats, limit = shape_log_limit) {
  slope <- function(t) marginal_derivatives(t, stats)[1, ]
  rising <- function(s) isTRUE(s[["first"]] > 0)
  lo <- 0
  hi <- 0
  step <- 1
  if (rising(slope(0))) {
    repeat {
      hi <- min(hi + step, limit)
      if (!rising(slope(hi)) || hi >= limit) break
      lo <- hi
      step <- 2 * step
    }
  } else {
    repeat {
      lo <- max(lo - step, -limit)
      if (rising(slope(lo)) || lo <= -limit) break
      hi <- lo
      step <- 2 * step
    }
  }
  t <- (lo + hi) / 2
  for (i in 1:100) {
    s <- slope(t)
    if (rising(s)) lo <- t else hi <- t
    newton <- t - s[["first"]] / s[["second"]]
    t_new <- if (is.finite(newton) && newton > lo && newton < hi) newton else (lo + hi) / 2
    if (abs(t_new - t) < 1e-12 * max(1, abs(t))) {
      t <- t_new
      break
    }
    t <- t_new
  }
  t
}

# The data's marginal statistics and the shape grid on them, which
# weibull_mcmc() needs twice (for the step sizing and for the comparison of
# its quantiles with the exact ones): built once and passed on. `grid` is
# NULL when the marginal cannot be gridded.
exact_marginal <- function(data, terminal) {
  stats <- marginal_stats(data, terminal)
  list(stats = stats, grid = tryCatch(shape_grid(stats), error = function(e) NULL))
}

# Grid points outward from the mode. Each step is `spacing` times the local
# standard deviation, and at most `spacing * 4` divided by the local slope,
# so that the log density falls by no more than about two between points;
# stops where it has fallen by `depth`, or at the limit |theta| = 700. Each
# step moves theta by at least 64 units in its last place, so the walk ends
# even on a posterior narrower than double precision resolves (which
# check_shape_range() refuses before). `tails` records, for each end, the
# log density there relative to the mode and whether it stopped at the
# limit before falling by `depth`.
shape_grid <- function(stats, spacing = NULL, depth = 40, max_step = 1,
                       limit = shape_log_limit) {
  mode <- marginal_mode(stats, limit)
  if (is.null(spacing)) {
    spacing <- default_spacing(
      stats$d, exp(mode) * max(abs(stats$log_x[stats$weight != 0])))
  }
  at_terms <- shape_terms(mode, stats)
  at_mode <- marginal_derivatives(mode, stats, at_terms)
  top <- at_mode[1, "value"]
  scale <- 1 / sqrt(max(-at_mode[1, "second"], 1e-12))
  walk <- function(direction) {
    theta <- numeric()
    rows <- list()
    current <- mode
    slope <- 0
    curvature <- at_mode[1, "second"]
    fall <- 0
    open <- FALSE
    repeat {
      if (direction * current >= limit) {
        open <- TRUE
        break
      }
      local <- min(1 / sqrt(max(-curvature, 1e-300)), 4 / max(abs(slope), 1e-300))
      step <- max(min(spacing * local, 4 * scale, max_step),
                  64 * .Machine$double.eps * max(1, abs(current)))
      current <- current + direction * step
      if (direction * current >= limit) current <- direction * limit
      L <- shape_terms(current, stats)
      f <- marginal_derivatives(current, stats, L)
      theta <- c(theta, current)
      rows[[length(rows) + 1]] <- L
      fall <- f[1, "value"] - top
      if (!(fall >= -depth)) break
      slope <- f[1, "first"]
      curvature <- f[1, "second"]
    }
    list(theta = theta, L = do.call(rbind, c(rows, list(matrix(
      numeric(), 0, 5, dimnames = list(NULL, colnames(at_terms)))))),
      tail = c(fall = fall, open = open))
  }
  left <- walk(-1)
  right <- walk(1)
  order_left <- rev(seq_along(left$theta))
  theta <- c(left$theta[order_left], mode, right$theta)
  L <- rbind(left$L[order_left, , drop = FALSE], shape_terms(mode, stats),
             right$L)
  grid <- build_grid(theta, L, stats, mode, top, log(sum(stats$weight)))
  grid$tails <- rbind(left = left$tail, right = right$tail)
  grid
}

# A quarter of a standard deviation for small data. The interpolation error
# of the log density grows like d h^6 for a step h in theta, and the
# standard deviation of theta shrinks like 1 / sqrt(d), so in units of the
# standard deviation the error falls like 1 / d^2: larger data take wider
# steps, up to one standard deviation. Where alpha times the spread of the
# log times (`reach`, at the mode) is large, M = log(S / W) / alpha is
# mostly its term log(share at the largest time) / alpha, which varies like
# e^-theta and interpolates less well: half the spacing there (measured on
# two failures: 1e-6 at reach 100 and 6.5e-6 at reach 1e250 become 2e-8
# and 1e-7).
default_spacing <- function(d, reach = 0) {
  0.25 * min(4, max(1, (d / 100)^(1 / 3))) / (if (reach > 30) 2 else 1)
}

# Quintic Hermite coefficients of M on each cell (in t = (theta -
# theta_k) / width), and the distribution function's table: each cell split
# into `pieces` sub-cells integrated by Gauss-Legendre quadrature.
build_grid <- function(theta, L, stats, mode, top, log_total_weight, pieces = 8) {
  k <- length(theta) - 1
  width <- diff(theta)
  y0 <- L[-(k + 1), 1]
  y1 <- L[-1, 1]
  c1 <- width * L[-(k + 1), 2]
  c2 <- width^2 * L[-(k + 1), 3] / 2
  r0 <- y1 - (y0 + c1 + c2)
  r1 <- width * L[-1, 2] - (c1 + 2 * c2)
  r2 <- width^2 * L[-1, 3] - 2 * c2
  coef <- cbind(y0, c1, c2, 10 * r0 - 4 * r1 + r2 / 2,
                -15 * r0 + 7 * r1 - r2, 6 * r0 - 3 * r1 + r2 / 2)
  grid <- list(theta = theta, width = width, coef = coef, d = stats$d,
               A = stats$A, mode = mode, top = top,
               log_total_weight = log_total_weight)
  edges <- sort(unique(c(outer(seq(0, 1, length.out = pieces + 1)[-(pieces + 1)],
                               width) + rep(theta[-(k + 1)], each = pieces),
                         theta[k + 1])))
  mass <- piece_mass(grid, edges[-length(edges)], edges[-1])
  grid$edges <- edges
  grid$cumulative <- c(0, cumsum(mass))
  grid
}

# Gauss-Legendre nodes and weights on [0, 1], 8 points.
gauss_legendre <- local({
  x <- c(-0.9602898564975363, -0.7966664774136267, -0.5255324099163290,
         -0.1834346424956498, 0.1834346424956498, 0.5255324099163290,
         0.7966664774136267, 0.9602898564975363)
  w <- c(0.1012285362903763, 0.2223810344533745, 0.3137066458778873,
         0.3626837833783620, 0.3626837833783620, 0.3137066458778873,
         0.2223810344533745, 0.1012285362903763)
  list(x = (x + 1) / 2, w = w / 2)
})

# Interpolated log S at each theta (inside the grid's range), from M.
grid_log_survival <- function(grid, theta) {
  cell <- findInterval(theta, grid$theta, all.inside = TRUE)
  t <- (theta - grid$theta[cell]) / grid$width[cell]
  co <- grid$coef[cell, , drop = FALSE]
  M <- co[, 1] + t * (co[, 2] + t * (co[, 3] + t * (co[, 4] + t * (co[, 5] + t * co[, 6]))))
  grid$log_total_weight + exp(theta) * M
}

# Density of theta relative to its value at the mode.
grid_density <- function(grid, theta) {
  exp((grid$d - 1) * theta + exp(theta) * grid$A -
        grid$d * grid_log_survival(grid, theta) - grid$top)
}

# Mass of the interpolated density on [a, b], elementwise.
piece_mass <- function(grid, a, b) {
  gl <- gauss_legendre
  h <- b - a
  nodes <- outer(h, gl$x) + a
  values <- matrix(grid_density(grid, c(nodes)), nrow = length(a))
  h * drop(values %*% gl$w)
}

# Quantiles of theta for shares u: the sub-cell holding each, a first guess
# that takes the log density as linear across the sub-cell, then Newton's
# method on the mass from the sub-cell's start (4-point Gauss-Legendre, ample
# on a sub-cell), kept inside the sub-cell. Each draw's cell polynomial is
# looked up once.
shape_quantile <- function(grid, u) {
  cumulative <- grid$cumulative
  target <- u * cumulative[length(cumulative)]
  piece <- findInterval(target, cumulative, all.inside = TRUE)
  a <- grid$edges[piece]
  b <- grid$edges[piece + 1]
  h <- b - a
  left <- target - cumulative[piece]
  log_density <- cell_log_density(grid, findInterval(a, grid$theta, all.inside = TRUE))
  slope <- log_density(b) - log_density(a)
  share <- pmin(pmax(left / (cumulative[piece + 1] - cumulative[piece]), 0), 1)
  s <- ifelse(abs(slope) < 1e-8, share, log1p(share * expm1(slope)) / slope)
  t <- a + h * pmin(pmax(s, 0), 1)
  x <- c(0.0694318442029737, 0.3300094782075719, 0.6699905217924281, 0.9305681557970263)
  w <- c(0.1739274225687269, 0.3260725774312731, 0.3260725774312731, 0.1739274225687269)
  for (i in 1:6) {
    span <- t - a
    mass <- 0
    for (j in 1:4) mass <- mass + w[j] * exp(log_density(a + span * x[j]))
    step <- (span * mass - left) / exp(log_density(t))
    step[!is.finite(step)] <- 0
    t <- pmin(pmax(t - step, a), b)
    if (all(abs(step) <= 1e-13 * h)) break
  }
  t
}

# The interpolated log density (relative to the mode) as a function of theta,
# for given cells, one per element.
cell_log_density <- function(grid, cell) {
  start <- grid$theta[cell]
  width <- grid$width[cell]
  co <- grid$coef[cell, , drop = FALSE]
  function(theta) {
    t <- (theta - start) / width
    M <- co[, 1] + t * (co[, 2] + t * (co[, 3] + t * (co[, 4] + t * (co[, 5] + t * co[, 6]))))
    alpha <- exp(theta)
    (grid$d - 1) * theta + alpha * grid$A -
      grid$d * (grid$log_total_weight + alpha * M) - grid$top
  }
}

# ---- reference quantiles ------------------------------------------------

# P(alpha <= e^theta) from the grid: the mass of the sub-cells below theta
# and of the part of its own below it, over the whole mass.
shape_cdf <- function(grid, theta) {
  edges <- grid$edges
  cumulative <- grid$cumulative
  inside <- pmin(pmax(theta, edges[1]), edges[length(edges)])
  piece <- findInterval(inside, edges, all.inside = TRUE)
  mass <- cumulative[piece] + piece_mass(grid, edges[piece], inside)
  mass / cumulative[length(cumulative)]
}

# P(beta <= e^log_b) = E[P(v >= b^(-alpha) | alpha)], v ~ Gamma(d, S(alpha)),
# integrated over the grid's cells: a function of one log_b.
scale_cdf_for <- function(grid, stats) {
  gl <- gauss_legendre
  a <- grid$theta[-length(grid$theta)]
  h <- grid$width
  theta <- c(outer(h, gl$x) + a)
  weight <- c(outer(h, gl$w)) * grid_density(grid, theta)
  weight <- weight / sum(weight)
  log_s <- grid_log_survival(grid, theta)
  alpha <- exp(theta)
  function(log_b) {
    # log(b^(-alpha) S) on the centred scale.
    sum(weight * stats::pgamma(exp(log_s - alpha * (log_b - stats$centre)),
                               shape = stats$d, lower.tail = FALSE))
  }
}

# Quantiles of alpha and beta implied by a grid, without sampling: those of
# theta by inversion; those of beta by root-finding on scale_cdf_for(). For
# accuracy checks.
exact_quantiles <- function(grid, stats, probs,
                            scale_cdf = scale_cdf_for(grid, stats)) {
  beta <- vapply(probs, function(p) {
    f <- function(lb) scale_cdf(lb) - p
    lo <- stats$centre - 1
    hi <- stats$centre + 1
    while (f(lo) > 0) lo <- lo - 2 * (hi - lo)
    while (f(hi) < 0) hi <- hi + 2 * (hi - lo)
    exp(stats::uniroot(f, c(lo, hi), tol = 1e-13)$root)
  }, numeric(1))
  data.frame(p = probs, alpha = exp(shape_quantile(grid, probs)), beta = beta)
}
