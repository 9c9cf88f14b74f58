#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UBSan) in build/fuzz and runs one
# target, or every target, for SECONDS each (default 10).
#
#   tools/fuzz.sh [TARGET|all] [SECONDS]
#
# Each run starts from the target's committed seeds (fuzz/TARGET/seeds) with its dictionary
# (fuzz/TARGET/TARGET.dict); what the run adds to the corpus stays in build/fuzz/corpus/TARGET.
# An input that makes a target fail is kept in build/fuzz/findings/TARGET/ and fails the script;
# once mended, such an input becomes a regression test beside the reader's unit tests and is also
# committed to fuzz/TARGET/regressions/, which every run replays first.
# OVRIM_FUZZ_JOBS sets the build's parallel jobs (default 3); OVRIM_FUZZ_PARALLEL runs that many
# targets at the same time (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
target=${1:-all}
seconds=${2:-10}
jobs=${OVRIM_FUZZ_JOBS:-3}
parallel=${OVRIM_FUZZ_PARALLEL:-1}
build=$top/build/fuzz

cxx=${OVRIM_FUZZ_CXX:-clang++-14}
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$(command -v ccache || true)" >/dev/null
mapfile -t all < <(find fuzz -mindepth 2 -maxdepth 2 -name '*.dict' -printf '%h\n' | xargs -n1 basename | sort)
if [ "$target" = all ]; then
  targets=("${all[@]}")
else
  targets=("$target")
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzzer}"

# run_target NAME: one bounded run; prints its last status line.
run_target() {
  local name=$1
  local corpus=$build/corpus/$name findings=$build/findings/$name log=$build/logs/$name.log
  mkdir -p "$corpus" "$findings" "$build/logs"
  local rc=0 inputs=("fuzz/$name/seeds")
  if [ -d "fuzz/$name/regressions" ]; then inputs+=("fuzz/$name/regressions"); fi
  # The committed inputs are read, never written: new inputs go to the build's corpus folder.
  "$build/${name}_fuzzer" "$corpus" "${inputs[@]}" -dict="fuzz/$name/$name.dict" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=70000 -print_final_stats=1 \
    -artifact_prefix="$findings/" >"$log" 2>&1 || rc=$?
  local runs
  runs=$(awk '/stat::number_of_executed_units/ { print $2 }' "$log" | tail -1)
  if [ "$rc" != 0 ]; then
    echo "$name: FAILED after ${runs:-?} inputs (log $log, inputs in $findings)"
    grep -m3 -E 'ERROR|runtime error|: [a-z ].*\b(broken|differs|refused|taken)' "$log" | sed 's/^/  /' || true
    return 1
  fi
  echo "$name: ${runs:-?} inputs in ${seconds}s, no finding"
}

failed=0
running=0
declare -a pids=()
for name in "${targets[@]}"; do
  if [ ! -f "fuzz/$name/$name.dict" ]; then
    echo "no fuzz target $name (known: ${all[*]})" >&2
    exit 2
  fi
  run_target "$name" &
  pids+=($!)
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
