#!/usr/bin/env bash
# "start" to "connected" through the service against a wireguard-go peer in namespaces (median of
# several runs) and the idle resident memory of the service and the routing core while connected.
# Usage: bench/tunnel_connect.sh [RUNS]   (root; builds the three programs in build/linux first)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build/linux -j3 --target tormane velmora test_dns_responder >/dev/null
OVRIM_E2E_RUNS=${1:-7} tests/e2e/tunnel.sh build/linux/apps/tormane build/linux/apps/velmora \
  build/linux/tests/support/test_dns_responder | grep -E '^(bench|FAILED)'
