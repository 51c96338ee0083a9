#!/usr/bin/env bash
# Pins the newest PyPI releases for the Python stacks that scripts/test.sh
# runs beside Debian's: for each python/constraints/NAME.in, a scratch venv
# of Debian's Python gets the newest releases it names, and its full list of
# installed versions (everything pulled in too) becomes NAME.txt; the
# newest tested release of each of the package's extras becomes its upper
# bound in python/pyproject.toml. Run it, run ./scripts/test.sh, commit.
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
  local version
  version=$(/usr/bin/python3 -c 'import sys; print(*sys.version_info[:2], sep=".")')
  {
    echo "# Made by scripts/refresh_pins.sh from $name.in on $(date -u +%F) for Python $version."
    "$scratch/$name/bin/pip" freeze --all --exclude pip --exclude setuptools
  } >"python/constraints/$name.txt"
  echo "python/constraints/$name.txt: $(grep -cv '^#' "python/constraints/$name.txt") pins"
}

pin current
# The same Dask as the current stack, with the older pandas.
grep -E '^(dask|distributed)==' python/constraints/current.txt >"$scratch/dask.txt"
pin pandas2 -c "$scratch/dask.txt"

# The extras' upper bounds: "name>=low,<=high" takes current.txt's version.
/usr/bin/python3 - python/constraints/current.txt python/pyproject.toml <<'PYTHON'
import re, sys
from pathlib import Path
pins = dict(line.lower().split("==") for line in Path(sys.argv[1]).read_text().split()
            if "==" in line)
project = Path(sys.argv[2])
def bound(match):
    name = match[1].split("[")[0].lower()
    return f'"{match[1]}>={match[2]},<={pins[name]}"'
project.write_text(re.sub(r'"([A-Za-z0-9_.\[\]-]+)>=([^,"]+),<=[^"]+"', bound, project.read_text()))
PYTHON
