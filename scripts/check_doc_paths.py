#!/usr/bin/python3
"""Every file of the tree that README.md and docs/*.md name must exist.

Run by hand after moving or renaming a file (the docs name hundreds):
    /usr/bin/python3 scripts/check_doc_paths.py [FILE.md ...]
It prints each name that is missing, with where it stands, and exits 1 if
any is. A name counts when it starts at a top folder of the tree (src/,
python/, tests/, ...), and, under a heading that names a folder
("### src/csv/"), when it is a file name in backticks, taken in that folder.
Names under build/ (made by a build) and brace lists (csv_machine.{h,cpp})
are understood; so are the Python modules of docs/internals.md, `_args.py`
or `dask/_csv.py`, found in python/quarnel/.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOP = ("src", "python", "tests", "bench", "fuzz", "scripts", "include", "examples", "docs", "cmake")
# A path from a top folder, not inside a longer one (build/gcc/tests/... is a
# build's), ./scripts/test.sh included.
ROOTED = re.compile(r"(?:(?<=\./)|(?<![\w./$-]))((?:%s)/[\w./{},+-]*[\w}/])" % "|".join(TOP))
FOLDER_HEADING = re.compile(r"^#{2,6}\s+`?((?:%s)/[\w/]*?)/?`?\s*$" % "|".join(TOP))
TICKED_FILE = re.compile(r"`([\w./{},-]+\.(?:h|cpp|c|py|cmake|map|sh|txt|md|toml|ini|in))`")
PYTHON_PACKAGES = ("python/quarnel", "python/quarnel/dask")


def expand(name):
    """csv_machine.{h,cpp} as its two names."""
    brace = re.search(r"\{([^{}]*)\}", name)
    if not brace:
        return [name]
    return [n for part in brace.group(1).split(",")
            for n in expand(name[:brace.start()] + part + name[brace.end():])]


def exists(name, folder):
    name = name.removeprefix("./")
    candidates = [name] if name.startswith(TOP) or "/" not in name else []
    if folder:
        candidates.append(f"{folder}/{name}")
    if name.endswith(".py") or name.startswith("dask/"):
        candidates += [f"{package}/{name}" for package in PYTHON_PACKAGES]
    return any((ROOT / c).exists() for c in candidates)


def missing_in(doc):
    found = []
    folder = None
    fenced = False
    for number, line in enumerate(doc.read_text().splitlines(), 1):
        if line.startswith("```"):
            fenced = not fenced
        if not fenced and line.startswith("#"):
            heading = FOLDER_HEADING.match(line)
            folder = heading.group(1).rstrip("/") if heading else None
        names = ROOTED.findall(line)
        if folder or doc.name == "internals.md":
            names += [n for n in TICKED_FILE.findall(line) if not n.startswith(TOP)]
        for name in dict.fromkeys(names):
            for one in expand(name.rstrip(".,")):
                if not exists(one, folder):
                    found.append(f"{doc.relative_to(ROOT)}:{number}: {one}")
    return found


def main(argv):
    docs = [pathlib.Path(a).resolve() for a in argv] or [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    missing = [m for doc in docs for m in missing_in(doc)]
    for m in missing:
        print(m)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
