#!/usr/bin/env bash
# Runs the test suite inside valgrind's memcheck and checks its report: no
# invalid read or write anywhere, and no block definitely lost whose stack
# passes through wexlin's library. Ends with the suite's "N passed, N
# failed" line, then the verdict on the report. Run from the repository
# root after tools/setup.R (which installs wexlin).
set -euo pipefail
cd "$(dirname "$0")/.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
WEXLIN_SANITIZER=valgrind R --no-save --no-restore --quiet \
  -d "valgrind --tool=memcheck --leak-check=full --num-callers=30 --log-file=$log" \
  -f tools/run-tests.R || status=$?
invalid=$(grep -c "Invalid \(read\|write\)" "$log" || true)
# Leak records are blocks of lines from "definitely lost" to a blank line.
ours=$(awk '/definitely lost in loss record/ {block=1; hit=0}
            block && /(wexlin\.so|sampler\.cpp|init\.cpp)/ {hit=1}
            block && /^==[0-9]+== $/ {if (hit) n++; block=0}
            END {print n+0}' "$log")
summary=$(grep -A5 "LEAK SUMMARY" "$log" | grep "definitely lost" || true)
echo "valgrind: $invalid invalid reads or writes; $ours definitely-lost records from wexlin; ${summary#*==  }"
if [ "$invalid" -ne 0 ] || [ "$ours" -ne 0 ]; then
  grep -B2 -A25 "Invalid \(read\|write\)" "$log" | head -120 || true
  exit 1
fi
exit "$status"
