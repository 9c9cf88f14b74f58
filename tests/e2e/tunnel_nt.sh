#!/usr/bin/env bash
# The WireGuard NT back end against a real WireGuard peer, in two network namespaces joined by a
# veth and with no route out of either. The service makes the NT adapter itself (on Linux the
# stand-in driver: a TUN device with our own WireGuard core, configured from the driver's
# configuration buffer), pins the peer's address to the uplink with the outer route and its
# marker, and starts the routing core on top. An "auto" start with session protection off takes
# the NT kind first and reaches "connected"; "stop" leaves no adapter, no outer route and no
# marker. With session protection armed the NT kind is not tried.
#
# Usage: tunnel_nt.sh TORMANE VELMORA DNS_RESPONDER DRIVER_LIBRARY   (root; exits 77, skipped,
# otherwise). Needs wireguard-go and wg on the peer side (skipped when missing).
set -euo pipefail
tormane=$(realpath "$1")
velmora=$(realpath "$2")
responder=$(realpath "$3")
library=$(realpath "$4")
here=$(cd "$(dirname "$0")" && pwd)
client_tool="$here/../../tools/service_status.py"
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root for network namespaces"
  exit 77
fi
for p in wireguard-go wg; do
  command -v "$p" >/dev/null || { echo "skipped: $p is missing"; exit 77; }
done

tag="$$-$RANDOM"
client="ovrim-e2e-nc-$tag"
peer="ovrim-e2e-np-$tag"
root=$(mktemp -d)
chmod 755 "$root"
uid=1000
peer_address=45.83.220.17
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  for ns in "$client" "$peer"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$root"
}
trap cleanup EXIT
c() { ip netns exec "$client" "$@"; }
p() { ip netns exec "$peer" "$@"; }
fail=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi
}

# --- Network: the client 192.0.2.5 with its default route to the peer side; the peer owns the
# public-looking endpoint address and the public resolvers the probes ask through the tunnel.
ip netns add "$client"
ip netns add "$peer"
c ip link set lo up
p ip link set lo up
ip link add c0 netns "$client" type veth peer name p0 netns "$peer"
c ip addr add 192.0.2.5/24 dev c0
p ip addr add 192.0.2.1/24 dev p0
c ip link set c0 up
p ip link set p0 up
c ip route add default via 192.0.2.1 dev c0
p ip addr add "$peer_address/32" dev lo
p ip addr add 1.1.1.1/32 dev lo
p ip addr add 8.8.8.8/32 dev lo
p ip -6 addr add 2606:4700:4700::1111/128 dev lo nodad
p ip -6 addr add 2001:4860:4860::8888/128 dev lo nodad

# --- Peer: wireguard-go with a per-run key pair for each side.
client_key=$(wg genkey)
client_public=$(printf '%s' "$client_key" | wg pubkey)
peer_key=$(wg genkey)
peer_public=$(printf '%s' "$peer_key" | wg pubkey)
printf '%s' "$peer_key" >"$root/peer.key"
ip netns exec "$peer" env WG_PROCESS_FOREGROUND=1 wireguard-go -f wg0 >"$root/wireguard-go.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do p ip link show wg0 >/dev/null 2>&1 && break; sleep 0.1; done
p wg set wg0 private-key "$root/peer.key" listen-port 51820 \
  peer "$client_public" allowed-ips 10.8.0.2/32,fd00::2/128
p ip addr add 10.8.0.1/24 dev wg0
p ip -6 addr add fd00::1/64 dev wg0 nodad
p ip link set wg0 mtu 1420 up
ip netns exec "$peer" "$responder" 10.8.0.1 1.1.1.1 8.8.8.8 2606:4700:4700::1111 2001:4860:4860::8888 \
  >"$root/dns.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q listening "$root/dns.log" 2>/dev/null && break; sleep 0.1; done

# --- Client: the service under a temporary root, the core and the driver library beside it.
install -d -m 755 "$root/Program Files/OvrimVPN" "$root/ProgramData"
install -m 755 "$tormane" "$root/Program Files/OvrimVPN/tormane"
install -m 755 "$velmora" "$root/Program Files/OvrimVPN/velmora"
install -m 644 "$library" "$root/Program Files/OvrimVPN/wireguard.dll"
echo "1 $uid active" >"$root/sessions"
export OVRIM_ROOT=$root
ip netns exec "$client" env OVRIM_ROOT="$root" OVRIM_SERVICE_NAME=OvrimVPN "$root/Program Files/OvrimVPN/tormane" \
  >"$root/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -qE '^(RUNNING|STOPPED)' "$root/services/OvrimVPN/status" 2>/dev/null && break
  sleep 0.1
done
check "the service runs" grep -q '^RUNNING' "$root/services/OvrimVPN/status"

ask() { python3 "$client_tool" --uid "$uid" --request "$1"; }
now=$(date +%s)
start_request=$(python3 - "$client_key" "$peer_public" "$peer_address" "$now" <<'PY'
import json, sys, uuid
key, peer, address, now = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
print(json.dumps({
    "operation": "start",
    "profile": {"deviceID": str(uuid.uuid4()), "revision": 1, "serverPublicKey": peer,
                "endpointAddress": address, "endpointPort": 51820, "ipv4Address": "10.8.0.2",
                "ipv6Address": "fd00::2", "dnsServers": ["10.8.0.1"], "mtu": 1420,
                "leaseExpiresAt": now + 3600, "handshakeSeed": now},
    "privateKey": key, "routingPolicyVersion": 5,
    "policy": {"countryRouting": False, "sites": [], "hosts": [], "apps": []},
    "protocolMode": "auto"}, separators=(",", ":")))
PY
)

phase_of() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(d.get("phase"), d.get("error") or "-", d.get("wireguardBackend") or "-", d.get("activeTransport") or "-")'; }
wait_phase() {  # wait_phase PHASE SECONDS: polls "status" until the phase shows; last_status holds
  local end=$((SECONDS + $2)) reply
  while [ "$SECONDS" -lt "$end" ]; do
    reply=$(ask '{"operation":"status"}' 2>/dev/null || true)
    last_status=$(printf '%s' "$reply" | phase_of 2>/dev/null || echo "no-reply")
    [ "${last_status%% *}" = "$1" ] && return 0
    sleep 0.2
  done
  return 1
}
marker="$root/ProgramData/OvrimVPN/routing/nt-outer-route.json"
outer_route() { c ip -o route show "$peer_address/32" | grep -q "via 192.0.2.1 dev c0"; }
nt_adapter() { c ip -o addr show | grep -q 'inet 10.8.0.2/32'; }
no_leftovers() {  # nothing of the tunnel is left in the client namespace
  check "no tunnel device is left" sh -c "! ip netns exec '$client' ip -o link show | grep -q ': ovr'"
  check "no routing core is left" sh -c "! ip netns pids '$client' | xargs -r -I{} readlink /proc/{}/exe | grep -q velmora"
  check "no outer route is left" sh -c "! ip netns exec '$client' ip -o route show '$peer_address/32' | grep -q ."
  check "no outer-route marker is left" test ! -e "$marker"
}

# --- Protection off: "auto" takes the NT kind first.
ask "$start_request" >/dev/null || true
wait_phase connected 50 || true
echo "status (${SECONDS}s): $last_status"
check "an auto start reaches connected over WireGuard NT" \
  test "$last_status" = "connected - wireguard-nt wireguard"
check "the NT adapter carries the tunnel address" nt_adapter
check "the outer route pins the peer to the uplink" outer_route
check "the outer route's marker names it" \
  grep -q '"destination":"45.83.220.17","prefix_length":32,"next_hop":"192.0.2.1"' "$marker"
check "the peer saw a handshake" sh -c "ip netns exec '$peer' wg show wg0 latest-handshakes | awk '{exit !(\$2 > 0)}'"
ask '{"operation":"stop"}' >/dev/null || true
wait_phase disconnected 30 || true
echo "status (${SECONDS}s): $last_status"
check "stop brings disconnected" test "$last_status" = "disconnected - - -"
no_leftovers

# --- Protection armed: the NT kind is not tried. The start goes on with the engine's own
# WireGuard; how that ends is the other end-to-end test's subject and is shown, not asserted.
ask '{"operation":"armProtection"}' >/dev/null || true
ask "$start_request" >/dev/null || true
wait_phase connecting 10 || true
end=$((SECONDS + 45))
while [ "$SECONDS" -lt "$end" ]; do
  last_status=$(ask '{"operation":"status"}' 2>/dev/null | phase_of 2>/dev/null || echo "no-reply")
  [ "${last_status%% *}" = connecting ] || break
  sleep 0.2
done
echo "status (${SECONDS}s): $last_status"
check "with protection armed the session is not on WireGuard NT" \
  sh -c "! printf '%s' '$last_status' | grep -q wireguard-nt"
check "with protection armed no outer route is made" sh -c "! ip netns exec '$client' ip -o route show '$peer_address/32' | grep -q ."
check "with protection armed no outer-route marker is written" test ! -e "$marker"

if [ "$fail" != 0 ]; then
  echo "--- service output"; tail -50 "$root/service.log"
  echo "--- wireguard-go"; tail -20 "$root/wireguard-go.log"
fi
exit "$fail"
