# n = 3: a posterior wide enough to need a run of a few hundred thousand
# iterations per chain, quick at this size.
few <- c(1.2, 2.5, 4.1)

test_that("a run sized by convergence records what it ran, thinned to a bound", {
  # The run must be sized by convergence, not cut by time, also on a slow
  # machine; under a memory checker even a generous budget would bind.
  skip_if_slow_checker()
  withr::local_options(wexlin.max_draws = 300)
  fit <- weibull_mcmc(ball_bearings$time, seed = 2, time_budget = 600)
  s <- fit$settings
  expect_identical(dim(fit$draws), c((s$iter - s$warmup) %/% s$thin, s$chains, 2L))
  expect_lte(dim(fit$draws)[1], 300)
  # The start is below the mode: 5% of the chain, and at least 200
  # iterations per unit of alpha' at the mode (2000 to 50000), at most half.
  mode_shape <- posterior_mode(marginal_stats(fit$data))$alpha / s$reparametrisation$k
  least <- min(max(200 * mode_shape, 2000), 50000)
  expect_identical(s$warmup, as.integer(min(max(ceiling(0.05 * s$iter), least),
                                            s$iter %/% 2)))
  expect_gte(nrow(s$pilot), 1)
  expect_named(s$pilot, c("iter", "warmup", "chains", "thin", "seconds",
                          "max_rhat", "min_ess"))
  expect_true(all(s$pilot$iter < s$iter))
  expect_null(s$limited_by)
  diag <- draws_diagnostics(fit$draws)
  expect_true(all(diag$rhat <= 1.01 & diag$ess_bulk >= 400 & diag$ess_tail >= 400))
  expect_equal(coda::thin(as.mcmc.list(fit)), s$thin)
  # The run's own comparison with the exact posterior is the fit's.
  expect_identical(fit$agreement,
                   exact_agreement(fit$draws, fit$rows$data, fit$rows$terminal))
  expect_identical(s$runs$max_gap[nrow(s$runs)], max(abs(fit$agreement$gap)))
})

test_that("explicit iter and warmup run exactly what was asked", {
  fit <- quietly(weibull_mcmc(few, iter = 1234, warmup = 34, chains = 3, seed = 1))
  expect_identical(dim(fit$draws), c(1200L, 3L, 2L))
  expect_identical(fit$settings[c("iter", "warmup", "chains", "thin")],
                   list(iter = 1234L, warmup = 34L, chains = 3L, thin = 1L))
  expect_identical(quietly(weibull_mcmc(few, iter = 100, seed = 1))$settings$warmup, 50L)
})

test_that("when memory binds, the run uses more chains rather than longer ones", {
  # A generous time budget, so that only memory bounds the run even on a
  # slow machine; under a memory checker even that would not do.
  skip_if_slow_checker()
  withr::local_options(wexlin.chain_memory = run_constants$bytes_per_state * 4000)
  w <- NULL
  fit <- withCallingHandlers(weibull_mcmc(few, seed = 1, time_budget = 600),
                             wexlin_convergence_warning = function(cnd) {
                               w <<- cnd
                               invokeRestart("muffleWarning")
                             })
  s <- fit$settings
  expect_lte(s$iter, 4000)
  expect_gt(s$chains, 4)
  expect_identical(s$limited_by, "memory")
  if (!is.null(w)) expect_match(conditionMessage(w), "wexlin.chain_memory", fixed = TRUE)
})

test_that("a time budget bounds the run, and its warning and summary say so", {
  w <- expect_warning(fit <- weibull_mcmc(few, seed = 1, time_budget = 0.01),
                      class = "wexlin_convergence_warning")
  expect_true("time" %in% fit$settings$limited_by)
  expect_match(conditionMessage(w), "time budget of 0.01 s", fixed = TRUE)
  advice <- paste(format(summary(fit)), collapse = " ")
  expect_match(gsub("[[:space:]]+", " ", advice),
               "For more draws, raise `time_budget` (the run stopped", fixed = TRUE)
})

test_that("a run planned past the time left is cut to it, in chains or in length", {
  # A last run of 4 x 4000 iterations that took 1 s, and 2 s left: at most
  # 32000 iterations in all at that cost, fewer with the margin for longer
  # chains, whether memory asked for more chains or the rate for longer
  # ones; with no time left, no run is worth making.
  last <- list(iter = 4000L, warmup = 2000L, chains = 4L, least = 2000)
  diag <- data.frame(variable = c("alpha", "beta"), rhat = 1.001,
                     ess_bulk = 20, ess_tail = 20)
  for (memory in c(48 * 8000, 2^29)) {
    withr::local_options(wexlin.chain_memory = memory)
    plan <- plan_next(last, diag, seconds_per_iter = 1 / 16000, remaining = 2, chains = 4)
    # With the margin for longer chains' cost: 24,615.
    expect_lte(plan$iter * plan$chains, 32000 / run_constants$time_margin)
    expect_gte(plan$chains, 4)
    expect_true("time" %in% plan$limited_by)
    expect_true(plan$worth)
    expect_false(plan_next(last, diag, seconds_per_iter = 1 / 16000, remaining = 0, chains = 4)$worth)
  }
})

test_that("chains long enough for R-hat get company; chains too short get length", {
  # Chains of 40000 (2000 warm-up). With R-hat met and at least 40
  # effective draws a chain (100 when twice the ESS target is asked for),
  # chains of the same length are added for 1.25 x 400 in all (x 2 when the
  # run was not sized from a mixed one, unless the exact comparison stands
  # in for that: `unsized_ess` 1); as many again when the quantiles are far
  # from the exact posterior's; with fewer a chain, or R-hat missed, a
  # fresh run of longer chains: at least twice as long after chains added
  # to a run have missed R-hat or ESS with it and still look mixed (exactly
  # twice when the pooled rate asks for less), twice as long on new streams
  # after they disagreed with the exact posterior or had been added after a
  # disagreement.
  cases <- list(
    list(chains = 2L, rhat = 1.004, ess = 300, sized = TRUE, added = 2L),
    list(chains = 4L, rhat = 1.004, ess = 500, sized = FALSE, added = 4L),
    list(chains = 2L, rhat = 1.004, ess = 300, sized = FALSE, added = 5L),
    list(chains = 2L, rhat = 1.004, ess = 300, sized = FALSE, added = 2L,
         unsized_ess = 1),
    # 75 effective draws a chain: 7 chains for 500; for 1000 (not sized,
    # without the comparison), 14 would cost more than a fresh run
    list(chains = 4L, rhat = 1.004, ess = 300, sized = TRUE, added = 3L),
    list(chains = 4L, rhat = 1.004, ess = 300, sized = FALSE, added = 3L,
         unsized_ess = 1),
    list(chains = 4L, rhat = 1.004, ess = 300, sized = FALSE, added = 0L),
    # 37.5 a chain
    list(chains = 8L, rhat = 1.004, ess = 300, sized = TRUE, added = 0L),
    list(chains = 4L, rhat = 1.015, ess = 500, sized = TRUE, added = 0L),
    list(chains = 4L, rhat = 1.004, ess = 500, sized = FALSE, added = 4L,
         disagrees = TRUE),
    list(chains = 1L, rhat = 1.004, ess = 2000, sized = TRUE, added = 1L,
         disagrees = TRUE),
    # 4 chains added to 4, together just short of R-hat's target
    list(chains = 8L, rhat = 1.015, ess = 300, sized = FALSE, added = 0L, pooled = 4L),
    # ... with a pooled rate that asks for chains 1.1 times as long
    list(chains = 8L, rhat = 1.015, ess = 900, sized = FALSE, added = 0L, pooled = 4L,
         growth = 2),
    # 2 added to 4, together meeting R-hat and ESS but far from the exact posterior
    list(chains = 6L, rhat = 1.004, ess = 500, sized = FALSE, added = 0L, pooled = 4L,
         disagrees = TRUE),
    # 4 added to 4 after a disagreement, together just short of R-hat's target
    list(chains = 8L, rhat = 1.015, ess = 900, sized = TRUE, added = 0L, pooled = 4L,
         retry = TRUE)
  )
  for (case in cases) {
    last <- list(iter = 40000L, warmup = 2000L, thin = 38L, chains = case$chains,
                 least = 2000, sized = case$sized, limited_by = NULL,
                 added = if (is.null(case$pooled)) 0L else case$pooled,
                 after_disagreement = isTRUE(case$retry))
    diag <- data.frame(variable = c("alpha", "beta"), rhat = case$rhat,
                       ess_bulk = case$ess, ess_tail = case$ess + 50)
    plan <- plan_next(last, diag, seconds_per_iter = 1e-7, remaining = 60,
                      chains = min(case$chains, 4L), disagrees = isTRUE(case$disagrees),
                      unsized_ess = case$unsized_ess %||% run_constants$unsized_ess)
    if (case$added > 0) {
      expect_identical(plan[c("iter", "warmup", "thin", "chains", "added", "sized")],
                       list(iter = 40000L, warmup = 2000L, thin = 38L,
                            chains = case$added, added = case$chains, sized = TRUE))
    } else {
      expect_identical(plan[c("chains", "added")], list(chains = 4L, added = 0L))
      expect_gt(plan$iter, last$iter)
      retry <- isTRUE(case$disagrees) || isTRUE(case$retry)
      expect_identical(plan$new_streams, retry)
      if (retry) {
        expect_equal(plan$iter, run_constants$disagreed_growth * last$iter)
      } else if (!is.null(case$pooled)) {
        expect_gte(plan$iter, 2L * last$iter)
        if (!is.null(case$growth)) expect_equal(plan$iter, case$growth * last$iter)
      }
    }
  }
})

test_that("a run after the first that has not mixed is followed by one on new streams", {
  # A chain stuck at small shapes stays so on its streams: after a run that
  # was not the first and gave under 200 effective draws, the next takes new
  # streams and is twice as long; otherwise the same streams go on, 4 to 8
  # times as long while unmixed.
  cases <- list(
    list(first = FALSE, rhat = 1.05, ess = 50, new = TRUE),
    list(first = FALSE, rhat = 1.005, ess = 190, new = TRUE),
    list(first = TRUE, rhat = 1.05, ess = 50, new = FALSE),
    list(first = FALSE, rhat = 1.05, ess = 300, new = FALSE),
    list(first = FALSE, rhat = 1.05, ess = 50, pooled = 4L, new = FALSE)
  )
  for (case in cases) {
    last <- list(iter = 4e5, warmup = 5e4, chains = 4L + (case$pooled %||% 0L),
                 least = 5e4, first = case$first, limited_by = NULL,
                 added = case$pooled %||% 0L)
    diag <- data.frame(variable = c("alpha", "beta"), rhat = case$rhat,
                       ess_bulk = case$ess, ess_tail = case$ess + 10)
    plan <- plan_next(last, diag, seconds_per_iter = 1e-9, remaining = 60, chains = 4L)
    info <- paste(names(case), case, sep = " = ", collapse = ", ")
    expect_identical(plan$new_streams, case$new, info = info)
    if (case$new) expect_equal(plan$iter, run_constants$new_streams_growth * last$iter, info = info)
    if (!case$new && case$ess < run_constants$pilot_ess) expect_gte(plan$iter, 4 * last$iter)
  }
})

test_that("a fit whose run took new streams keeps chains of a seeded run with more", {
  skip_if_slow_checker()
  # With 2 failures among 8, the second runs of seeds 9 and 58 (4e5 and 8e5
  # a chain) gave fewer than 200 effective draws; with one chain, seed 58's
  # run on a new stream then had a chain added to it, on the stream after.
  case <- censored_case(8, 2, 1.5, 100, seed = 3)
  constants <- reparam_constants(case$data, NULL, exact_marginal(case$data, NULL))
  target <- routine_data(case$data, NULL, constants)
  for (run in list(list(seed = 9, chains = 4L, streams = 5:8),
                   list(seed = 58, chains = 1L, streams = 2:3))) {
    fit <- expect_no_warning(do.call(weibull_mcmc, c(case$args, run[c("seed", "chains")])))
    s <- fit$settings
    expect_identical(s$streams, run$streams)
    more <- run_chains(target, s$iter, s$warmup, max(s$streams), run$seed, s$thin,
                       constants, "chain")
    expect_identical(unname(fit$draws),
                     unname(runs_array(more)[, s$streams, , drop = FALSE]))
  }
})

test_that("a run that meets the targets but not the exact posterior gets more chains, then longer ones", {
  skip_if_slow_checker()
  # The gaps the comparison gives, call by call: the first run to meet R-hat
  # and ESS disagrees; as many chains are added; when the pooled chains
  # disagree too, a fresh run of chains twice as long, on new streams.
  data <- fit_case(ball_bearings$time)$data
  marginal <- exact_marginal(data, NULL)
  constants <- reparam_constants(data, NULL, marginal)
  target <- routine_data(data, NULL, constants)
  for (gaps in list(c(9, 1), c(9, 9, 1))) {
    calls <- 0
    agreement <- function(draws, ...) {
      calls <<- calls + 1
      data.frame(variable = "beta", p = 0.975, gap = gaps[calls])
    }
    run <- adaptive_run(target, 4L, 1L, constants, NULL, time_budget = 600,
                        agreement = agreement)
    runs <- run$settings$runs
    first <- which(!is.na(runs$max_gap))[1]
    compared <- runs[seq(first, nrow(runs)), ]
    expect_identical(compared$max_gap, gaps)
    expect_identical(compared$added[2], TRUE)
    expect_identical(compared$chains[1:2], c(4L, 4L))
    expect_identical(compared$iter[2], compared$iter[1])
    if (length(gaps) == 3) {
      expect_false(compared$added[3])
      expect_equal(compared$iter[3], run_constants$disagreed_growth * compared$iter[1])
      # Streams 1 to 8 were used by the pooled run.
      expect_identical(run$settings$streams, 9:12)
    } else {
      expect_identical(run$settings$streams, 1:8)
    }
    # The diagnostics the fit takes from the run are those of its kept chains.
    expect_identical(run$status, convergence_status(runs_array(run$runs)))
  }
})

test_that("without an exact comparison, a run not sized from a mixed one ends only with twice the effective draws", {
  # fit_chains() passes no agreement where the exact marginal cannot be
  # gridded; exact_agreement() gives none where its quantiles fail.
  skip_if_slow_checker()
  data <- fit_case(few)$data
  constants <- reparam_constants(data, NULL, exact_marginal(data, NULL))
  target <- routine_data(data, NULL, constants)
  for (agreement in list(NULL, function(draws, ...) NULL)) {
    run <- adaptive_run(target, 4L, 1L, constants, NULL, time_budget = 600,
                        agreement = agreement)
    runs <- run$settings$runs
    last <- nrow(runs)
    expect_true(is.na(runs$max_gap[last]))
    # Sized: added to chains that met R-hat, or fresh after a mixed run.
    sized <- runs$added[last] ||
      (last > 1 && runs$max_rhat[last - 1] <= run_constants$mixed_rhat &&
         runs$min_ess[last - 1] >= run_constants$pilot_ess)
    expect_true(sized || runs$min_ess[last] >= 800)
    expect_true(convergence_status(runs_array(run$runs))$met)
  }
})

test_that("added chains are those of one run with them all", {
  target <- routine_data(fit_case(few)$data, NULL, NULL)
  once <- run_chains(target, 3000L, 500L, 3L, 7, 10L, NULL, "chain")
  added <- c(run_chains(target, 3000L, 500L, 2L, 7, 10L, NULL, "chain"),
             run_chains(target, 3000L, 500L, 1L, 7, 10L, NULL, "chain", skip = 2L))
  expect_identical(added, once)
})

test_that("the moved share counts every move of a short chain and spreads its count over a long one", {
  set.seed(3)
  for (n in c(1:3, 7:10, 17)) {
    x <- matrix(cumsum(rbinom(n, 1, 0.5)), ncol = 1)
    x[x == 2] <- Inf
    expected <- if (n < 2) NA_real_ else mean(x[-1, 1] != x[-n, 1])
    expect_identical(moved_share(x, counted = 20L), expected, info = paste("n =", n))
  }
  # A chain that moves in the first half of its iterations only: the count
  # spread over it sees that half.
  x <- c(seq_len(5000), rep(5000, 5000))
  expect_equal(moved_share(x, counted = 1000L), 0.5, tolerance = 0.002)
  expect_identical(moved_share(x, counted = 10000L), 4999 / 9999)
})

test_that("progress is reported per chain through progressr, and only to a handler", {
  # progressr reports only in interactive sessions unless told otherwise.
  withr::local_options(progressr.enable = TRUE)
  updates <- 0
  fit <- withCallingHandlers(
    weibull_mcmc(ball_bearings$time, seed = 2),
    progression = function(p) if (identical(p$type, "update")) updates <<- updates + p$amount
  )
  expect_equal(updates, sum(fit$settings$pilot$chains) + fit$settings$chains)
  expect_silent(weibull_mcmc(ball_bearings$time, seed = 2))
})

run_cases <- list(
  "small complete" = fit_case(c(17, 31, 48, 60, 82, 115)),
  "small progressive" = fit_case(insulating_fluid$time, removed = insulating_fluid$removed),
  "90% censored" = censored_case(100, 10, 1.5, 200, seed = 3),
  "tens of thousands" = fit_case(withr::with_seed(4, stats::rweibull(200, 1.8, 3e4))),
  "around 1e-4" = fit_case(withr::with_seed(5, stats::rweibull(20, 3, 1e-4))),
  "terminal term" = fit_case(c(5, 9, 14, 20, 22, 31, 40, 44), terminal_time = 50,
                             terminal_count = 12),
  # beta's upper tail far out (R/reparam.R)
  "3 failures of 30" = censored_case(30, 3, 1.5, 100, seed = 1)
)

test_that("default fits reach the targets and agree with the exact posterior", {
  skip_if_slow_checker()
  for (name in names(run_cases)) {
    case <- run_cases[[name]]
    fit <- expect_no_warning(do.call(weibull_mcmc, c(case$args, list(seed = 1))))
    diag <- draws_diagnostics(fit$draws)
    expect_true(all(diag$rhat <= 1.01), label = name)
    expect_true(all(diag$ess_bulk >= 400 & diag$ess_tail >= 400), label = name)
    gaps <- unlist(quantile_gaps(fit, reference_quantiles(case$data, case$terminal)))
    expect_true(all(abs(gaps) < 5), label = sprintf("%s: %s", name,
                                                    paste(round(gaps, 1), collapse = " ")))
  }
})
