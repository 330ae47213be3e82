bad_inputs <- list(
  list(args = list(), arg = "time"),
  list(args = list(time = "1"), arg = "time"),
  list(args = list(time = factor(1:3)), arg = "time"),
  list(args = list(time = numeric()), arg = "time"),
  list(args = list(time = c(1, NA)), arg = "time"),
  list(args = list(time = c(1, NaN)), arg = "time"),
  list(args = list(time = c(1, Inf)), arg = "time"),
  list(args = list(time = c(1, 0)), arg = "time"),
  list(args = list(time = c(1, -2)), arg = "time"),
  list(args = list(time = matrix(1:4, 2)), arg = "time"),
  list(args = list(time = 1:3, event = c(1, 0)), arg = "event"),
  list(args = list(time = 1:3, event = c(1, -1, 1)), arg = "event"),
  list(args = list(time = 1:3, event = c(1, NA, 1)), arg = "event"),
  list(args = list(time = 1:3, event = "yes"), arg = "event"),
  list(args = list(time = 1:3, event = 0), arg = "event"),
  list(args = list(time = 1:3, removed = c(0, 1)), arg = "removed"),
  list(args = list(time = 1:3, removed = -1), arg = "removed"),
  list(args = list(time = 1:3, removed = Inf), arg = "removed"),
  list(args = list(time = 1:3, terminal_time = 0), arg = "terminal_time"),
  list(args = list(time = 1:3, terminal_time = c(4, 5)), arg = "terminal_time"),
  list(args = list(time = 1:3, terminal_time = Inf), arg = "terminal_time"),
  list(args = list(time = 1:3, terminal_time = "4"), arg = "terminal_time"),
  list(args = list(time = 1:3, terminal_time = 4, terminal_count = -1),
       arg = "terminal_count"),
  list(args = list(time = 1:3, terminal_time = 4, terminal_count = NA),
       arg = "terminal_count"),
  list(args = list(time = 1:3, terminal_count = 2), arg = "terminal_count"),
  list(args = list(time = 1:3, iter = 0), arg = "iter"),
  list(args = list(time = 1:3, iter = 10.5), arg = "iter"),
  list(args = list(time = 1:3, iter = 2^31), arg = "iter"),
  list(args = list(time = 1:3, iter = "100"), arg = "iter"),
  list(args = list(time = 1:3, iter = NA), arg = "iter"),
  list(args = list(time = 1:3, iter = 100, warmup = 100), arg = "warmup"),
  list(args = list(time = 1:3, iter = 100, warmup = -1), arg = "warmup"),
  list(args = list(time = 1:3, iter = 100, warmup = 1.5), arg = "warmup"),
  list(args = list(time = 1:3, warmup = 10), arg = "warmup"),
  list(args = list(time = 1:3, reparametrise = NA), arg = "reparametrise"),
  list(args = list(time = 1:3, reparametrise = "yes"), arg = "reparametrise"),
  list(args = list(time = 1:3, time_budget = 0), arg = "time_budget"),
  list(args = list(time = 1:3, time_budget = c(1, 2)), arg = "time_budget"),
  list(args = list(time = 1:3, chains = 0), arg = "chains"),
  list(args = list(time = 1:3, chains = c(2, 3)), arg = "chains"),
  list(args = list(time = 1:3, seed = "a"), arg = "seed"),
  list(args = list(time = 1:3, seed = 1.5), arg = "seed"),
  list(args = list(time = survival::Surv(1:3, c(1, 0, 1)), event = 1), arg = "event"),
  list(args = list(time = survival::Surv(1:3, 4:6, c(1, 0, 1))), arg = "entry"),
  list(args = list(time = survival::Surv(0:2, 4:6, c(1, 0, 1)), entry = 0), arg = "entry"),
  list(args = list(time = 1:3, entry = c(0, 2, 3)), arg = "entry"),
  list(args = list(time = 1:3, entry = -1), arg = "entry"),
  list(args = list(time = 1:3, weights = c(1, -1, 1)), arg = "weights"),
  list(args = list(time = 1:3, weights = 1:2), arg = "weights"),
  list(args = list(time = 1:3, prior = list()), arg = "prior"),
  list(args = list(time = survival::Surv(1:3, c(1, 0, 1), type = "left")), arg = "time")
)

test_that("bad inputs give a wexlin_error naming the argument, before sampling", {
  for (case in bad_inputs) {
    set.seed(3)
    before <- .Random.seed
    err <- expect_error(do.call(weibull_mcmc, case$args), class = "wexlin_error")
    label <- deparse(case$args)
    expect_identical(class(err), c("wexlin_error", "error", "condition"))
    expect_match(conditionMessage(err), paste0("`", case$arg, "`"), fixed = TRUE,
                 label = label)
    expect_identical(.Random.seed, before, label = label)
  }
})

test_that("error messages read well", {
  expect_snapshot({
    show_error(weibull_mcmc(c(1, 0, 3)))
    show_error(weibull_mcmc(1:3, event = c(1, 0)))
    show_error(weibull_mcmc(1:3, iter = 100, warmup = 100))
    show_error(weibull_mcmc(survival::Surv(1:3, c(1, 0, 1)), event = 1))
    show_error(weibull_mcmc(1:3, iter = "many"))
    show_error(weibull_mcmc(list(1, 2)))
  })
})

test_that("the fit holds draws, acceptance, data, settings and call", {
  fit <- quick_fit(iter = 50, warmup = 20, chains = 3)
  expect_s3_class(fit, "wexlin_fit")
  expect_identical(dim(fit$draws), c(30L, 3L, 2L))
  expect_identical(dimnames(fit$draws),
                   list(iteration = as.character(1:30), chain = as.character(1:3),
                        variable = c("alpha", "beta")))
  expect_identical(dim(fit$acceptance), c(3L, 2L))
  expect_true(all(fit$acceptance >= 0 & fit$acceptance <= 1))
  expect_identical(fit$settings,
                   list(iter = 50L, warmup = 20L, chains = 3L, seed = 7L, streams = 1:3,
                        thin = 1L,
                        reparametrisation = NULL, pilot = NULL, runs = NULL, time_budget = NULL,
                        limited_by = NULL))
  expect_identical(fit$data$time, ball_bearings$time)
  expect_identical(fit$data$event, rep(1, 23))
  expect_null(fit$terminal)
  expect_true(is.call(fit$call))
  expect_true(is.numeric(fit$elapsed))
})

test_that("each chain is one routine call and acceptance counts its moves", {
  fit <- quick_fit(iter = 60, warmup = 10, chains = 2, seed = 11)
  seeds <- chain_start_states(2, 11L)
  for (k in 1:2) {
    withr::with_preserve_seed({
      assign(".Random.seed", seeds[[k]], envir = globalenv())
      full <- mcmc_kernel(60L, 0L, ball_bearings$time, rep(1, 23), rep(0, 23),
                          FALSE, 0, 0)
    })
    expect_identical(unname(fit$draws[, k, "alpha"]), full$alpha[11:60, 1])
    expect_identical(unname(fit$draws[, k, "beta"]), full$beta[11:60, 1])
    expect_identical(fit$acceptance[k, "alpha"], mean(diff(full$alpha[10:60, 1]) != 0))
    expect_identical(fit$acceptance[k, "beta"], mean(diff(full$beta[10:60, 1]) != 0))
  }
})

test_that("a Surv input gives the same draws as time and event", {
  time <- c(5, 8, 12, 20, 21, 30)
  status <- c(1, 1, 0, 1, 0, 1)
  a <- quietly(weibull_mcmc(survival::Surv(time, status), iter = 200, chains = 2,
                            seed = 4))
  b <- quietly(weibull_mcmc(time, event = status, iter = 200, chains = 2, seed = 4))
  expect_identical(a$draws, b$draws)
  expect_identical(a$data, b$data)
})

test_that("terminal censoring and removals reach the likelihood", {
  plain <- quick_fit(iter = 200, chains = 1)
  ended <- quick_fit(iter = 200, chains = 1, terminal_time = 200, terminal_count = 5)
  removed <- quick_fit(iter = 200, chains = 1, removed = 1)
  expect_false(identical(plain$draws, ended$draws))
  expect_false(identical(plain$draws, removed$draws))
  expect_identical(ended$terminal, list(time = 200, count = 5))
  # No units left at the end: the same chains as without the term.
  none_left <- quick_fit(iter = 200, chains = 1, terminal_time = 180, terminal_count = 0)
  expect_identical(none_left$draws, plain$draws)
})

test_that("a seed makes fits reproducible and leaves R's random state alone", {
  set.seed(123)
  before <- .Random.seed
  a <- quick_fit(seed = 99)
  expect_identical(.Random.seed, before)
  b <- quick_fit(seed = 99)
  expect_identical(a$draws, b$draws)
  expect_false(identical(a$draws, quick_fit(seed = 100)$draws))
  expect_false(identical(a$draws[, 1, ], a$draws[, 2, ]))
  withr::with_seed(1, {
    rm(".Random.seed", envir = globalenv())
    quick_fit(seed = 99)
    expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
  })
})

test_that("the user's random-number kinds come back, without repeating their warnings", {
  # A seed gives the same chains whatever kinds R is set to: they used to
  # take R's normal kind, its buggy one among them.
  default <- quick_fit(seed = 99)
  # R translates its warning about Marsaglia-Multicarry.
  kinds <- list(c("Wichmann-Hill", "Buggy Kinderman-Ramage", "Rounding", "en"),
                c("Marsaglia-Multicarry", "Box-Muller", "Rejection", "en"),
                c("Marsaglia-Multicarry", "Kinderman-Ramage", "Rounding", "fr"),
                c("L'Ecuyer-CMRG", "Ahrens-Dieter", "Rejection", "en"))
  withr::local_seed(8)
  old <- RNGkind()
  on.exit(suppressWarnings(RNGkind(old[1], old[2], old[3])), add = TRUE)
  for (k in kinds) {
    withr::local_language(k[4])
    suppressWarnings(RNGkind(k[1], k[2], k[3]))
    set.seed(8)
    before <- .Random.seed
    fit <- expect_no_warning(quick_fit(seed = 99))
    expect_identical(RNGkind(), k[1:3])
    expect_identical(.Random.seed, before)
    expect_identical(unname(fit$draws), unname(default$draws))
  }
})

test_that("without a seed, fits follow R's random state", {
  set.seed(55)
  a <- quick_fit(seed = NULL)
  b <- quick_fit(seed = NULL)
  set.seed(55)
  c <- quick_fit(seed = NULL)
  expect_identical(a$draws, c$draws)
  expect_false(identical(a$draws, b$draws))
})

test_that("the chains are the same under sequential and multisession plans", {
  skip_if_not_installed("future")
  skip_on_cran()
  sequential <- withr::with_seed(8, quick_fit(seed = NULL, chains = 3))
  # Chains after skipped ones, as a run on new streams or added chains take.
  target <- routine_data(fit_case(ball_bearings$time)$data, NULL, NULL)
  one_run <- run_chains(target, 300L, 50L, 5L, 4, 2L, NULL, "chain")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  parallel <- withr::with_seed(8, quick_fit(seed = NULL, chains = 3))
  seeded <- quick_fit(seed = 31, chains = 3)
  skipped <- run_chains(target, 300L, 50L, 2L, 4, 2L, NULL, "chain", skip = 3L)
  future::plan(future::sequential)
  expect_identical(parallel$draws, sequential$draws)
  expect_identical(seeded$draws, quick_fit(seed = 31, chains = 3)$draws)
  expect_identical(skipped, one_run[4:5])
})
