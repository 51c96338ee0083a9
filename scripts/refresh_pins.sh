#!/usr/bin/env bash
# Pins the newest PyPI releases for the Python stacks that scripts/test.sh
# runs beside Debian's: for each python/constraints/NAME.in, a scratch venv
# of Debian's Python gets the newest releases it names, and its full list of
# installed versions (everything pulled in too) becomes NAME.txt. Run it,
# run ./scripts/test.sh, commit both files.
#
#   ./scripts/refresh_pins.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

pin() {
  local name=$1; shift
  /usr/bin/python3 -m venv "$scratch/$name"
  "$scratch/$name/bin/pip" install -q --no-cache-dir -r "python/constraints/$name.in" "$@"
  {
    echo "# Made by scripts/refresh_pins.sh from $name.in on $(date -u +%F) for Python $(/usr/bin/python3 -c 'import sys; print(*sys.version_info[:2], sep=".")')."
    "$scratch/$name/bin/pip" freeze --all --exclude pip --exclude setuptools
  } >"python/constraints/$name.txt"
  echo "python/constraints/$name.txt: $(grep -cv '^#' "python/constraints/$name.txt") pins"
}

pin current
# The same Dask as the current stack, with the older pandas.
grep -E '^(dask|distributed)==' python/constraints/current.txt >"$scratch/dask.txt"
pin pandas2 -c "$scratch/dask.txt"
