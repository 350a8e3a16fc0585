#!/usr/bin/env bash
# Runs a Windows test program under Wine in the project's private prefix.
# `scripts/wine-prefix.sh unit start` keeps the prefix's session alive while tests run.
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/.cache/wine/unit}
export WINEDEBUG=${WINEDEBUG:--all}
exec wine "$@"
