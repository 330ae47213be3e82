#!/usr/bin/env bash
# Runs the fuzzer in a child R process whose address space is limited, so
# that valid but enormous chain lengths end in std::bad_alloc.
#   bash tests/fuzz/run.sh [routine calls] [weibull_mcmc calls] [seed]
set -euo pipefail
# Under AddressSanitizer (which cannot start with ulimit -v) its own
# allocation cap, set by tools/sanitizers.sh, plays that part.
if [ "${WEXLIN_SANITIZER:-}" != "asan" ]; then ulimit -v 4000000; fi
exec Rscript "$(dirname "$0")/fuzz.R" "$@"
