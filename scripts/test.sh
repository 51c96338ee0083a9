#!/usr/bin/env bash
# Checks format and static analysis (scripts/lint.sh), then builds and runs
# every test: once with g++ (the benchmarks are built too), once with clang++
# under AddressSanitizer + UndefinedBehaviorSanitizer, warnings as errors in
# both, the Python tests on Debian's Python and on venvs of pinned PyPI
# releases (scripts/python_stack.sh); then the thread tests under
# ThreadSanitizer and each fuzz target for QUARNEL_FUZZ_SECONDS (default 60).
# Installs what it needs first when it is missing (scripts/prerequisites.sh).
# This is what CI runs (.ci/run).
#
#   ./scripts/test.sh            everything above
#   ./scripts/test.sh --quick    the edit-test loop: the g++ build and its
#                                tests, Python on Debian's stack alone
set -euo pipefail
usage() {
  echo "usage: $0 [--quick]"
  echo "  (no option)  lint, g++, Dask's conformance, ASan + UBSan, TSan, fuzz: what CI runs"
  echo "  --quick      the g++ build (build/gcc) and ctest on it, Python on Debian's stack alone;"
  echo "               no lint, sanitizers, fuzz, PyPI stacks, pip installs, cluster or Dask conformance"
}
quick=false
case $# in
  0) ;;
  1) case $1 in
       --quick) quick=true ;;
       -h | --help) usage; exit 0 ;;
       *) usage >&2; exit 2 ;;
     esac ;;
  *) usage >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
source scripts/prerequisites.sh
needs_build_tools
needs binutils has_command nm
needs libgtest-dev has_file /usr/include/gtest/gtest.h
if ! $quick; then
  needs clang has_command clang++
  needs libbenchmark-dev has_file /usr/include/benchmark/benchmark.h
  needs libclang-rt-14-dev has_asan_runtime
  # The lint stage.
  needs clang-format has_command clang-format
  needs clang-tidy has_command clang-tidy
  needs cppcheck has_command cppcheck
fi
# The installed-package test, the Python package's tests (pytest, Dask) and
# its installation with pip into a fresh venv.
needs pkg-config has_command pkg-config
needs python3 has_file /usr/bin/python3
needs python3-pytest has_python_module pytest
needs python3-dask has_python_module dask.bag
needs python3-distributed has_python_module distributed
needs python3-pandas has_python_module pandas
if ! $quick; then
  needs python3-setuptools has_python_module setuptools
  needs python3-wheel has_python_module wheel
  needs python3-pip has_python_module pip
  needs python3-venv has_python_module ensurepip
  needs python3-build has_python_module build
fi
# URLs: fsspec with HTTP through aiohttp, and nginx on loopback to serve them.
needs python3-fsspec has_python_module fsspec
needs python3-aiohttp has_python_module aiohttp
needs nginx-light has_command nginx
needs iproute2 has_command tc  # the cluster harness: hosts in network namespaces, links shaped by tc
needs openssl has_command openssl  # a certificate for nginx over https
# The zstd command makes fixtures of the compressed-file tests.
needs zstd has_command zstd
install_missing

jobs=$(nproc)
started=$SECONDS

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUARNEL_WERROR=ON -DBUILD_TESTING=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${ctest_options[@]}"
}
ctest_options=()

if $quick; then
  # The full run's g++ folder, so that either run rebuilds only what changed;
  # the options the full run adds are turned off explicitly, since the cache
  # would keep them. The tests left out are the pip installs (python_installed,
  # and the docs' blocks, which install with pip and python -m build) and the
  # cluster harness; ctest -R readme_examples runs the docs alone.
  echo "== quick: g++ (RelWithDebInfo), the Python tests on Debian's stack"
  ctest_options=(-E '^(python_installed|readme_examples|cluster_harness)$')
  CC=gcc CXX=g++ run_suite build/gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_BUILD_BENCH=OFF \
    -DQUARNEL_PYTHON_STACKS= -DQUARNEL_PYTHON_INSTALL_STACKS=
  took=$((SECONDS - started))
  echo "== quick: the g++ build and its tests passed in $((took / 60)) min $((took % 60)) s" \
    "(not run: lint, sanitizers, fuzz, PyPI stacks, pip installs, cluster, Dask's conformance)"
  exit 0
fi

# The Python stacks beside Debian's: a venv of each's pinned PyPI releases,
# made or reused (scripts/python_stack.sh), whose interpreters run the Python
# tests again. The package is installed from PyPI on the current stack, and
# the sanitizer build takes the current stack alone: pandas 2 adds what
# differs in pandas, not in installing or in our library.
echo "== Python stacks: current, pandas2"
current_python=$(./scripts/python_stack.sh current)
pandas2_python=$(./scripts/python_stack.sh pandas2)

echo "== lint: clang-format, clang-tidy, cppcheck"
./scripts/lint.sh

echo "== g++ (RelWithDebInfo)"
CC=gcc CXX=g++ run_suite build/gcc -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARNEL_BUILD_BENCH=ON \
  "-DQUARNEL_PYTHON_STACKS=current=$current_python;pandas2=$pandas2_python" -DQUARNEL_PYTHON_INSTALL_STACKS=current
# The measure of quarnel's reader by Dask's own tests: it fails when quarnel
# passes fewer than 90% of the cases Dask's reader passes on some stack. It
# passes 95% on each stack today: each of the four cases it fails is a file
# that quarnel reads or cuts where Dask's reader refuses it or warns, two of
# them gzip files that Dask cannot cut (docs/dask.md lists every difference).
echo "== Dask's own read_csv tests, with Dask's reader and with quarnel's"
QUARNEL_CORE_LIB=$PWD/build/gcc/libquarnel_core.so ./scripts/dask_conformance.sh --fail-under 90
echo "== clang++ with AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
CC=clang CXX=clang++ run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DQUARNEL_SANITIZE=ON \
  "-DQUARNEL_PYTHON_STACKS=current=$current_python"

# The thread tests, the quote-aware partitions with their counting threads,
# and compressed files (index builds on threads, plans whose threads share a
# pool of decoders) again under ThreadSanitizer. Address-space randomisation is
# turned off where the system lets us: the sanitizer's fixed memory layout
# clashes with the widest randomisation of recent kernels ("unexpected memory
# mapping").
echo "== clang++ with ThreadSanitizer: the thread tests"
CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DQUARNEL_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUARNEL_SANITIZE_THREAD=ON -DBUILD_TESTING=ON -DQUARNEL_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target threads_test threads_unit_test plan_ranges_test mmap_test quoted_test \
  compressed_test gzip_builders_test
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  no_aslr=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  "${no_aslr[@]}" ctest --test-dir build/tsan --output-on-failure -j "$jobs" --no-tests=error \
  -R 'Thread|Concurrent|QuotedPartitions|CompressedPlan|CompressedIndexBuild|CompressedSource'

echo "== libFuzzer targets, ${QUARNEL_FUZZ_SECONDS:-60} s each"
./scripts/fuzz.sh "${QUARNEL_FUZZ_SECONDS:-60}"

took=$((SECONDS - started))
echo "== every stage passed (lint, g++, ASan + UBSan, TSan, fuzz) in $((took / 60)) min $((took % 60)) s"
