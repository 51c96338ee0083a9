#!/usr/bin/env bash
# Compressed files, side by side in one run: the index of a one-member gzip
# against gzip -dc, pigz -dc, ISA-L's igzip -dc, a zlib inflate loop and
# rapidgzip (PyPI, in a private venv) with 1 and 2 threads; BGZF and zstd
# plans with 2 threads against 1; the index's size against the file's.
#
#   bench/compressed.sh [FILE]     (default: the 1 GiB benchmark sample)
#
# With QUARNEL_BENCH_BEFORE=LIB (a libquarnel_core.so of another build, say
# of the commit before a change), that build's index build runs beside this
# one's.
# The compressed copies (gzip -6, bgzip, pigz, zstd -3, pzstd) are made once
# beside FILE and reused. Medians of $QUARNEL_BENCH_REPS runs (default 3),
# files warm in the page cache. Prints markdown tables for docs/performance.md.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/prerequisites.sh
needs_build_tools
needs_compression_tools
needs python3-venv has_python_module venv
install_missing
reps=${QUARNEL_BENCH_REPS:-3}

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARNEL_BUILD_BENCH=ON >/dev/null
cmake --build build-bench --target quarnel_compressed_bench quarnel_make_lines >/dev/null
file=${1:-}
if [ -z "$file" ]; then
  dir=${QUARNEL_BENCH_DIR:-/tmp/quarnel-bench}
  mkdir -p "$dir"
  file=$dir/lines-1g.csv
  [ -f "$file" ] || ./build-bench/bench/quarnel_make_lines "$file" 1073741824
fi
make_once() {  # make_once OUT COMMAND...: runs COMMAND > OUT unless OUT exists
  local out=$1
  shift
  [ -s "$out" ] || { "$@" <"$file" >"$out.tmp" && mv "$out.tmp" "$out"; }
}
make_once "$file.gz" gzip -6 -c
make_once "$file.bgz" bgzip -@ 2 -c
make_once "$file.pigz.gz" pigz -6 -p 2 -c
make_once "$file.zst" zstd -3 -q -c
make_once "$file.pz.zst" pzstd -3 -p 2 -q -c
cat "$file"* >/dev/null  # into the page cache

venv=build-bench/rapidgzip-venv
if [ ! -x "$venv/bin/rapidgzip" ]; then
  /usr/bin/python3 -m venv "$venv"
  "$venv/bin/pip" install -q rapidgzip
fi

median() {  # median COMMAND...: the median wall time of $reps runs, in seconds
  local times=()
  for _ in $(seq "$reps"); do
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((reps + 1) / 2))p"
}
mb=$(($(stat -L -c %s "$file") / 1000000))
echo "one-member gzip ($(basename "$file").gz, $(($(stat -L -c %s "$file.gz") / 1000000)) MB, $mb MB decompressed):"
echo
echo "| what | seconds | decompressed MB/s |"
echo "|---|---|---|"
row() {
  local what=$1
  shift
  local t
  t=$(median "$@")
  printf '| %s | %.2f | %.0f |\n' "$what" "$t" "$(echo "$mb / $t" | bc -l)"
}
row 'gzip -dc' gzip -dc "$file.gz"
row 'pigz -dc' pigz -dc "$file.gz"
row 'igzip -dc (ISA-L)' igzip -dc "$file.gz"
row 'rapidgzip -d -P 1' "$venv/bin/rapidgzip" -d -c -P 1 "$file.gz"
row 'rapidgzip -d -P 2' "$venv/bin/rapidgzip" -d -c -P 2 "$file.gz"
echo
./build-bench/bench/quarnel_compressed_bench --reps "$reps" ${QUARNEL_BENCH_BEFORE:+--before "$QUARNEL_BENCH_BEFORE"} "$file.gz" "$file.pigz.gz" "$file.bgz" "$file.zst" \
  "$file.pz.zst"
