#!/usr/bin/env bash
# Checks, and never rewrites, that the tree is clean under clang-format
# (.clang-format), clang-tidy (.clang-tidy; tests/.clang-tidy is a little
# lighter) and cppcheck. Any finding fails the script. To apply the format:
# clang-format -i FILE...
#
# clang-tidy and cppcheck read the compile database of build/lint, a clang
# configuration that includes the tests, benchmarks, examples and fuzz
# targets; it is generated, never built. About a minute on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
dir=build/lint

mapfile -t sources < <(find src include tests bench examples fuzz -type f \
  \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) | sort)

echo "-- clang-format: ${#sources[@]} files"
clang-format --dry-run -Werror "${sources[@]}" ||
  { echo "lint: format differs; clang-format -i the files above" >&2; exit 1; }

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARNEL_WERROR=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=ON -DQUARNEL_BUILD_BENCH=ON -DQUARNEL_FUZZ=ON >/dev/null
# The fuzz targets compile the library's sources a second time; each file is
# analysed once.
mkdir -p "$dir/once"
/usr/bin/python3 - "$dir/compile_commands.json" "$dir/once/compile_commands.json" <<'PY'
import json, sys
seen, once = set(), []
for entry in json.load(open(sys.argv[1])):
    if entry["file"] not in seen:
        seen.add(entry["file"])
        once.append(entry)
json.dump(once, open(sys.argv[2], "w"), indent=1)
PY
mapfile -t units < <(/usr/bin/python3 -c \
  'import json, sys; print("\n".join(e["file"] for e in json.load(open(sys.argv[1]))))' \
  "$dir/once/compile_commands.json")

echo "-- clang-tidy: ${#units[@]} translation units and the headers they include"
# One clang-tidy per file, $jobs at a time; a file's findings are printed
# together, and only when there are some.
printf '%s\n' "${units[@]}" | xargs -P "$jobs" -I{} sh -c '
  out=$(clang-tidy -p "$1" --quiet --header-filter="^$2/(src|include|tests|bench|fuzz|examples)/" "$3" 2>&1) ||
    { printf "%s\n" "$out" | grep -v " generated\.$" >&2; exit 1; }' _ "$dir/once" "$PWD" {} ||
  { echo "lint: clang-tidy findings above" >&2; exit 1; }

echo "-- cppcheck"
cppcheck --quiet --error-exitcode=1 --inline-suppr -j "$jobs" --std=c++20 --library=googletest \
  --enable=warning,performance,portability --project="$dir/once/compile_commands.json" ||
  { echo "lint: cppcheck findings above" >&2; exit 1; }
echo "lint: clean"
