# Installs what wexlin needs that this machine lacks, then installs wexlin
# itself from this checkout (the working directory). Sourced by the demo and
# test scripts.
local({
  needed <- c("Rcpp", "RcppArmadillo", "coda", "future", "future.apply",
              "survival", "testthat", "posterior", "withr", "rstantools")
  missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing) > 0) {
    message("Installing: ", paste(missing, collapse = ", "))
    install.packages(missing, Ncpus = max(1L, parallel::detectCores() - 1L))
    still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
    if (length(still) > 0) stop("could not install: ", paste(still, collapse = ", "))
  }
  root <- getwd()
  if (!file.exists(file.path(root, "DESCRIPTION"))) {
    stop("run this from the root of the wexlin checkout")
  }
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-multiarch", shQuote(root)),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0) {
    system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", shQuote(root)))
    stop("installing wexlin failed")
  }
})
