#!/usr/bin/env bash
# Runs every test of the velmora plug-in and its stand-in embedding under Wine, in the
# private prefix "plugin", from a MinGW build directory; non-zero on any failure. Among them,
# velmora_app_build_test builds the package inside an app-like project the way a Flutter
# app's Windows build does (tests/flutter_app/) and runs that app.
#   scripts/test-plugin.sh <mingw-build-dir>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: scripts/test-plugin.sh <mingw-build-dir>}
build=$(cd "$build" && pwd)
exec </dev/null

# A fresh session each run: wine-prefix.sh cannot start a session that is already running,
# and nothing of an earlier run should linger.
"$root/scripts/wine-prefix.sh" plugin stop
prefix=$("$root/scripts/wine-prefix.sh" plugin start)
trap '"$root/scripts/wine-prefix.sh" plugin stop' EXIT
export WINEPREFIX=$prefix WINEDEBUG=-all

# A crashing test program must fail at once instead of waiting in Wine's debugger.
timeout 120 wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
  /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1

ctest --test-dir "$build" -L '^plugin$' --no-tests=error --output-on-failure
