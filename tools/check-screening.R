# Developer and CI check: each screen's estimate must lie within its bound
# of the exact increment, in every state the sampler would screen. Builds
# tools/screening-bound.cpp beside a copy of the sampler's source with the
# compiler flags in effect (R_MAKEVARS_USER selects e.g. -march=haswell),
# evaluates random and adversarial states, hill-climbs from the worst of
# them, prints the largest ratio |estimate - exact| / bound per move and
# fails when any ratio exceeds 1.
# Run from the repository root: Rscript tools/check-screening.R [n_cases]
args <- commandArgs(trailingOnly = TRUE)
n_cases <- if (length(args) > 0) as.integer(args[[1]]) else 40000L
build <- tempfile("screening")
dir.create(build)
invisible(file.copy("src/sampler.cpp", file.path(build, "sampler_copy.h")))
invisible(file.copy("tools/screening-bound.cpp", build))
Rcpp::sourceCpp(file.path(build, "screening-bound.cpp"), cacheDir = build)
# The routine's range check: max(alpha, 1) (K + |log beta| + margin) <= 700.
margin <- range_check_margin()

pick <- function(x) x[sample.int(length(x), 1)]
log_uniform <- function(n, lo, hi) exp(runif(n, log(lo), log(hi)))

# A proposal step on the log scale: an ordinary one, one 1e-9 to 1e-12 of
# the current value, one floating-point neighbour, or none at all.
proposal <- function(x) {
  switch(pick(c("normal", "normal", "tiny", "tiny", "ulp", "same")),
         normal = exp(rnorm(1, 0, 0.05) + log(x)),
         tiny = exp(pick(c(-1, 1)) * log_uniform(1, 1e-12, 1e-9) + log(x)),
         ulp = x * (1 + pick(c(-1, 1)) * 2^-52),
         same = x)
}

# Data of one of several adversarial kinds, and a state around it.
random_case <- function() {
  kind <- pick(c("random", "heavy", "mixed", "far", "limit", "small", "ties",
                 "tiny_weights"))
  n <- pick(c(1, 2, 5, 10, 50, 300))
  scale <- switch(kind, small = log_uniform(1, 1e-12, 1e-3),
                  exp(runif(1, -20, 20)))
  shape <- log_uniform(1, 0.05, 30)
  times <- pmax(rweibull(n, shape, scale), 1e-300)
  if (kind %in% c("heavy", "ties")) times <- rep(pick(c(1, scale, times[1])), n)
  events <- switch(kind,
    heavy = rep(log_uniform(1, 1e6, 1e13), n) * sample(c(1, 1, 0.5), n, TRUE),
    mixed = runif(n, -3, 3),
    sample(c(0, 1, 0.5, 3), n, TRUE))
  removals <- switch(kind,
    heavy = rpois(n, 1) * log_uniform(1, 1, 1e12),
    mixed = runif(n, -2.5, 2) * sample(c(1, 1, 0), n, TRUE),
    # Weights w = 1 + r of a few 2^-52: with small powers, subnormal terms.
    tiny_weights = -1 + sample(1:3, n, TRUE) * 2^-52,
    rpois(n, 1) * runif(1, 0, 3))
  if (kind == "tiny_weights") events <- events * log_uniform(n, 1e-320, 1e-280)
  if (kind == "mixed") removals[sample.int(n, n %/% 3)] <- -1
  beta <- switch(kind,
    far = scale * exp(pick(c(-1, 1)) * runif(1, 3, 25)),
    scale * exp(rnorm(1, 0, 0.5)))
  alpha <- shape * exp(rnorm(1, 0, 0.3))
  use_terminal <- runif(1) < 0.5
  terminal_time <- max(times) * runif(1, 1, 3)
  if (kind == "limit") {
    # Shapes that put the largest exponent just inside the screening range.
    reach <- max(abs(log(c(times, if (use_terminal) terminal_time)))) +
      abs(log(beta)) + margin
    alpha <- runif(1, 0.9, 1) * 700 / reach
  }
  terminal_count <- pick(c(rpois(1, 5), runif(1, -2, 2), 1e9))
  if (kind == "tiny_weights") terminal_count <- log_uniform(1, 1e-320, 1e-280)
  list(times = times, events = events, removals = removals,
       use_terminal = use_terminal, terminal_time = terminal_time,
       terminal_count = terminal_count,
       alpha = alpha, log_beta_path = scale_path(beta),
       alpha_new = proposal(alpha), beta_new = proposal(beta))
}

# The log-scales since the cached survival sum was taken (at the first), to
# the current one: accepted scale moves after the last accepted shape move.
scale_path <- function(beta) {
  steps <- rnorm(pick(c(0, 0, 1, 3, 30, 300)), 0, pick(c(0.05, 0.05, 0.5)))
  log(beta) + c(rev(cumsum(rev(steps))), 0)
}

# States aimed at the screens' rate form of their bounds, where one rate
# stands for every coefficient: |e^z - 1| up to e^700 over a tiny sum; f S
# underflowing at the current scale and then magnified by e^z - 1; signed
# weights far apart in size; f compounded over thousands of accepted scale
# moves (factor_err near its limit); event and removal weights up to 1e15
# near the mode, with steps of a few ulps; shapes just inside the screening
# range; and data whose proposals' sums come from the shape table with a
# factor e^{a (L - log b)} far from 1.
rate_case <- function() {
  kind <- pick(c("huge_z", "underflow", "signed", "factor_err", "heavy",
                 "limit", "table"))
  k <- list(use_terminal = FALSE, terminal_time = 0, terminal_count = 0)
  if (kind == "huge_z") {
    a <- log_uniform(1, 0.3, 3)
    n <- pick(c(1, 3, 20))
    k$times <- exp(rnorm(n, 0, 0.3))
    lb <- runif(1, -2, 2)
    reach <- 700 / max(a, 1) - max(abs(log(k$times))) - margin
    w <- 10^runif(1, -300, -200)
    k$events <- sample(c(0, 1, 1e-250, -1e-250), n, TRUE)
    k$removals <- w * sample(1:2, n, TRUE) - 1 + sample(c(0, 0, 2), n, TRUE)
    k$use_terminal <- runif(1) < 0.5
    k$terminal_time <- max(k$times) * 1.1
    k$terminal_count <- pick(c(w, -w, 1e-300))
    k$alpha <- a
    k$log_beta_path <- lb
    k$alpha_new <- a * exp(rnorm(1, 0, 0.05))
    k$beta_new <- exp(pick(c(1, -1)) * runif(1, 0.5, 1) * reach)
  } else if (kind == "underflow") {
    a <- runif(1, 50, 150)
    n <- pick(0:3)
    k$times <- exp(rnorm(n, 0, 0.01))
    k$events <- sample(c(0, 1e-310), n, TRUE)
    k$removals <- rep(10^runif(1, -320, -300) - 1, n)
    k$use_terminal <- TRUE
    k$terminal_time <- 1
    k$terminal_count <- 10^runif(1, -320, -300)
    k$alpha <- a
    k$log_beta_path <- seq(0, runif(1, 0.5, 3), length.out = pick(2:20))
    k$alpha_new <- a * 1.001
    k$beta_new <- exp(max(k$log_beta_path) - runif(1, 1, 690 / a - 1))
  } else if (kind == "signed") {
    n <- pick(c(2, 5, 40))
    k$times <- exp(rnorm(n))
    k$events <- rnorm(n) * 10^runif(1, 0, 12)
    k$removals <- sample(c(-2, -1, -1.5, 0, 3), n, TRUE) * 10^runif(1, 0, 12)
    k$use_terminal <- runif(1) < 0.5
    k$terminal_time <- max(k$times) * 1.5
    k$terminal_count <- rnorm(1) * 1e6
    k$alpha <- exp(runif(1, -1, 2.5))
    k$log_beta_path <- scale_path(exp(rnorm(1)))
    k$alpha_new <- proposal(k$alpha)
    k$beta_new <- pick(c(proposal(exp(tail(k$log_beta_path, 1))),
                         exp(tail(k$log_beta_path, 1) + 2)))
  } else if (kind == "factor_err") {
    a <- runif(1, 20, 50)
    top <- 700 / a - 2
    steps <- rnorm(pick(c(2000, 4000, 6000)), 0, 0.003)
    k$times <- exp(rnorm(5, 0, 0.2))
    k$events <- rep(10^runif(1, 0, 10), 5)
    k$removals <- rep(0, 5)
    k$alpha <- a
    k$log_beta_path <- pmin(pmax(top - 0.5 + c(0, cumsum(steps)), top - 2), top)
    k$alpha_new <- proposal(a)
    k$beta_new <- proposal(exp(tail(k$log_beta_path, 1)))
  } else if (kind == "heavy") {
    n <- pick(c(1, 10, 100))
    k$times <- exp(rnorm(1, 0, 5)) * exp(sample(c(0, 1e-9, rnorm(1)), n, TRUE))
    a <- exp(runif(1, -1, 3))
    k$events <- rep(10^runif(1, 12, 15), n)
    k$removals <- sample(c(0, 1e14, 1e15), n, TRUE)
    lb <- log(sum((1 + k$removals) * k$times^a) / sum(k$events)) / a
    step <- function() pick(c(1, -1)) * 10^runif(1, -14, -8)
    k$alpha <- a
    k$log_beta_path <- lb + c(rnorm(pick(0:3), 0, 1e-8), 0)
    k$alpha_new <- a * exp(step())
    k$beta_new <- exp(lb + step())
  } else if (kind == "limit") {
    n <- pick(c(1, 5, 30))
    # Spread times and scales, or all near 1, where the shapes reach 700 / margin.
    spread <- pick(c(1, 0.003))
    k$times <- exp(rnorm(n, 0, 3 * spread))
    lb <- rnorm(1, 0, 2 * spread)
    k$events <- sample(c(0, 1, 1e8), n, TRUE)
    k$removals <- sample(c(0, 5, -2), n, TRUE)
    k$use_terminal <- runif(1) < 0.5
    k$terminal_time <- max(k$times)
    k$terminal_count <- pick(c(1, 1e-300, 1e9))
    reach <- max(abs(log(c(k$times, if (k$use_terminal) k$terminal_time)))) + abs(lb) + margin
    k$alpha <- 700 / reach * (1 - 10^runif(1, -12, -2))
    k$log_beta_path <- lb + c(rev(cumsum(rnorm(pick(0:5), 0, 0.01))), 0)
    k$alpha_new <- k$alpha * exp(-abs(rnorm(1, 0, 0.05)))
    k$beta_new <- exp(tail(k$log_beta_path, 1) * (1 - 1e-3))
  } else {
    n <- pick(c(3, 30, 300))
    s0 <- exp(runif(1, -30, 30))
    a <- exp(runif(1, -2, 3.5))
    k$times <- rweibull(n, a, s0)
    k$events <- sample(c(0, 1, 1e9), n, TRUE)
    k$removals <- sample(c(0, 1e-10, 1e12), n, TRUE)
    k$use_terminal <- runif(1) < 0.5
    k$terminal_time <- max(k$times) * 1.2
    k$terminal_count <- pick(c(1, 1e12))
    k$alpha <- a
    k$log_beta_path <- scale_path(s0 * exp(pick(c(0, 1, -1)) * runif(1, 0, 300 / a)))
    k$alpha_new <- proposal(a)
    k$beta_new <- proposal(exp(tail(k$log_beta_path, 1)))
  }
  k
}

set.seed(20261220)
cases <- c(replicate(n_cases, random_case(), simplify = FALSE),
           replicate(n_cases %/% 4, rate_case(), simplify = FALSE))
# The state of issue 8: ten observations at time 1, event weight 1e7 each.
cases[[length(cases) + 1]] <- list(
  times = rep(1, 10), events = rep(1e7, 10), removals = rep(0, 10),
  use_terminal = FALSE, terminal_time = 0, terminal_count = 0, alpha = 2.3,
  log_beta_path = 8.7, alpha_new = 2.3, beta_new = exp(8.7) * (1 + 2e-9))

exp_error <- c(screen_exp = screen_exp_max_error(200000L),
               screen_exp_single = screen_exp_single_max_error(200000L))
for (e in names(exp_error)) {
  cat(sprintf("%s(): largest relative error %.2f u (charged: 48 u)\n", e, exp_error[[e]]))
}
# A weighted power that underflows in the cached sum, magnified by the
# factor f = exp(alpha (log beta_s - log beta)) = e^600 after the scale has
# come down from e^6 to 1.
cases[[length(cases) + 1]] <- list(
  times = numeric(), events = numeric(), removals = numeric(),
  use_terminal = TRUE, terminal_time = 1, terminal_count = 1e-200,
  alpha = 100, log_beta_path = seq(6, 0, by = -0.05), alpha_new = 100.1,
  beta_new = 1.05)
# f S underflowing, magnified by a scale move's (beta / beta')^alpha - 1.
cases[[length(cases) + 1]] <- list(
  times = numeric(), events = numeric(), removals = numeric(),
  use_terminal = TRUE, terminal_time = 1, terminal_count = 5.4321e-310,
  alpha = 100, log_beta_path = c(0, 0.1, 0.2), alpha_new = 100,
  beta_new = exp(-6))
# The shape table's tightest state found by hill-climbing on its error
# (0.77 of its bound): a cell's Taylor remainder, charged with the factor
# e^{h |l|} that the true remainder falls short of by little when h |l| is
# small (the cells kept have h |l| up to about 0.4).
cases[[length(cases) + 1]] <- list(
  times = c(4.297773289597056, 25.825070722199303, 0.56109030688216444),
  events = c(1, 1, 1),
  removals = c(1.3000097571426708, 5.7064825806160187, 1489.2160002556307) - 1,
  use_terminal = TRUE, terminal_time = 1.1181069080697359,
  terminal_count = 1.1564987344026325e-166, alpha = 1.2840254108285247,
  log_beta_path = -0.083036123229959721, alpha_new = 1.2840254108285247,
  beta_new = exp(-0.083036123229959721))
# The scale move's estimate takes the proposal's exponent t where the exact
# path takes log(exp(t)); a case's t is log() of its proposal, which exp()
# maps back to it, so half the cases again with t a few ulps away. Among
# them the largest gap found between the two log-scale differences (768u,
# at the range check's cap), on heavy event weights of both signs.
cases[[length(cases) + 1]] <- list(
  times = rep(1, 10), events = rep(1e10, 10), removals = rep(-1, 10),
  use_terminal = FALSE, terminal_time = 0, terminal_count = 0,
  alpha = 557.66492650315502, log_beta_path = 0.25521861063316476,
  alpha_new = 557.66492650315502, beta_new = exp(0.25521861063316476),
  t_nudge = -2L)
cases <- c(cases, lapply(cases[sample.int(length(cases), length(cases) %/% 2)],
                         function(k) {
                           k$t_nudge <- sample(c(-4:-1, 1:4), 1)
                           k
                         }))
ratios <- screening_error_ratios(cases)
moves <- c("shape", "scale")
screened <- colSums(!is.na(ratios[, 1:2]))
# Hill-climb from the worst states of each move and from a random sample.
worst <- unique(c(order(-ifelse(is.na(ratios[, 3]), -1, ratios[, 3]))[1:150],
                  order(-ifelse(is.na(ratios[, 4]), -1, ratios[, 4]))[1:150],
                  sample.int(length(cases), 300)))
climbed <- screening_hill_climb(cases[worst], 200L)

largest <- function(x) if (any(!is.na(x))) max(x, na.rm = TRUE) else NA
table_ratios <- table_error_ratios(cases)
cat(sprintf("shape table: %d of %d proposals' sums from the table; largest error / bound %.3g\n",
            sum(!is.na(table_ratios)), length(cases), largest(table_ratios)))
for (m in 1:2) {
  cat(sprintf(paste("%s move: %d of %d states screened; largest error / bound %.3g",
                    "(%.3g against the bound without its safety factor);",
                    "after hill-climbing %.3g (%.3g)\n"),
              moves[m], screened[[m]], length(cases), largest(ratios[, m]),
              largest(ratios[, m + 2]), largest(climbed[, m]),
              largest(climbed[, m + 2])))
}
failed <- c(ratios[, 1:2], climbed[, 1:2], table_ratios) > 1
if (any(failed, na.rm = TRUE)) {
  stop(sprintf("%d states with |estimate - exact| > bound", sum(failed, na.rm = TRUE)))
}
if (any(exp_error > 48)) {
  stop(sprintf("%s() errs by more than its charged 48 u",
               paste(names(exp_error)[exp_error > 48], collapse = "() and ")))
}
cat("screening bound holds in every state checked\n")
