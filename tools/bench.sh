#!/usr/bin/env bash
# Builds every benchmark of the native release build and runs them all, printing each figure.
# The status round trip is printed beside its baseline from the same run (a bare socket client
# exchanging the same bytes with the same server) as a ratio. Fails when a benchmark reports an
# error (a load client left without a status reply, a failed request).
# Usage: tools/bench.sh [build jobs]   (the load benchmark runs its clients as uid 1000: run as root)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${1:-4}"
cmake --preset linux >/dev/null
mapfile -t benches < <(sed -n 's/^ovrim_bench(NAME \([A-Za-z0-9_]*\).*/\1/p' bench/*.cmake | sort)
cmake --build --preset linux --target "${benches[@]}" -j "$jobs"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
failed=0
for bench in "${benches[@]}"; do
  echo "== $bench"
  if ! "build/linux/bench/$bench" --benchmark_out="$out/$bench.json" --benchmark_out_format=json; then
    failed=1
  fi
done
python3 - "$out" <<'PY' || failed=1
import json, pathlib, sys
errors = 0
means = {}
for path in sorted(pathlib.Path(sys.argv[1]).glob("*.json")):
    for b in json.loads(path.read_text())["benchmarks"]:
        if b.get("error_occurred"):
            errors += 1
            print(f"ERROR {path.stem} {b['name']}: {b.get('error_message', '')}")
        if b.get("aggregate_name") == "mean":
            means[b["run_name"]] = b["real_time"], b["time_unit"]
client = means.get("BM_StatusRoundTrip/repeats:5/real_time")
echo = means.get("BM_BareSocketEcho/repeats:5/real_time")
if client and echo and client[1] == echo[1]:
    print(f"status round trip {client[0]:.1f} {client[1]} / bare socket echo {echo[0]:.1f} "
          f"{echo[1]} = {client[0] / echo[0]:.2f}x")
sys.exit(1 if errors else 0)
PY
exit "$failed"
