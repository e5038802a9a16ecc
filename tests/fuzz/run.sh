#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a set time each:
#   tests/fuzz/run.sh BUILD SECONDS [TARGET...]
# Each target starts from its committed seeds and the inputs that once
# failed; what the fuzzer adds goes to BUILD/fuzz/corpus/TARGET, a crashing
# input to BUILD/fuzz/crashes/TARGET. A crash found is a fault: mend it, then
# keep its input in tests/fuzz/regressions/TARGET so that ctest replays it.
# Ends with a table of the targets and fails when one of them crashed.
set -uo pipefail
build=${1:?build folder}
seconds=${2:-60}
shift 2 || shift $#
here=$(cd "$(dirname "$0")" && pwd)
if (($# > 0)); then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^$' "$build/fuzz_targets.txt")
fi

# Source lines in the sanitizers' reports: clang 16's symbolizer has no
# plain llvm-symbolizer name on Debian.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} && -x /usr/bin/llvm-symbolizer-16 ]]; then
  export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-16
fi

failed=()
summary=()
for t in "${targets[@]}"; do
  work=$build/fuzz/corpus/$t
  crashes=$build/fuzz/crashes/$t
  log=$build/fuzz/$t.log
  mkdir -p "$work" "$crashes"
  dirs=("$work" "$here/corpus/$t")
  [[ -d $here/regressions/$t ]] && dirs+=("$here/regressions/$t")
  echo "== $t: ${seconds} s"
  # -timeout: an input that takes this long is a hang; the memory bound stays below a shared machine's.
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "${dirs[@]}" >"$log" 2>&1
  rc=$?
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' <<<"$(cat "$log")")
  if ((rc != 0)); then
    failed+=("$t")
    summary+=("$(printf '%-18s %8s %8s %12s  FAILED (rc %d): %s' "$t" "${cov:--}" "${ft:--}" "${runs:--}" "$rc" \
      "$(grep -m1 -E 'ERROR: |runtime error:|==ERROR' "$log" | cut -c1-100)")")
    echo "   failed, see $log and $crashes"
  else
    summary+=("$(printf '%-18s %8s %8s %12s  clean' "$t" "${cov:--}" "${ft:--}" "${runs:--}")")
  fi
done

echo
printf '%-18s %8s %8s %12s  %s\n' target edges features runs result
printf '%s\n' "${summary[@]}"
if ((${#failed[@]} > 0)); then
  echo "crashed: ${failed[*]}"
  exit 1
fi
