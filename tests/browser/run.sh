#!/usr/bin/env bash
# Browser tests of the loopback shell: Debian's chromium driven by playwright-core (pinned in
# package-lock.json, installed with npm ci; no browser is downloaded). Needs the native build's
# shell harness (build/linux by default, or OVRIM_SHELL_HARNESS).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
harness="${OVRIM_SHELL_HARNESS:-$top/build/linux/src/shell/shell_harness}"
if [ ! -x "$harness" ]; then
  cmake --build "$top/build/linux" --target shell_harness
fi
quillet="${OVRIM_QUILLET:-$top/build/linux/apps/quillet}"
if [ ! -x "$quillet" ]; then
  cmake --build "$top/build/linux" --target quillet
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "chromium is not installed (tools/install-deps.sh installs it)" >&2
  exit 1
fi
cd "$here"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null
# The test file ends the harness and the browser it started; a run that hangs is ended whole.
export OVRIM_SHELL_HARNESS="$harness" OVRIM_QUILLET="$quillet"
exec timeout --kill-after=10 600 node --test --test-concurrency=1 "$here"/*.test.mjs
