# Data that no fitter may take: each row gives the arguments and a pattern
# that its message must match (saying why, and what data would do).
refused_data <- list(
  list(args = list(time = 1:3, event = c(0, 0, 1)),
       pattern = "`event` must record failures weighing more than 1.*a single failure.*at least two failures"),
  list(args = list(time = 1:3, event = c(0.5, 0.5, 0)),
       pattern = "`event` must record failures weighing more than 1 in all, not 1"),
  list(args = list(time = 1:3, event = 0),
       pattern = "`event` .*with no failure the posterior does not exist"),
  list(args = list(time = survival::Surv(1:3, c(0, 0, 1))),
       pattern = "`event` must record failures weighing more than 1"),
  list(args = list(time = c(5, 5, 5)),
       pattern = "every failure at the largest time in the data \\(5\\).*failure at an earlier time"),
  list(args = list(time = c(1, 2, 4, 4), event = c(0, 0, 1, 1)),
       pattern = "every failure at the largest time in the data \\(4\\)"),
  list(args = list(time = c(2, 4, 4), event = c(0, 1, 1), removed = c(3, 0, 0)),
       pattern = "every failure at the largest time"),
  # Units removed at the last failure are censored there, not later.
  list(args = list(time = c(1, 4, 4), event = c(0, 1, 1), removed = c(0, 2, 0)),
       pattern = "every failure at the largest time"),
  list(args = list(time = c(4, 4), terminal_time = 4, terminal_count = 2),
       pattern = "every failure at the largest time in the data \\(4\\)"),
  # Posteriors that exist but reach beyond double precision: below e^-700
  # in alpha, above e^700, or narrower than the rounding of the density.
  list(args = list(time = 1:3, event = c(1, 0.01, 0)),
       pattern = "`event` weights sum to only 1.01, barely above 1: .*too wide to represent.*share of about 0.00091.*More failures"),
  list(args = list(time = 1:3, event = c(1, 1e-12, 0)),
       pattern = "`event` weights sum to only 1.000000000001, barely above 1"),
  list(args = list(time = c(1, 3, 3), event = c(1e-320, 1, 1)),
       pattern = "shape alpha beyond e\\^700.*failures before the largest time weigh too little"),
  list(args = list(time = 1:3, event = c(1, 1e20, 0)),
       pattern = "`event` weights sum to 1e\\+20, too much for double precision.*at most about 1e15"),
  list(args = list(time = 1:3, event = c(1, 1e50, 0)),
       pattern = "`event` weights sum to 1e\\+50, too much for double precision"),
  list(args = list(time = c(1, 2, 3), terminal_time = 2.5, terminal_count = 1),
       pattern = "`terminal_time` \\(2.5\\) must not be earlier than any time.*observed at 3"),
  list(args = list(time = c(1, 2, 3), terminal_time = 2.5, terminal_count = 0),
       pattern = "`terminal_time` \\(2.5\\) must not be earlier"),
  list(args = list(time = 1:3, removed = c(0, 1.5, 0)),
       pattern = "`removed` must be whole numbers \\(it counts units\\): element 2 is 1.5"),
  list(args = list(time = 1:3, terminal_time = 4, terminal_count = 2.5),
       pattern = "`terminal_count` must be a whole number: it counts units, not 2.5"),
  list(args = list(time = 1:3, terminal_time = 4, terminal_count = -1),
       pattern = "`terminal_count` must be one non-negative finite number")
)

fitters <- list(
  mcmc = function(...) quietly(weibull_mcmc(..., iter = 20)),
  exact = function(...) weibull_exact(..., draws = 20)
)

test_that("improper and impossible data get a wexlin_error saying why, from both fitters", {
  for (fitter in names(fitters)) {
    for (case in refused_data) {
      label <- paste(fitter, deparse(case$args))
      set.seed(1)
      before <- .Random.seed
      err <- tryCatch(do.call(fitters[[fitter]], case$args), error = identity)
      expect_s3_class(err, "wexlin_error")
      expect_match(conditionMessage(err), case$pattern, label = label)
      expect_identical(.Random.seed, before, label = label)
    }
  }
  expect_snapshot({
    show_error(weibull_exact(c(1, 2, 3), event = c(0, 0, 1)))
    show_error(weibull_exact(c(4, 4), terminal_time = 4, terminal_count = 2))
    show_error(weibull_exact(c(1, 2, 3), terminal_time = 2.5, terminal_count = 1))
  })
})

test_that("proper data on the edge of the rules are accepted", {
  accepted <- list(
    list(time = 1:3, event = c(0.6, 0.6, 0)),
    list(time = c(4, 4), terminal_time = 5, terminal_count = 1),
    list(time = c(2, 4, 4), event = c(1, 1, 0)),
    list(time = c(1, 2, 3), terminal_time = 3, terminal_count = 2),
    list(time = 1:3, event = c(1, 0.05, 0)),
    list(time = 1:3, event = c(1, 1e15, 0))
  )
  for (args in accepted) {
    expect_s3_class(quietly(do.call(weibull_mcmc, c(args, iter = 20, chains = 1, seed = 1))),
                    "wexlin_fit")
    expect_s3_class(do.call(weibull_exact, c(args, draws = 20, seed = 1)), "wexlin_fit")
  }
})

test_that("the validated data take the form the fits store", {
  life <- life_data(survival::Surv(c(3, 1, 2), c(1, 0, 1)), removed = c(0, 2, 0),
                    terminal_time = 5, terminal_count = 4, event_given = FALSE)
  expect_identical(life$data, data.frame(time = c(3, 1, 2), event = c(1, 0, 1),
                                         removed = c(0, 2, 0)))
  expect_identical(life$terminal, list(time = 5, count = 4))
  expect_null(life_data(1:3)$terminal)
})

test_that("runs too long for the routine or for memory are refused up front", {
  expect_error(weibull_mcmc(1:3, iter = 1), "at least 2, not 1", class = "wexlin_error")
  expect_error(weibull_mcmc(1:3, iter = 2^31), "at most 2147483647, the largest run",
               class = "wexlin_error")
  # 2e9 states keep 1e9 draws per chain, about 570 GB for 4 chains: refused
  # before any allocation.
  used <- gc(reset = TRUE)
  expect_error(weibull_mcmc(1:3, iter = 2e9), "`iter` = 2000000000 with 4 chains .* needs about 570 GB",
               class = "wexlin_error")
  expect_lt(sum(gc()[, 6]) - sum(used[, 2]), 50)
  # The kept draws cost memory and warm-up none: 100,000 kept draws need
  # 58 MB, 10,000 fit in 50 MB.
  withr::local_options(wexlin.memory_budget = 5e7)
  expect_error(weibull_mcmc(1:3, iter = 2e5, chains = 1),
               "needs about 58 MB of memory, more than the budget of 50 MB",
               class = "wexlin_error")
  expect_s3_class(quietly(weibull_mcmc(1:3, iter = 2e5, warmup = 1.9e5, chains = 1, seed = 1)),
                  "wexlin_fit")
  withr::local_options(wexlin.memory_budget = "lots")
  expect_error(weibull_mcmc(1:3, iter = 100), "wexlin.memory_budget", class = "wexlin_error")
})
