#!/usr/bin/env bash
# Installs every package the builds and tests need on Debian 12 (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  ca-certificates cmake ninja-build g++ ccache lld clang-format-14 clang-14 libclang-rt-14-dev pkg-config \
  googletest libgtest-dev libgmock-dev libbenchmark-dev \
  nlohmann-json3-dev libasio-dev libgcrypt20-dev libcurl4-openssl-dev libssl-dev \
  libcpp-httplib-dev libsqlite3-dev sqlite3 libbrotli-dev publicsuffix openssl \
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev libz-mingw-w64-dev \
  wine wine64 nsis python3 iproute2 procps wireguard-go wireguard-tools iperf3 iputils-ping unzip \
  v2ray python3-cryptography chromium curl >/dev/null
# The country-range check and the page build (esbuild) fetch their pinned packages with npm.
command -v npm >/dev/null 2>&1 || apt-get install -y -qq --no-install-recommends npm >/dev/null
# The Windows build compiles SQLite from the amalgamation of a pinned npm package.
bash "$(dirname "$0")/fetch-sqlite.sh"
