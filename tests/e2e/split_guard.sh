#!/usr/bin/env bash
# Session protection and the routing core's own connects, end to end (the set-up of the tunnel
# runs: two namespaces, a wireguard-go peer, the service with the core installed beside it). With
# the machine's filters armed, the installed core run on its own (no split guard) has its direct
# connects (TCP and UDP) to a destination outside the tunnel refused, and reaches it once the
# filters are lifted. Armed again, the service's protected start hands its core a split guard: the
# same destination is reached physically through granted sockets, the service publishes a held
# connection's grant as its two permit filters, they go with the lease, and none of the start's
# filters outlives the stop.
#
# Usage: split_guard.sh TORMANE VELMORA DNS_RESPONDER DOCUMENT
#   (DOCUMENT: an engine-WireGuard document, for the core run on its own)
# Root only (exits 77, skipped, otherwise); needs wireguard-go, wg and curl.
set -euo pipefail
tormane=$(realpath "$1")
velmora=$(realpath "$2")
responder=$(realpath "$3")
document=$(realpath "$4")
command -v curl >/dev/null || { echo "skipped: curl is missing"; exit 77; }
source "$(cd "$(dirname "$0")" && pwd)/tunnel_common.sh"
source "$here/core_alone.sh"
equals() {  # equals DESCRIPTION EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1 (${SECONDS}s)"; else echo "FAILED: $1 (expected '$2', got '$3')"; fail=1; fi
}
get() { c curl -s --max-time 10 "$@"; }
flow() { c "$py" "$here/flow_client.py" "$@"; }
protection() { ask "{\"operation\":\"$1\"}" 2>/dev/null | field 'd["protectionActive"]' 2>/dev/null || echo "no-reply"; }

country=5.3.3.3    # in the country ranges: the physical network
web=93.184.216.34  # an ordinary public destination: the tunnel
p ip addr add "$country/32" dev lo
p ip addr add "$web/32" dev lo
p "$py" "$here/flow_servers.py" "$country" "$web" >"$root/servers.log" 2>&1 &
pids+=($!)
start_responder
for _ in $(seq 100); do grep -q listening "$root/servers.log" 2>/dev/null && break; sleep 0.1; done
installed="$root/Program Files/OvrimVPN/velmora"

# --- The core on its own, without a split guard, against the armed filters.
equals "protection is armed" True "$(protection armProtection)"
alone="$root/alone"
mkdir "$alone"
echo '{"rules":[{"ip_cidr":["5.3.0.0/16"]}],"version":3}' >"$alone/country.json"
echo '{"rules":[],"version":3}' >"$alone/sites.json"
echo '{"rules":[],"version":3}' >"$alone/apps.json"
"$py" "$here/core_frame.py" "$document" "$alone" c0 >"$alone/frame"
start_core "$installed" "$alone"
check "the core on its own is ready" grep -qx ready "$alone/out"
equals "armed: the core's direct connect to the country destination is refused" reset \
  "$(flow refused "$country" 8080)"
equals "armed: its UDP to the country destination is refused (no answer)" timeout \
  "$(flow udp "$country" 7000 ping 1)"
equals "protection is lifted" False "$(protection disarmProtection)"
equals "lifted: the same core reaches the country destination directly" 192.0.2.5 \
  "$(get "http://$country:8080/")"
equals "lifted: and its UDP too" "192.0.2.5 ping" "$(flow udp "$country" 7000 ping)"
exec 3>&-
for _ in $(seq 100); do kill -0 "$core" 2>/dev/null || break; sleep 0.1; done
check "the core on its own ended" sh -c "! kill -0 $core 2>/dev/null"

# --- The protected start: the service's core asks its split guard for each physical socket.
equals "protection is armed again" True "$(protection armProtection)"
ask "$(start_request_for wireguard 600 "" country)" >/dev/null || true
wait_phase connected 45 || true
equals "the protected start connects" "connected - wireguard-engine wireguard" "$last_status"
equals "a public destination goes through the tunnel" 10.8.0.2 "$(get "http://$web:8080/")"
equals "the country destination is reached physically through a grant" 192.0.2.5 \
  "$(get "http://$country:8080/")"
equals "UDP to the country destination is granted too" "192.0.2.5 ping" \
  "$(flow udp "$country" 7000 ping)"

# The grant of one held connection: the service publishes its permit filters (one file per
# filter, named by the service's process), each naming exactly this flow.
grants() {  # grants PORT: the service's published permit filters for TCP 192.0.2.5:PORT -> country:7001
  "$py" - "$root/filtering/dynamic" "$service" "$1" <<'PY'
import os, sys
folder, pid, port = sys.argv[1:4]
wanted = sorted(["u8 6", "u32 %d" % 0xC0000205, "u32 %d" % 0x05030303, "u16 " + port, "u16 7001"])
layers = []
for name in os.listdir(folder) if os.path.isdir(folder) else []:
    if not name.startswith(pid + "-"):
        continue
    try:
        lines = open(os.path.join(folder, name)).read().splitlines()
    except FileNotFoundError:
        continue
    for line in lines:
        f = line.split()
        if f[:1] != ["filter"] or f[7] != "permit":
            continue
        # The conditions: field, match, then a typed value ("u64" the uplink, the rest the flow).
        values, rest = [], f[9:]
        while rest:
            values.append(rest[2] + " " + rest[3])
            rest = rest[4:]
        flow = sorted(v for v in values if not v.startswith("u64 "))
        if flow == wanted and len(values) == 6:
            layers.append(f[2])
print("%d on %d layers" % (len(layers), len(set(layers))))
PY
}
published() { find "$root/filtering/dynamic" -name "$service-*" 2>/dev/null | wc -l; }
held="$root/held"
flow hold "$country" 7001 "$root/release" >"$held" 2>&1 &
holder=$!
pids+=("$holder")
for _ in $(seq 100); do grep -qx held "$held" && break; sleep 0.1; done
check "a connection to the country destination is held" grep -qx held "$held"
port=$(p ss -Htn state established "( sport = :7001 )" | awk '!n && $4 ~ /^192\.0\.2\.5:/ {n = 1; split($4, a, ":"); print a[2]}')
echo "held from port ${port:-none}"
check "the peer sees the held connection from the physical address" test -n "$port"
echo "published by the service while connected: $(published) filters"
equals "the held connection's grant is published as two permit filters" "2 on 2 layers" \
  "$(grants "${port:-0}")"
touch "$root/release"
wait "$holder" || true
equals "the held connection carried its bytes" "held 1000" "$(tr '\n' ' ' <"$held" | sed 's/ $//')"
for _ in $(seq 50); do [ "$(grants "${port:-0}")" = "0 on 0 layers" ] && break; sleep 0.1; done
equals "the permits go with the lease" "0 on 0 layers" "$(grants "${port:-0}")"

ask '{"operation":"stop"}' >/dev/null || true
wait_phase disconnected 30 || true
equals "stop brings disconnected" "disconnected - - -" "$last_status"
for _ in $(seq 50); do [ "$(published)" = 0 ] && break; sleep 0.1; done
equals "none of the start's filters is left published" 0 "$(published)"
equals "protection is lifted at the end" False "$(protection disarmProtection)"
if [ "$fail" != 0 ]; then
  echo "--- the core on its own"; tail -20 "$alone/out"
  echo "--- service output"; tail -50 "$root/service.log"
fi
exit "$fail"
