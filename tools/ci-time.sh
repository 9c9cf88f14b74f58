#!/usr/bin/env bash
# Runs the test command (tools/run-tests.sh, with the same environment, e.g. OVRIM_SKIP_INSTALL=1)
# and prints the wall time and CPU time (user + sys) of each CI phase. With --last it only prints
# the figures of the last run from build/ci-times.tsv. Phases whose start times overlap ran side by
# side; on a machine with N cores a phase's CPU time divided by N bounds its wall time from below.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != --last ]; then
  bash tools/run-tests.sh
fi
awk -F '\t' 'NR == 1 { printf "%-16s %9s %9s %9s\n", "phase", "start", "wall", "cpu"; next }
  { printf "%-16s %8ss %8ss %8s%s\n", $1, $2, $3, $4, ($4 == "" ? "" : "s") }' build/ci-times.tsv
