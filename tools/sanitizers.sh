#!/usr/bin/env bash
# Builds wexlin with AddressSanitizer and UndefinedBehaviorSanitizer into a
# private library and runs the test suite with the sanitizers loaded. Any
# sanitizer report aborts R, which fails the run. Ends with the suite's
# "N passed, N failed" line. Run from the repository root (after
# tools/setup.R has installed the dependencies).
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Without NDEBUG, as a debug build is: the headers' own checks are then on
# (Rcpp, for one, aborts on a type it cannot convert unless its caller
# refuses it first).
flags="-g -O1 -UNDEBUG -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
cat > "$work/Makevars" <<MAKEVARS
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MAKEVARS
mkdir "$work/lib"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load \
  --library="$work/lib" . > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
# Clean up the in-tree objects of the sanitized build.
rm -f src/*.o src/*.so
so="$work/lib/wexlin/libs/wexlin.so"
nm -D "$so" > "$work/symbols"
if ! grep -q "__asan_report" "$work/symbols" || ! grep -q "__ubsan_handle" "$work/symbols"; then
  echo "the sanitized build is not instrumented" >&2
  exit 1
fi
echo "wexlin built with AddressSanitizer and UndefinedBehaviorSanitizer"
# R itself is not instrumented and keeps memory to the end, so leak
# detection is off; allocations beyond 2 GB fail (std::bad_alloc) instead
# of filling the machine.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so)"
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=2048:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export WEXLIN_SANITIZER=asan
R_LIBS="$work/lib" Rscript tools/run-tests.R
