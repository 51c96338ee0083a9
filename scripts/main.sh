#!/usr/bin/env bash
# Builds the library and runs the main job, examples/parallel_count: it counts
# the records of a generated sample (or of the file given) with one thread per
# core, through the handle's mapping and through positioned reads, and checks
# that both counts agree.
#
#   ./scripts/main.sh [FILE] [--threads N] [--way handle|pread|both]
#
# The smaller C host, examples/partition_file, is built alongside:
#   ./build/release/examples/partition_file [FILE] [PARTITIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARNEL_BUILD_TESTS=OFF >/dev/null
if ! log=$(cmake --build build/release --target quarnel_core parallel_count partition_file 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi
./build/release/examples/parallel_count "$@"
