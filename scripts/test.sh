#!/usr/bin/env bash
# Runs every test: the layering, formatting and clang-tidy checks, the Linux unit and end-to-end
# suites under ASan/UBSan (the end-to-end tests that measure memory run the helper of a build
# without sanitizers), the hub's concurrency tests under TSan, the fuzzers for a bounded time,
# a short soak, the Windows unit suite under Wine, the plug-in's tests under Wine, and the Windows
# end-to-end suite against helper.exe installed as a service in a Wine prefix, and the installer
# package's install, upgrade and removal under Wine's msiexec. Sets up what it
# needs first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
exec </dev/null
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
# The compiler cache is the user's own (ccache's default place, or CCACHE_DIR), so that a fresh
# clone of a tree built before compiles nothing again: paths inside this clone are hashed
# relative to its root, and the build directory's path is left out of the hash.
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
fuzz_seconds=${HELPER_FUZZ_SECONDS:-20}

step() { printf '\n==== %s\n' "$*"; }

if [ -z "${HELPER_TEST_NETNS:-}" ]; then
  step setup
  scripts/setup.sh
  # The tests own 127.0.0.1:47890: run them in a network namespace of their own where the
  # system allows it, so nothing else on this machine can hold the port or see the traffic.
  if unshare -n true 2>/dev/null; then
    exec env HELPER_TEST_NETNS=1 unshare -n "$0" "$@"
  fi
  export HELPER_TEST_NETNS=0
fi
if [ "$HELPER_TEST_NETNS" = 1 ]; then
  ip link set lo up
fi

step "Layering of the service's includes"
/usr/bin/python3 tests/check_layers.py

step "Formatting (clang-format) and static analysis (clang-tidy)"
scripts/check-format.sh
scripts/check-tidy.sh

step "Linux build and unit tests with ASan and UBSan"
cmake --workflow --preset linux-asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

step "Linux helper without sanitizers, for the memory figures"
# ASan's allocator, not the service's, would show in the resident set.
cmake --preset linux >/dev/null
cmake --build --preset linux-helper

step "Linux end-to-end tests (ASan, UBSan)"
HELPER_PLAIN_BUILD_DIR=$root/build/linux scripts/test-e2e.sh linux build/linux-asan

step "Short soak (ASan, UBSan)"
# Without ASan's quarantine of freed memory the service's own memory use shows.
ASAN_OPTIONS=$ASAN_OPTIONS:quarantine_size_mb=0:allocator_release_to_os_interval_ms=100 \
  /usr/bin/python3 tests/soak/soak.py build/linux-asan --short

step "Hub concurrency tests (TSan)"
cmake --workflow --preset linux-tsan

step "Fuzzers, ${fuzz_seconds} s each"
scripts/fuzz.sh "$fuzz_seconds"

step "Windows build (MinGW-w64)"
cmake --preset mingw >/dev/null
cmake --build --preset mingw

step "Windows unit tests under Wine"
scripts/wine-prefix.sh unit stop
WINEPREFIX=$(scripts/wine-prefix.sh unit start)
export WINEPREFIX
trap 'scripts/wine-prefix.sh unit stop' EXIT
ctest --test-dir build/mingw -LE plugin --output-on-failure
scripts/wine-prefix.sh unit stop
trap - EXIT
unset WINEPREFIX

step "Plug-in tests under Wine"
scripts/test-plugin.sh build/mingw

step "Windows end-to-end tests: helper.exe as a service under Wine"
scripts/test-e2e.sh wine build/mingw

step "The installer package helper.msi under Wine's msiexec: install, policy, upgrade, removal"
scripts/test-package.sh build/mingw

echo
echo "all tests passed"
