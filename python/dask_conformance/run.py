"""Runs the user-facing tests of the installed Dask's own test_csv.py twice
with this interpreter, once with Dask's read_csv and once with
quarnel.dask.read_csv in its place (swap_reader.py), and prints how many
cases each reader passes and every case that only one of them passes, with
the first line of the failure.

    PYTHON run.py [--fail-under PERCENT] [--junit-dir DIR] [-- PYTEST ARGS]

quarnel must be importable (PYTHONPATH=python, QUARNEL_CORE_LIB if the
library is not in a build directory of the checkout). The exit status is 0
unless quarnel passes fewer than PERCENT of the cases Dask's reader passes
(no bound by default: a measure, not a gate), or a run could not be made.
"""

import argparse
import importlib.util
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from collections import Counter
from pathlib import Path

HERE = Path(__file__).resolve().parent


def dask_tests():
    found = importlib.util.find_spec("dask.dataframe.io.tests.test_csv")
    if found is None or found.origin is None:
        raise SystemExit("the installed Dask ships no dask/dataframe/io/tests/test_csv.py")
    return Path(found.origin)


def run(reader, tests, work, extra):
    """{case: (outcome, first line of its message)} of one reader's run."""
    junit = work / f"{reader}.xml"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(HERE), os.environ.get("PYTHONPATH")])))
    # Dask's tests write their files into the current directory.
    cwd = work / reader
    cwd.mkdir()
    command = [sys.executable, "-m", "pytest", "-q", "-c", str(HERE / "pytest.ini"), "--rootdir", str(cwd),
               f"--reader={reader}", f"--junitxml={junit}", "-o", "junit_family=xunit1", str(tests), *extra]
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode not in (0, 1) or not junit.exists():
        sys.stdout.write(done.stdout)
        raise SystemExit(f"pytest with --reader={reader} stopped with status {done.returncode}")
    cases = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        outcome, message = "passed", ""
        for child in case:
            if child.tag in ("failure", "error", "skipped"):
                outcome = {"failure": "failed", "error": "error", "skipped": "skipped"}[child.tag]
                message = (child.get("message") or child.text or "").strip().splitlines()
                message = message[0][:160] if message else ""
                break
        cases[case.get("name")] = (outcome, message)
    return cases


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fail-under", type=float, default=None, metavar="PERCENT")
    parser.add_argument("--junit-dir", type=Path, default=None, help="keep both runs' JUnit files here")
    parser.add_argument("pytest_args", nargs="*")
    args = parser.parse_args()
    import dask
    import pandas

    tests = dask_tests()
    with tempfile.TemporaryDirectory(prefix="dask-conformance-") as scratch:
        work = args.junit_dir.resolve() if args.junit_dir else Path(scratch)
        work.mkdir(parents=True, exist_ok=True)
        results = {reader: run(reader, tests, Path(tempfile.mkdtemp(dir=work)), args.pytest_args)
                   for reader in ("dask", "quarnel")}

    dask_cases, quarnel_cases = results["dask"], results["quarnel"]
    judged = [c for c in dask_cases if dask_cases[c][0] != "skipped"]
    dask_passed = [c for c in judged if dask_cases[c][0] == "passed"]
    quarnel_passed = [c for c in dask_passed if quarnel_cases.get(c, ("missing",))[0] == "passed"]
    print(f"Dask {dask.__version__}, pandas {pandas.__version__}, Python {sys.version.split()[0]}: {tests}")
    print(f"  Dask's reader passes {len(dask_passed)} of {len(judged)} cases "
          f"({len(dask_cases) - len(judged)} skipped by Dask's own marks)")
    share = 100.0 * len(quarnel_passed) / len(dask_passed) if dask_passed else 100.0
    print(f"  quarnel's reader passes {len(quarnel_passed)} of those {len(dask_passed)} ({share:.0f}%)")
    for title, cases in (
            ("passed by Dask's reader, not by quarnel's",
             [c for c in dask_passed if c not in quarnel_passed]),
            ("passed by quarnel's reader, not by Dask's",
             [c for c in judged if dask_cases[c][0] != "passed" and quarnel_cases.get(c, ("",))[0] == "passed"])):
        if cases:
            print(f"  {title}:")
            for case in cases:
                outcome, message = quarnel_cases.get(case, ("missing", "")) if "not by quarnel" in title \
                    else dask_cases[case]
                print(f"    {case}: {outcome}: {message}")
    reasons = Counter(quarnel_cases.get(c, ("missing", ""))[1].split(":")[0] or "(no message)"
                      for c in dask_passed if c not in quarnel_passed)
    if len(reasons) > 1:
        print("  quarnel's failures by kind: " + "; ".join(f"{n} {kind}" for kind, n in reasons.most_common()))
    if args.fail_under is not None and share < args.fail_under:
        print(f"quarnel passes {share:.0f}% of Dask's passing cases, under {args.fail_under:g}%")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
