#!/usr/bin/env bash
# R CMD build, then R CMD check --as-cran on the tarball, in a temporary
# directory; fails on any ERROR or WARNING and lists the NOTEs. Installs
# every Suggests first (knitr and rmarkdown build the vignette, which also
# needs pandoc). --no-manual where pdflatex is missing: the PDF manual needs
# a TeX installation, which a new machine lacks (the Rd files, their usage
# sections and cross-references, and code/documentation consistency are
# still checked). _R_CHECK_SYSTEM_CLOCK_=FALSE: the file-time check would ask a
# world-clock web service, and _R_CHECK_CRAN_INCOMING_REMOTE_=FALSE: the
# remote part of the CRAN incoming check reads Bioconductor's package lists
# too; neither host is reachable from CI, and R skips both checks without
# them anyway ("need Internet access"). The local incoming checks still run.
# Run from the repository root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

Rscript tools/setup.R --all
if ! command -v pandoc > /dev/null; then
  echo "pandoc is needed to build the vignette (R CMD build): install it (apt-get install pandoc)" >&2
  exit 1
fi

cd "$work"
R CMD build "$root"
tarball=$(ls wexlin_*.tar.gz)
manual=()
command -v pdflatex > /dev/null || manual=(--no-manual)
status=0
_R_CHECK_SYSTEM_CLOCK_=FALSE _R_CHECK_CRAN_INCOMING_REMOTE_=FALSE \
  R CMD check --as-cran "${manual[@]}" "$tarball" || status=$?
log=wexlin.Rcheck/00check.log
[ -f "$log" ] || { echo "R CMD check wrote no log" >&2; exit 1; }
echo "---- NOTEs, WARNINGs and ERRORs ----"
awk '/(^|\.\.\.) *(NOTE|WARNING|ERROR)$/ {show=1; print; next}
     /^\* / {show=0} show' "$log"
result=$(grep -E '^Status: ' "$log" | tail -n 1)
echo "R CMD check: $result"
if [ "$status" -ne 0 ] || grep -qE 'ERROR|WARNING' <<< "$result"; then
  for f in wexlin.Rcheck/00install.out wexlin.Rcheck/tests/testthat.Rout.fail; do
    [ -f "$f" ] && { echo "---- $f"; tail -n 60 "$f"; }
  done
  exit 1
fi
