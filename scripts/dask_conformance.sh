#!/usr/bin/env bash
# Dask's own read_csv tests, from the Dask installed on each Python stack,
# run once with Dask's reader and once with quarnel.dask.read_csv in its
# place (python/dask_conformance); prints what each reader passes and every
# case where they part. A measure: it fails only when a run cannot be made,
# or with --fail-under PERCENT when quarnel passes fewer than that share of
# the cases Dask's reader passes.
#
#   ./scripts/dask_conformance.sh [--fail-under PERCENT] [STACK...]
#
# STACK: debian (/usr/bin/python3) or a name of python/constraints/NAME.txt;
# by default debian, current and pandas2. The library is QUARNEL_CORE_LIB,
# or else built in build/release.
set -euo pipefail
root=$(cd -P "$(dirname "$0")/.." && pwd)
options=()
if [ "${1:-}" = --fail-under ]; then
  options=(--fail-under "${2:?--fail-under takes a percentage}")
  shift 2
fi
[ $# -gt 0 ] || set -- debian current pandas2
if [ -z "${QUARNEL_CORE_LIB:-}" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" --target quarnel_core >/dev/null
  export QUARNEL_CORE_LIB=$root/build/release/libquarnel_core.so
fi
export PYTHONPATH=$root/python PYTHONDONTWRITEBYTECODE=1
status=0
for stack in "$@"; do
  if [ "$stack" = debian ]; then
    python=/usr/bin/python3
  else
    python=$("$root/scripts/python_stack.sh" "$stack")
  fi
  echo "== Dask's read_csv tests on the $stack stack"
  "$python" "$root/python/dask_conformance/run.py" "${options[@]}" || status=1
done
exit $status
