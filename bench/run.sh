#!/usr/bin/env bash
# The benchmark command: installs what it needs, builds the release preset (the helper, the
# benchmark client and the child program it launches) and prints the helper-vs-nginx table.
# Arguments are passed to bench.py (--reps, --seconds, --json FILE, ...).
#
# The helper's port is fixed, and on a shared machine another helper (a test run, a service under
# Wine) may hold it. When it can, the benchmark therefore runs in a network namespace of its own,
# with only a loopback interface: nothing outside sees its ports, and it sees nothing outside.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release -j2
bench=(/usr/bin/python3 bench/bench.py --build-dir "$root/build/release" "$@")
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' bench "${bench[@]}"
fi
echo "bench: no private network namespace (needs root, unshare and ip); using the machine's loopback" >&2
exec "${bench[@]}"
