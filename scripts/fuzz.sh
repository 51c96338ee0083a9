#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++, AddressSanitizer + UndefinedBehavior-
# Sanitizer) in build/fuzz and runs each for SECONDS (default 60), one after
# the other, starting from a copy of its committed seed corpus in
# fuzz/corpus/<target>. Inputs the fuzzer finds go to build/fuzz/work/<target>;
# the committed corpus is only read. Any crash, leak, sanitizer report or
# failed check stops the script with the target's log and the input that did
# it. For a long run: scripts/fuzz.sh 3600
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
dir=build/fuzz
targets=(scanner_fuzz planner_fuzz c_api_fuzz quoted_fuzz csv_fuzz compressed_fuzz index_format_fuzz)

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DQUARNEL_WERROR=ON -DQUARNEL_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

for target in "${targets[@]}"; do
  work=$PWD/$dir/work/$target
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
  cp fuzz/corpus/"$target"/* "$work/corpus/"
  # The C interface target writes its temporary file under TMPDIR.
  if ! TMPDIR=$work/tmp \
       ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
       UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
       "$dir/fuzz/$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
         -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1; then
    tail -n 60 "$work/log"
    echo "FAILED: $target; input kept in $work/artifacts/, full log in $work/log" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  echo "$target: ${runs:-?} executions in ${seconds} s, no failure"
done
