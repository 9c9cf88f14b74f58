#!/usr/bin/env bash
# The routing core started with a document that gives its tunnel IPv6 addresses (the engine's own
# WireGuard endpoint) reaches "ready" in a network namespace of its own, and its TUN carries the
# IPv6 address (not tentative) and the IPv6 routes while it runs; nothing is left after the stop.
#
# Usage: velmora_ipv6.sh VELMORA DOCUMENT   (DOCUMENT: a golden engine-WireGuard IPv6 document)
# Exits 77 (skipped) when not run as root.
set -euo pipefail
velmora=$1
document=$2
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root for a network namespace"
  exit 77
fi
ns="ovrim-e2e-v6-$$-$RANDOM"
work=$(mktemp -d)
cleanup() {
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
in_ns() { ip netns exec "$ns" "$@"; }

ip netns add "$ns"
in_ns ip link set lo up
# An uplink with a default route; the peer behind it never answers, which the start does not need.
in_ns ip link add up0 type veth peer name up1
in_ns ip addr add 192.0.2.5/24 dev up0
in_ns ip link set up0 up
in_ns ip link set up1 up
in_ns ip route add default via 192.0.2.1 dev up0

for f in country sites apps; do echo '{"version":3,"rules":[]}' >"$work/$f.json"; done
python3 - "$document" "$work" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
work = sys.argv[2]
doc["ovrim_wireguard_backend"] = "wireguard-engine"
for e in doc["endpoints"]:
    e["bind_interface"] = "up0"
doc["route"]["default_interface"] = "up0"
for r in doc["route"]["rule_set"]:
    if "path" in r:
        r["path"] = work + "/" + r["path"].rsplit("/", 1)[1]
json.dump(doc, open(work + "/doc.json", "w"))
PY

# The core runs until its standard input closes; the FIFO holds it open while we look.
mkfifo "$work/in"
in_ns python3 - "$velmora" "$work" <<'PY' &
import struct, subprocess, sys
core, work = sys.argv[1], sys.argv[2]
payload = open(work + "/doc.json", "rb").read()
out = open(work + "/out", "w")
p = subprocess.Popen([core], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
p.stdin.write(struct.pack("<I", len(payload)) + payload)
p.stdin.flush()
gate = None
for raw in p.stdout:
    out.write(raw.decode("ascii", "replace")); out.flush()
    if raw.strip() == b"ready" and gate is None:
        with open(work + "/ready", "w"):
            pass
        gate = open(work + "/in", "rb")  # blocks until the checks end
        gate.read()
        p.stdin.close()
p.wait()
out.write("exit %d\n" % p.returncode)
PY
runner=$!
for _ in $(seq 300); do
  [ -e "$work/ready" ] && break
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
fail=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi
}
check "the core reached ready" test -e "$work/ready"
tun=$(in_ns ip -o -6 addr show to fd7e:6f76:7269:6dff::1/128 | awk '{print $2}')
check "the TUN has its IPv6 address" test -n "$tun"
if [ -n "$tun" ]; then
  check "the IPv6 address is not tentative" \
    sh -c "! ip netns exec '$ns' ip -6 addr show dev '$tun' | grep -q tentative"
  check "global IPv6 goes through the TUN" \
    sh -c "ip netns exec '$ns' ip -6 route get 2606:4700:4700::1111 | grep -q 'dev $tun'"
  check "the tunnel's IPv6 DNS address goes through the TUN" \
    sh -c "ip netns exec '$ns' ip -6 route get fd7e:6f76:7269:6dff::2 | grep -q 'dev $tun'"
  check "the TUN has its IPv4 address" \
    sh -c "ip netns exec '$ns' ip -4 addr show dev '$tun' | grep -q 172.31.254.1/30"
fi
: >"$work/in" &  # release the core
wait "$runner" || true
check "the core ended with 0" grep -qx "exit 0" "$work/out"
if [ -n "$tun" ]; then
  check "the TUN is gone" sh -c "! ip netns exec '$ns' ip link show dev '$tun' >/dev/null 2>&1"
fi
if [ "$fail" != 0 ]; then
  echo "--- core output"; cat "$work/out"
fi
exit "$fail"
