#!/usr/bin/env bash
# The user's traffic through the routing core, against a real WireGuard peer: the core runs with
# the document of the engine's own WireGuard endpoint in a client namespace whose only way out is
# a veth to the peer namespace, where wireguard-go ends the tunnel and small servers listen on
# public-looking addresses. The servers answer with the address they see, which tells the way a
# flow took: the tunnel address (through the tunnel) or the veth address (the physical network).
#
# Usage: flows.sh VELMORA DNS_RESPONDER DOCUMENT   (DOCUMENT: the engine-WireGuard IPv6 document)
# Root only (exits 77, skipped, otherwise); needs wireguard-go, wg and curl.
set -euo pipefail
velmora=$(realpath "$1")
responder=$(realpath "$2")
document=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/core_alone.sh"
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root for network namespaces"
  exit 77
fi
for p in wireguard-go wg curl; do
  command -v "$p" >/dev/null || { echo "skipped: $p is missing"; exit 77; }
done

tag="$$-$RANDOM"
# The peer's device has a name of its own: wireguard-go's control socket lives in one folder for
# every namespace of the machine.
wgdev="wgf$((RANDOM % 100000))"
client="ovrim-fl-c-$tag"
peer="ovrim-fl-p-$tag"
work=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for ns in "$client" "$peer"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
# The system's Python: a version manager's shim in front of it can take seconds per start.
py=$(command -v /usr/bin/python3 || command -v python3)
c() { ip netns exec "$client" "$@"; }
p() { ip netns exec "$peer" "$@"; }
fail=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1 (${SECONDS}s)"; else echo "FAILED: $1 (${SECONDS}s)"; fail=1; fi
}
equals() {  # equals DESCRIPTION EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok: $1 (${SECONDS}s)"; else echo "FAILED: $1 (expected '$2', got '$3')"; fail=1; fi
}

endpoint=45.83.220.17   # the peer's WireGuard address
web=93.184.216.34       # an ordinary public destination: the tunnel
country=5.3.3.3         # in the country rule set: the physical network
reserved=198.51.100.7   # a documentation range, kept in the tunnel by the private-range rule
site=5.4.4.4            # a site candidate: physical when its flow is recognised as a site's
site_name=example.org   # the site's name; the tunnel's resolver answers it with $site
country6=2a0c:5700::    # an IPv6 block in the country rule set: refused, so clients fall back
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
for a in "$endpoint" "$web" "$country" "$reserved" "$site"; do p ip addr add "$a/32" dev lo; done
p ip -6 addr add 2606:4700:4700::1111/128 dev lo nodad
p ip -6 addr add 2001:4860:4860::8888/128 dev lo nodad

# --- The peer: wireguard-go with per-run keys; the tunnel's inner network 10.66.0.0/24.
umask 077
wg genkey >"$work/c.key"
wg genkey >"$work/p.key"
umask 022
p env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$wgdev" >"$work/wireguard-go.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  p ip link show "$wgdev" >/dev/null 2>&1 && [ -S "/var/run/wireguard/$wgdev.sock" ] && break
  sleep 0.1
done
p wg set "$wgdev" private-key "$work/p.key" listen-port 51820 \
  peer "$(wg pubkey <"$work/c.key")" allowed-ips 10.66.0.7/32,fd00:6f76:1::7/128
p ip addr add 10.66.0.1/24 dev "$wgdev"
p ip -6 addr add fd00:6f76:1::1/64 dev "$wgdev" nodad
p ip link set "$wgdev" mtu 1380 up

p "$responder" --answer "$site_name=$site" --answer "www.$site_name=$site" \
  --answer "example.com=$site" --answer "www.example.com=$site" \
  10.66.0.1 2606:4700:4700::1111 2001:4860:4860::8888 >"$work/dns.log" 2>&1 &
pids+=($!)
p "$py" "$here/flow_servers.py" "$web" "$country" "$reserved" "$site" >"$work/servers.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q listening "$work/dns.log" 2>/dev/null && grep -q listening "$work/servers.log" 2>/dev/null && break
  sleep 0.1
done

# --- The client: the core with the document pointed at this peer, the country file holding the
# country destination's block.
echo "{\"rules\":[{\"ip_cidr\":[\"5.3.3.0/24\",\"$country6/32\"]}],\"version\":3}" >"$work/country.json"
# The application list names a folder below the core's machine root: copies of curl and of Python
# there are listed applications (their image paths read as drive paths inside that root).
root="$work/root"
listed="$root/Program Files/Listed"
mkdir -p "$listed"
cp "$(command -v curl)" "$listed/fetch.exe"
cp "$(readlink -f "$py")" "$listed/python.exe"
echo '{"rules":[{"process_path":["C:\\Program Files\\Listed"]}],"version":3}' >"$work/apps.json"
# The site list names the site: the core resolves it through the tunnel, so the site's block holds
# candidates, and a candidate flow recognised as the site's goes out physically.
# The QUIC client sends the Initial of RFC 9001, which names "example.com": a second listed site
# on the same address.
echo "{\"rules\":[{\"domain_suffix\":[\"$site_name\",\"example.com\"]}],\"version\":3}" >"$work/sites.json"
"$py" "$here/core_frame.py" "$document" "$work" c0 "$(cat "$work/c.key")" \
  "$(wg pubkey <"$work/p.key")" "$endpoint" 10.66.0.1 >"$work/frame"
OVRIM_ROOT="$root" start_core "$velmora" "$work"
check "the core is ready" grep -qx ready "$work/out"
fds() { ls "/proc/$core/fd" | wc -l; }
fds_before=$(fds)
get() { c curl -s --max-time 20 "$@"; }

# --- Which way each destination takes.
equals "a public destination goes through the tunnel" 10.66.0.7 "$(get "http://$web:8080/")"
equals "a reserved range stays in the tunnel" 10.66.0.7 "$(get "http://$reserved:8080/")"
equals "a country destination takes the physical network" 192.0.2.5 "$(get "http://$country:8080/")"
equals "UDP goes through the tunnel and back" "10.66.0.7 ping" \
  "$(c "$py" "$here/flow_client.py" udp "$web" 7000 ping)"
equals "UDP to a country destination takes the physical network" "192.0.2.5 ping" \
  "$(c "$py" "$here/flow_client.py" udp "$country" 7000 ping)"
# ICMP echo goes through the tunnel where the rules send it there (the peer receives it on its
# tunnel device) and the replies come back; a country destination, which the rules send to the
# physical network, is not pinged through the tunnel.
quiet() { "$@" >/dev/null 2>&1; }
tunnel_rx() { p cat "/sys/class/net/$wgdev/statistics/rx_packets"; }
rx_before=$(tunnel_rx)
check "ping through the tunnel" quiet c ping -c 3 -i 0.2 -W 3 "$web"
check "ping over IPv6 through the tunnel" quiet c ping -6 -c 3 -i 0.2 -W 3 2606:4700:4700::1111
rx_after=$(tunnel_rx)
check "the peer received the echoes through the tunnel" test $((rx_after - rx_before)) -ge 6
check "a ping to a country destination does not go through the tunnel" \
  sh -c "! ip netns exec '$client' ping -c 1 -W 1 '$country' >/dev/null 2>&1"
# Sniffing before the decision: the same site address goes out physically for an HTTP request and
# through the tunnel (dialled through the endpoint after the flow was ended here) for bytes that
# are no known protocol.
# The core publishes the candidates once its resolver answered: wait (bounded) for the first.
for _ in $(seq 50); do
  [ "$(get --resolve "$site_name:80:$site" "http://$site_name/")" = 192.0.2.5 ] && break
  sleep 0.2
done
equals "an HTTP request to a site takes the physical network" 192.0.2.5 \
  "$(get --resolve "$site_name:80:$site" "http://$site_name/")"
equals "other bytes to the site's port go through the tunnel" 10.66.0.7 \
  "$(c "$py" "$here/flow_client.py" say "$site" 80 hello)"
equals "QUIC naming a listed site takes the physical network" 192.0.2.5 \
  "$(c "$py" "$here/flow_client.py" quic "$site")"
equals "QUIC naming a listed site in its second datagram takes the physical network" 192.0.2.5 \
  "$(c "$py" "$here/flow_client.py" quicsplit "$site")"
equals "other datagrams to the site's port 443 go through the tunnel" "10.66.0.7 hello" \
  "$(c "$py" "$here/flow_client.py" udp "$site" 443 hello)"
# IPv6 flows to a country block are refused with an answer, so clients fall back to IPv4 at once.
equals "TCP over IPv6 to a country block is reset" reset \
  "$(c "$py" "$here/flow_client.py" refused "${country6}1" 443)"
equals "UDP over IPv6 to a country block is told port unreachable" unreachable \
  "$(c "$py" "$here/flow_client.py" udprefused "${country6}1" 443)"
# A flow the core ends itself (physical) whose dial is refused is reset, not accepted and closed.
equals "a refused dial to a country destination resets the client" reset \
  "$(c "$py" "$here/flow_client.py" refused "$country" 9)"
# The tunnel's IPv6 probe name goes to its resolver over TCP and IPv6 through the endpoint; the
# peer's resolver answers NXDOMAIN (3) for it, a failed exchange would give SERVFAIL (2).
probe=$("$py" -c 'import json,sys; r=json.load(open(sys.argv[1]))["dns"]["rules"]; print([x["domain"][0] for x in r if x.get("server")=="vpn-dns6-cf"][0])' "$document")
equals "DNS over TCP through the endpoint answers the IPv6 probe" 3 \
  "$(c "$py" "$here/flow_client.py" dns 172.31.254.2 "$probe" 1)"

# Applications the user listed bypass the tunnel, and so does what they start; other programs'
# flows to the same destination stay in the tunnel (above, with the list in force).
equals "a listed application's TCP takes the physical network" 192.0.2.5 \
  "$(c "$listed/fetch.exe" -s --max-time 20 "http://$web:8080/")"
equals "a listed application's UDP takes the physical network" "192.0.2.5 ping" \
  "$(c "$listed/python.exe" "$here/flow_client.py" udp "$web" 7000 ping)"
equals "a program started by a listed application takes the physical network" 192.0.2.5 \
  "$(c "$listed/python.exe" -c 'import subprocess, sys; subprocess.run(sys.argv[1:])' \
    curl -s --max-time 20 "http://$web:8080/")"
equals "an unlisted program's TCP to the same destination still goes through the tunnel" \
  10.66.0.7 "$(get "http://$web:8080/")"
# Over IPv6 the tunnel carries other programs' flows; a listed application's are refused with a
# reset, so it falls back to IPv4.
equals "an unlisted program's TCP over IPv6 goes through the tunnel" fd00:6f76:1::7 \
  "$(c "$py" "$here/flow_client.py" say 2606:4700:4700::1111 80 hello)"
equals "a listed application's TCP over IPv6 is reset" reset \
  "$(c "$listed/python.exe" "$here/flow_client.py" refused 2606:4700:4700::1111 80)"

# --- Flows: a long transfer, half-close, a reset, many short connections, both ways out.
for dest in "$web" "$country"; do
  size=$(get -o /dev/null -w '%{size_download}' "http://$dest:8080/bytes/20000000")
  equals "a long transfer from $dest arrives whole" 20000000 "$size"
  equals "half-close to $dest: the answer comes after the client's end" 3000000 \
    "$(c "$py" "$here/flow_client.py" halfclose "$dest" 7001 3000000)"
  equals "a reset by $dest ends the connection" ended \
    "$(c "$py" "$here/flow_client.py" reset "$dest" 7002)"
  equals "200 short connections to $dest all answer" 200 \
    "$(c "$py" "$here/flow_client.py" many "$dest" 8080 200)"
done
check "the peer counted tunnel traffic" \
  sh -c "ip netns exec '$peer' wg show '$wgdev' transfer | awk '{exit !(\$3 > 20000000)}'"

# File descriptors of the core: back where they were once the flows ended.
fds_after=$(fds)
for _ in $(seq 50); do [ "$fds_after" -le "$fds_before" ] && break; sleep 0.2; fds_after=$(fds); done
equals "the core holds as many descriptors as before the flows" "$fds_before" "$fds_after"

exec 3>&-
for _ in $(seq 100); do kill -0 "$core" 2>/dev/null || break; sleep 0.1; done
check "the core ended" sh -c "! kill -0 $core 2>/dev/null"
check "no tunnel device is left" sh -c "! ip netns exec '$client' ip -o link show | grep -q ': ovr'"
if [ "$fail" != 0 ]; then
  echo "--- core output"; tail -30 "$work/out"
fi
exit "$fail"
