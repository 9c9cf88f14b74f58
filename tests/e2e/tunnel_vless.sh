#!/usr/bin/env bash
# The fallback to VLESS over REALITY when WireGuard is blocked: the same two namespaces as
# tunnel.sh, with the peer's WireGuard port dropped in the peer namespace and a REALITY server
# (the independent test server, relaying to real destinations) on a second public-looking address.
# In "auto" mode the service tries WireGuard, falls back, reaches "connected" over VLESS, and a
# web page behind the REALITY server is fetched through the tunnel; the direct way to that page is
# closed, so only the tunnel can bring it. "stop" takes it down and leaves nothing.
#
# Usage: tunnel_vless.sh TORMANE VELMORA DNS_RESPONDER   (root; exits 77, skipped, otherwise)
# Needs wireguard-go and wg on the peer side, python3-cryptography and curl (skipped when missing).
set -euo pipefail
tormane=$(realpath "$1")
velmora=$(realpath "$2")
responder=$(realpath "$3")
reality_server="$(cd "$(dirname "$0")" && pwd)/../reality/reality_server.py"
for p in curl python3; do
  command -v "$p" >/dev/null || { echo "skipped: $p is missing"; exit 77; }
done
python3 -c 'import cryptography' 2>/dev/null || { echo "skipped: python3-cryptography is missing"; exit 77; }
source "$(cd "$(dirname "$0")" && pwd)/tunnel_common.sh"

reality_address=45.83.221.5
site_address=203.0.113.80
p ip addr add "$reality_address/32" dev lo
p ip addr add "$site_address/32" dev lo

# --- WireGuard is blocked: the peer namespace drops every datagram to its WireGuard port, and the
# client's direct way to the site is closed too. Policy rules ahead of the local table do it
# without a packet filter.
p ip rule add pref 10 ipproto udp dport 51820 blackhole
p ip rule add pref 11 from 192.0.2.5 ipproto tcp dport 8080 blackhole
p ip rule add pref 100 lookup local
p ip rule del pref 0

# --- The site: one page with a per-run token.
token=$("$py" -c 'import secrets; print(secrets.token_hex(16))')
install -d -m 755 "$root/site"
printf '%s\n' "$token" >"$root/site/token.txt"
ip netns exec "$peer" "$py" -m http.server --bind "$site_address" --directory "$root/site" 8080 \
  >"$root/site.log" 2>&1 &
pids+=($!)

# --- The REALITY server with a per-run key, short id and user.
read -r reality_private reality_public < <("$py" - <<'PY'
import base64
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519
key = x25519.X25519PrivateKey.generate()
raw = serialization.Encoding.Raw
private = key.private_bytes(raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
public = key.public_key().public_bytes(raw, serialization.PublicFormat.Raw)
enc = lambda b: base64.urlsafe_b64encode(b).decode().rstrip("=")
print(enc(private), enc(public))
PY
)
short_id=$("$py" -c 'import secrets; print(secrets.token_hex(4))')
user=$("$py" -c 'import uuid; print(uuid.uuid4())')
ip netns exec "$peer" "$py" -u "$reality_server" --private-key="$reality_private" \
  --short-id "$short_id" --uuid "$user" --listen "$reality_address:443" --forward \
  >"$root/reality.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q LISTENING "$root/reality.log" 2>/dev/null && break; sleep 0.1; done
check "the REALITY server listens" grep -q LISTENING "$root/reality.log"

# The WireGuard "start" request with a VLESS lease added; a handshake seed ahead of the clock rules
# the NT kind out, as in tunnel.sh.
start_request=$(start_request_for auto 600 | "$py" -c '
import json, sys, time
request = json.load(sys.stdin)
address, public, short_id, user = sys.argv[1:5]
request["vless"] = {"serverAddress": address, "serverPort": 443, "serverName": "www.example.com",
                    "publicKey": public, "shortId": short_id, "uuid": user,
                    "flow": "xtls-rprx-vision", "fingerprint": "chrome",
                    "leaseExpiresAt": int(time.time()) + 3600}
print(json.dumps(request, separators=(",", ":")))' "$reality_address" "$reality_public" "$short_id" "$user")

no_leftovers() {  # nothing of the tunnel is left in the client namespace
  check "no tunnel device is left" sh -c "! ip netns exec '$client' ip -o link show | grep -q ': ovr'"
  check "no routing core is left" sh -c "! ip netns pids '$client' | xargs -r -I{} readlink /proc/{}/exe | grep -q velmora"
}

# --- The connect: WireGuard first, then the fallback, then connected over VLESS.
start_responder
ask "$start_request" >/dev/null || true
fallback_seen=0
end=$((SECONDS + 90))
last_status=none
while [ "$SECONDS" -lt "$end" ]; do
  reply=$(ask '{"operation":"status"}' 2>/dev/null || true)
  [ "$(printf '%s' "$reply" | field 'd.get("connectingStage")' 2>/dev/null)" = fallback ] && fallback_seen=1
  last_status=$(printf '%s' "$reply" | phase_of 2>/dev/null || echo "no-reply")
  case "${last_status%% *}" in connected | disconnected) break ;; esac
  sleep 0.2
done
echo "status (${SECONDS}s): $last_status"
# The fallback stage lasts only while the VLESS attempt runs (well under a second here), so a poll
# may miss it: shown, not asserted (the attempt loop's own tests hold it).
[ "$fallback_seen" = 1 ] && echo "note: the connecting stage showed the fallback"
check "the status reaches connected over VLESS" test "$last_status" = "connected - - vless"
check "the peer saw no WireGuard handshake" sh -c "ip netns exec '$peer' wg show '$wgdev' latest-handshakes | awk '{exit !(\$2 == 0)}'"
check "the core's DNS question went through the REALITY server" \
  grep -q "destination=1.1.1.1:53" "$root/reality.log"

page=$(c curl -s --max-time 20 "http://$site_address:8080/token.txt" || true)
check "the page behind the REALITY server comes through the tunnel" test "$page" = "$token"
check "the REALITY server relayed the page's flow" \
  grep -q "flow=xtls-rprx-vision destination=$site_address:8080" "$root/reality.log"

ask '{"operation":"stop"}' >/dev/null || true
wait_phase disconnected 30 || true
echo "status (${SECONDS}s): $last_status"
check "stop brings disconnected" test "$last_status" = "disconnected - - -"
no_leftovers

if [ "$fail" != 0 ]; then
  echo "--- service output"; tail -50 "$root/service.log"
  echo "--- REALITY server"; tail -20 "$root/reality.log"
  echo "--- journal"; find "$root/ProgramData" -name '*.jsonl' -exec tail -30 {} + 2>/dev/null || true
fi
exit "$fail"
