#!/bin/sh
# Runs a Windows program under 64-bit Wine: headless, quiet except for missing DLLs.
#
# Now and then, with many Wine processes starting at once, Wine ends a program with a failure
# before the program has written a single byte (seen about once in a few thousand starts). A run
# that fails without any output is therefore started once more, with a note on standard error; a
# run that wrote anything keeps its result. The output is kept in a file until the program ends.
: "${WINEPREFIX:=$HOME/.wine-ovrim}"
# The window host's tests make real windows: they run in a second prefix beside the first, whose
# Wine uses its null display driver (tools/run-tests.sh makes it). Every other program runs where
# no display exists, so a message box it shows fails at once instead of waiting for a click.
case "$(basename "$1")" in
  shell_tests.exe) if [ -d "$WINEPREFIX-display" ]; then WINEPREFIX="$WINEPREFIX-display"; fi ;;
esac
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all,err+module}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exec /usr/lib/wine/wine64 "$@"
trap 'rm -f "$out"' EXIT
for try in 1 2; do
  /usr/lib/wine/wine64 "$@" >"$out" 2>&1
  rc=$?
  if [ "$rc" -eq 0 ] || [ -s "$out" ] || [ "$try" -eq 2 ]; then
    break
  fi
  echo "wine-run: $1 ended with $rc before writing anything; starting it once more" >&2
done
cat "$out"
exit "$rc"
