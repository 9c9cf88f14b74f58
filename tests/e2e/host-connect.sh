#!/usr/bin/env bash
# The desktop host end to end: a probe running as the session's user signs in against the fake
# backend and connects through the service; the fake issues a WireGuard profile for this run's
# wireguard-go peer. The host's snapshot, kept by its own status poll, must read "connected" with
# the service set up and the device the host registered; the fake must have seen the device
# registered before its connection was provisioned, and the service's status must carry that
# device.
#
# Usage: host-connect.sh TORMANE VELMORA DNS_RESPONDER PROBE FAKE_BACKEND_SCRIPT
#        (root; exits 77, skipped, otherwise)
set -euo pipefail
tormane=$(realpath "$1")
velmora=$(realpath "$2")
responder=$(realpath "$3")
probe=$(realpath "$4")
fake_script=$(realpath "$5")
command -v setpriv >/dev/null || { echo "skipped: setpriv is missing"; exit 77; }
command -v openssl >/dev/null || { echo "skipped: openssl is missing"; exit 77; }
source "$(cd "$(dirname "$0")" && pwd)/tunnel_common.sh"

# The peer learns the device's key only once the host has registered it.
p wg set "$wgdev" peer "$client_public" remove
start_responder

# --- The fake backend inside the client namespace, on its loopback.
fake_dir="$root/fake-backend"
install -d -m 755 "$fake_dir"
ip netns exec "$client" "$py" "$fake_script" --state-dir "$fake_dir" >"$root/fake.log" 2>&1 &
pids+=($!)
for _ in $(seq 150); do [ -s "$fake_dir/ready.json" ] && break; sleep 0.1; done
check "the fake backend is ready" test -s "$fake_dir/ready.json"
chmod 644 "$fake_dir/ready.json" "$fake_dir/ca.pem"
control_port=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["control_port"])' "$fake_dir/ready.json")
control() {  # control METHOD PATH [BODY]: the fake's control channel, inside the namespace
  c "$py" - "$control_port" "$1" "$2" "${3:-}" <<'PY'
import sys, urllib.request
port, method, path, body = sys.argv[1:5]
request = urllib.request.Request("http://127.0.0.1:%s%s" % (port, path), method=method,
                                 data=body.encode() if method == "POST" else None)
print(urllib.request.urlopen(request, timeout=5).read().decode())
PY
}
# Profiles for this run's peer; two "pending" replies give the peer time to learn the device's key.
# The fake's clock, which the host takes as the handshake clock, runs ahead: that rules the
# WireGuard NT kind out (its clock test), so the connect goes through the engine's own WireGuard.
settings=$("$py" -c 'import json,sys,time; print(json.dumps({"endpoint": sys.argv[2], "pending": 2,
  "clock": int(time.time()) + 600,
  "profile_patch": {"serverPublicKey": sys.argv[1], "ipv4Address": "10.8.0.2",
                    "ipv6Address": "fd00::2", "dnsServers": ["10.8.0.1"]}}))' "$peer_public" "$peer_address")
control POST /settings "$settings" >/dev/null

# --- The user's folders, then the probe as the session's user.
user_name=$(getent passwd "$uid" | cut -d: -f1 || true)
local_dir="$root/Users/${user_name:-uid$uid}/AppData/Local"
install -d -m 755 "$local_dir"
d="$local_dir"
while [ "$d" != "$root" ]; do chown "$uid:$uid" "$d"; d=$(dirname "$d"); done
install -m 755 "$probe" "$root/host_connect_probe"
c setpriv --reuid="$uid" --regid="$uid" --clear-groups \
  env -i OVRIM_ROOT="$root" PATH=/usr/bin:/bin "$root/host_connect_probe" "$fake_dir/ready.json" \
  >"$root/probe.out" 2>"$root/probe.err" &
probe_pid=$!
pids+=("$probe_pid")

# The device's key from its registration, handed to the peer.
device_key=""
for _ in $(seq 300); do
  device_key=$(control GET /log 2>/dev/null | "$py" -c '
import json, sys
for e in json.load(sys.stdin):
    if e["method"] == "POST" and e["path"] == "/client/device":
        print(json.loads(e["body"])["publicKey"]); break' 2>/dev/null || true)
  [ -n "$device_key" ] && break
  kill -0 "$probe_pid" 2>/dev/null || break
  sleep 0.1
done
check "the host registered a device" test -n "$device_key"
[ -n "$device_key" ] && p wg set "$wgdev" peer "$device_key" allowed-ips 10.8.0.2/32,fd00::2/128

wait "$probe_pid" || true
echo "--- probe (${SECONDS}s)"
cat "$root/probe.out"
snapshot_phase() {  # snapshot_phase STEP: the phase of the probe's snapshot line for STEP
  sed -n "s/^$1 //p" "$root/probe.out" | "$py" -c 'import json,sys; print(json.load(sys.stdin).get("phase"))' 2>/dev/null || echo none
}
check "the host's snapshot reads connected" test "$(snapshot_phase status)" = connected
# Taken over by the host's own status poll: the service is set up and carries the device.
poll_view=$(sed -n "s/^status //p" "$root/probe.out" | "$py" -c '
import json, sys
s = json.load(sys.stdin)
print(s.get("setupState"), s.get("helperInstalled"), s.get("activeTransport"), s.get("deviceID"))' 2>/dev/null || echo none)
echo "status poll: $poll_view"

# The fake's log: the device registered, then its connection provisioned.
order=$(control GET /log | "$py" -c '
import json, sys
print(" ".join(e["path"] for e in json.load(sys.stdin)
               if e["method"] == "POST" and e["path"] in ("/client/device", "/client/connection")))')
echo "fake: $order"
check "the fake saw registration, then provisioning" \
  sh -c "printf '%s\n' '$order' | grep -Eq '^/client/device( /client/connection)+$'"

host_device=$(sed -n 's/^device //p' "$root/probe.out")
registered=$(control GET /state | "$py" -c 'import json,sys; d=json.load(sys.stdin); print(" ".join(d.get("devices", [])))' 2>/dev/null || true)
service_device=$(ask '{"operation":"status"}' 2>/dev/null | "$py" -c 'import json,sys; print(json.load(sys.stdin).get("deviceID"))' || echo none)
echo "device: host $host_device, fake $registered, service $service_device"
check "the service's status carries the host's device" \
  sh -c "[ -n '$host_device' ] && [ '$service_device' = '$host_device' ] && [ '$registered' = '$host_device' ]"
check "the host's status poll took the service's state over" \
  test "$poll_view" = "ready True wireguard $host_device"
wait_phase connected 5 || true
check "the service reports connected" test "${last_status%% *}" = connected
check "the peer saw a handshake" sh -c "ip netns exec '$peer' wg show '$wgdev' latest-handshakes | awk '{exit !(\$2 > 0)}'"

ask '{"operation":"stop"}' >/dev/null || true
wait_phase disconnected 30 || true
check "stop brings disconnected" test "${last_status%% *}" = disconnected

if [ "$fail" != 0 ]; then
  echo "--- probe errors"; tail -20 "$root/probe.err"
  echo "--- fake backend"; tail -20 "$root/fake.log"
  echo "--- service output"; tail -50 "$root/service.log"
  echo "--- wireguard-go"; tail -20 "$root/wireguard-go.log"
fi
exit "$fail"
