#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench) and runs them, then checks
# the results against the goals. Never run by the tests.
#
#   ./scripts/bench.sh [google-benchmark flags, e.g. --benchmark_filter=FindByte]
#
# The 1 GiB files are made once in $QUARNEL_BENCH_DIR (default
# /tmp/quarnel-bench) and reused; the 1 TiB file there is sparse and costs no
# disk. Results: build-bench/results/*.json. Repetitions: $QUARNEL_BENCH_REPS
# (default 5; the medians are reported); the cold-plan table goes to
# build-bench/results/cold.md. For the comparison with wc -l and
# GNU parallel, run bench/compare.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f /usr/include/benchmark/benchmark.h ]; then
  echo "Google Benchmark is missing: apt-get install libbenchmark-dev" >&2
  exit 1
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARNEL_BUILD_BENCH=ON >/dev/null
cmake --build build-bench --target quarnel_bench_internal quarnel_bench_c quarnel_plan_peak quarnel_cold_bench
mkdir -p build-bench/results
reps=${QUARNEL_BENCH_REPS:-5}
for bench in quarnel_bench_internal quarnel_bench_c; do
  "./build-bench/bench/$bench" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_out="build-bench/results/$bench.json" --benchmark_out_format=json "$@"
done
/usr/bin/python3 bench/goals.py build-bench/results/quarnel_bench_internal.json build-bench/results/quarnel_bench_c.json
# Cold plans on every road, and warm for comparison. QUARNEL_COLD_BASE names
# another build's libquarnel_core.so to put beside this one.
cold_libs=()
if [ -n "${QUARNEL_COLD_BASE:-}" ]; then
  cold_libs=(--lib "base=$QUARNEL_COLD_BASE" --lib "this=$PWD/build-bench/libquarnel_core.so")
fi
./build-bench/bench/quarnel_cold_bench --reps "$reps" "${cold_libs[@]}" | tee build-bench/results/cold.md
