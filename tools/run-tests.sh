#!/usr/bin/env bash
# Builds both builds from a clean tree and runs every test: the formatting check, the native
# build, the native build under AddressSanitizer and UBSan, and the MinGW build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc)

if [ "${OVRIM_SKIP_INSTALL:-0}" != 1 ]; then
  tools/install-deps.sh
fi

echo "== formatting"
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.h' 2>/dev/null || true)
if [ "${#sources[@]}" -gt 0 ]; then
  clang-format-14 --dry-run --Werror "${sources[@]}"
fi

echo "== generators"
python3 -m unittest discover -s tools/country -p 'test_*.py'
bash tools/country/check.sh

echo "== native build"
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"
ctest --preset linux -j "$jobs"

echo "== native build with AddressSanitizer and UBSan"
cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset linux-asan -j "$jobs"

echo "== Windows build under Wine"
# One Wine prefix per run, inside the build tree.
export WINEPREFIX="$top/build/wineprefix" WINEDEBUG=-all,err+module WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineboot --init >/dev/null 2>&1 || true
wine winecfg -v win10 >/dev/null 2>&1 || true
wineserver -w || true
wineserver -p
# Start Wine's background processes with no pipe of ours attached, or they hold ctest's pipes.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"

if [ -f tests/browser/run.sh ]; then
  echo "== browser tests"
  bash tests/browser/run.sh
fi
echo "all builds and tests passed"
