kernel <- function(args) do.call(mcmc_kernel, args)

# ---- chains -----------------------------------------------------------------

test_that("with no data every proposal is accepted: a geometric random walk", {
  set.seed(11)
  chains <- mcmc_kernel(30L, 0L, numeric(), numeric(), numeric(), FALSE, 0, 0)
  set.seed(11)
  alpha <- 1.5
  beta <- 2
  for (i in 2:30) {
    alpha[i] <- exp(rnorm(1, 0, 0.05) + log(alpha[i - 1]))
    runif(1)
    beta[i] <- exp(rnorm(1, 0, 0.05) + log(beta[i - 1]))
    runif(1)
  }
  expect_identical(chains$alpha, matrix(alpha, ncol = 1))
  expect_identical(chains$beta, matrix(beta, ncol = 1))
})

# The no-data walk's states from R's own draws: state i is
# exp(step + log(state i - 1)) of the routine's previous state.
walk_from_draws <- function(chains, steps) {
  n <- length(chains$alpha)
  list(alpha = exp(steps$alpha * 0.05 + log(chains$alpha[-n])),
       beta = exp(steps$beta * 0.05 + log(chains$beta[-n])))
}

# R's own draws for n iterations in the routine's order (normal, uniform,
# normal, uniform), the normals as the walk's steps.
r_steps <- function(n) {
  steps <- matrix(NA_real_, n, 2, dimnames = list(NULL, c("alpha", "beta")))
  for (i in seq_len(n)) {
    steps[i, "alpha"] <- rnorm(1)
    runif(1)
    steps[i, "beta"] <- rnorm(1)
    runif(1)
  }
  as.data.frame(steps)
}

test_that("the walk's steps are R's normal draws under every generator kind", {
  old <- RNGkind()
  on.exit(suppressWarnings(RNGkind(old[1], old[2], old[3])), add = TRUE)
  kinds <- expand.grid(
    normal = c("Inversion", "Box-Muller", "Kinderman-Ramage", "Ahrens-Dieter"),
    uniform = c("Mersenne-Twister", "L'Ecuyer-CMRG", "Knuth-TAOCP-2002"),
    stringsAsFactors = FALSE)
  for (k in seq_len(nrow(kinds))) {
    RNGkind(kinds$uniform[k], kinds$normal[k])
    set.seed(k)
    chains <- mcmc_kernel(400L, 0L, numeric(), numeric(), numeric(), FALSE, 0, 0)
    after <- .Random.seed
    set.seed(k)
    expected <- walk_from_draws(chains, r_steps(399))
    label <- paste(kinds$uniform[k], kinds$normal[k])
    expect_identical(chains$alpha[-1], expected$alpha, label = label)
    expect_identical(chains$beta[-1], expected$beta, label = label)
    expect_identical(after, .Random.seed, label = label)
  }
})

test_that("the draws are R's as R has its generator when the run draws", {
  # A handler of a conversion's warning writes a .Random.seed that R does not
  # read (the run still draws by R's kind, Box-Muller), or switches R's normal
  # kind (the run draws by the new one).
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]), add = TRUE)
  RNGkind(normal.kind = "Inversion")
  set.seed(1)
  inversion_state <- .Random.seed
  cases <- list(
    list(kind = "Box-Muller", handler = function() {
      assign(".Random.seed", inversion_state, envir = globalenv())
    }, expected = function() rnorm(1)),
    list(kind = "Inversion", handler = function() {
      RNGkind(normal.kind = "Kinderman-Ramage")
    }, expected = function() {
      RNGkind(normal.kind = "Kinderman-Ramage")
      rnorm(1)
    })
  )
  for (case in cases) {
    RNGkind(normal.kind = case$kind)
    set.seed(1)
    chains <- withCallingHandlers(
      mcmc_kernel(3L, 0L, numeric(), numeric(), numeric(), FALSE, 1 + 1i, 0),
      warning = function(w) {
        case$handler()
        invokeRestart("muffleWarning")
      })
    RNGkind(normal.kind = case$kind)
    set.seed(1)
    expect_identical(chains$alpha[2], exp(case$expected() * 0.05 + log(1.5)),
                     label = case$kind)
  }
})

# The routine makes the draws of R's Mersenne-Twister itself from R's state:
# from every position of its block of words, including those R fixes up
# (0) or reseeds from (625), R's own draws and R's state after them.
test_that("the draws follow R's Mersenne-Twister from any position word", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]), add = TRUE)
  cases <- expand.grid(normal = c("Inversion", "Kinderman-Ramage"),
                       position = c(0L, 1L, 312L, 623L, 624L, 625L, 1000L),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    RNGkind("Mersenne-Twister", cases$normal[k])
    set.seed(k)
    start <- .Random.seed
    start[2] <- cases$position[k]
    assign(".Random.seed", start, envir = globalenv())
    chains <- mcmc_kernel(60L, 0L, numeric(), numeric(), numeric(), FALSE, 0, 0)
    after <- .Random.seed
    assign(".Random.seed", start, envir = globalenv())
    expected <- walk_from_draws(chains, r_steps(59))
    label <- paste(cases$normal[k], cases$position[k])
    expect_identical(chains$alpha[-1], expected$alpha, label = label)
    expect_identical(chains$beta[-1], expected$beta, label = label)
    expect_identical(after, .Random.seed, label = label)
  }
})

# Inversion's normal, vectorised: qnorm((floor(2^27 u1) + u2) / 2^27) of two
# uniform draws, so that a long run's two million steps, some 300,000 of
# them in the tails, are checked in a fraction of a second.
test_that("a long walk's steps are R's normals by inversion", {
  set.seed(21)
  n <- 1000000L
  chains <- mcmc_kernel(n, 0L, numeric(), numeric(), numeric(), FALSE, 0, 0)
  after <- .Random.seed
  set.seed(21)
  u <- matrix(runif(6 * (n - 1)), nrow = 6)
  z <- function(row) qnorm((floor(2^27 * u[row, ]) + u[row + 1, ]) / 2^27)
  expected <- walk_from_draws(chains, list(alpha = z(1), beta = z(4)))
  expect_identical(chains$alpha[-1], expected$alpha)
  expect_identical(chains$beta[-1], expected$beta)
  expect_identical(after, .Random.seed)
})

# A fit's chains draw Kinderman-Ramage normals, whose draws the routine
# makes from a copy of R's Mersenne-Twister: 100,000 normals reach each of
# the method's regions thousands of times, and the twister's state is
# regenerated some 500 times; the run starts inside a block of its words.
test_that("a long walk's steps are R's Kinderman-Ramage normals", {
  old <- RNGkind()
  on.exit(RNGkind(old[1], old[2], old[3]), add = TRUE)
  RNGkind("Mersenne-Twister", "Kinderman-Ramage")
  set.seed(31)
  runif(7)
  start <- .Random.seed
  n <- 50000L
  chains <- mcmc_kernel(n, 0L, numeric(), numeric(), numeric(), FALSE, 0, 0)
  after <- .Random.seed
  assign(".Random.seed", start, envir = globalenv())
  expected <- walk_from_draws(chains, r_steps(n - 1))
  expect_identical(chains$alpha[-1], expected$alpha)
  expect_identical(chains$beta[-1], expected$beta)
  expect_identical(after, .Random.seed)
})

oracle_cases <- list(
  complete = kernel_args(times = c(0.8, 1.9, 2.4, 3.3, 4.0),
                         events = rep(1, 5), removals = rep(0, 5)),
  progressive = kernel_args(times = c(0.19, 0.78, 0.96, 1.31, 2.78),
                            events = rep(1, 5), removals = c(0, 0, 3, 0, 3)),
  terminal = kernel_args(use_terminal = TRUE, terminal_time = 4,
                         terminal_count = 3),
  fractional_weights = kernel_args(events = c(0.5, 1, 2.5),
                                   removals = c(0.25, 0, 1.5)),
  terminal_count_zero = kernel_args(use_terminal = TRUE, terminal_time = 1,
                                    terminal_count = 0),
  terminal_time_zero = kernel_args(use_terminal = TRUE, terminal_time = 0,
                                   terminal_count = 2),
  nan_time = kernel_args(times = c(1, NaN, 2)),
  na_event = kernel_args(events = c(1, NA, 1)),
  nan_removal = kernel_args(removals = c(0, 0, NaN)),
  nan_terminal_count = kernel_args(use_terminal = TRUE, terminal_time = 2,
                                   terminal_count = NaN),
  negative_time = kernel_args(times = c(1, -2, 3)),
  zero_time_event = kernel_args(times = c(0, 1, 2)),
  zero_time_no_event = kernel_args(times = c(0, 1, 2), events = c(0, 1, 1)),
  infinite_time = kernel_args(times = c(1, Inf, 2)),
  zero_weights = kernel_args(events = c(0, 0, 0), removals = c(-1, -1, -1)),
  large_times = kernel_args(times = c(1e150, 1e-300, 5)),
  minus_inf_time = kernel_args(times = c(1, -Inf, 2)),
  infinite_weight = kernel_args(removals = c(0, Inf, 0)),
  nan_terminal_time = kernel_args(use_terminal = TRUE, terminal_time = NaN,
                                  terminal_count = 1),
  negative_terminal_time = kernel_args(use_terminal = TRUE, terminal_time = -1,
                                       terminal_count = 1),
  large_scale = kernel_args(times = c(2.1e5, 3.3e5, 8.7e4), n_iter = 200L),
  # The shape climbs from 1.5 to about 30 through some 20 cells of the
  # shape table; two far-apart times of equal weight at the start give cells
  # whose bound is too wide, left to the pass; a negative weight leaves
  # every move to the pass.
  shape_drift = kernel_args(times = c(30.1, 31.4, 29.7, 30.8, 30.3),
                            events = rep(1, 5), removals = rep(0, 5),
                            n_iter = 400L),
  wide_cells = kernel_args(times = c(1, 1e6), events = c(1, 1),
                           removals = c(1e9, 0), n_iter = 150L),
  signed_weights = kernel_args(removals = c(-1, 0, -2)),
  small_scale = kernel_args(times = c(2.1e-6, 3.3e-6, 8.7e-7), n_iter = 200L),
  many_observations = kernel_args(
    times = qweibull(ppoints(150), 1.7, 2.2), events = rep(c(1, 1, 0), 50),
    removals = rep(c(0, 1), 75), use_terminal = TRUE, terminal_time = 6,
    terminal_count = 4, n_iter = 250L, burn_in = 50L)
)

test_that("chains equal a plain-R transcription of the arithmetic", {
  for (name in names(oracle_cases)) {
    args <- oracle_cases[[name]]
    for (seed in c(1, 202)) {
      set.seed(seed)
      got <- kernel(args)
      set.seed(seed)
      expected <- do.call(oracle_kernel, args)
      expect_identical(got, expected, label = paste(name, seed))
    }
  }
})

test_that("chains equal the transcription on random data, lengths and burn-ins", {
  set.seed(99)
  for (k in 1:12) {
    n_obs <- sample(0:12, 1)
    n_iter <- sample(1:150, 1)
    args <- kernel_args(
      n_iter = n_iter, burn_in = sample(0:(n_iter - 1), 1),
      times = rweibull(n_obs, runif(1, 0.5, 3), runif(1, 0.5, 4)),
      events = rbinom(n_obs, 1, 0.8), removals = rpois(n_obs, 1),
      use_terminal = runif(1) < 0.5, terminal_time = runif(1, 1, 5),
      terminal_count = rpois(1, 2)
    )
    seed <- sample.int(1e6, 1)
    state <- .Random.seed
    set.seed(seed)
    got <- kernel(args)
    set.seed(seed)
    expected <- do.call(oracle_kernel, args)
    expect_identical(got, expected, label = paste("case", k))
    .Random.seed <<- state
  }
})

test_that("unread inputs do not change the chains", {
  base <- kernel_args(n_iter = 60L)
  variants <- list(
    longer_weights = modifyList(base, list(events = c(base$events, NaN, 7),
                                           removals = c(base$removals, -3))),
    unused_terminal = modifyList(base, list(terminal_time = NaN,
                                            terminal_count = NA_real_))
  )
  set.seed(5)
  reference <- kernel(base)
  for (name in names(variants)) {
    set.seed(5)
    expect_identical(kernel(variants[[name]]), reference, label = name)
  }
  set.seed(5)
  a <- kernel(kernel_args(times = numeric(), events = numeric(),
                          removals = numeric()))
  set.seed(5)
  b <- kernel(kernel_args(times = numeric(), events = 1:4, removals = 1))
  expect_identical(a, b)
})

test_that("bad data rejects every move while still drawing", {
  for (args in list(kernel_args(times = c(1, NaN, 2)),
                    kernel_args(times = c(1, -1, 2)))) {
    run <- run_from_seed(3, kernel(args))
    expect_identical(run$value$alpha, matrix(1.5, 20, 1))
    expect_identical(run$value$beta, matrix(2, 20, 1))
    expect_identical(run$seed, seed_after_iterations(3, 20))
  }
})

test_that("burn-in keeps the tail of the chain", {
  set.seed(8)
  full <- kernel(kernel_args(n_iter = 40L))
  expect_identical(full$alpha[1], 1.5)
  expect_identical(full$beta[1], 2)
  for (burn_in in c(1L, 17L, 39L)) {
    set.seed(8)
    cut <- kernel(kernel_args(n_iter = 40L, burn_in = burn_in))
    expect_identical(cut$alpha, full$alpha[-seq_len(burn_in), , drop = FALSE])
    expect_identical(cut$beta, full$beta[-seq_len(burn_in), , drop = FALSE])
  }
  single <- kernel(kernel_args(n_iter = 1L))
  expect_identical(single, list(alpha = matrix(1.5), beta = matrix(2)))
})

test_that("the same seed gives the same chains and consecutive runs differ", {
  set.seed(21)
  a <- kernel(kernel_args(n_iter = 30L))
  b <- kernel(kernel_args(n_iter = 30L))
  set.seed(21)
  expect_identical(kernel(kernel_args(n_iter = 30L)), a)
  expect_false(identical(a, b))
})

# ---- result structure -------------------------------------------------------

test_that("the result is a named list of n x 1 double matrices", {
  res <- kernel(kernel_args(n_iter = 12L, burn_in = 4L))
  expect_identical(attributes(res), list(names = c("alpha", "beta")))
  for (chain in res) {
    expect_type(chain, "double")
    expect_identical(attributes(chain), list(dim = c(8L, 1L)))
  }
})

# ---- the random stream ------------------------------------------------------

test_that("a run makes four draws per iteration and no others", {
  for (n_iter in c(1L, 2L, 37L)) {
    run <- run_from_seed(4, kernel(kernel_args(n_iter = n_iter)))
    expect_identical(run$seed, seed_after_iterations(4, n_iter))
  }
  certain <- kernel_args(times = numeric(), events = numeric(),
                         removals = numeric(), n_iter = 9L)
  run <- run_from_seed(4, kernel(certain))
  expect_identical(run$seed, seed_after_iterations(4, 9L))
})

test_that("after a failure R's generator reflects exactly the draws made", {
  no_draws <- seed_after_iterations(6, 1)
  one_normal <- {
    set.seed(6)
    rnorm(1)
    .Random.seed
  }
  cases <- list(
    list(args = kernel_args(n_iter = 0L), seed = no_draws),
    list(args = kernel_args(n_iter = -3L), seed = no_draws),
    list(args = kernel_args(n_iter = 1L, burn_in = 1L), seed = no_draws),
    list(args = kernel_args(n_iter = "x"), seed = no_draws),
    list(args = kernel_args(events = 1), seed = one_normal),
    list(args = kernel_args(removals = c(0, 0)), seed = one_normal),
    list(args = kernel_args(n_iter = 25L, burn_in = 25L),
         seed = seed_after_iterations(6, 25)),
    list(args = kernel_args(n_iter = 25L, burn_in = -1L),
         seed = seed_after_iterations(6, 25))
  )
  for (case in cases) {
    run <- run_from_seed(6, kernel(case$args))
    expect_s3_class(run$value, "error")
    expect_identical(run$seed, case$seed)
  }
  # A failed run moves the stream on, so a retry does not repeat its draws.
  set.seed(6)
  first <- tryCatch(kernel(kernel_args(events = 1)), error = function(e) .Random.seed)
  second <- tryCatch(kernel(kernel_args(events = 1)), error = function(e) .Random.seed)
  expect_false(identical(first, second))
})

# ---- conversions and failures -----------------------------------------------

not_compatible <- c("Rcpp::not_compatible", "C++Error", "error", "condition")
out_of_range <- c("std::out_of_range", "C++Error", "error", "condition")

invalid_argument <- c("std::invalid_argument", "C++Error", "error", "condition")

failure <- function(name, args, message, class) {
  list(name = name, args = args, message = message, class = class)
}

failure_cases <- list(
  failure("n_iter of length 2", list(n_iter = 1:2),
          "Expecting a single value: [extent=2].", not_compatible),
  failure("n_iter NULL", list(n_iter = NULL),
          "Expecting a single value: [extent=0].", not_compatible),
  failure("n_iter character", list(n_iter = "10"),
          "Not compatible with requested type: [type=character; target=integer].", not_compatible),
  failure("burn_in list", list(burn_in = list(1)),
          "Not compatible with requested type: [type=list; target=integer].", not_compatible),
  failure("use_terminal character", list(use_terminal = "yes"),
          "Not compatible with requested type: [type=character; target=logical].", not_compatible),
  failure("unused terminal_time of length 2", list(terminal_time = c(1, 2)),
          "Expecting a single value: [extent=2].", not_compatible),
  failure("unused terminal_count character", list(terminal_count = "3"),
          "Not compatible with requested type: [type=character; target=double].", not_compatible),
  failure("times character", list(times = c("1", "2")),
          "Not compatible with requested type: [type=character; target=double].", not_compatible),
  failure("times NULL", list(times = NULL),
          "Not compatible with requested type: [type=NULL; target=double].", not_compatible),
  failure("events list", list(events = list(1, 2, 3)),
          "Not compatible with requested type: [type=list; target=double].", not_compatible),
  failure("removals function", list(removals = sum),
          "Not compatible with requested type: [type=builtin; target=double].", not_compatible),
  failure("last bad argument reported", list(n_iter = "a", terminal_count = "b"),
          "Not compatible with requested type: [type=character; target=double].", not_compatible),
  failure("n_iter zero", list(n_iter = 0L),
          "Mat::operator(): index out of bounds", out_of_range),
  failure("events short", list(events = c(1, 1)),
          "Mat::operator(): index out of bounds", out_of_range),
  failure("removals empty", list(removals = numeric()),
          "Mat::operator(): index out of bounds", out_of_range),
  failure("burn_in equal to n_iter", list(n_iter = 5L, burn_in = 5L),
          "Col::subvec(): indices out of bounds or incorrectly used", out_of_range),
  failure("burn_in negative", list(burn_in = -1L),
          "Col::subvec(): indices out of bounds or incorrectly used", out_of_range),
  failure("one state, burn-in one", list(n_iter = 1L, burn_in = 1L),
          "Col::subvec(): indices out of bounds or incorrectly used", out_of_range),
  failure("n_iter negative", list(n_iter = -1L),
          "n_iter must not be negative", invalid_argument),
  failure("n_iter NA", list(n_iter = NA_integer_),
          "n_iter must not be negative", invalid_argument)
)

test_that("every failure raises its message and class vector", {
  for (case in failure_cases) {
    args <- modifyList(kernel_args(), case$args, keep.null = TRUE)
    err <- tryCatch(kernel(args), error = identity)
    label <- case$name
    expect_identical(conditionMessage(err), case$message, label = label)
    expect_identical(class(err), case$class, label = label)
    expect_identical(names(unclass(err)), c("message", "call", "cppstack"),
                     label = label)
  }
})

test_that("the condition's call is the R call that reached .Call", {
  caller <- function(...) .Call(`_wexlin_rcpp_mcmc_kernel_internal`, ...)
  outer <- function() caller(0L, 0L, 1, 1, 1, FALSE, 0, 0)
  expect_identical(tryCatch(caller("a", 0L, 1, 1, 1, FALSE, 0, 0),
                            error = conditionCall),
                   quote(caller("a", 0L, 1, 1, 1, FALSE, 0, 0)))
  expect_identical(tryCatch(outer(), error = conditionCall),
                   quote(caller(0L, 0L, 1, 1, 1, FALSE, 0, 0)))
  expect_error(caller(0L, 0L, 1, 1, 1, FALSE, 0, 0),
               class = "std::out_of_range")
  expect_error(.Call(`_wexlin_rcpp_mcmc_kernel_internal`, 1L, 0L, 1, 1, 1, FALSE, 0),
               "Incorrect number of arguments \\(7\\), expecting 8")
  expect_error(.Call(`_wexlin_rcpp_mcmc_kernel_internal`, 1L, 0L, 1, 1, 1, FALSE, 0, 0, 0),
               "Incorrect number of arguments \\(9\\), expecting 8")
})

test_that("scalars and vectors are coerced by R's rules", {
  set.seed(2)
  reference <- kernel(kernel_args(n_iter = 2L))
  set.seed(2)
  expect_identical(kernel(kernel_args(n_iter = 2.7)), reference)
  expect_identical(kernel(kernel_args(n_iter = TRUE)),
                   list(alpha = matrix(1.5), beta = matrix(2)))
  set.seed(2)
  ints <- kernel(kernel_args(times = 1:3, events = c(TRUE, TRUE, FALSE),
                             removals = as.raw(c(0, 2, 0))))
  set.seed(2)
  expect_identical(ints, kernel(kernel_args(times = c(1, 2, 3))))
  # A matrix gives its values column by column, a factor its codes.
  set.seed(2)
  m <- kernel(kernel_args(times = matrix(c(0.5, 1.2, 3.1), 1)))
  set.seed(2)
  expect_identical(m, kernel(kernel_args()))
  set.seed(2)
  f <- kernel(kernel_args(times = factor(c("b", "a", "c"))))
  set.seed(2)
  expect_identical(f, kernel(kernel_args(times = c(2, 1, 3))))
  # Logical NA, NaN or any nonzero value switch the terminal term on.
  set.seed(2)
  on <- kernel(kernel_args(use_terminal = TRUE, terminal_time = 2, terminal_count = 3))
  for (flag in list(NA, NaN, 3, 1i, as.raw(7))) {
    set.seed(2)
    got <- kernel(kernel_args(use_terminal = flag, terminal_time = 2,
                              terminal_count = 3))
    expect_identical(got, on, label = deparse(flag))
  }
  set.seed(2)
  off <- kernel(kernel_args())
  for (flag in list(0, FALSE, 0L)) {
    set.seed(2)
    got <- kernel(kernel_args(use_terminal = flag, terminal_time = 2,
                              terminal_count = 3))
    expect_identical(got, off, label = deparse(flag))
  }
  # An NA terminal time reaches the sampler as NaN: every move is rejected.
  nan_end <- kernel(kernel_args(use_terminal = TRUE, terminal_time = NA))
  expect_identical(nan_end$alpha, matrix(1.5, 20, 1))
})

test_that("the input vectors are never modified", {
  times <- c(0.5, 1.2, 3.1)
  events <- c(1L, 1L, 0L)
  copy_t <- times
  copy_e <- events
  kernel(kernel_args(times = times, events = events))
  expect_identical(times, copy_t)
  expect_identical(events, copy_e)
})
