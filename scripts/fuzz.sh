#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`, clang) and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]   (default 60 s, every target)
# Each target is a CTest entry of the fuzz build (tests/fuzz/CMakeLists.txt says what fails it
# and where the corpus and crashing inputs go).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
shift || true

cmake --preset fuzz -DHELPER_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build --preset fuzz
filter=()
if (($#)); then
  filter=(-R "^($(IFS='|'; echo "$*"))\$")
fi
ctest --preset fuzz "${filter[@]}"
