#!/usr/bin/env bash
# Sets up this machine, builds the Linux helper and serves 127.0.0.1:47890 in the foreground.
# Ctrl+C ends it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target helper
echo "serving http://127.0.0.1:47890 (Ctrl+C ends it)"
exec build/release/src/helper
