# Runs the test suite against the wexlin found first on the library path and
# ends with one line "N passed, N failed" (expectations; an error inside a
# test counts as a failure). Exits non-zero when anything failed.
Sys.setenv(NOT_CRAN = "true")
results <- testthat::test_dir("tests/testthat", package = "wexlin",
                              load_package = "installed",
                              reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE)
tab <- as.data.frame(results)
passed <- sum(tab$passed)
failed <- sum(tab$failed) + sum(tab$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0 || passed == 0) 1 else 0)
