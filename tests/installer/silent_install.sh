#!/usr/bin/env bash
# The test installer, carried by the test bootstrapper, run silently under Wine in a prefix of its
# own whose icacls and sc are the verb-logging stand-in (so are the installed programs): the
# WebView2 step's failure, a first install, an update, the checks that stop an installation, and
# the uninstaller, each by its exit code, the verbs in their order and what is left on disk.
# Usage: silent_install.sh BOOTSTRAPPER FAKE_TOOL
set -euo pipefail
setup=$1
fake=$2
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || { echo "no 64-bit Wine"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ovrim-installer.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;icacls.exe=n;sc.exe=n"
unset DISPLAY WAYLAND_DISPLAY
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
"$wine" wineboot -i >/dev/null 2>&1
cp "$fake" "$WINEPREFIX/drive_c/windows/system32/icacls.exe"
cp "$fake" "$WINEPREFIX/drive_c/windows/system32/sc.exe"

log=$work/verbs.log
# A new prefix claims an older Windows: the installer refuses to run there, before any verb.
"$wine" reg add 'HKCU\Software\Wine' /v Version /d win7 /f >/dev/null 2>&1
export OVRIM_FAKE_TOOL_LOG="Z:${log//\//\\}"
folder='C:\Program Files\OvrimVPN'
installed="$WINEPREFIX/drive_c/Program Files/OvrimVPN"
failures=0

fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# Runs a Unix program path with an argument text taken as it stands (Wine would quote an argument
# with a space, and the installer's /D= and _?= must come unquoted, as the updater writes them),
# through a batch file; sets $code and starts a fresh verb log.
run() {
  rm -f "$log"
  local program=$1
  shift
  printf '@"Z:%s" %s\r\n@exit /b %%errorlevel%%\r\n' "${program//\//\\}" "$*" >"$work/run.bat"
  set +e
  "$wine" cmd /c 'Z:'"${work//\//\\}"'\run.bat' >/dev/null 2>&1
  code=$?
  set -e
}

expect_code() { [ "$code" = "$1" ] || fail "$2: exit code $code, expected $1"; }

# The verbs as logged (the plug-in folder's copy named "tormane.exe" like the installed one),
# compared with the expected lines.
expect_verbs() {
  local what=$1
  shift
  local actual expected
  actual=$(tr -d '\r' <"$log" 2>/dev/null || true)
  expected=$(printf '%s\n' "$@")
  [ "$actual" = "$expected" ] || { fail "$what: verbs"; diff <(echo "$expected") <(echo "$actual") || true; }
}

reg_has() { "$wine" reg query "$1" /v "$2" >/dev/null 2>&1; }

icacls_verbs=(
  "icacls.exe $folder /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX app:no"
  "icacls.exe $folder\\* /reset /T /C /L app:no"
  "icacls.exe $folder /setowner *S-1-5-32-544 /T /C app:no")

run "$setup" /S /UPDATE "/D=$folder"
expect_code 1 "Windows 7"
[ ! -s "$log" ] || fail "Windows 7: verbs ran"
"$wine" reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1

# Without the WebView2 runtime the installer fetches it; the test installer's address refuses at
# once, so the step aborts (exit 2) and removes its stage folder.
run "$setup" /S
expect_code 2 "missing WebView2"
expect_verbs "missing WebView2" \
  "icacls.exe $folder\\.webview2-stage /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F app:no"
[ ! -e "$installed/.webview2-stage" ] || fail "the WebView2 stage folder is left behind"

"$wine" reg add 'HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}' \
  /v pv /d 120.0.0.0 /f >/dev/null 2>&1

# A first silent install.
run "$setup" /S
expect_code 0 "first install"
expect_verbs "first install" \
  "tormane.exe --begin-update-repair app:no" "tormane.exe --stop-app app:no" "tormane.exe --stop-app app:no" \
  "tormane.exe --expect-version 0.4.5 app:yes" "${icacls_verbs[@]}" "tormane.exe --install app:yes" \
  "tormane.exe --finish-update-repair app:yes"
for f in ardenix.exe quillet.exe ovrim.exe velmora.exe tormane.exe wintun.dll wireguard.dll release-payload.json \
  uninstall.exe AgentSkills/ovrimvpn/SKILL.md Source/windows-routing-source.tar.gz Licenses/DB-IP.txt; do
  [ -f "$installed/$f" ] || fail "first install: $f missing"
done
programs="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
for f in "$programs/OvrimVPN.lnk" "$programs/Ovrim VPN diagnostics.lnk" "$WINEPREFIX/drive_c/users/Public/Desktop/OvrimVPN.lnk"; do
  [ -f "$f" ] || fail "first install: shortcut $f missing"
done
reg_has 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OvrimVPN' DisplayVersion ||
  fail "first install: no uninstall entry"
reg_has 'HKLM\Software\Classes\com.ovrimvpn.desktop' "URL Protocol" || fail "first install: no URL protocol"

# A silent update, as the service updater runs it: no repair verbs, the service stopped first.
run "$setup" /S /UPDATE "/D=$folder"
expect_code 0 "update"
expect_verbs "update" \
  "tormane.exe --stop-app app:no" "sc.exe stop OvrimVPN app:no" "tormane.exe --stop-app app:no" \
  "tormane.exe --expect-version 0.4.5 app:yes" "${icacls_verbs[@]}" "tormane.exe --install app:yes"

# A failing verb stops the installation with exit code 1 and nothing after it runs.
OVRIM_FAKE_TOOL_FAIL="--install=5" run "$setup" /S /UPDATE "/D=$folder"
expect_code 1 "failing service start"
[ "$(tail -n 1 "$log" | tr -d '\r')" = "tormane.exe --install app:yes" ] || fail "failing service start: verbs went on"

# Any other folder is refused before anything is stopped.
run "$setup" /S /UPDATE '/D=C:\Other Folder'
expect_code 1 "other folder"
[ ! -s "$log" ] || fail "other folder: verbs ran"

# The uninstaller, run as the system runs it: a copy outside the folder, acting on the folder (so it
# can remove itself) and waited for. A failing account clean-up leaves everything in place.
cp "$installed/uninstall.exe" "$work/uninstall.exe"
OVRIM_FAKE_TOOL_FAIL="--prepare-uninstall=3" run "$work/uninstall.exe" /S "_?=$folder"
expect_code 1 "failing account clean-up"
[ -f "$installed/ardenix.exe" ] || fail "failing account clean-up: files were removed"
reg_has 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OvrimVPN' DisplayVersion ||
  fail "failing account clean-up: the uninstall entry was removed"

# A silent uninstall: the verbs all run while the files are still there, then everything goes.
run "$work/uninstall.exe" /S "_?=$folder"
expect_code 0 "uninstall"
expect_verbs "uninstall" "tormane.exe --stop-app app:yes" "tormane.exe --prepare-uninstall app:yes" \
  "tormane.exe --uninstall app:yes" "tormane.exe --stop-app app:yes"
[ ! -e "$installed" ] || fail "uninstall: $(cd "$installed" && find . | head -5 | tr '\n' ' ') left"
[ ! -e "$programs/OvrimVPN.lnk" ] || fail "uninstall: the Programs shortcut is left"
! reg_has 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OvrimVPN' DisplayVersion ||
  fail "uninstall: the uninstall entry is left"
! reg_has 'HKLM\Software\Classes\com.ovrimvpn.desktop' "URL Protocol" || fail "uninstall: the URL protocol is left"

[ "$failures" = 0 ] || exit 1
echo "installer: all checks passed"
