#!/usr/bin/env bash
# Checks that the screened decisions are those of the exact arithmetic in a
# default build and in a build whose compiler fuses multiply-adds
# (-march=haswell, where GCC and clang contract a * b + c into one FMA):
# in each, tools/check-screening.R (estimate within its bound of the exact
# increment on random and adversarial states) and tools/stress-chains.R
# (chains of the package identical to the straightforward evaluation). Each
# build is installed into a private library. Ends with "N passed, N failed",
# one count per check. Run from the repository root.
set -uo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
check() {
  local label=$1
  shift
  echo "-- $label"
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $label"; fi
}

builds="default"
if [ "$(uname -m)" = "x86_64" ]; then builds="default haswell"; else
  echo "not x86-64: the -march=haswell build is skipped"
fi
for build in $builds; do
  : > "$work/Makevars.$build"
  if [ "$build" = "haswell" ]; then
    for v in CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS; do
      echo "$v += -march=haswell" >> "$work/Makevars.$build"
    done
  fi
  export R_MAKEVARS_USER="$work/Makevars.$build"
  mkdir -p "$work/lib.$build"
  if ! R CMD INSTALL --preclean --no-test-load --library="$work/lib.$build" . \
      > "$work/install.$build.log" 2>&1; then
    cat "$work/install.$build.log"
    failed=$((failed + 1))
    continue
  fi
  rm -f src/*.o src/*.so
  if [ "$build" = "haswell" ]; then
    # The point of this build is contraction: make sure it happened.
    fused=$(objdump -d "$work/lib.$build/wexlin/libs/wexlin.so" | grep -c "vfmadd\|vfmsub\|vfnmadd\|vfnmsub" || true)
    echo "haswell build: $fused fused multiply-add instructions in wexlin.so"
    if [ "$fused" -eq 0 ]; then failed=$((failed + 1)); continue; fi
  fi
  check "$build: screening bound" Rscript tools/check-screening.R
  check "$build: chains identical to the straightforward evaluation" \
    env R_LIBS="$work/lib.$build" Rscript tools/stress-chains.R
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
