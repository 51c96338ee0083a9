#!/usr/bin/env bash
# Builds the library and runs the main job, examples/parallel_count: it counts
# the records of a generated sample (or of the file given) with one thread per
# core it may run on, through the handle's mapping and through positioned
# reads, and checks that both counts agree. Installs the build tools first
# when they are missing (scripts/prerequisites.sh); --help answers at once.
#
#   ./scripts/main.sh [FILE] [--threads N] [--way handle|pread|both]
#   ./scripts/main.sh --help
#
# The smaller C host, examples/partition_file, is built alongside:
#   ./build/release/examples/partition_file [FILE] [PARTITIONS]
set -euo pipefail

# parallel_count's --help, answered before anything is installed or built: a
# newcomer asks first. tests/examples_cli_test.py holds the two texts equal.
# The default counts the cores this process may run on, as parallel_count
# does (nproc would let OMP_NUM_THREADS decide).
print_help() {
  local cores
  cores=$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc 2>/dev/null || echo 1)
  [ "$cores" -le 1024 ] || cores=1024
  cat <<EOF
usage: $0 [FILE] [--threads N] [--way handle|pread|both]

Counts the records (newline-ended lines; a last line without one counts too)
of FILE, or of a generated 48 MiB CSV-like sample, with one thread per
partition of libquarnel_core's balanced plan, and prints each way's time.

  FILE           a regular file; without one, a sample is written to /tmp
  --threads N    threads and partitions, a whole number from 1 to 1024
                 (default: one per core it may run on, here $cores)
  --way WAY      handle: through the handle's mapping; pread: positioned
                 reads of the planned ranges; both (default): each, and
                 check that the counts agree
  -h, --help     this text

Exit status: 0 counted (and the ways agree), 1 the ways disagree,
2 a usage error or a failure.
EOF
}
# Read as parallel_count reads its arguments: "--" ends the options, and the
# value of a spaced --threads or --way is no option.
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --) break ;;
    -h | --help) print_help; exit 0 ;;
    --threads | --way) i=$((i + 1)) ;;
  esac
done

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
