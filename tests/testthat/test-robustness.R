# Robustness of the routine: R errors raised inside its conversions, memory
# exhaustion, and fuzzed arguments. The child-process tests need a Unix shell.

resident_mb <- function() {
  invisible(gc())
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmRSS", status, value = TRUE))) / 1024
}

test_that("an R error inside a conversion reaches the caller unchanged", {
  withr::local_options(warn = 2)
  expected <- tryCatch(as.integer(1e10), error = conditionMessage)
  err <- tryCatch(mcmc_kernel(1e10, 0L, 1, 1, 1, FALSE, 0, 0),
                  error = identity)
  expect_identical(conditionMessage(err), expected)
  expect_s3_class(err, "simpleError")
  expect_false(inherits(err, "C++Error"))
})

test_that("R errors inside conversions free what the call built", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if_memory_checked()
  times <- rep(1, 20000)
  fail <- function() {
    tryCatch(mcmc_kernel(1e10, 0L, times, times, times, FALSE, 0, 0),
             error = function(e) NULL)
  }
  withr::local_options(warn = 2)
  for (i in 1:500) fail()
  before <- resident_mb()
  for (i in 1:10000) {
    fail()
    if (i %% 500 == 0) invisible(gc())
  }
  # Without the guard each call would leave three 160 kB vectors behind.
  expect_lt(resident_mb() - before, 5)
})

test_that("after such an error the random-number scope is balanced", {
  set.seed(9)
  reference <- mcmc_kernel(30L, 0L, 1:3, rep(1, 3), rep(0, 3), FALSE, 0, 0)
  withr::with_options(list(warn = 2), {
    for (i in 1:3) try(mcmc_kernel(1e10, 0L, 1, 1, 1, FALSE, 0, 0), silent = TRUE)
  })
  set.seed(9)
  again <- mcmc_kernel(30L, 0L, 1:3, rep(1, 3), rep(0, 3), FALSE, 0, 0)
  expect_identical(again, reference)
  expect_identical(.Random.seed, seed_after_iterations(9, 30))
})

run_child <- function(script, limit_kb = NULL) {
  path <- withr::local_tempfile(fileext = ".R")
  writeLines(script, path)
  # AddressSanitizer reserves a vast address space and cannot start under
  # ulimit -v; its own allocation cap (set by tools/sanitizers.sh) stands in.
  if (identical(Sys.getenv("WEXLIN_SANITIZER"), "asan")) limit_kb <- NULL
  limit <- if (is.null(limit_kb)) "" else sprintf("ulimit -v %d; ", limit_kb)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2("bash", c("-c", shQuote(paste0(limit, shQuote(rscript), " ", shQuote(path)))),
                                  stdout = TRUE, stderr = TRUE))
  list(output = out, status = attr(out, "status") %||% 0L)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

test_that("chains that cannot be allocated give std::bad_alloc, and R goes on", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_on_cran()
  child <- run_child(c(
    "library(wexlin)",
    "err <- tryCatch(wexlin:::mcmc_kernel(1000000000L, 0L, 1, 1, 1, FALSE, 0, 0), error = identity)",
    "cat(conditionMessage(err), '\\n')",
    "cat(class(err), '\\n')",
    "fit <- suppressWarnings(weibull_mcmc(ball_bearings$time, iter = 200, chains = 2, seed = 1))",
    "cat(inherits(fit, 'wexlin_fit'), dim(fit$draws), '\\n')"
  ), limit_kb = 3000000)
  expect_identical(child$status, 0L)
  # Drop the sanitizer's own notes, when it runs.
  output <- grep("^==[0-9]+==", trimws(child$output), value = TRUE, invert = TRUE)
  expect_identical(output,
                   c("std::bad_alloc",
                     "std::bad_alloc C++Error error condition",
                     "TRUE 100 2 2"))
})

test_that("fuzzed arguments give a result or an R condition, and no leak", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_on_cran()
  runner <- test_path("..", "fuzz", "run.sh")
  skip_if_not(file.exists(runner), "fuzzer not found")
  out <- suppressWarnings(system2("bash", c(shQuote(runner), "2500", "400", "7"),
                                  stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status") %||% 0L
  expect_identical(status, 0L, label = paste(out, collapse = "\n"))
  expect_true("fuzz passed" %in% out)
})

test_that("a user interrupt stops a long run, keeps the draws made and leaks nothing", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_on_cran()
  skip_if_memory_checked()
  child <- run_child(c(
    "library(wexlin)",
    "rss <- function() { invisible(gc()); as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep('^VmRSS', readLines('/proc/self/status'), value = TRUE))) / 1024 }",
    # A NaN time sends every move to the exact path: slow enough iterations.
    "times <- c(NaN, seq(0.5, 3, length.out = 29))",
    "n <- length(times)",
    "interrupted_run <- function() {",
    # In a background subshell, so that system() has returned (and stopped
    # ignoring SIGINT) when the signal comes.
    "  system(sprintf('(sleep 0.3; kill -INT %d) > /dev/null 2>&1 &', Sys.getpid()))",
    "  tryCatch(wexlin:::mcmc_kernel(2000000L, 0L, times, rep(1, n), rep(0, n), FALSE, 0, 0),",
    "           interrupt = function(e) 'interrupted')",
    "}",
    "set.seed(1)",
    "cat(interrupted_run(), '\\n')",
    "seed <- .Random.seed",
    # Six uniforms per iteration; the check comes every 2^16 iterations.
    "set.seed(1)",
    "invisible(runif(6 * (2^16 - 1)))",
    "blocks <- 1",
    "while (!identical(.Random.seed, seed) && blocks < 200) {",
    "  invisible(runif(6 * 2^16))",
    "  blocks <- blocks + 1",
    "}",
    "cat(identical(.Random.seed, seed), '\\n')",
    "before <- rss()",
    "for (k in 1:4) interrupted_run()",
    "cat(rss() - before < 16, '\\n')"
  ))
  expect_identical(child$status, 0L)
  # Each run holds 32 MB of chains; the last line says none of them stayed.
  output <- trimws(child$output)
  expect_identical(output[nzchar(output)], c("interrupted", "TRUE", "TRUE"))
})
