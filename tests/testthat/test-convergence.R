test_that("a fixed short run warns at fit time, saying what was missed and what to do", {
  w <- expect_warning(weibull_mcmc(ball_bearings$time, iter = 300, chains = 2, seed = 1),
                      class = "wexlin_convergence_warning")
  expect_identical(class(w), c("wexlin_convergence_warning", "wexlin_warning",
                               "warning", "condition"))
  expect_match(conditionMessage(w), "R-hat of (alpha|beta) is 1\\.[0-9]{3}")
  expect_match(conditionMessage(w), "bulk ESS of (alpha|beta) is [0-9]+")
  expect_match(conditionMessage(w), "Leave `iter` and `warmup` unset", fixed = TRUE)
  # A single kept draw has no diagnostics at all: that is a miss too.
  w <- expect_warning(weibull_mcmc(ball_bearings$time, iter = 11, warmup = 10, seed = 1),
                      class = "wexlin_convergence_warning")
  expect_match(conditionMessage(w), "R-hat of alpha is not computable", fixed = TRUE)
})

test_that("each missed target is named with its own figure, never the target's", {
  diag <- data.frame(variable = c("alpha", "beta"), rhat = c(1.0104, 1.002),
                     ess_bulk = c(11, 399.6), ess_tail = c(36.4, 294))
  ok <- c(FALSE, TRUE)
  expect_identical(
    missed_targets(diag, ok, !ok, c(FALSE, FALSE)),
    c("R-hat of alpha is 1.011", "bulk ESS of beta is 399",
      "tail ESS of alpha is 36", "tail ESS of beta is 294"))
})

test_that("the helpers mention an unconverged fit once, and a converged one never", {
  poor <- quick_fit(iter = 300, seed = 21)
  expect_message(reliability(poor, 50), class = "wexlin_convergence_message")
  expect_no_message(life_quantile(poor, 0.1))
  expect_no_message(mean_life(poor))
  other <- quick_fit(iter = 300, seed = 22)
  expect_message(life_quantile(other, 0.1), "missed its convergence targets")
  path <- withr::local_tempfile(fileext = ".png")
  grDevices::png(path)
  on.exit(grDevices::dev.off(), add = TRUE)
  third <- quick_fit(iter = 300, seed = 23)
  expect_message(plot(third), class = "wexlin_convergence_message")

  good <- weibull_mcmc(ball_bearings$time, seed = 1)
  expect_no_message(reliability(good, 50))
  expect_no_message(plot(good))
})

test_that("draws off the exact posterior's quantiles are a missed target, exact ones are not", {
  # Independent exact draws, as four chains: every gap is a standard normal
  # deviate. The same draws with beta's upper tail cut, as from chains
  # that seldom reached it, agree with one another but not with the
  # posterior; R-hat and ESS cannot tell.
  case <- censored_case(30, 3, 1.5, 100, seed = 1)
  exact <- weibull_exact(case$data$time, event = case$data$event, draws = 4000, seed = 3)
  draws <- array(exact$draws, c(1000, 4, 2),
                 dimnames = list(NULL, NULL, variable = c("alpha", "beta")))
  agreement <- exact_agreement(draws, case$data, NULL)
  reference <- reference_quantiles(case$data, probs = agreement_probs)
  expect_equal(agreement$exact, c(reference$alpha, reference$beta), tolerance = 1e-6)
  expect_true(all(abs(agreement$gap) < 4))
  status <- with_agreement(convergence_status(draws), agreement)
  expect_true(status$met)

  cut <- draws
  top <- cut[, , "beta"] > stats::quantile(cut[, , "beta"], 0.985)
  cut[, , "beta"][top] <- stats::quantile(cut[, , "beta"], 0.96)
  cut_agreement <- exact_agreement(cut, case$data, NULL)
  expect_true(convergence_status(cut)$met)
  status <- with_agreement(convergence_status(cut), cut_agreement)
  expect_false(status$met)
  expect_match(status$missed, "97.5% quantile of beta is [0-9.]+ Monte Carlo standard errors below",
               all = FALSE)
  w <- expect_warning(warn_unconverged(status, list(pilot = data.frame())),
                      class = "wexlin_convergence_warning")
  expect_match(conditionMessage(w),
               "weibull_exact\\(\\) draws this posterior exactly; otherwise .*larger `time_budget`")
  # A fixed run is pointed to a run sized by convergence instead.
  w <- expect_warning(warn_unconverged(status, list(pilot = NULL)),
                      class = "wexlin_convergence_warning")
  expect_match(conditionMessage(w),
               "weibull_exact\\(\\) draws this posterior exactly; otherwise leave `iter` and `warmup` unset")
})

test_that("exact draws agree where the scale's upper tail spans decades", {
  # Two failures, 30 units running at the end of the test: beta's 97.5%
  # point is near 1e62, where its distribution function is flat. Measured in
  # beta's units, over posterior::mcse_quantile(), these exact draws were
  # 2.4e7 (seed 6) and 1300 (seed 16) standard errors off, so fits of such
  # data were caught until their time budget ran out; in probability, each
  # gap is again a standard normal deviate.
  data <- data.frame(time = c(40, 75), event = 1, removed = 0)
  terminal <- list(time = 100, count = 30)
  for (seed in c(6, 16)) {
    exact <- weibull_exact(data$time, terminal_time = 100, terminal_count = 30,
                           draws = 4000, seed = seed)
    draws <- array(exact$draws, c(1000, 4, 2),
                   dimnames = list(NULL, NULL, variable = c("alpha", "beta")))
    agreement <- exact_agreement(draws, data, terminal)
    expect_true(all(abs(agreement$gap) < 4), info = paste("seed", seed))
    expect_true(with_agreement(convergence_status(draws), agreement)$met)
  }
})

test_that("draws that never reached the top 1% of the scale are caught", {
  # Three failures among 30 units: beta's 97.5% point is 7.4e7 and its 99%
  # point 1.2e12. Exact draws with every draw above that 99% point replaced
  # by others, as from chains that never made the rarest excursions, pass
  # R-hat and ESS while their 97.5% quantile of beta is some ten times too
  # small (7e6 for seed 3). In probability that is 0.966 instead of 0.975,
  # under 5 standard errors of a share at these ESS, so the comparison of
  # the five quantiles alone lets them pass.
  case <- censored_case(30, 3, 1.5, 100, seed = 1)
  marginal <- exact_marginal(case$data, NULL)
  top <- exact_quantiles(marginal$grid, marginal$stats, 0.99)$beta
  for (seed in 1:4) {
    exact <- weibull_exact(case$data$time, event = case$data$event, draws = 4000,
                           seed = seed)
    kept <- which(exact$draws[, 1, "beta"] < top)
    rows <- withr::with_seed(seed, sample(kept, 4000, replace = TRUE))
    draws <- array(exact$draws[rows, 1, ], c(1000, 4, 2),
                   dimnames = list(NULL, NULL, variable = c("alpha", "beta")))
    status <- convergence_status(draws)
    expect_true(status$met, label = sprintf("R-hat and ESS (seed %d)", seed))
    caught <- with_agreement(status, exact_agreement(draws, case$data, NULL,
                                                     marginal = marginal))
    expect_false(caught$met, label = sprintf("agreement without the top 1%% (seed %d)", seed))
  }
})

test_that("a miss in the scale's upper tail that its 97.5% quantile cannot show is caught", {
  # Two failures among 40 units at times near 1e9: beta's upper tail spans
  # decades, and so does the 97.5% quantile's standard error. Exact draws
  # whose points between the 85% and 96% ranks are 100 times too small, as
  # from chains that stayed short of the tail, leave that quantile where it
  # was; the 90% one shows the miss.
  case <- censored_case(40, 2, 1.5, 1e9, seed = 2)
  exact <- weibull_exact(case$data$time, event = case$data$event, draws = 4000, seed = 3)
  draws <- array(exact$draws, c(1000, 4, 2),
                 dimnames = list(NULL, NULL, variable = c("alpha", "beta")))
  beta <- draws[, , "beta"]
  band <- beta > stats::quantile(beta, 0.85) & beta < stats::quantile(beta, 0.96)
  beta[band] <- beta[band] / 100
  draws[, , "beta"] <- beta
  status <- convergence_status(draws)
  outer <- exact_agreement(draws, case$data, NULL, probs = c(0.025, 0.5, 0.975))
  expect_true(with_agreement(status, outer)$met)
  caught <- with_agreement(status, exact_agreement(draws, case$data, NULL))
  expect_false(caught$met)
  expect_match(caught$missed, "90% quantile of beta is [0-9.]+ Monte Carlo standard errors below",
               all = FALSE)
})

test_that("a quantile beyond double precision is no disagreement", {
  # Two failures among 10,002 units: the exact 97.5% point of beta lies
  # beyond 1.8e308, and about 2.8% of exact draws of beta are Inf. Exact
  # draws are correct whatever their share of Inf happens to be, but when it
  # falls below 2.5% the fit's 97.5% quantile is finite and its gap to the
  # exact Inf was -Inf: a run sized by convergence then grew to its time
  # budget (14.5 s instead of 3.5 s) and warned that the quantile was "Inf
  # Monte Carlo standard errors below".
  data <- data.frame(time = c(12, 30), event = 1, removed = 0)
  terminal <- list(time = 60, count = 1e4)
  for (seed in c(1, 6)) {
    exact <- weibull_exact(c(12, 30), terminal_time = 60, terminal_count = 1e4,
                           draws = 4000, seed = seed)
    draws <- array(exact$draws, c(1000, 4, 2),
                   dimnames = list(NULL, NULL, variable = c("alpha", "beta")))
    status <- with_agreement(convergence_status(draws),
                             exact_agreement(draws, data, terminal))
    expect_true(status$met, label = sprintf("agreement of exact draws (seed %d)", seed))
  }
})

test_that("draws beyond double range where the exact quantile is finite are compared", {
  # Two failures among 8 units: beta's exact 97.5%, 99% and 99.5% points are
  # 9.7e30, 4.2e75 and 1.0e150, and 0.24% of its mass lies beyond
  # 1.8e308. Exact draws with their top 3% of beta made Inf, as from chains
  # that stayed too long in that tail, put those three quantiles at the
  # largest double, where every draw is at or below it and posterior's ESS
  # of the quantile is NA: their gaps were NA, and the comparison passed.
  data <- data.frame(time = c(17, 44, rep(50, 6)), event = c(1, 1, rep(0, 6)),
                     removed = 0)
  exact <- weibull_exact(data$time, event = data$event, draws = 4000, seed = 1)
  draws <- array(exact$draws, c(1000, 4, 2),
                 dimnames = list(NULL, NULL, variable = c("alpha", "beta")))
  expect_true(with_agreement(convergence_status(draws),
                             exact_agreement(draws, data, NULL))$met)
  beta <- draws[, , "beta"]
  beta[rank(-beta, ties.method = "first") <= 120] <- Inf
  draws[, , "beta"] <- beta
  agreement <- exact_agreement(draws, data, NULL)
  top <- agreement$variable == "beta" & agreement$p >= 0.975
  expect_true(all(agreement$estimate[top] == .Machine$double.xmax))
  expect_false(anyNA(agreement$gap[top]))
  status <- with_agreement(convergence_status(draws), agreement)
  expect_false(status$met)
  expect_match(status$missed, "97.5% quantile of beta is [0-9.]+ Monte Carlo standard errors above",
               all = FALSE)
})

test_that("the advice of a fit that missed R-hat or ESS as well as the exact quantiles fits what bounded it", {
  # Chains that miss R-hat were seen by their diagnostics: the warning must
  # not say they were not, and a run bounded by memory is not helped by a
  # larger time budget (seen with options(wexlin.chain_memory = 54 * 70000)
  # on censored_case(30, 3, 1.5, 100, 1), seed 4: R-hat 1.015, a gap of 5.5).
  poor <- quick_fit(iter = 300, seed = 21)
  status <- convergence_status(poor$draws)
  expect_false(status$met)
  status <- with_agreement(status, data.frame(variable = "beta", p = 0.975, gap = -9))
  w <- expect_warning(warn_unconverged(status, list(pilot = data.frame(), limited_by = "memory")),
                      class = "wexlin_convergence_warning")
  expect_no_match(conditionMessage(w), "too rarely for their own diagnostics", fixed = TRUE)
  expect_match(conditionMessage(w), "wexlin.chain_memory", fixed = TRUE)
  w <- expect_warning(warn_unconverged(status, list(pilot = NULL)),
                      class = "wexlin_convergence_warning")
  expect_no_match(conditionMessage(w), "too rarely for their own diagnostics", fixed = TRUE)
})
