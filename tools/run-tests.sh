#!/usr/bin/env bash
# Builds the three builds and runs every test: the formatting check, the generators, the native
# build, the native build under AddressSanitizer and UBSan, the MinGW build under Wine, and every
# fuzz target briefly.
# Phases that share nothing run side by side: the checks and the Wine prefix next to the native
# build, the sanitized build next to the native tests, the MinGW build next to the sanitized tests,
# and the fuzz targets and the browser tests next to the Wine tests (the tests spend much of their
# time waiting on processes, sockets and timers, and the builds use that time). Each phase's wall
# and CPU time goes to build/ci-times.tsv (tools/ci-time.sh prints it); the compiler cache's hit
# rate for this run is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc)
# The native tests run two per core: most of their time is spent waiting on child processes,
# sockets and timers (a test's wall time is about four times its CPU time), so one per core leaves
# the cores half idle. The sanitized tests keep one per core: they use their CPU time, and beside
# the MinGW build more of them only slows each one. So do the Wine tests: two per core on two cores
# let a Wine process start late enough to miss a test's half-second of real time.
test_jobs=$((jobs * 2))

if [ "${OVRIM_SKIP_INSTALL:-0}" != 1 ]; then
  tools/install-deps.sh
fi

mkdir -p build
logs=build/ci-logs
times_file=build/ci-times.tsv
rm -rf "$logs"
mkdir -p "$logs"
printf 'phase\tstart_s\twall_s\tcpu_s\n' >"$times_file"
run_start=$(date +%s.%N)

# Seconds from the "XmY.ZZZs" form of the times builtin.
cpu_seconds() { awk '{ split($1, a, "m"); split($2, b, "m"); printf "%.1f", a[1] * 60 + a[2] + b[1] * 60 + b[2] }' <<<"$1"; }

# phase NAME COMMAND...: runs COMMAND in a subshell and records its start, wall time and CPU time
# (user + sys of everything it ran) in build/ci-times.tsv.
phase() {
  local name=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  (
    "$@"
    times >"$logs/$name.times"
  )
  t1=$(date +%s.%N)
  awk -v n="$name" -v s="$run_start" -v a="$t0" -v b="$t1" -v c="$(cpu_seconds "$(sed -n 2p "$logs/$name.times")")" \
    'BEGIN { printf "%s\t%.0f\t%.1f\t%s\n", n, a - s, b - a, c }' >>"$times_file"
}

# background NAME COMMAND...: the same phase started in the background, its output kept in a log
# until finish NAME prints it and fails the run if the phase failed.
declare -A pids
background() {
  local name=$1
  shift
  phase "$name" "$@" >"$logs/$name.log" 2>&1 &
  pids[$name]=$!
}
finish() {
  local rc=0
  wait "${pids[$1]}" || rc=$?
  cat "$logs/$1.log"
  if [ "$rc" != 0 ]; then
    echo "phase $1 failed" >&2
    exit "$rc"
  fi
}

checks() {
  echo "== formatting"
  mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.h' 2>/dev/null || true)
  if [ "${#sources[@]}" -gt 0 ]; then
    clang-format-14 --dry-run --Werror "${sources[@]}"
  fi
  echo "== generators"
  python3 -m unittest discover -s tools/country -p 'test_*.py'
  bash tools/country/check.sh
}

# One Wine prefix per run, inside the build tree. Making it takes a quarter of a minute of mostly
# waiting, so it is made while the native build compiles.
export WINEPREFIX="$top/build/wineprefix" WINEDEBUG=-all,err+module WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
wine_prefix() {
  echo "== Wine prefix"
  make_prefix "$WINEPREFIX" &
  # The window host's tests run in a prefix of their own with Wine's null display driver, so that
  # they make real windows while no other program can wait on a window nobody sees.
  make_prefix "$WINEPREFIX-display" null &
  wait
}
make_prefix() { # make_prefix FOLDER [DISPLAY-DRIVER]
  rm -rf "$1"
  mkdir -p "$1"
  WINEPREFIX="$1" wineboot --init >/dev/null 2>&1 || true
  WINEPREFIX="$1" wine winecfg -v win10 >/dev/null 2>&1 || true
  if [ -n "${2:-}" ]; then
    WINEPREFIX="$1" wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d "$2" /f >/dev/null 2>&1 || true
  fi
  WINEPREFIX="$1" wineserver -w || true
}

# Each build logs its compiler cache lookups apart, so the hit rate counts this run's compiles only.
build() {
  cmake --preset "$1" >/dev/null
  CCACHE_STATSLOG="$top/$logs/ccache-$1.log" cmake --build --preset "$1" -j "$jobs"
}

# ctest starts the tests that took longest in its last run first (its cost data), so that a long
# test does not trail alone at the end of a phase. A fresh clone has no cost data yet: it is kept
# beside the compiler cache, outside the clone, and only changes the order the tests start in.
cost_dir="${XDG_CACHE_HOME:-$HOME/.cache}/ovrim-ci"
run_ctest() { # run_ctest PRESET CTEST-ARGUMENTS...
  local preset=$1
  local data="build/$preset/Testing/Temporary/CTestCostData.txt" kept="$cost_dir/ctest-costs-$preset.txt"
  if [ ! -s "$data" ] && [ -s "$kept" ]; then
    mkdir -p "$(dirname "$data")"
    cp "$kept" "$data"
  fi
  local rc=0
  ctest --preset "$@" || rc=$?
  if [ -s "$data" ]; then
    mkdir -p "$cost_dir"
    cp "$data" "$kept.$$" && mv "$kept.$$" "$kept"
  fi
  return "$rc"
}
native_tests() { run_ctest linux -j "$test_jobs"; }
asan_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest linux-asan -j "$jobs"
}
windows_tests() {
  local prefix
  for prefix in "$WINEPREFIX" "$WINEPREFIX-display"; do
    WINEPREFIX="$prefix" wineserver -p
    # Start Wine's background processes with no pipe of ours attached, or they hold ctest's pipes.
    WINEPREFIX="$prefix" wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  done
  run_ctest windows -j "$jobs"
}
# Every fuzz target for a short bounded time (two at a time, 8 seconds each: the step, its clang
# build included, stays within three minutes).
fuzz_targets() { OVRIM_FUZZ_JOBS=$jobs OVRIM_FUZZ_PARALLEL=2 tools/fuzz.sh all 8; }
# The fuzz targets and then the browser tests run beside the Wine tests, which mostly wait.
beside_wine() {
  phase fuzz fuzz_targets
  if [ -f tests/browser/run.sh ]; then
    echo "== browser tests"
    phase browser_tests bash tests/browser/run.sh
  fi
}
# A failed phase ends the run: stop the phases still running in the background, then Wine.
trap 'kill $(jobs -p) 2>/dev/null || true; wineserver -k >/dev/null 2>&1 || true; WINEPREFIX="$WINEPREFIX-display" wineserver -k >/dev/null 2>&1 || true' EXIT

background checks checks
background wine_prefix wine_prefix

echo "== native build"
phase native_build build linux
echo "== native tests (the build with AddressSanitizer and UBSan beside them)"
background asan_build build linux-asan
phase native_tests native_tests
finish asan_build

echo "== tests with AddressSanitizer and UBSan (the MinGW build beside them)"
background windows_build build windows
phase asan_tests asan_tests
finish windows_build

finish checks
finish wine_prefix
echo "== Windows tests under Wine (the fuzz targets and the browser tests beside them)"
background beside_wine beside_wine
phase windows_tests windows_tests
finish beside_wine

awk -v s="$run_start" -v e="$(date +%s.%N)" 'BEGIN { printf "total\t0\t%.1f\t\n", e - s }' >>"$times_file"
# The compiler cache's hit rate of each build and of the whole run.
hit_rate() {
  awk -v name="$1" '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h++ } $1 == "cache_miss" { m++ }
    END { if (h + m) printf "%s: %d hits, %d misses (%.0f%% hit rate)\n", name, h, m, 100 * h / (h + m) }'
}
for b in linux linux-asan windows; do
  if [ -f "$logs/ccache-$b.log" ]; then
    hit_rate "compiler cache, $b build" <"$logs/ccache-$b.log"
  fi
done
cat "$logs"/ccache-*.log 2>/dev/null | hit_rate "compiler cache, whole run"
echo "all builds and tests passed"
