#!/usr/bin/env bash
# Sets up what the Linux helper needs, builds it and serves 127.0.0.1:47890 in the foreground.
# Ctrl+C ends it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh linux
# The compiler cache is the user's own (ccache's default place); paths inside this clone are
# hashed relative to its root, so that another clone of the same tree finds its objects there.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release --target helper
echo "serving http://127.0.0.1:47890 (Ctrl+C ends it)"
exec build/release/src/helper
