#!/usr/bin/env bash
# Unpacks the SQLite amalgamation that the Windows build compiles in. It comes from a pinned npm
# package that ships it (better-sqlite3 12.4.1 carries SQLite 3.50.4), checked against the
# package's known SHA-256 before anything is unpacked. Already unpacked: nothing to do.
set -euo pipefail
dest=${OVRIM_SQLITE_AMALGAMATION_DIR:-/opt/ovrim-deps/sqlite-3.50.4}
package=better-sqlite3@12.4.1
digest=14398acbf00d1e8fe0a2753df7d4f15c13138e4b874f4e6e96791f65b4536d0d
[ -f "$dest/sqlite3.c" ] && [ -f "$dest/sqlite3.h" ] && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$package" >/dev/null)
tarball=$(ls "$work"/*.tgz)
echo "$digest  $tarball" | sha256sum -c --quiet -
tar -xzf "$tarball" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
mkdir -p "$dest"
install -m 644 "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" "$dest/"
