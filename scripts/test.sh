#!/usr/bin/env bash
# Checks format and static analysis (scripts/lint.sh), then builds and runs
# every test: once with g++, once with clang++ under AddressSanitizer +
# UndefinedBehaviorSanitizer, warnings as errors in both; then the thread
# tests under ThreadSanitizer and each fuzz target for QUARNEL_FUZZ_SECONDS
# (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUARNEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== lint: clang-format, clang-tidy, cppcheck"
./scripts/lint.sh

echo "== g++ (RelWithDebInfo)"
CC=gcc CXX=g++ run_suite build/gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== clang++ with AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
CC=clang CXX=clang++ run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DQUARNEL_SANITIZE=ON

# The thread tests, and the quote-aware partitions with their counting threads,
# again under ThreadSanitizer. Address-space randomisation is
# turned off where the system lets us: the sanitizer's fixed memory layout
# clashes with the widest randomisation of recent kernels ("unexpected memory
# mapping").
echo "== clang++ with ThreadSanitizer: the thread tests"
CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DQUARNEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARNEL_SANITIZE_THREAD=ON -DQUARNEL_BUILD_EXAMPLES=OFF -DQUARNEL_BUILD_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target threads_test threads_unit_test plan_ranges_test mmap_test quoted_test
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  no_aslr=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  "${no_aslr[@]}" ctest --test-dir build/tsan --output-on-failure -j "$jobs" --no-tests=error \
  -R 'Thread|Concurrent|QuotedPartitions'

echo "== libFuzzer targets, ${QUARNEL_FUZZ_SECONDS:-60} s each"
./scripts/fuzz.sh "${QUARNEL_FUZZ_SECONDS:-60}"
