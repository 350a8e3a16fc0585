#!/usr/bin/env bash
# Reproduces, with a package and a service of their own (probe.wxs, probe_service.c), what Wine's
# installer does differently from what helper.msi is written for. Each case prints what it saw.
#   packaging/probe/run.sh [work-dir]      (default: a new temporary folder, removed after)
# 1. fresh-session: in the session that `wineboot -i` starts for a new prefix, the first install
#    whose ServiceControl starts the service fails with 1627 (StartServices cannot open the
#    service InstallServices has just created); the same package installs and starts in a prefix
#    whose session was started afresh (what scripts/wine-prefix.sh does).
# 2. linger: removal leaves the service's program behind when the service's process is still
#    alive once it has reported SERVICE_STOPPED (RemoveFiles cannot delete a running program;
#    msiexec still reports success); a process that ends at once leaves nothing, one that lives
#    50 ms more (as helper.exe does under Wine, for its stop answer to go out) leaves it.
# 3. search: AppSearch finds a REG_SZ value but no REG_MULTI_SZ one (search.wxs), which is why
#    helper.msi reads the policy an older package was given from a plain copy.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=${1:-$(mktemp -d)}
[ -n "${1:-}" ] || trap 'WINEPREFIX=$work/prefix wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
export WINEDEBUG=-all
exec </dev/null
mkdir -p "$work"
cd "$work"
for linger in 0 50 3000; do
  x86_64-w64-mingw32-gcc-posix -O2 -Wall -Wextra -Werror -static -DLINGER_MS=$linger \
    -o "probe_service_$linger.exe" "$here/probe_service.c" -ladvapi32
  wixl -a x64 -D Exe="probe_service_$linger.exe" -o "probe-$linger.msi" "$here/probe.wxs"
done
for name in Plain Multi; do
  wixl -a x64 -D Name=$name -o "search-$name.msi" "$here/search.wxs"
done
msi() { wine msiexec "$1" "Z:${work//\//\\}\\$2" /qn >/dev/null 2>&1 && echo 0 || echo $?; }
state() { wine sc query probeService 2>/dev/null | awk '/STATE/ { print $4 }' || true; }
installed() { [ -e "$WINEPREFIX/drive_c/Program Files/probe/probe_service.exe" ] && echo yes || echo no; }
new_prefix() {
  export WINEPREFIX=$work/prefix
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
}

echo "== 1. fresh-session (a shell's exit status is the Windows code modulo 256: 91 is 1627)"
new_prefix
wineserver -p || true
echo "wineboot's session, first install:   msiexec=$(msi /i probe-0.msi) state=$(state) file=$(installed)"
wineserver -k; wineserver -w; wineserver -p || true
wine sc delete probeService >/dev/null 2>&1 || true
echo "a new session, the same install:      msiexec=$(msi /i probe-0.msi) state=$(state) file=$(installed)"
echo "  and its removal:                    msiexec=$(msi /x probe-0.msi) state=$(state) file=$(installed)"

echo "== 2. linger (the process lives 0, 50 (as helper.exe under Wine) or 3000 ms after reporting SERVICE_STOPPED)"
for linger in 0 50 3000; do
  echo "linger $linger ms: install msiexec=$(msi /i probe-$linger.msi) state=$(state);" \
       "removal msiexec=$(msi /x probe-$linger.msi) state=$(state) file left=$(installed)"
  rm -f "$WINEPREFIX/drive_c/Program Files/probe/probe_service.exe"
done
echo "== 3. search (AppSearch of a REG_SZ and of a REG_MULTI_SZ value)"
wine reg add 'HKLM\SOFTWARE\probe' /v Plain /t REG_SZ /d 'C:\one\' /f >/dev/null 2>&1
wine reg add 'HKLM\SOFTWARE\probe' /v Multi /t REG_MULTI_SZ /s ';' /d 'C:\one\;C:\two\' /f >/dev/null 2>&1
for name in Plain Multi; do
  msi /i "search-$name.msi" >/dev/null
  found=$(wine reg query 'HKLM\SOFTWARE\probe' /v Found 2>/dev/null | awk '/Found/ { print $3 }' | tr -d '\r')
  echo "$name: found=[${found}]"
  msi /x "search-$name.msi" >/dev/null
done
wineserver -k
