"""Runs every code block of README.md and then of each docs/*.md (by name),
each file's blocks in order, as a reader would.

    readme_test.py --readme README.md --work DIR --python PY --cc CC --cxx CXX
                   --library LIB --include DIR... [--flags "FLAGS"] [--preload LIB] [--root DIR]

The blocks of all files run in one folder, DIR/work, which holds a link to
each top-level entry of the checkout (README.md, python/, ...), a copy of
scripts/ (which find the checkout from their own place) and a build/ of its
own, so that commands written for the checkout work and everything they
make stays in DIR. A later file may use what an earlier one made.

- sh, bash: run with bash -e -o pipefail.
- c, cpp: compiled against this build's library and run. A block without a
  main() is the body of one; its leading #include lines stay at the top.
- python: run with PY, the package importable from python/ and loading this
  build's library (QUARNEL_CORE_LIB).
- cmake: a block without project() is the body of a project that builds
  app.cpp into `app` against the prefix an earlier block installed into; it is
  configured, built and `app` is run.
- A block whose first line is a comment that starts with a file name and a
  colon ("// app.cpp: ...", "# count_events.py: ...") is also saved under
  that name, for the blocks after it.
- A data file a block names (events.jsonl, data.csv, ...) must be made by
  an earlier block or written by the block itself, as a reader would have to:
  a block that reads a file its page never makes fails without running.
- Blocks that cannot run here as written say so in an HTML comment on the
  line before them, which this script reports for every block it concerns:
    <!-- readme-test: skip: WHY -->
    <!-- readme-test: replace "OLD" "NEW" (WHY); replace "OLD2" "NEW2" -->
  NEW may hold {prefix} (an install prefix under DIR), {work}, {cc}, {cxx},
  {flags} (those given above) or {libdir} (the folder of LIB). Every OLD
  must occur in the block.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

LANGUAGES = {"sh": "sh", "bash": "sh", "shell": "sh", "c": "c", "cpp": "cpp", "c++": "cpp",
             "python": "python", "cmake": "cmake"}
NOT_CODE = {"text", "console", "output"}
DATA_FILE = re.compile(r"(?<![\w./-])([\w-]+\.(?:jsonl|ndjson|csv|tsv|log|txt))\b")
# A file the block writes itself (`> name`, Python's `open("name", "w")`, C's
# `fopen("name", "wb")`) is its own to make; `open("name", "rb")` and
# `mmap_engine_open("name")` only read it.
WRITTEN_FILE = re.compile(r""">\s*([\w-]+\.(?:jsonl|ndjson|csv|tsv|log|txt))\b"""
                          r"""|(?<![\w.])f?open\(\s*["']([\w-]+\.(?:jsonl|ndjson|csv|tsv|log|txt))["']\s*,"""
                          r"""\s*(?:mode\s*=\s*)?["'][^"']*[wax]""")
NAMED_FILE = re.compile(r"^\s*(?://|/\*|#)\s*([\w-]+\.(?:py|c|cpp|h|hpp|txt|cmake)):")
MARKER = re.compile(r"^<!--\s*readme-test:\s*(.*?)\s*-->\s*$")
REPLACE = re.compile(r'^replace\s+"((?:[^"\\]|\\.)*)"\s+"((?:[^"\\]|\\.)*)"(?:\s+\((.*)\))?$')


class Block:
    def __init__(self, line, language, text, marker):
        self.line, self.language, self.text, self.marker = line, language, text, marker


def blocks_of(readme, name):
    """The fenced blocks with their line numbers and the marker before each."""
    lines = readme.read_text().splitlines()
    found, i = [], 0
    while i < len(lines):
        fence = re.match(r"^```\s*([\w+-]*)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        language, start = fence.group(1).lower(), i
        end = next((j for j in range(i + 1, len(lines)) if lines[j].strip() == "```"), None)
        if end is None:
            raise SystemExit(f"{name}:{start + 1}: a block that never ends")
        before = next((lines[j] for j in range(start - 1, -1, -1) if lines[j].strip()), "")
        marker = MARKER.match(before)
        found.append(Block(f"{name}:{start + 1}", language, "\n".join(lines[start + 1:end]) + "\n",
                           marker.group(1) if marker else None))
        i = end + 1
    return found


def main():
    parser = argparse.ArgumentParser()
    for name in ("--readme", "--work", "--python", "--cc", "--cxx", "--library"):
        parser.add_argument(name, required=True)
    parser.add_argument("--include", action="append", default=[])
    parser.add_argument("--flags", default="")
    parser.add_argument("--preload", default="")
    parser.add_argument("--root", help="the checkout, when the file is not at its top (docs/...)")
    args = parser.parse_args()

    readme = Path(args.readme).resolve()
    root = Path(args.root).resolve() if args.root else readme.parent
    top = Path(args.work).resolve()
    shutil.rmtree(top, ignore_errors=True)
    work, prefix = top / "work", top / "prefix"
    work.mkdir(parents=True)
    for entry in root.iterdir():
        if entry.name == "scripts":
            shutil.copytree(entry, work / entry.name, symlinks=True)
        elif entry.name not in ("build", ".git"):
            (work / entry.name).symlink_to(entry)
    (work / "build").mkdir()

    flags = shlex.split(args.flags)
    library = Path(args.library).resolve()
    compile_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    python_env = dict(compile_env, PYTHONPATH=str(root / "python"), QUARNEL_CORE_LIB=str(library),
                      PYTHONDONTWRITEBYTECODE="1")
    if args.preload:
        # An instrumented library in an uninstrumented interpreter; Python's
        # own allocations at exit are no leaks of ours.
        python_env.update(LD_PRELOAD=args.preload, ASAN_OPTIONS="detect_leaks=0")
    shell_env = {k: v for k, v in compile_env.items() if k not in ("QUARNEL_CORE_LIB", "PYTHONPATH")}

    def run(command, env, what):
        result = subprocess.run(command, cwd=work, env=env, capture_output=True, text=True, timeout=900)
        output = (result.stdout + result.stderr).strip()
        if output:
            print("    " + output[-3000:].replace("\n", "\n    "))
        if result.returncode != 0:
            raise RuntimeError(f"{what} failed with status {result.returncode}")

    def compile_and_run(block, number, named):
        c = block.language == "c"
        if named:
            source = work / named
        else:
            source = work / f"block{number}.{'c' if c else 'cpp'}"
        if re.search(r"\bmain\s*\(", block.text):
            program = block.text
        else:
            lines = block.text.splitlines()
            head = [line for line in lines if line.startswith("#include")]
            body = [line for line in lines if not line.startswith("#include")]
            if c:
                includes = ["#include <stdint.h>", "#include <stdio.h>", "#include <stdlib.h>",
                            "#include <string.h>", '#include "quarnel_core.h"']
                opening = "int main(void) {"
            else:
                includes = ["#include <cstdint>", "#include <cstdio>", "#include <iostream>",
                            "#include <string>", "#include <string_view>", "#include <vector>",
                            '#include "quarnel_core.hpp"']
                opening = "int main() {"
            program = "\n".join(includes + head + [opening] + body + ["  return 0;", "}", ""])
        source.write_text(program)
        binary = work / f"block{number}"
        compiler = args.cc if c else args.cxx
        standard = "-std=c99" if c else "-std=c++20"
        objects = binary.with_suffix(".o")
        run([compiler, standard, "-Wall", *flags, *[f"-I{d}" for d in args.include], "-c", str(source),
             "-o", str(objects)], compile_env, "compiling")
        # Linked by the C++ driver also for C, so that an instrumented library
        # finds its C++ runtime.
        run([args.cxx, *flags, str(objects), str(library), f"-Wl,-rpath,{library.parent}", "-o", str(binary)],
            compile_env, "linking")
        run([str(binary)], compile_env, "running it")

    pages = [readme] + sorted((root / "docs").glob("*.md"))
    blocks = [block for page in pages for block in blocks_of(page, page.relative_to(root))]
    failures = []
    for number, block in enumerate(blocks, 1):
        where = f"{block.line} ({block.language or 'no language'})"
        if block.language in NOT_CODE:
            print(f"{where}: not code")
            continue
        if block.language not in LANGUAGES:
            failures.append(f"{where}: unknown language; give it one of {sorted(LANGUAGES)} or text")
            print(f"{where}: FAILED, unknown language")
            continue
        language = LANGUAGES[block.language]
        block.language = language
        text = block.text
        if block.marker and block.marker.startswith("skip:"):
            print(f"{where}: skipped: {block.marker[5:].strip()}")
            continue
        marker_failures = len(failures)
        if block.marker:
            for directive in (d.strip() for d in block.marker.split(";")):
                replace = REPLACE.match(directive)
                if not replace:
                    failures.append(f"{where}: cannot read the marker {directive!r}")
                    break
                old, new = (s.replace('\\"', '"') for s in replace.groups()[:2])
                new = new.format(prefix=prefix, work=work, cc=args.cc, cxx=args.cxx, flags=args.flags,
                                 libdir=library.parent)
                if old not in text:
                    failures.append(f"{where}: the marker replaces {old!r}, which the block lacks")
                    break
                text = text.replace(old, new)
                why = f" ({replace.group(3)})" if replace.group(3) else ""
                print(f"{where}: replaced {old!r} with {new!r}{why}")
        if len(failures) > marker_failures:
            print(f"{where}: FAILED, not run: its marker does not fit it")
            continue
        block.text = text
        named = NAMED_FILE.match(text.splitlines()[0] if text.strip() else "")
        named = named.group(1) if named else None
        if named:
            (work / named).write_text(text)
        written = {shell or python for shell, python in WRITTEN_FILE.findall(text)}
        unmade = [name for name in sorted(set(DATA_FILE.findall(text)) - written - {named})
                  if not (work / name).exists()]
        if unmade:
            failures.append(f"{where}: reads {', '.join(unmade)}, which no block before it makes")
            print(f"{where}: FAILED, not run: nothing made {', '.join(unmade)}")
            continue
        print(f"{where}: running" + (f" (saved as {named})" if named else ""), flush=True)
        try:
            if language == "sh":
                script = work / f"block{number}.sh"
                script.write_text(text)
                run(["bash", "-e", "-o", "pipefail", str(script)], shell_env, "the block")
            elif language in ("c", "cpp"):
                compile_and_run(block, number, named)
            elif language == "python":
                script = work / (named or f"block{number}.py")
                script.write_text(text)
                run([args.python, script.name], python_env, "the block")
            else:
                project = work / f"block{number}-cmake"
                project.mkdir()
                body = text if "project(" in text else (
                    "cmake_minimum_required(VERSION 3.21)\nproject(readme_block LANGUAGES C CXX)\n"
                    "add_executable(app app.cpp)\n" + text)
                (project / "CMakeLists.txt").write_text(body)
                if not (work / "app.cpp").exists():
                    raise RuntimeError("a CMake block needs app.cpp, which no block before it saved")
                shutil.copy(work / "app.cpp", project / "app.cpp")
                build = project / "build"
                san = " ".join(flags)
                run(["cmake", "-S", str(project), "-B", str(build), f"-DCMAKE_PREFIX_PATH={prefix}",
                     f"-DCMAKE_C_COMPILER={args.cc}", f"-DCMAKE_CXX_COMPILER={args.cxx}",
                     f"-DCMAKE_CXX_FLAGS={san}", f"-DCMAKE_EXE_LINKER_FLAGS={san}"], compile_env, "configuring")
                run(["cmake", "--build", str(build)], compile_env, "building")
                run([str(build / "app")], compile_env, "running app")
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            failures.append(f"{where}: {e}")
            print(f"{where}: FAILED: {e}")

    for failure in failures:
        print("FAILED:", failure)
    if not failures:
        shutil.rmtree(top, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
