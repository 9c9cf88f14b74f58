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
# A handshake seed ahead of the clock rules the WireGuard NT kind out (its clock test), so this run
# goes through the engine's own WireGuard endpoint; tunnel_nt.sh covers the NT kind.
source "$(cd "$(dirname "$0")" && pwd)/tunnel_common.sh"
device_id=$("$py" -c 'import uuid; print(uuid.uuid4())')
start_request=$(start_request_for wireguard 600 "$device_id")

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
if c ip -o -6 addr show | grep 'fd7e:6f76:7269:6dff::1/126' >/dev/null; then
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
# A policy with one application: the service writes the rule files and waits until the running
# core reports the digest of the new application list; then it answers with the status.
policy_request=$("$py" -c 'import json,sys; print(json.dumps({"operation": "policy", "routingPolicyVersion": 5, "deviceID": sys.argv[1], "policy": {"countryRouting": True, "sites": [], "hosts": [], "apps": ["C:\\Program Files\\App\\app.exe"]}}, separators=(",", ":")))' "$device_id")
policy_status=$(ask "$policy_request" 2>/dev/null | phase_of 2>/dev/null || echo "no-reply")
echo "policy (${SECONDS}s): $policy_status"
check "a policy with one application is answered with the connected status" \
  test "${policy_status%% *}" = connected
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
