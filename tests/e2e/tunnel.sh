#!/usr/bin/env bash
# The whole client against a real WireGuard peer, in two network namespaces joined by a veth and
# with no route out of either: the service runs the routing core, a pipe client connects with a
# per-run key pair, the status poll keeps the tunnel up, "stop" takes it down and leaves nothing.
#
# Usage: tunnel.sh TORMANE VELMORA DNS_RESPONDER   (root; exits 77, skipped, otherwise)
# Needs wireguard-go and wg on the peer side (skipped when missing).
set -euo pipefail
tormane=$(realpath "$1")
velmora=$(realpath "$2")
responder=$(realpath "$3")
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
# The peer's device has a name of its own: wireguard-go's control socket lives in one folder for
# every namespace of the machine.
wgdev="wgt$((RANDOM % 100000))"
client="ovrim-e2e-c-$tag"
peer="ovrim-e2e-p-$tag"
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

# --- Network: client 192.0.2.5 with its default route to the peer side; the peer owns the
# public-looking endpoint address and the public resolvers the core asks through the tunnel.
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
p ip -6 addr add 2606:4700:4700::1111/128 dev lo nodad
p ip -6 addr add 2001:4860:4860::8888/128 dev lo nodad

# --- Peer: wireguard-go with a per-run key pair for each side.
client_key=$(wg genkey)
client_public=$(printf '%s' "$client_key" | wg pubkey)
peer_key=$(wg genkey)
peer_public=$(printf '%s' "$peer_key" | wg pubkey)
printf '%s' "$peer_key" >"$root/peer.key"
ip netns exec "$peer" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$wgdev" >"$root/wireguard-go.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  p ip link show "$wgdev" >/dev/null 2>&1 && [ -S "/var/run/wireguard/$wgdev.sock" ] && break
  sleep 0.1
done
p wg set "$wgdev" private-key "$root/peer.key" listen-port 51820 \
  peer "$client_public" allowed-ips 10.8.0.2/32,fd00::2/128
p ip addr add 10.8.0.1/24 dev "$wgdev"
p ip -6 addr add fd00::1/64 dev "$wgdev" nodad
p ip link set "$wgdev" mtu 1420 up

start_responder() {  # start_responder [--silent]
  ip netns exec "$peer" "$responder" "$@" 10.8.0.1 2606:4700:4700::1111 2001:4860:4860::8888 >"$root/dns.log" 2>&1 &
  responder_pid=$!
  pids+=("$responder_pid")
  for _ in $(seq 100); do grep -q listening "$root/dns.log" 2>/dev/null && break; sleep 0.1; done
}

# --- Client: the service under a temporary root, the core installed beside it.
install -d -m 755 "$root/Program Files/OvrimVPN" "$root/ProgramData"
install -m 755 "$tormane" "$root/Program Files/OvrimVPN/tormane"
install -m 755 "$velmora" "$root/Program Files/OvrimVPN/velmora"
echo "1 $uid active" >"$root/sessions"
export OVRIM_ROOT=$root
ip netns exec "$client" env OVRIM_ROOT="$root" OVRIM_SERVICE_NAME=OvrimVPN "$root/Program Files/OvrimVPN/tormane" \
  >"$root/service.log" 2>&1 &
service=$!
pids+=("$service")
for _ in $(seq 100); do
  grep -qE '^(RUNNING|STOPPED)' "$root/services/OvrimVPN/status" 2>/dev/null && break
  sleep 0.1
done
check "the service runs" grep -q '^RUNNING' "$root/services/OvrimVPN/status"

ask() { python3 "$client_tool" --uid "$uid" --request "$1"; }
field() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))' "$1"; }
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
    "protocolMode": "wireguard"}, separators=(",", ":")))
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
no_leftovers() {  # nothing of the tunnel is left in the client namespace
  check "no tunnel device is left" sh -c "! ip netns exec '$client' ip -o link show | grep -q ': ovr'"
  check "no routing core is left" sh -c "! ip netns pids '$client' | xargs -r -I{} readlink /proc/{}/exe | grep -q velmora"
}

# --- A connect that succeeds, stays up and is stopped.
start_responder
ask "$start_request" >/dev/null || true
wait_phase connected 45 || true
echo "status (${SECONDS}s): $last_status"
check "the status reaches connected over the engine's WireGuard" \
  test "$last_status" = "connected - wireguard-engine wireguard"
# Whether the IPv6 probe through the tunnel passed (the core kept its tunnel IPv6 address) or the
# start fell back to IPv4 only; shown, not asserted: both end connected.
if c ip -o -6 addr show | grep -q 'fd7e:6f76:7269:6dff::1/126'; then
  echo "note: connected with IPv6"
else
  echo "note: connected after the IPv6 fallback (IPv4 only)"
fi
if [ -n "${OVRIM_E2E_SHOW:-}" ]; then  # the demo: show the connected status and the peer
  ask '{"operation":"status"}' || true
  p wg show "$wgdev" || true
fi
check "the peer saw a handshake" sh -c "ip netns exec '$peer' wg show '$wgdev' latest-handshakes | awk '{exit !(\$2 > 0)}'"
# The status poll checks the session every 2 s: it stays up across several rounds.
up=1
for _ in $(seq 3); do
  sleep 2
  t0=$SECONDS
  last_status=$(ask '{"operation":"status"}' 2>/dev/null | phase_of 2>/dev/null || echo "no-reply")
  echo "poll (${SECONDS}s, asked at ${t0}s): $last_status"
  [ "${last_status%% *}" = connected ] || { up=0; break; }
done
check "the status poll keeps it connected" test "$up" = 1
ask '{"operation":"stop"}' >/dev/null || true
wait_phase disconnected 30 || true
echo "status (${SECONDS}s): $last_status"
check "stop brings disconnected" test "$last_status" = "disconnected - - -"
no_leftovers

[ -n "${OVRIM_E2E_SHOW:-}" ] && exit "$fail"

# --- Optional figures (OVRIM_E2E_RUNS=N): "start" to a status reply of "connected", median of N
# runs, and the resident memory of the service and the core while connected and idle.
if [ -n "${OVRIM_E2E_RUNS:-}" ]; then
  times=()
  for _ in $(seq "$OVRIM_E2E_RUNS"); do
    t0=$(date +%s%N)
    ask "$start_request" >/dev/null || true
    while :; do
      s=$(ask '{"operation":"status"}' 2>/dev/null | phase_of 2>/dev/null || echo none)
      [ "${s%% *}" = connected ] && break
      [ "${s%% *}" = disconnected ] && { echo "bench: connect failed: $s"; break; }
      sleep 0.05
    done
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
    sleep 3
    core=$(ip netns pids "$client" | while read -r q; do
      [ "$(readlink "/proc/$q/exe")" = "$root/Program Files/OvrimVPN/velmora" ] && echo "$q"; done)
    echo "bench: connect ${times[-1]} ms; idle RSS tormane $(awk '/VmRSS/{print $2}' "/proc/$service/status") kB," \
      "velmora $(awk '/VmRSS/{print $2}' "/proc/${core:-0}/status" 2>/dev/null) kB"
    ask '{"operation":"stop"}' >/dev/null || true
    wait_phase disconnected 30 || true
  done
  echo "bench: median connect $(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}') ms over ${#times[@]} runs"
fi

# --- The peer's DNS is silent: the core probe fails, the connect ends and leaves nothing.
kill -TERM "$responder_pid"
wait "$responder_pid" 2>/dev/null || true
start_responder --silent
ask "$start_request" >/dev/null || true
wait_phase connecting 10 || true
wait_phase disconnected 90 || true
echo "status (${SECONDS}s): $last_status"
check "a silent resolver ends the connect with dnsUnavailable" \
  test "$last_status" = "disconnected dnsUnavailable - -"
no_leftovers

# --- The peer answers nothing at all (its endpoint address is gone, packets to it are dropped): no
# handshake completes, the core probe runs out of time, the connect ends and leaves nothing.
kill -TERM "$responder_pid"
wait "$responder_pid" 2>/dev/null || true
start_responder
p ip addr del "$peer_address/32" dev lo
ask "$start_request" >/dev/null || true
wait_phase connecting 10 || true
wait_phase disconnected 90 || true
echo "status (${SECONDS}s): $last_status"
check "an unreachable peer ends the connect with dnsUnavailable" \
  test "$last_status" = "disconnected dnsUnavailable - -"
no_leftovers

if [ "$fail" != 0 ]; then
  echo "--- service output"; tail -50 "$root/service.log"
  echo "--- wireguard-go"; tail -20 "$root/wireguard-go.log"
fi
exit "$fail"
