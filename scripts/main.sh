#!/usr/bin/env bash
# Builds the library and runs the example host on a generated sample file
# (or on the file given as the first argument).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARNEL_BUILD_TESTS=OFF >/dev/null
cmake --build build/release
./build/release/examples/partition_file "$@"
