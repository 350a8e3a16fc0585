#!/usr/bin/env bash
# Creates (once) and prepares a private Wine prefix under .cache/wine/<name>, then starts its
# persistent session so that tests never pay for, or race with, Wine's start and shut-down.
#   scripts/wine-prefix.sh <name> start   prints the WINEPREFIX to use
#   scripts/wine-prefix.sh <name> stop    ends that prefix's session
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=${1:?prefix name}
action=${2:-start}
export WINEPREFIX=$root/.cache/wine/$name
export WINEDEBUG=-all
exec </dev/null

case $action in
  stop)
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    exit 0
    ;;
esac

if [ ! -f "$WINEPREFIX/.ready" ]; then
  rm -rf "$WINEPREFIX" && mkdir -p "$WINEPREFIX"
  timeout 300 wineboot -i >/dev/null 2>&1 || true
  # Windows without X: the null graphics driver still gives real top-level windows.
  timeout 120 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null 2>&1
  # A crashing program must fail at once instead of waiting in Wine's debugger.
  timeout 120 wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
    /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  touch "$WINEPREFIX/.ready"
fi
# The session lives until `stop`; its background processes get no pipes of ours. A session
# that is already running is kept.
wineserver -p >/dev/null 2>&1 || true
timeout 120 wine cmd /c exit 0 >/dev/null 2>&1 || true
echo "$WINEPREFIX"
