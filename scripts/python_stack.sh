#!/usr/bin/env bash
# Makes the venv of one Python stack from its pins, or reuses it while it
# still matches them, and prints its interpreter. NAME is a file
# python/constraints/NAME.txt (scripts/refresh_pins.sh writes them); the venv
# is build/venv-NAME, made from Debian's Python with exactly the pinned
# releases from PyPI, nothing resolved at install time.
#
#   ./scripts/python_stack.sh NAME      e.g. current, pandas2
set -euo pipefail
root=$(cd -P "$(dirname "$0")/.." && pwd)
name=${1:?usage: $0 NAME (a file python/constraints/NAME.txt)}
pins=$root/python/constraints/$name.txt
[ -f "$pins" ] || { echo "$0: no pins $pins" >&2; exit 1; }
venv=$root/build/venv-$name
# The pins and the interpreter they were installed for: a change of either
# makes the venv anew.
key=$( (cat "$pins"; /usr/bin/python3 -VV) | sha256sum | cut -d' ' -f1)
if [ "$(cat "$venv/.pins-sha256" 2>/dev/null)" != "$key" ]; then
  echo "== making $venv from python/constraints/$name.txt" >&2
  rm -rf "$venv"
  /usr/bin/python3 -m venv "$venv"
  # Every release is pinned, so nothing is resolved: --no-deps installs the
  # list as it is and pip check proves that it is whole.
  "$venv/bin/pip" install -q --no-deps -r "$pins" >&2
  "$venv/bin/pip" check >&2
  echo "$key" >"$venv/.pins-sha256"
fi
echo "$venv/bin/python"
