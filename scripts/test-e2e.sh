#!/usr/bin/env bash
# Runs the end-to-end suite against one target:
#   scripts/test-e2e.sh linux <build-dir> [pytest args]   the Linux helper, started directly
#   scripts/test-e2e.sh wine <build-dir> [pytest args]    helper.exe of a mingw build, installed and
#                                                          started as a service in the private
#                                                          Wine prefix .cache/wine/e2e
# The suite installs the service itself; for wine this script starts the prefix's session before
# and ends it after, whatever the outcome.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: test-e2e.sh linux|wine <build-dir> [pytest args]}
build=${2:?usage: test-e2e.sh linux|wine <build-dir> [pytest args]}
shift 2
build=$(cd "$build" && pwd)
exec </dev/null

# 127.0.0.1:47890 is one per machine: runs from several checkouts take turns.
exec 9>"${TMPDIR:-/tmp}/tessaro-helper-47890.lock"
flock -w 1800 9 || { echo "test-e2e.sh: port 47890 stayed locked by another run" >&2; exit 1; }

export HELPER_E2E_TARGET=$target HELPER_BUILD_DIR=$build
pytest=(/usr/bin/python3 -m pytest -p no:cacheprovider -q "$root/tests/e2e" "$@")
case $target in
  linux)
    "${pytest[@]}"
    ;;
  wine)
    # The session outlives this script's commands; it must not hold the lock.
    WINEPREFIX=$("$root/scripts/wine-prefix.sh" e2e start 9>&-)
    export WINEPREFIX
    trap '"$root/scripts/wine-prefix.sh" e2e stop 9>&-' EXIT
    "${pytest[@]}"
    ;;
  *)
    echo "test-e2e.sh: target must be linux or wine, not '$target'" >&2
    exit 2
    ;;
esac
