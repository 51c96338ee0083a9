#!/usr/bin/env bash
# Counts the records of a 1 GiB CSV-like file, warm, with the main job
# (examples/parallel_count, both ways, 1 and 2 threads), with `wc -l`, and
# with GNU parallel splitting the file for two `wc -l`, and prints each one's
# median wall time and how many times faster than `wc -l` it is.
#
#   bench/compare.sh [RUNS]        (default 5 timed runs each, after a warm-up)
#
# The file is $QUARNEL_BENCH_DIR/lines-1g.csv (default /tmp/quarnel-bench),
# made once and shared with scripts/bench.sh. The runs go round-robin, so a
# burst of other load on the machine hits every contender alike. The table is
# also written to docs/compare.tsv, which docs/plot.sh draws.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}

if ! command -v parallel >/dev/null; then
  echo "installing GNU parallel (Debian package 'parallel')" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq parallel >/dev/null
fi

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARNEL_BUILD_BENCH=ON >/dev/null
cmake --build build-bench --target parallel_count quarnel_make_lines >/dev/null

dir=${QUARNEL_BENCH_DIR:-/tmp/quarnel-bench}
file=$dir/lines-1g.csv
mkdir -p "$dir"
if [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" != 1073741824 ]; then
  echo "making $file (1 GiB, once)" >&2
  ./build-bench/bench/quarnel_make_lines "$file" 1073741824
fi

count=./build-bench/examples/parallel_count
names=(
  "parallel_count pread, 2 threads"
  "parallel_count handle, 2 threads"
  "parallel_count pread, 1 thread"
  "parallel_count handle, 1 thread"
  "wc -l"
  "parallel --pipepart -j2 wc -l"
)
commands=(
  "$count $file --threads 2 --way pread"
  "$count $file --threads 2 --way handle"
  "$count $file --threads 1 --way pread"
  "$count $file --threads 1 --way handle"
  "wc -l $file"
  "parallel --will-cite --pipepart -a $file -j2 wc -l"
)

# The contenders must agree on the count before their times mean anything.
expected=$(wc -l <"$file")
for i in 0 1; do
  got=$(${commands[$i]} | awk '/records/ {print $3}')
  [ "$got" = "$expected" ] || { echo "${names[$i]} counted $got, wc -l $expected" >&2; exit 1; }
done
got=$(${commands[5]} | awk '{s += $1} END {print s}')
[ "$got" = "$expected" ] || { echo "parallel counted $got, wc -l $expected" >&2; exit 1; }

declare -A times
for ((round = 0; round <= runs; ++round)); do  # round 0 is the warm-up
  for i in "${!commands[@]}"; do
    start=$(date +%s%N)
    ${commands[$i]} >/dev/null
    end=$(date +%s%N)
    ((round > 0)) && times[$i]+="$(((end - start) / 1000)) "
  done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR] = $1} END {print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) / 1e6}'; }
declare -a med
for i in "${!commands[@]}"; do
  med[$i]=$(echo "${times[$i]}" | median)
done
wc_time=${med[4]}

model=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
mem=$(free -g | awk '/^Mem:/ {print $2}')
echo "1 GiB, $expected records, warm; median of $runs runs; $(nproc) cores, ${mem} GiB, $model"
printf '%-36s %10s %14s\n' "" "median s" "vs wc -l"
{
  printf 'name\tmedian_s\tspeedup_vs_wc\n'
  for i in "${!commands[@]}"; do
    awk -v n="${names[$i]}" -v t="${med[$i]}" -v w="$wc_time" 'BEGIN {printf "%s\t%.3f\t%.2f\n", n, t, w / t}'
  done
} >docs/compare.tsv
tail -n +2 docs/compare.tsv | while IFS=$'\t' read -r name t ratio; do
  printf '%-36s %10s %13sx\n' "$name" "$t" "$ratio"
done

awk -v a="${med[0]}" -v b="${med[1]}" -v w="$wc_time" -v p="${med[5]}" 'BEGIN {
  best = a < b ? a : b
  printf "\nbest way on 2 threads: %.2fx faster than wc -l (goal 2.5x), %.1fx faster than parallel --pipepart (goal 10x)\n", w / best, p / best
}'
