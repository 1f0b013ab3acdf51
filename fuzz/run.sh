#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs libFuzzer binaries of a ZAV_FUZZ build for a bounded time each, two at
# a time, starting from the committed corpus (copied, so that the repository
# is not changed). Crash, leak and timeout inputs land in BUILD/artifacts/.
#   fuzz/run.sh BUILD SECONDS [TARGET...]   (default: every target)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=$2
shift 2
targets=("$@")
((${#targets[@]})) || targets=(archive manifest patch ini version product_info delta_roundtrip signature x86_decode
  elf journal previous_record)

work="$build/fuzz-work"
artifacts="$build/artifacts"
mkdir -p "$work" "$artifacts"

run_one() {
  local t=$1
  rm -rf "${work:?}/$t"
  cp -r "$here/corpus/$t" "$work/$t"
  # A dictionary where the format has words worth guessing.
  local dict=()
  [[ -f "$here/$t.dict" ]] && dict=(-dict="$here/$t.dict")
  if "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 "${dict[@]}" -artifact_prefix="$artifacts/$t-" \
      "$work/$t" >"$work/$t.log" 2>&1; then
    echo "fuzz $t: ok, $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$work/$t.log" |
      grep -o '[0-9]*$') executions in ${seconds}s"
  else
    echo "fuzz $t: FAILED, see $work/$t.log and $artifacts/"
    grep -E 'ERROR|SUMMARY' "$work/$t.log" | head -5
    return 1
  fi
}

failed=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if ((${#pids[@]} == 2)); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[1]}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
