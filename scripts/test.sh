#!/usr/bin/env bash
# Builds and runs every test: once with g++, once with clang++ under
# AddressSanitizer + UndefinedBehaviorSanitizer, warnings as errors in both.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUARNEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== g++ (RelWithDebInfo)"
CC=gcc CXX=g++ run_suite build/gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== clang++ with AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
CC=clang CXX=clang++ run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DQUARNEL_SANITIZE=ON
