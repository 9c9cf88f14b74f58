#!/usr/bin/env bash
# Builds the native programs, starts the service tormane on the Linux stand-ins under a temporary
# machine root (as the stand-in service manager would) and asks it for its status over the
# service pipe as the user of an active session. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
# The same packages as the test command installs, skipped the same way (OVRIM_SKIP_INSTALL=1).
if [ "${OVRIM_SKIP_INSTALL:-0}" != 1 ]; then
  tools/install-deps.sh
fi
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" >/dev/null
for p in tormane velmora quillet ardenix solvane; do
  printf '%s %s\n' "$p" "$(build/linux/apps/$p --version)"
done

root=$(mktemp -d) && chmod 755 "$root" && export OVRIM_ROOT=$root
service=
trap '[ -n "$service" ] && kill "$service" 2>/dev/null; rm -rf "$root"' EXIT
install -d -m 755 "$root/Program Files/OvrimVPN" "$root/ProgramData"
install -m 755 build/linux/apps/tormane "$root/Program Files/OvrimVPN/tormane"
echo "1 1000 active" >"$root/sessions"  # logon session 1 of the user uid 1000
OVRIM_SERVICE_NAME=OvrimVPN "$root/Program Files/OvrimVPN/tormane" &
service=$!
for _ in $(seq 100); do
  grep -qE '^(RUNNING|STOPPED)' "$root/services/OvrimVPN/status" 2>/dev/null && break
  sleep 0.1
done
echo "service: $(cat "$root/services/OvrimVPN/status")"
python3 tools/service_status.py --uid 1000
kill -TERM "$service" && wait "$service" && service=
echo "service: $(cat "$root/services/OvrimVPN/status")"
# As root with wireguard-go at hand: the service connects to a local WireGuard peer in network
# namespaces of their own, shows the connected status and stops (the end-to-end test's set-up).
if [ "$(id -u)" = 0 ] && command -v wireguard-go >/dev/null && command -v wg >/dev/null; then
  cmake --build --preset linux -j "$(nproc)" --target test_dns_responder >/dev/null
  OVRIM_E2E_SHOW=1 tests/e2e/tunnel.sh build/linux/apps/tormane build/linux/apps/velmora \
    build/linux/tests/support/test_dns_responder
fi
