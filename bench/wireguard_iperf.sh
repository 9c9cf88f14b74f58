#!/usr/bin/env bash
# iperf3 through our legacy WireGuard device (velmora with the "wireGuardGo" document) and, in the
# same two network namespaces, through a second wireguard-go in its place; the peer is wireguard-go
# both times. Prints each direction's throughput, the client side's CPU seconds per run and the
# ratio ours / wireguard-go. Run as root; builds velmora in build/linux first.
# Usage: bench/wireguard_iperf.sh [seconds per run]
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-10}"
cmake --preset linux >/dev/null
cmake --build build/linux --target velmora -j3 >/dev/null
velmora="$PWD/build/linux/apps/velmora"

tag="wgb$$"
C="${tag}c"
P="${tag}p"
dir="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$C" 2>/dev/null || true
  ip netns del "$P" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

ip netns add "$C"
ip netns add "$P"
ip -n "$C" link add vc type veth peer name vp netns "$P"
ip -n "$C" addr add 10.200.0.2/24 dev vc
ip -n "$P" addr add 10.200.0.1/24 dev vp
for ns in "$C" "$P"; do ip -n "$ns" link set lo up; done
ip -n "$C" link set vc up
ip -n "$P" link set vp up

umask 077
wg genkey >"$dir/c.key"
wg genkey >"$dir/p.key"
cpub="$(wg pubkey <"$dir/c.key")"
ppub="$(wg pubkey <"$dir/p.key")"

# The peer: wireguard-go with the client as its one peer (its endpoint learnt from the handshake).
ip netns exec "$P" wireguard-go "${tag}s" 2>/dev/null
ip netns exec "$P" wg set "${tag}s" private-key "$dir/p.key" listen-port 51820 \
  peer "$cpub" allowed-ips 10.99.0.2/32
ip -n "$P" addr add 10.99.0.1/24 dev "${tag}s"
ip -n "$P" link set "${tag}s" mtu 1380 up
pids+=("$(pgrep -n -f "wireguard-go ${tag}s")")
ip netns exec "$P" iperf3 -s -B 10.99.0.1 -D --pidfile "$dir/iperf.pid"
sleep 0.5
pids+=("$(cat "$dir/iperf.pid")")

cpu_seconds() {  # user + system time of a process, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}

# One iperf3 run per direction through the client's device `dev`; the client side's process is
# `pid`. Prints "<label> <direction> <Mbit/s> <cpu s>".
measure() {
  local label="$1" dev="$2" pid="$3"
  for dir_flag in "" "-R"; do
    local before after mbps
    before="$(cpu_seconds "$pid")"
    mbps="$(ip netns exec "$C" iperf3 -c 10.99.0.1 --bind-dev "$dev" -t "$secs" -J $dir_flag |
      python3 -c 'import json,sys; print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6, 1))')"
    after="$(cpu_seconds "$pid")"
    echo "$label ${dir_flag:-up} $mbps $(awk -v a="$after" -v b="$before" 'BEGIN { print a - b }')"
  done
}

# Ours: velmora with the golden legacy document pointed at the peer.
python3 - "$dir" "$(cat "$dir/c.key")" "$ppub" >"$dir/frame" <<'PY'
import pathlib, struct, sys
folder, key, peer = sys.argv[1:4]
for name in ("country.json", "sites.json", "apps.json"):
    pathlib.Path(folder, name).write_text('{"rules":[],"version":3}')
doc = pathlib.Path("src/connection/config/testdata/core-config-wireGuardGo-ipv4.json").read_text()
for a, b in (("/ovrim-root/ProgramData/OvrimVPN/routing", folder),
             ("ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=", key),
             ("AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", peer),
             ("45.83.220.17", "10.200.0.1"), ("10.66.0.7/32", "10.99.0.2/32"),
             ("Ethernet 2", "vc")):
    doc = doc.replace(a, b)
data = doc.encode()
sys.stdout.buffer.write(struct.pack("<I", len(data)) + data)
PY
mkfifo "$dir/in"
ip netns exec "$C" "$velmora" <"$dir/in" >"$dir/velmora.out" 2>/dev/null &
vpid=$!
pids+=("$vpid")
exec 3>"$dir/in"
cat "$dir/frame" >&3
for _ in $(seq 100); do grep -qx ready "$dir/velmora.out" && break; sleep 0.2; done
grep -qx ready "$dir/velmora.out" || {
  echo "velmora did not get ready:" >&2
  cat "$dir/velmora.out" >&2
  exit 1
}
# The legacy adapter holds the namespace's one default route (the engine's adapter routes halves).
legacy_dev="$(ip -j -n "$C" route show default |
  python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["dev"])')"
ours_pid="$vpid"  # ip netns exec runs velmora in its own process
ping_ok="$(ip netns exec "$C" ping -c 3 -W 5 -I "$legacy_dev" 10.99.0.1 >/dev/null && echo ok)"
[ "$ping_ok" = ok ] || { echo "no path through the legacy device" >&2; exit 1; }
ours="$(measure ours "$legacy_dev" "$ours_pid")"
exec 3>&-
wait "$vpid" || true

# wireguard-go in the client namespace in place of our device.
ip netns exec "$C" wireguard-go "${tag}g" 2>/dev/null
ip netns exec "$C" wg set "${tag}g" private-key "$dir/c.key" \
  peer "$ppub" endpoint 10.200.0.1:51820 allowed-ips 0.0.0.0/0 persistent-keepalive 25
ip -n "$C" addr add 10.99.0.2/32 dev "${tag}g"
ip -n "$C" link set "${tag}g" mtu 1380 up
ip -n "$C" route add 10.99.0.0/24 dev "${tag}g"
gpid="$(pgrep -n -f "wireguard-go ${tag}g")"
pids+=("$gpid")
ip netns exec "$C" ping -c 3 -W 5 10.99.0.1 >/dev/null
theirs="$(measure wireguard-go "${tag}g" "$gpid")"

echo "$ours"
echo "$theirs"
python3 - "$ours" "$theirs" <<'PY'
import sys
rows = {}
for line in "\n".join(sys.argv[1:]).splitlines():
    label, direction, mbps, cpu = line.split()
    rows[(label, direction)] = float(mbps), float(cpu)
for d in ("up", "-R"):
    o, t = rows[("ours", d)], rows[("wireguard-go", d)]
    name = "client to peer" if d == "up" else "peer to client"
    print(f"{name}: ours {o[0]} Mbit/s ({o[1]:.1f} CPU s), wireguard-go {t[0]} Mbit/s "
          f"({t[1]:.1f} CPU s), ratio {o[0] / t[0]:.2f}")
PY
