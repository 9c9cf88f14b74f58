#!/bin/sh
# Runs a Windows program under 64-bit Wine: headless, quiet except for missing DLLs.
: "${WINEPREFIX:=$HOME/.wine-ovrim}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all,err+module}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
exec /usr/lib/wine/wine64 "$@"
