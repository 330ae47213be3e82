# The Weibull log-likelihood, transcribed plainly.
weibull_log_lik <- function(alpha, beta, time, event, removed, terminal = NULL) {
  z <- log(time) - log(beta)
  value <- sum(event * (log(alpha) - log(beta) + (alpha - 1) * z)) -
    sum((1 + removed) * exp(alpha * z))
  if (!is.null(terminal)) {
    value <- value - terminal$count * exp(alpha * (log(terminal$time) - log(beta)))
  }
  value
}

# Ties (merged for the routine), removals, censored rows and a terminal term.
reparam_case <- fit_case(c(3.1, 7.4, 7.4, 12.9, 20, 20, 20, 31.5),
                         event = c(1, 1, 0, 1, 1, 0, 0, 1),
                         removed = c(0, 2, 0, 0, 1, 0, 0, 0),
                         terminal_time = 40, terminal_count = 3)

test_that("the transformed log-likelihood differs from the original by a constant", {
  for (scale in c(1e-4, 1, 3e4)) {
    data <- reparam_case$data
    data$time <- data$time * scale
    terminal <- list(time = 40 * scale, count = 3)
    constants <- reparam_constants(data, terminal)
    target <- routine_data(data, terminal, constants)
    expect_identical(length(target$time), 5L)
    expect_identical(sum(target$event), sum(data$event))
    expect_identical(sum(1 + target$removed), sum(1 + data$removed))
    k <- constants$k
    jacobian <- reparam_log_jacobian(data, constants)
    points <- expand.grid(alpha = c(0.3, 1.1, 4), log_beta = log(scale) + c(0, 3, 6))
    for (i in seq_len(nrow(points))) {
      alpha <- points$alpha[i]
      beta <- exp(points$log_beta[i])
      original <- weibull_log_lik(alpha, beta, data$time, data$event, data$removed,
                                  terminal)
      transformed <- weibull_log_lik(alpha / k, exp(k * (log(beta) - constants$log_c)),
                                     target$time, target$event, target$removed,
                                     target$terminal)
      # Relative to the log-likelihood itself: its terms cancel in the
      # difference, and R's sum() rounds them differently where long double
      # is only double (under valgrind, for one).
      expect_equal(transformed + jacobian, original, tolerance = 1e-9)
    }
  }
})

test_that("the step is sized by the failures and the lean of the shape, the start is on the ridge", {
  # The mode at alpha' = 48 / sqrt(d) times the cube of the shape's mode over
  # its median (from the reference grid), bounded: few failures among many
  # censored units lean far (a high mode), nine complete ones little, many
  # failures not at all (the mode is the start). Event weights stand for
  # many failures.
  sparse <- censored_case(30, 3, 1.5, 100, seed = 1)
  complete <- fit_case(c(3.1, 7.4, 9, 12.9, 20, 22, 25, 31.5, 33))
  many <- complete
  many$data$event <- 200
  for (case in list(sparse, complete, many)) {
    data <- case$data
    stats <- marginal_stats(data)
    mode <- posterior_mode(stats)
    lean <- mode$alpha / reference_quantiles(data, probs = 0.5)$alpha
    expected <- min(max(48 / sqrt(stats$d) * max(lean, 1)^3, 1.5), mode_shape_range[2])
    constants <- reparam_constants(data)
    expect_equal(mode$alpha / constants$k, expected, tolerance = 1e-4)
    expect_identical(constants$below_mode, expected > 1.5)
    # The start, mapped back, is the most likely beta for its alpha, unless
    # c moved to keep the upper shapes screened (the next test).
    if (identical(case, sparse)) next
    start <- reparam_back(cbind(alpha = 1.5, beta = 2), constants)
    log_v <- log(stats$d) - log_survival_sum(start[, "alpha"], stats)
    expect_equal(unname(log(start[, "beta"])),
                 unname(log_scale_from(start[, "alpha"], log_v, stats)), tolerance = 1e-12)
  }
  expect_gt(mode_shape_for(3, 1.75), 100)
  expect_equal(mode_shape_for(3, 10), mode_shape_range[2])
  expect_equal(mode_shape_for(2000, 1.01), 1.5)
})

test_that("with few failures, c keeps the upper shapes where the routine screens its moves", {
  # Beyond alpha' (max |log x'| + |log beta'| + m) = 700 every move takes
  # the exact increment. The share of the exact posterior there, with c from
  # the start on the ridge and with the c chosen, beside the share that no c
  # brings in (alpha' > 700 / m).
  beyond <- function(draws, log_x, k, log_c) {
    alpha <- as.vector(draws[, , "alpha"]) / k
    log_beta <- k * (log(as.vector(draws[, , "beta"])) - log_c)
    reach <- max(abs(k * (log_x - log_c))) + abs(log_beta) + screen_margin
    mean(pmax(alpha, 1) * reach > screen_reach_limit)
  }
  # From the ridge, 40% of it for 2 of 20 (mode at alpha' = 760), under 1%
  # for 3 of 30 (mode at 150).
  cases <- list(list(case = censored_case(20, 2, 3, 1e6, seed = 7), ridge = 0.2),
                list(case = censored_case(30, 3, 1.5, 100, seed = 1), ridge = 0.002))
  for (one in cases) {
    data <- one$case$data
    stats <- marginal_stats(data)
    constants <- reparam_constants(data)
    k <- constants$k
    alpha0 <- 1.5 * k
    ridge_log_c <- log_scale_from(alpha0, log(stats$d) - log_survival_sum(alpha0, stats),
                                  stats) - log(2) / k
    exact <- weibull_exact(data$time, data$event, data$removed, draws = 4000, seed = 2)
    out_of_reach <- mean(as.vector(exact$draws[, , "alpha"]) / k >
                           screen_reach_limit / screen_margin)
    expect_gt(beyond(exact$draws, log(data$time), k, ridge_log_c), out_of_reach + one$ridge)
    expect_lt(beyond(exact$draws, log(data$time), k, constants$log_c), out_of_reach + 0.01)
  }
  # Where the range does not bind, c is that of the start on the ridge.
  complete <- fit_case(c(3.1, 7.4, 9, 12.9, 20, 22, 25, 31.5, 33))$data
  constants <- reparam_constants(complete)
  expect_identical(screened_log_c(constants$log_c, constants$k, complete, NULL,
                                  exact_marginal(complete, NULL)), constants$log_c)
})

test_that("the draws map back exactly, from the start recorded", {
  case <- reparam_case
  fit <- quietly(do.call(weibull_mcmc, c(case$args, list(iter = 40, warmup = 0,
                                                          chains = 2, seed = 5))))
  constants <- reparam_constants(case$data, case$terminal)
  start <- reparam_back(cbind(alpha = 1.5, beta = 2), constants)[1, ]
  expect_equal(fit$settings$reparametrisation,
               list(k = constants$k, c = exp(constants$log_c), start = start))
  expect_equal(unname(fit$draws[1, , "alpha"]), rep(start[["alpha"]], 2), tolerance = 1e-12)
  expect_equal(unname(fit$draws[1, , "beta"]), rep(start[["beta"]], 2), tolerance = 1e-12)

  target <- routine_data(case$data, case$terminal, constants)
  seeds <- chain_start_states(2, 5L)
  for (chain in 1:2) {
    withr::with_preserve_seed({
      assign(".Random.seed", seeds[[chain]], envir = globalenv())
      raw <- mcmc_kernel(40L, 0L, target$time, target$event, target$removed, TRUE,
                         target$terminal$time, target$terminal$count)
    })
    expect_identical(unname(fit$draws[, chain, "alpha"]), constants$k * raw$alpha[, 1])
    expect_identical(unname(fit$draws[, chain, "beta"]),
                     exp(constants$log_c + log(raw$beta[, 1]) / constants$k))
  }
})

test_that("seeded default fits are reproducible and leave R's random state alone", {
  skip_if_slow_checker()
  set.seed(17)
  before <- .Random.seed
  a <- weibull_mcmc(ball_bearings$time, seed = 3)
  expect_identical(.Random.seed, before)
  b <- weibull_mcmc(ball_bearings$time, seed = 3)
  expect_identical(a$draws, b$draws)
  expect_identical(a$settings$iter, b$settings$iter)
  expect_false(identical(a$draws, weibull_mcmc(ball_bearings$time, seed = 4)$draws))
})
