# The set-up both end-to-end tunnel runs share, sourced after the caller has set tormane, velmora,
# responder (and library, the driver library to install, for the NT run): the root and tool
# checks, two network namespaces joined by a veth with no route out of either (the client
# 192.0.2.5 with its default route to the peer side; the peer owns the public-looking endpoint
# address and the public resolvers the probes ask through the tunnel), a wireguard-go peer with a
# per-run key pair for each side, the service under a temporary root with the core (and the
# library) installed beside it, and the helpers that talk to the service. Everything is removed
# on exit.
here=$(cd "$(dirname "$0")" && pwd)
client_tool="$here/../../tools/service_status.py"
# The system's interpreter when there is one: a version manager's shim in front of python3 adds
# most of a second to every call, which the connect figures would count.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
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
  ip netns exec "$peer" "$responder" "$@" 10.8.0.1 1.1.1.1 8.8.8.8 2606:4700:4700::1111 2001:4860:4860::8888 >"$root/dns.log" 2>&1 &
  responder_pid=$!
  pids+=("$responder_pid")
  for _ in $(seq 100); do grep -q listening "$root/dns.log" 2>/dev/null && break; sleep 0.1; done
}

# --- Client: the service under a temporary root, the core installed beside it.
install -d -m 755 "$root/Program Files/OvrimVPN" "$root/ProgramData"
install -m 755 "$tormane" "$root/Program Files/OvrimVPN/tormane"
install -m 755 "$velmora" "$root/Program Files/OvrimVPN/velmora"
if [ -n "${library:-}" ]; then
  install -m 644 "$library" "$root/Program Files/OvrimVPN/wireguard.dll"
fi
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

ask() { "$py" "$client_tool" --uid "$uid" --request "$1"; }
field() { "$py" -c 'import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1]))' "$1"; }
# start_request MODE SEED_OFFSET [DEVICE_ID [COUNTRY]]: the "start" request with a lease of an hour
# and the handshake seed SEED_OFFSET seconds from now, for the device given (else a new one), with
# country routing when COUNTRY is "country".
start_request_for() {
  "$py" - "$client_key" "$peer_public" "$peer_address" "$(date +%s)" "$1" "$2" "${3:-}" "${4:-}" <<'PY'
import json, sys, uuid
key, peer, address, now, mode, offset, device, country = sys.argv[1:9]
now = int(now)
print(json.dumps({
    "operation": "start",
    "profile": {"deviceID": device or str(uuid.uuid4()), "revision": 1, "serverPublicKey": peer,
                "endpointAddress": address, "endpointPort": 51820, "ipv4Address": "10.8.0.2",
                "ipv6Address": "fd00::2", "dnsServers": ["10.8.0.1"], "mtu": 1420,
                "leaseExpiresAt": now + 3600, "handshakeSeed": now + int(offset)},
    "privateKey": key, "routingPolicyVersion": 5,
    "policy": {"countryRouting": country == "country", "sites": [], "hosts": [], "apps": []},
    "protocolMode": mode}, separators=(",", ":")))
PY
}

phase_of() { "$py" -c 'import json,sys; d=json.load(sys.stdin); print(d.get("phase"), d.get("error") or "-", d.get("wireguardBackend") or "-", d.get("activeTransport") or "-")'; }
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
