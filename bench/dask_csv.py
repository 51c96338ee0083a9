"""quarnel.dask.read_csv against dask.dataframe.read_csv, each with
engine="c" and engine="pyarrow", and against pandas.read_csv, on both
Python stacks in one run: Debian's /usr/bin/python3 and a venv of the
newest releases. Each stack runs in its own process with a 2-worker
distributed.LocalCluster (one thread per worker); each contender computes
the row count and the sum of one column, once to warm up, then --runs times
taking turns with the others; the table gives medians.

    QUARNEL_CORE_LIB=build/release/libquarnel_core.so /usr/bin/python3 bench/dask_csv.py \\
        [--stacks /usr/bin/python3,build/venv-current/bin/python] [--mib 256,1024] [--quoted-mib 256] [--runs 5]

The plain files (--mib) hold rows like 17,"say ""hi"", then go",4211,"a,b,c"
with no line end inside a field, where Dask's reader works; the quoted file
(--quoted-mib, 0 for none) holds line ends inside quoted fields, where it
cuts rows apart. pandas.read_csv parses the one column summed (usecols), as
the Dask readers do once Dask narrows them. --plan cluster adds quarnel with
plan="cluster". Files go to a temporary folder unless --folder names one
(kept, and reused when their size fits). --mismatch-mib adds a file whose
last row holds text in a column of integers, timed to the dtype-mismatch
error; --before REV adds quarnel.dask as it was at git revision REV.
"""

import argparse
import json
import logging
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

TEXTS = ["plain text", 'say ""hi"", then go', "a,b,c", "", '7,""8"",9', "a longer field of words"]
QUOTED_TEXTS = TEXTS + ["two\nlines", 'say ""hi""\nthen go', "x\r\ny", "several\n\nblank\n\nlines"]


def write_rows(path, mib, texts, seed=7):
    """Rows of id,"text",amount,"text" up to `mib` MiB, written in blocks."""
    rng = random.Random(seed)
    with open(path, "w", newline="") as f:
        f.write("id,text,amount,note\n")
        i = 0
        while f.tell() < mib << 20:
            f.write("".join(f'{j},"{rng.choice(texts)}",{rng.randint(-500, 5000)},"{rng.choice(texts)}"\n'
                            for j in range(i, i + 20000)))
            i += 20000


def timed(function):
    start = time.perf_counter()
    try:
        result = list(function())
    except Exception as e:  # Dask's reader fails on the quoted file; that is the point
        result = f"{type(e).__name__}: {str(e).splitlines()[0][:80]}"
    return time.perf_counter() - start, result


# -- one stack: run in its own process -------------------------------------------

def write_mismatch(path, mib):
    """Rows whose amount is an integer, but for text in the very last row:
    the last partition's dtype differs from the sample's."""
    rng = random.Random(3)
    with open(path, "w", newline="") as f:
        f.write("id,amount,name,note\n")
        i = 0
        while f.tell() < mib << 20:
            f.write("".join(f'{j},{rng.randint(0, 9999)},n{j % 97},"some text {j}"\n' for j in range(i, i + 50000)))
            i += 50000
        f.write(f'{i},oops,x,"y"\n')


def contenders(path, plans, before):
    import dask
    import dask.dataframe
    import pandas

    import quarnel.dask

    def rows_and_sum(frame):
        rows, total = dask.compute(frame.shape[0], frame.amount.sum())
        return int(rows), int(total)

    def pandas_reader():
        frame = pandas.read_csv(path, usecols=["amount"])
        return len(frame), int(frame.amount.sum())

    found = []
    if before:
        import quarnel_dask_before

        found.append((f"before ({before}), engine=c", lambda: rows_and_sum(quarnel_dask_before.read_csv(path))))
    if os.path.basename(path).startswith("mismatch-"):  # the time to the dtype-mismatch error
        return found + [("quarnel.dask.read_csv, engine=c", lambda: rows_and_sum(quarnel.dask.read_csv(path))),
                        ("dask.dataframe.read_csv, engine=c", lambda: rows_and_sum(dask.dataframe.read_csv(path)))]
    for engine in ("c", "pyarrow"):
        found.append((f"quarnel.dask.read_csv, engine={engine}",
                      lambda engine=engine: rows_and_sum(quarnel.dask.read_csv(path, engine=engine))))
        if "cluster" in plans:
            found.append((f"quarnel.dask.read_csv, engine={engine}, plan=cluster",
                          lambda engine=engine: rows_and_sum(quarnel.dask.read_csv(path, engine=engine,
                                                                                   plan="cluster"))))
        found.append((f"dask.dataframe.read_csv, engine={engine}",
                      lambda engine=engine: rows_and_sum(dask.dataframe.read_csv(path, engine=engine))))
    found.append(("pandas.read_csv, 1 process", pandas_reader))
    return found


def _write_before(root, revision, folder):
    """quarnel.dask as it was at `revision`, importable as quarnel_dask_before
    from `folder`: a module of its own once, a package quarnel.dask later
    (then the package quarnel of that revision comes along as quarnel_before,
    which its relative imports reach)."""
    show = ["git", "-C", root, "show"]
    single = subprocess.run(show + [f"{revision}:python/quarnel/dask.py"], capture_output=True, text=True)
    if single.returncode == 0:
        with open(os.path.join(folder, "quarnel_dask_before.py"), "w") as f:
            f.write(single.stdout.replace("from . import ", "from quarnel import "))
        return
    archive = subprocess.run(["git", "-C", root, "archive", "--format=tar", revision, "python/quarnel"],
                             check=True, capture_output=True).stdout
    import io
    import shutil
    import tarfile

    target = os.path.join(folder, "quarnel_before")
    shutil.rmtree(target, ignore_errors=True)
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        for member in tar.getmembers():
            if member.isfile():
                path = os.path.join(target, os.path.relpath(member.name, "python/quarnel"))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(tar.extractfile(member).read())
    with open(os.path.join(folder, "quarnel_dask_before.py"), "w") as f:
        f.write("from quarnel_before.dask import read_csv  # noqa: F401\n")


def one_stack(files, runs, plans, before):
    """{file: {contender: (median seconds, result)}} on this interpreter."""
    import dask
    import pandas
    from distributed import Client, LocalCluster

    out = {"versions": f"Dask {dask.__version__}, pandas {pandas.__version__}", "files": {}}
    try:
        import pyarrow

        out["versions"] += f", pyarrow {pyarrow.__version__}"
    except ImportError:
        out["versions"] += ", no pyarrow"
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.ERROR) as cluster, Client(cluster):
        for path in files:
            chosen = contenders(path, plans, before)
            times = {name: [] for name, _ in chosen}
            results = {}
            for _, function in chosen:
                timed(function)  # warm-up: page cache, imports on the workers
            for _ in range(runs):
                for name, function in chosen:
                    seconds, results[name] = timed(function)
                    times[name].append(seconds)
            out["files"][path] = {name: (statistics.median(times[name]), results[name]) for name, _ in chosen}
    return out


# -- the run: every stack, one table ---------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stacks", default="/usr/bin/python3,build/venv-current/bin/python")
    parser.add_argument("--mib", default="256,1024", help="sizes of the plain files, comma-separated")
    parser.add_argument("--quoted-mib", type=int, default=256)
    parser.add_argument("--mismatch-mib", type=int, default=0, help="a file whose last row has text in a "
                        "column of integers: the time to the error")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--plan", default="", help="'cluster' adds quarnel with plan='cluster'")
    parser.add_argument("--folder")
    parser.add_argument("--before", help="a git revision: adds quarnel.dask as it was there")
    parser.add_argument("--one-stack", help=argparse.SUPPRESS)  # a JSON list of files: run them here
    args = parser.parse_args()
    if args.one_stack:
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
        if args.before:  # the module beside the files, for this process and the workers it starts
            folder = os.path.dirname(json.loads(args.one_stack)[0])
            sys.path.insert(0, folder)
            os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [folder, os.environ.get("PYTHONPATH")]))
        print(json.dumps(one_stack(json.loads(args.one_stack), args.runs, args.plan, args.before)))
        return

    with tempfile.TemporaryDirectory() as temporary:
        folder = args.folder or temporary
        os.makedirs(folder, exist_ok=True)
        files = []
        for mib, texts, kind in [(int(m), TEXTS, "plain") for m in args.mib.split(",") if m] + \
                                ([(args.quoted_mib, QUOTED_TEXTS, "quoted")] if args.quoted_mib else []) + \
                                ([(args.mismatch_mib, None, "mismatch")] if args.mismatch_mib else []):
            path = os.path.join(folder, f"{kind}-{mib}mib.csv")
            if not (os.path.exists(path) and 0 <= os.path.getsize(path) - (mib << 20) < 1 << 20):
                write_mismatch(path, mib) if texts is None else write_rows(path, mib, texts)
            files.append(path)
        if args.before:
            root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
            _write_before(root, args.before, folder)
        results = {}
        for stack in args.stacks.split(","):
            python = stack if os.path.isabs(stack) else os.path.abspath(stack)
            if not os.path.exists(python):
                print(f"{stack}: not found, skipped", file=sys.stderr)
                continue
            done = subprocess.run([python, os.path.abspath(__file__), "--one-stack", json.dumps(files),
                                   "--runs", str(args.runs), "--plan", args.plan] +
                                  (["--before", args.before] if args.before else []),
                                  check=True, capture_output=True, text=True)
            results[stack] = json.loads(done.stdout.strip().splitlines()[-1])
        print_table(files, results, args.runs)


def print_table(files, results, runs):
    print(f"medians of {runs} runs; rows and the sum of amount; a 2-worker LocalCluster, one thread each\n")
    for stack, result in results.items():
        print(f"- `{stack}`: {result['versions']}")
    print("\n| File | Reader | " + " | ".join(f"`{s}`" for s in results) + " |")
    print("|---|---|" + "---|" * len(results))
    for path in files:
        names = list(next(iter(results.values()))["files"][path])
        reference = {s: r["files"][path].get("pandas.read_csv, 1 process", (0, None))[1] for s, r in results.items()}
        for i, name in enumerate(names):
            cells = []
            for stack, result in results.items():
                seconds, value = result["files"][path].get(name, (None, "n/a"))
                if isinstance(value, list):
                    shown = f"{seconds:.2f} s" + ("" if value == reference[stack] else f" (wrong: {value})")
                else:
                    shown = f"{value} ({seconds:.2f} s)"
                cells.append(shown)
            label = os.path.basename(path) if i == 0 else ""
            print(f"| {label} | {name} | " + " | ".join(cells) + " |")
    for path in files:
        for stack, result in results.items():
            if "pandas.read_csv, 1 process" not in result["files"][path]:
                continue
            rows = result["files"][path]["pandas.read_csv, 1 process"][1]
            print(f"\n{os.path.basename(path)}, {stack}: pandas gives {rows[0]:,} rows, sum {rows[1]:,}", end="")
    print()


if __name__ == "__main__":
    main()
