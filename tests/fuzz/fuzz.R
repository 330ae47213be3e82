# Fuzzing of wexlin's native routine and of weibull_mcmc() and weibull_exact().
#
#   Rscript tests/fuzz/fuzz.R [routine calls] [weibull_mcmc calls] [seed]
#
# Run it in a child process with a limited address space (tests/fuzz/run.sh
# does), so that a valid but enormous n_iter fails to allocate instead of
# filling the machine's memory. Every routine call must return its result
# list or raise an R condition; the resident memory after all calls must
# stay within a few MB of that after the first 1,000. Every weibull_mcmc()
# call must give a fit for good input and a wexlin_error for bad input.
# Prints the outcomes and exits with status 1 on any failure.
args <- as.integer(commandArgs(TRUE))
n_calls <- if (length(args) >= 1) args[1] else 20000L
n_fits <- if (length(args) >= 2) args[2] else 2000L
set.seed(if (length(args) >= 3) args[3] else 20261220L)
suppressPackageStartupMessages(library(wexlin))
routine <- getNativeSymbolInfo("_wexlin_rcpp_mcmc_kernel_internal", "wexlin")

resident_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
}

# R's cons cells in use after a full collection: preserved or otherwise
# leaked R objects would make it grow.
r_objects <- function() as.integer(gc()[1, 1])

# ---- the routine -------------------------------------------------------------

large <- 5000L
draw_length <- function() sample(c(0L, 1L, 2L, large), 1, prob = c(0.15, 0.45, 0.25, 0.15))
special_doubles <- c(NA, NaN, Inf, -Inf, 1e308, -1e308, 1e-300, 0, -0, -1, 1, 2.5,
                     0.5, 3, 37, 2147483647, -2147483648, 4294967296)
draw_doubles <- function(n) {
  sample(c(special_doubles, rweibull(20, 1.5, 2)), n, replace = TRUE)
}
draw_any <- function() {
  n <- draw_length()
  switch(sample(12, 1),
    NULL,
    sample(c("10", "a", NA, ""), n, replace = TRUE),
    as.list(draw_doubles(n)),
    if (runif(1) < 0.5) sum else function(x) x,
    new.env(),
    factor(sample(letters, n, replace = TRUE)),
    matrix(draw_doubles(2 * max(n, 1L)), nrow = 2),
    sample(c(TRUE, FALSE, NA), n, replace = TRUE),
    sample(c(NA, 2147483647L, -2147483647L, 0L, -1L, 1L, 2L, 10L, 37L), n, replace = TRUE),
    draw_doubles(n),
    complex(real = draw_doubles(n), imaginary = draw_doubles(n)),
    as.raw(sample(0:255, n, replace = TRUE))
  )
}
# Plausible values for each position, so that many calls reach the sampler.
draw_plausible <- function(position) {
  switch(position,
    sample(list(-1L, 0L, 1L, 2L, 3L, 40L, NA_integer_, 2.7, TRUE), 1)[[1]],
    sample(list(-1L, 0L, 1L, 2L, 39L, NA_integer_), 1)[[1]],
    rweibull(sample(c(0L, 1L, 5L, 50L), 1), 1.5, 2),
    rbinom(sample(c(0L, 1L, 5L, 50L), 1), 1, 0.8),
    rpois(sample(c(0L, 1L, 5L, 50L), 1), 1),
    sample(list(TRUE, FALSE, NA), 1)[[1]],
    sample(c(NA, 0, 1, 4, NaN, -1), 1),
    sample(c(NA, 0, 1, 3, Inf), 1)
  )
}
draw_args <- function() {
  lapply(1:8, function(position) {
    if (runif(1) < 0.85) draw_plausible(position) else draw_any()
  })
}

outcome_of <- function(args) {
  result <- tryCatch(
    do.call(.Call, c(list(routine), args)),
    error = function(e) paste("error:", class(e)[1])
  )
  if (is.character(result)) return(result)
  if (is.list(result) && identical(names(result), c("alpha", "beta"))) "result" else "unexpected value"
}

outcomes <- character(n_calls)
memory_after_1000 <- NA_real_
for (i in seq_len(n_calls)) {
  # Half the calls turn warnings into errors, which R raises inside its own
  # coercions and which must unwind the routine cleanly; the other half
  # ignore them.
  options(warn = if (i %% 2 == 0) 2 else -1)
  outcomes[i] <- outcome_of(draw_args())
  options(warn = 0)
  # Frequent collections keep R's own heap from growing to a high-water mark
  # that it never returns, so that what is left to grow is what leaks.
  if (i %% 100 == 0) invisible(gc())
  if (i == min(1000L, n_calls)) {
    memory_after_1000 <- resident_mb()
    objects_after_1000 <- r_objects()
  }
  if (i %% 1000 == 0 && nzchar(Sys.getenv("WEXLIN_FUZZ_TRACE"))) {
    invisible(gc())
    cat(sprintf("  %6d calls: %.1f MB\n", i, resident_mb()))
  }
}
invisible(gc())
memory_end <- resident_mb()
objects_end <- r_objects()
cat(sprintf("routine: %d calls\n", n_calls))
print(sort(table(outcomes), decreasing = TRUE))
cat(sprintf("resident memory: %.1f MB after the first 1,000 calls, %.1f MB after %d (%+.1f MB)\n",
            memory_after_1000, memory_end, n_calls, memory_end - memory_after_1000))
cat(sprintf("R objects in use: %d after 1,000 calls, %d after %d (%+d)\n",
            objects_after_1000, objects_end, n_calls, objects_end - objects_after_1000))
# Under AddressSanitizer freed memory waits in quarantine: resident memory
# is then no measure of leaks (the R object count still is).
memory_checked <- Sys.getenv("WEXLIN_SANITIZER") != "asan"
failed <- any(outcomes == "unexpected value") ||
  (memory_checked && memory_end - memory_after_1000 > 5) ||
  objects_end - objects_after_1000 > 1000

# ---- weibull_mcmc() ----------------------------------------------------------

good <- function(value) list(value = value, ok = TRUE)
bad <- function(value) list(value = value, ok = FALSE)
surv <- survival::Surv
pools <- list(
  time = list(good(c(1, 2, 3)), good(ball_bearings$time), good(5), good(1:3),
              good(surv(c(1, 2, 3), c(1, 0, 1))), good(surv(c(4, 5), c(0, 0))),
              bad(NULL), bad("a"), bad(c(1, NA)), bad(c(1, 0)), bad(c(-1, 2)),
              bad(c(1, Inf)), bad(numeric()), bad(list(1)), bad(factor(1:3)),
              bad(matrix(1:4, 2)), bad(TRUE), bad(1i), bad(as.raw(1)), bad(sum),
              bad(new.env()), good(surv(1:3, 2:4, c(1, 0, 1))),
              good(surv(c(0, 1, 0), c(2, 3, 4), c(1, 1, 0))),
              bad(surv(c(1, 3), c(2, 3), c(1, 1))),
              bad(surv(c(1, NA), c(1, 1)))),
  event = list(good(1), good(0), good(c(1, 0, 1)), good(c(1, 1)), good(TRUE),
               good(rep(1, 23)), good(0.5), bad(-1), bad(NA), bad("1"),
               bad(list(1)), bad(NULL), bad(Inf), bad(c(1, NaN, 1)),
               bad(factor(1)), bad(sum)),
  removed = list(good(0), good(1), good(c(0, 1, 0)), good(c(0, 0)), good(2.5),
                 bad(-1), bad(NA), bad("0"), bad(NULL), bad(Inf), bad(list(0)),
                 bad(new.env())),
  terminal_time = list(good(NULL), good(10), good(0.5), bad(0), bad(-1), bad(NA),
                       bad(c(1, 2)), bad("1"), bad(Inf), bad(list(1)), bad(TRUE)),
  terminal_count = list(good(0), good(3), good(2.5), bad(-1), bad(NA), bad(c(1, 2)),
                        bad("1"), bad(Inf), bad(NULL), bad(TRUE)),
  iter = list(good(1), good(2), good(50), good(200), bad(0), bad(-5), bad(2.5),
              bad(NA), bad("10"), bad(2^31), bad(Inf), bad(NULL), bad(c(10, 20)),
              bad(TRUE)),
  warmup = list(good(0), good(1), good(25), bad(-1), bad(1.5), bad(NA), bad("1"),
                bad(NULL), bad(Inf)),
  chains = list(good(1), good(2), good(3), bad(0), bad(-1), bad(1.5), bad(NA),
                bad("2"), bad(NULL), bad(c(1, 2))),
  seed = list(good(NULL), good(1), good(-7), good(123456), bad("a"), bad(1.5),
              bad(NA), bad(c(1, 2)), bad(list(1)), bad(2^31))
)

# Whether weibull_mcmc() must accept the arguments drawn.
acceptable <- function(drawn) {
  if (!"time" %in% names(drawn)) return(FALSE)
  if (!all(vapply(drawn, `[[`, logical(1), "ok"))) return(FALSE)
  v <- lapply(drawn, `[[`, "value")
  is_surv <- inherits(v$time, "Surv")
  if (is_surv && "event" %in% names(v)) return(FALSE)
  n <- if (is_surv) nrow(v$time) else length(v$time)
  event <- if (is_surv) unclass(v$time)[, "status"] else if ("event" %in% names(v)) v$event else 1
  removed <- if ("removed" %in% names(v)) v$removed else 0
  if (!length(event) %in% c(1, n) || !length(removed) %in% c(1, n)) return(FALSE)
  event <- rep_len(as.numeric(event), n)
  removed <- rep_len(removed, n)
  if (any(removed != round(removed))) return(FALSE)
  count <- if ("terminal_count" %in% names(v)) v$terminal_count else 0
  if (count != round(count)) return(FALSE)
  if (count > 0 && is.null(v$terminal_time)) return(FALSE)
  # Delayed entry: some units (here the terminal ones) must be observed
  # from age 0.
  counting <- is_surv && identical(attr(v$time, "type"), "counting")
  if (counting && all(unclass(v$time)[, "start"] > 0) && count == 0) return(FALSE)
  time <- if (counting) unclass(v$time)[, "stop"] else if (is_surv) unclass(v$time)[, "time"] else v$time
  if (!is.null(v$terminal_time) && v$terminal_time < max(time)) return(FALSE)
  # A posterior exists with event weight above 1 and a failure before the
  # last time that has survival weight.
  if (sum(event) <= 1) return(FALSE)
  last <- max(time, if (count > 0) v$terminal_time)
  if (all(time[event > 0] >= last)) return(FALSE)
  iter <- if ("iter" %in% names(v)) v$iter else 10000
  warmup <- if ("warmup" %in% names(v)) v$warmup else floor(iter / 2)
  iter >= 2 && warmup < iter
}

fit_failures <- 0L
fit_outcomes <- character(n_fits)
for (i in seq_len(n_fits)) {
  # Half the calls draw only from the good values, where the combination
  # decides; the others from all values.
  only_good <- runif(1) < 0.5
  drawn <- list()
  for (arg in names(pools)) {
    # Arguments are left out now and then, to exercise the defaults; iter is
    # always given, to keep the runs short.
    if (arg != "iter" && runif(1) < if (arg == "time") 0.05 else 0.4) next
    pool <- if (only_good) Filter(function(e) e$ok, pools[[arg]]) else pools[[arg]]
    drawn[arg] <- list(sample(pool, 1)[[1]])
  }
  expected <- if (acceptable(drawn)) "fit" else "wexlin_error"
  values <- lapply(drawn, `[[`, "value")
  got <- tryCatch({
    fit <- do.call(weibull_mcmc, values)
    if (inherits(fit, "wexlin_fit")) "fit" else "unexpected value"
  }, wexlin_error = function(e) "wexlin_error",
  error = function(e) paste("other error:", conditionMessage(e)))
  fit_outcomes[i] <- got
  if (!identical(got, expected)) {
    fit_failures <- fit_failures + 1L
    if (fit_failures <= 10) {
      cat("weibull_mcmc: expected", expected, "got", got, "for\n")
      str(values)
    }
  }
  # The same data through weibull_exact(), which shares the validation.
  data_args <- setdiff(names(drawn), c("iter", "warmup", "chains"))
  expected_exact <- if (acceptable(drawn[data_args])) "fit" else "wexlin_error"
  got_exact <- tryCatch({
    fit <- do.call(weibull_exact, c(values[data_args], draws = 50))
    if (inherits(fit, "wexlin_fit")) "fit" else "unexpected value"
  }, wexlin_error = function(e) "wexlin_error",
  error = function(e) paste("other error:", conditionMessage(e)))
  if (!identical(got_exact, expected_exact)) {
    fit_failures <- fit_failures + 1L
    if (fit_failures <= 10) {
      cat("weibull_exact: expected", expected_exact, "got", got_exact, "for\n")
      str(values[data_args])
    }
  }
}
cat(sprintf("weibull_mcmc: %d calls\n", n_fits))
print(table(fit_outcomes))
cat(sprintf("weibull_mcmc: %d outcomes other than expected\n", fit_failures))
failed <- failed || fit_failures > 0
cat(if (failed) "FUZZ FAILED\n" else "fuzz passed\n")
quit(status = if (failed) 1 else 0)
