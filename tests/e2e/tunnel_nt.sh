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
source "$(cd "$(dirname "$0")" && pwd)/tunnel_common.sh"
start_responder
start_request=$(start_request_for auto 0)

marker="$root/ProgramData/OvrimVPN/routing/nt-outer-route.json"
# grep reads to the end: with pipefail, "grep -q" could end ip early by SIGPIPE and fail the check.
outer_route() { c ip -o route show "$peer_address/32" | grep "via 192.0.2.1 dev c0" >/dev/null; }
nt_adapter() { c ip -o addr show | grep 'inet 10.8.0.2/32' >/dev/null; }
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
check "the peer saw a handshake" sh -c "ip netns exec '$peer' wg show '$wgdev' latest-handshakes | awk '{exit !(\$2 > 0)}'"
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
