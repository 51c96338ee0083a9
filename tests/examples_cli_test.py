"""The example hosts' command lines: each case runs one command line and
checks its exit status and fragments of what it printed.

    examples_cli_test.py PARALLEL_COUNT PARTITION_FILE

parallel_count runs under the name scripts/main.sh gives it, as a user sees it.
Then both run under an affinity mask of two of the cores this test may use
(taskset): parallel_count must take one thread per core it may run on, and
main.sh must answer --help before building, with parallel_count's text.
"""

import difflib
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

MAIN = "./scripts/main.sh"
ROOT = Path(__file__).resolve().parents[1]


def run(binary, argv0, args, cwd, prefix=()):
    return subprocess.run([*prefix, argv0, *args], executable=None if prefix else binary, cwd=cwd,
                          capture_output=True, text=True, timeout=120)


def masked_checks(parallel_count, work):
    """What a mask of two cores changes, and main.sh's --help beside parallel_count's."""
    taskset = shutil.which("taskset")
    if taskset is None:
        return ["taskset (util-linux) is missing: the affinity checks cannot run"]
    cores = sorted(os.sched_getaffinity(0))[:2]
    # A link named as main.sh runs it, so that argv[0] and the texts match.
    named = Path(work) / "scripts" / "main.sh"
    named.parent.mkdir()
    named.symlink_to(parallel_count)
    mask = (taskset, "-c", ",".join(map(str, cores)))
    threads = f"{len(cores)} thread{'s' if len(cores) > 1 else ''}"
    failures = []
    counted = run(None, MAIN, ["three.txt"], work, mask)
    if counted.returncode != 0 or f"three.txt: 8 bytes, {threads}\n" not in counted.stdout:
        failures.append(f"parallel_count under {' '.join(mask)} does not say {threads!r}:\n"
                        f"--- stdout\n{counted.stdout}--- stderr\n{counted.stderr}")
    for args in (["--help"], ["-h"], ["three.txt", "--threads", "2", "--help"], ["--way", "pread", "-h"]):
        wanted = run(None, MAIN, args, work, mask)
        got = run(None, MAIN, args, ROOT, mask)
        problems = []
        if f"here {len(cores)})" not in wanted.stdout:
            problems.append(f"parallel_count's help does not say here {len(cores)}")
        if got.returncode != wanted.returncode:
            problems.append(f"status {got.returncode} where parallel_count gives {wanted.returncode}")
        if got.stdout != wanted.stdout:
            diff = difflib.unified_diff(wanted.stdout.splitlines(), got.stdout.splitlines(), "parallel_count",
                                        "main.sh", lineterm="")
            problems.append("the texts differ:\n" + "\n".join(diff))
        if got.stderr:  # "building ...", or the prerequisites: it did not answer first
            problems.append(f"main.sh wrote to stderr before its help:\n{got.stderr}")
        if problems:
            failures.append(f"{MAIN} {' '.join(args)}: " + "; ".join(problems))
    # After "--" a --help is a file name: main.sh goes on to build, which this
    # test leaves alone; parallel_count's own answer shows the rule.
    literal = run(None, MAIN, ["--", "--help"], work, mask)
    if literal.returncode != 2 or "[--help]" not in literal.stderr:
        failures.append(f"parallel_count -- --help: status {literal.returncode}\n{literal.stderr}")
    return failures


def main():
    parallel_count, partition_file = (str(Path(p).resolve()) for p in sys.argv[1:3])
    failures = []
    with tempfile.TemporaryDirectory(prefix="quarnel-cli-") as work:
        with open(os.path.join(work, "three.txt"), "w") as f:
            f.write("a\nbb\nccc")  # the last record has no newline and still counts
        open(os.path.join(work, "empty.txt"), "w").close()
        os.mkdir(os.path.join(work, "folder"))

        # (program, arguments, exit status, fragments of stdout, fragments of stderr, absent from both)
        usage_pc = "usage: ./scripts/main.sh [FILE] [--threads N] [--way handle|pread|both]"
        usage_pf = "usage: partition_file [FILE [PARTITIONS]]"
        cases = [
            ("pc", ["three.txt", "--threads", "2"], 0, ["three.txt: 8 bytes, 2 threads", "handle  records 3",
                                                        "pread   records 3", "both ways agree"], [], []),
            ("pc", ["three.txt", "--threads=1", "--way", "pread"], 0, ["pread   records 3", "1 thread\n"], [],
             ["handle"]),
            ("pc", ["--way=handle", "--", "three.txt"], 0, ["handle  records 3"], [], ["pread"]),
            ("pc", ["empty.txt", "--threads", "1024"], 0, ["handle  records 0", "1024 threads"], [], []),
            ("pc", ["-h"], 0, [usage_pc, "from 1 to 1024", "--way WAY", "Exit status"], [], []),
            ("pc", ["three.txt", "--help"], 0, [usage_pc], [], ["handle  records"]),
            ("pc", ["--threads", "0"], 2, [], ["--threads wants a whole number from 1 to 1024, not \"0\"",
                                              usage_pc, "--help says more"], []),
            ("pc", ["--threads", "1025"], 2, [], ["from 1 to 1024, not \"1025\""], []),
            ("pc", ["--threads", "abc"], 2, [], ["not \"abc\""], []),
            ("pc", ["--threads", "3abc"], 2, [], ["not \"3abc\""], []),
            ("pc", ["--threads", "2.5"], 2, [], ["not \"2.5\""], []),
            ("pc", ["--threads", "-1"], 2, [], ["not \"-1\""], []),
            ("pc", ["--threads", "+2"], 2, [], ["not \"+2\""], []),
            ("pc", ["--threads", "99999999999999999999"], 2, [], ["not \"99999999999999999999\""], []),
            ("pc", ["--threads"], 2, [], ["--threads needs a value", usage_pc], []),
            ("pc", ["--way", "foo"], 2, [], ["--way wants handle, pread or both, not \"foo\""], []),
            ("pc", ["--frobnicate"], 2, [], ["unknown option --frobnicate", usage_pc], []),
            ("pc", ["three.txt", "extra"], 2, [], ["one FILE only; \"extra\" is a second"], []),
            ("pc", ["folder"], 2, [], ["failed to open or map file: Is a directory (os error 21) [folder]"], ["MiB"]),
            ("pc", ["missing.txt"], 2, [], ["failed to open or map file: No such file or directory "
                                            "(os error 2) [missing.txt]"], ["MiB"]),
            ("pf", ["three.txt", "2"], 0, ["2 partitions of three.txt (asked for 2)", "3 records in 8 bytes",
                                           "same as the handle"], [], ["DIFFERENT"]),
            ("pf", ["three.txt", "1"], 0, ["1 partition of three.txt (asked for 1)", "pread    1 range,"], [],
             ["1 partitions", "1 ranges"]),
            ("pf", ["three.txt", "65536"], 0, ["3 partitions of three.txt (asked for 65536)"], [], []),
            ("pf", ["--help"], 0, [usage_pf, "from 1 to 65536"], [], []),
            ("pf", ["three.txt", "-h"], 0, [usage_pf], [], ["partitions of"]),
            ("pf", ["three.txt", "-1"], 2, [], ["PARTITIONS must be a whole number from 1 to 65536, not -1",
                                                usage_pf], ["18446744073709551615"]),
            ("pf", ["three.txt", "abc"], 2, [], ["not abc"], []),
            ("pf", ["three.txt", "0"], 2, [], ["not 0"], []),
            ("pf", ["three.txt", "65537"], 2, [], ["not 65537"], []),
            ("pf", ["three.txt", "2x"], 2, [], ["not 2x"], []),
            ("pf", ["three.txt", "2", "3"], 2, [], ["one too many: 3", usage_pf], []),
            ("pf", ["--verbose"], 2, [], ["unknown option --verbose"], []),
            ("pf", ["folder"], 1, [], ["open folder: failed to open or map file (it is a directory)"], []),
            ("pf", ["missing.txt"], 1, [], ["open missing.txt: failed to open or map file "
                                            "(No such file or directory)"], []),
        ]
        programs = {"pc": (parallel_count, MAIN), "pf": (partition_file, "partition_file")}
        for program, args, status, out_parts, err_parts, absent in cases:
            binary, argv0 = programs[program]
            result = run(binary, argv0, args, work)
            problems = []
            if result.returncode != status:
                problems.append(f"exit status {result.returncode}, expected {status}")
            problems += [f"stdout lacks {p!r}" for p in out_parts if p not in result.stdout]
            problems += [f"stderr lacks {p!r}" for p in err_parts if p not in result.stderr]
            problems += [f"printed {p!r}" for p in absent if p in result.stdout + result.stderr]
            if problems:
                failures.append(f"{argv0} {' '.join(args)}: {'; '.join(problems)}\n"
                                f"--- stdout\n{result.stdout}--- stderr\n{result.stderr}")
        masked = masked_checks(parallel_count, work)
        failures += masked
    for failure in failures:
        print("FAILED:", failure)
    print(f"{len(cases) - len(failures) + len(masked)} of {len(cases)} command lines as expected; "
          f"{len(masked)} failures under an affinity mask")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
