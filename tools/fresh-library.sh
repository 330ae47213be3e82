#!/usr/bin/env bash
# Runs the README's two commands as a new user would: in a fresh clone of
# this checkout's HEAD, with an empty temporary R library as the only place
# packages can come from. The site and user libraries point to empty
# directories, R's site Renviron (which adds the machine's site library back)
# and the user's Renviron and Rprofile are skipped; base R and its
# recommended packages stay. Everything is installed from the repositories
# and deleted at the end: nothing is cached between runs. Ends with the
# suite's "N passed, N failed" line. Run from the repository root.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/lib" "$work/site"
git clone --quiet --no-checkout . "$work/wexlin"
git -C "$work/wexlin" checkout --quiet --detach "$(git rev-parse HEAD)"
cd "$work/wexlin"
echo "fresh clone of $(git rev-parse --short HEAD) in $work/wexlin"

fresh() {
  env -u R_LIBS -u USE_BUNDLED_LIBUV R_LIBS_USER="$work/lib" R_LIBS_SITE="$work/site" \
    R_ENVIRON=/dev/null R_ENVIRON_USER=/dev/null R_PROFILE_USER=/dev/null "$@"
}

# Before setup the library holds nothing but base R and the recommended
# packages: Rcpp, testthat and the rest must not be found.
fresh Rscript -e '
  expected <- normalizePath(c(Sys.getenv("R_LIBS_USER"), Sys.getenv("R_LIBS_SITE"), .Library))
  cat("library path:", .libPaths(), sep = "\n  ")
  stopifnot(identical(normalizePath(.libPaths()), expected))
  ip <- installed.packages()
  extra <- ip[is.na(ip[, "Priority"]), "Package"]
  if (length(extra) > 0) stop("packages other than base and recommended: ", toString(extra))
  found <- Filter(function(p) requireNamespace(p, quietly = TRUE), c("Rcpp", "testthat", "withr"))
  if (length(found) > 0) stop("found before setup: ", toString(found))
  cat(sprintf("before setup: %d base and recommended packages only; Rcpp and testthat not found\n", nrow(ip)))'

count() { find "$work/lib" -mindepth 1 -maxdepth 1 -type d ! -name '00LOCK*' | wc -l; }

start=$SECONDS
fresh Rscript tools/demo.R
demo="demo: $((SECONDS - start)) s, $(count) packages in the library (wexlin included)"
echo "$demo"
if [ -d "$work/lib/testthat" ]; then
  echo "the demo installed testthat, a test-only dependency" >&2
  exit 1
fi

start=$SECONDS
fresh Rscript tools/test.R
echo "$demo"
echo "tests: $((SECONDS - start)) s, $(count) packages in the library (wexlin included)"
