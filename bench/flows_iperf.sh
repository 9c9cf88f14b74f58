#!/usr/bin/env bash
# The user's traffic through the routing core, side by side in one run and in the same two network
# namespaces: iperf3 TCP from the client to the peer through the engine's own WireGuard endpoint
# (velmora with the engine-WireGuard document: TUN, flows, endpoint) and through the kernel path
# of a plain wireguard-go tunnel in its place; the peer is wireguard-go both times. Then the set-up
# rate of new TCP connections through the core, to the tunnel and to the physical network.
# Run as root; builds velmora in build/linux first.
# Usage: bench/flows_iperf.sh [seconds per run]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-10}"
cmake --preset linux >/dev/null
cmake --build build/linux --target velmora -j3 >/dev/null
velmora="$PWD/build/linux/apps/velmora"
py=$(command -v /usr/bin/python3 || command -v python3)

tag="flb$$"
C="${tag}c"
P="${tag}p"
dev="wgb$((RANDOM % 100000))"
dir="$(mktemp -d)"
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for ns in "$C" "$P"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$dir"
}
trap cleanup EXIT

ip netns add "$C"
ip netns add "$P"
ip -n "$C" link add c0 type veth peer name p0 netns "$P"
ip -n "$C" addr add 192.0.2.5/24 dev c0
ip -n "$P" addr add 192.0.2.1/24 dev p0
for ns in "$C" "$P"; do ip -n "$ns" link set lo up; done
ip -n "$C" link set c0 up
ip -n "$P" link set p0 up
ip -n "$C" route add default via 192.0.2.1 dev c0
ip -n "$P" addr add 93.184.216.34/32 dev lo   # the iperf3 server, reached through the tunnel
ip -n "$P" addr add 5.3.3.3/32 dev lo         # a country destination: the physical network

umask 077
wg genkey >"$dir/c.key"
wg genkey >"$dir/p.key"
umask 022
ip netns exec "$P" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$dev" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "/var/run/wireguard/$dev.sock" ] && break; sleep 0.1; done
ip netns exec "$P" wg set "$dev" private-key "$dir/p.key" listen-port 51820 \
  peer "$(wg pubkey <"$dir/c.key")" allowed-ips 10.66.0.7/32
ip -n "$P" addr add 10.66.0.1/24 dev "$dev"
ip -n "$P" link set "$dev" mtu 1380 up
ip netns exec "$P" iperf3 -s -D --pidfile "$dir/iperf.pid"
ip netns exec "$P" "$py" -c '
import socket, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 9000)); s.listen(4096)
while True:
    c, _ = s.accept(); c.close()
' &
pids+=($!)
sleep 0.5
pids+=("$(cat "$dir/iperf.pid")")

cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
# One iperf3 run per direction; `pid` is the process that carries the client's side.
measure() {
  local label="$1" pid="$2"
  for flag in "" "-R"; do
    local before after mbps
    before="$(cpu_seconds "$pid")"
    mbps="$(ip netns exec "$C" iperf3 -c 93.184.216.34 -t "$secs" -J $flag |
      "$py" -c 'import json,sys; print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6, 1))')"
    after="$(cpu_seconds "$pid")"
    echo "$label ${flag:-up} $mbps $(awk -v a="$after" -v b="$before" 'BEGIN { print a - b }')"
  done
}
# New TCP connections per second to `host` port 9000 (connect, then close), by 4 processes.
rate() {
  ip netns exec "$C" "$py" - "$1" "$secs" <<'PY'
import multiprocessing, socket, sys, time
host, secs = sys.argv[1], float(sys.argv[2])
def run(q):
    n, end = 0, time.monotonic() + secs
    while time.monotonic() < end:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        try:
            s.settimeout(5)
            s.connect((host, 9000))
            n += 1
        except OSError:
            pass
        s.close()
    q.put(n)
q = multiprocessing.Queue()
ps = [multiprocessing.Process(target=run, args=(q,)) for _ in range(4)]
for p in ps: p.start()
total = sum(q.get() for _ in ps)
for p in ps: p.join()
print(round(total / secs))
PY
}

# --- Ours: the core with the engine-WireGuard document pointed at the peer.
echo '{"rules":[{"ip_cidr":["5.3.3.0/24"]}],"version":3}' >"$dir/country.json"
for f in sites apps; do echo '{"rules":[],"version":3}' >"$dir/$f.json"; done
"$py" - src/connection/config/testdata/core-config-wireGuardUserspace-ipv4.json "$dir" \
  "$(cat "$dir/c.key")" "$(wg pubkey <"$dir/p.key")" <<'PY' >"$dir/frame"
import json, struct, sys
document, work, key, peer = sys.argv[1:5]
doc = json.load(open(document))
doc["ovrim_wireguard_backend"] = "wireguard-engine"
e = doc["endpoints"][0]
e.update({"private_key": key, "bind_interface": "c0"})
e["peers"][0].update({"public_key": peer, "address": "192.0.2.1"})
doc["outbounds"] = [dict(o, bind_interface="c0") for o in doc["outbounds"]]
doc["route"]["default_interface"] = "c0"
for r in doc["route"]["rule_set"]:
    if "path" in r:
        r["path"] = work + "/" + r["path"].rsplit("/", 1)[1]
data = json.dumps(doc).encode()
sys.stdout.buffer.write(struct.pack("<I", len(data)) + data)
PY
mkfifo "$dir/in"
ip netns exec "$C" "$velmora" <"$dir/in" >"$dir/velmora.out" 2>&1 &
vpid=$!
pids+=("$vpid")
exec 3>"$dir/in"
cat "$dir/frame" >&3
for _ in $(seq 150); do grep -qx ready "$dir/velmora.out" && break; sleep 0.2; done
grep -qx ready "$dir/velmora.out" || { echo "velmora did not get ready" >&2; tail "$dir/velmora.out" >&2; exit 1; }
ours="$(measure ours "$vpid")"
rate_tunnel="$(rate 93.184.216.34)"
rate_physical="$(rate 5.3.3.3)"
exec 3>&-
wait "$vpid" || true

# --- wireguard-go in the client namespace in place of the core.
ip netns exec "$C" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "${dev}g" >/dev/null 2>&1 &
gpid=$!
pids+=("$gpid")
for _ in $(seq 100); do [ -S "/var/run/wireguard/${dev}g.sock" ] && break; sleep 0.1; done
ip netns exec "$C" wg set "${dev}g" private-key "$dir/c.key" \
  peer "$(wg pubkey <"$dir/p.key")" endpoint 192.0.2.1:51820 allowed-ips 0.0.0.0/0
ip -n "$C" addr add 10.66.0.7/32 dev "${dev}g"
ip -n "$C" link set "${dev}g" mtu 1380 up
ip -n "$C" route add 93.184.216.34/32 dev "${dev}g"
theirs="$(measure wireguard-go "$gpid")"
rate_kernel="$(rate 93.184.216.34)"

echo "$ours"
echo "$theirs"
"$py" - "$ours" "$theirs" <<'PY'
import sys
rows = {}
for line in "\n".join(sys.argv[1:]).splitlines():
    label, direction, mbps, cpu = line.split()
    rows[(label, direction)] = float(mbps), float(cpu)
for d in ("up", "-R"):
    o, t = rows[("ours", d)], rows[("wireguard-go", d)]
    name = "client to peer" if d == "up" else "peer to client"
    print(f"{name}: engine {o[0]} Mbit/s ({o[1]:.1f} CPU s), wireguard-go {t[0]} Mbit/s "
          f"({t[1]:.1f} CPU s), ratio {o[0] / t[0]:.2f}")
PY
echo "new connections per second: through the engine's tunnel $rate_tunnel," \
  "to the physical network through the engine $rate_physical, plain wireguard-go $rate_kernel"
