#!/usr/bin/env bash
# Builds the libFuzzer targets (preset `fuzz`, clang) and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]   (default 60 s, every target)
# Fails when a target crashes, leaks, trips a sanitizer or an invariant, or exceeds the per-input
# time-out. Seeds come from tests/fuzz/corpus/<target>/ (left unchanged); what a run discovers
# goes to build/fuzz/corpus/<target>/, crashing inputs to build/fuzz/artifacts/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2 --target fuzz_all

build=$root/build/fuzz
if (($#)); then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^$' "$build/tests/fuzz/targets.txt")
fi

status=0
summary=()
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  artifacts=$build/artifacts/$target
  seeds=$root/tests/fuzz/corpus/$target
  log=$build/$target.log
  mkdir -p "$corpus" "$artifacts" "$seeds"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384
        -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -f "$root/tests/fuzz/$target.dict" ] && args+=(-dict="$root/tests/fuzz/$target.dict")
  echo "fuzz: $target for ${seconds}s"
  if ! "$build/tests/fuzz/$target" "${args[@]}" "$corpus" "$seeds" >"$log" 2>&1; then
    status=1
    echo "fuzz: $target FAILED; see $log and $artifacts/" >&2
    tail -n 30 "$log" >&2
  fi
  # The last status line holds the totals: "#N DONE cov: C ft: F corp: ... exec/s: E ...".
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  execs=$(sed -nE 's/.*stat::number_of_executed_units: *([0-9]+).*/\1/p' "$log" | tail -n 1)
  rate=$(sed -nE 's/.* exec\/s: ([0-9]+).*/\1/p' <<<"$last")
  summary+=("$(printf '%-20s runs %-10s exec/s %-8s cov %s' "$target" "${execs:-?}" "${rate:-?}" "${cov:-?}")")
done
printf 'fuzz: %s\n' "${summary[@]}"
exit $status
