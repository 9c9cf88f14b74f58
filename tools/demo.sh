#!/usr/bin/env bash
# Builds the native programs and shows what they do so far.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" >/dev/null
for p in tormane velmora quillet ovrim ardenix solvane; do
  printf '%s %s\n' "$p" "$(build/linux/apps/$p --version)"
done
