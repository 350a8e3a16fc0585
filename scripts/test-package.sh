#!/usr/bin/env bash
# Runs the installer package's test (tests/package) against a mingw build's helper.msi, in the
# private Wine prefix .cache/wine/msi, whose session this script starts before and ends after.
#   scripts/test-package.sh <build-dir> [pytest args]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: test-package.sh <build-dir> [pytest args]}" && pwd)
shift
exec </dev/null

# 127.0.0.1:47890 is one per machine: runs from several checkouts take turns.
exec 9>"${TMPDIR:-/tmp}/tessaro-helper-47890.lock"
flock -w 1800 9 || { echo "test-package.sh: port 47890 stayed locked by another run" >&2; exit 1; }

# The session outlives this script's commands; it must not hold the lock.
WINEPREFIX=$("$root/scripts/wine-prefix.sh" msi start 9>&-)
export WINEPREFIX HELPER_BUILD_DIR=$build
trap '"$root/scripts/wine-prefix.sh" msi stop 9>&-' EXIT
/usr/bin/python3 -m pytest -p no:cacheprovider -q -s "$root/tests/package" "$@"
