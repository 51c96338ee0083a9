#!/usr/bin/env bash
# Builds the library and runs the main job, examples/parallel_count: it counts
# the records of a generated sample (or of the file given) with one thread per
# core, through the handle's mapping and through positioned reads, and checks
# that both counts agree. Installs the build tools first when they are missing
# (scripts/prerequisites.sh).
#
#   ./scripts/main.sh [FILE] [--threads N] [--way handle|pread|both]
#   ./scripts/main.sh --help
#
# The smaller C host, examples/partition_file, is built alongside:
#   ./build/release/examples/partition_file [FILE] [PARTITIONS]
set -euo pipefail
# The checkout itself, also when this script is reached through a link; FILE
# stays relative to the caller's directory.
root=$(cd -P "$(dirname "$0")/.." && pwd)
source "$root/scripts/prerequisites.sh"
needs_build_tools
install_missing

build=$root/build/release
# On stderr, so that the counts stay alone on stdout.
say() { printf 'main.sh: %s\n' "$*" >&2; }
if [ -x "$build/examples/parallel_count" ]; then
  say "bringing build/release up to date (only what changed is rebuilt)..."
else
  say "building libquarnel_core and the examples in build/release (Release, about 100 s on two cores; once)..."
fi
started=$SECONDS
# Examples on: an install configured into this folder may have turned them off.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARNEL_BUILD_EXAMPLES=ON >/dev/null
if ! log=$(cmake --build "$build" --target quarnel_core parallel_count partition_file 2>&1); then
  printf '%s\n' "$log" >&2
  say "the build failed; its output is above"
  exit 1
fi
say "built in $((SECONDS - started)) s; counting"
# Named as the user ran it, so that its usage and error texts say scripts/main.sh.
exec -a "$0" "$build/examples/parallel_count" "$@"
