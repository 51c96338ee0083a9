"""CSV with line ends inside quoted fields, read four ways: pandas.read_csv
of the whole file; Dask's own dask.dataframe.read_csv with a small block
size and with none (one partition); quarnel.dask.read_csv. The Dask readers
run on a 2-worker distributed.LocalCluster. Each prints its row count, a column's sum and its
median wall time; the row count and sum must match pandas'.

    PYTHONPATH=python QUARNEL_CORE_LIB=build/release/libquarnel_core.so \\
        python3 bench/dask_csv.py [--mib 24] [--blocksize 4MB] [--partitions 2,6] [--runs 5]

The file (written to a temporary folder unless --path names one) holds
rows like 17,"say ""hi""<LF>then go",4211,"two<LF>lines".

With --cluster, the readers at Dask's default block size instead, on the
2-worker LocalCluster: quarnel (plan="client" and plan="cluster") against
dask.dataframe.read_csv on a --cluster-mib quoted CSV without line ends in
fields, and against pandas on one with them (Dask's reader fails there);
where the time goes (each task kind's compute time from the task stream,
the client's own planning, the graph); and the bytes the client process
reads (rchar of /proc/self/io) with each plan on a --client-gib file:

    PYTHONPATH=python QUARNEL_CORE_LIB=build/release/libquarnel_core.so \\
        /usr/bin/python3 bench/dask_csv.py --cluster [--cluster-mib 256] [--client-gib 1] [--runs 3] \\
        [--before REV] [--crossover-mib 64,256,1024]

--before REV adds quarnel.dask as it was at git revision REV (loaded from
`git show REV:python/quarnel/dask.py` as the module quarnel_dask_before, on
the client and the workers) to every comparison, so that a change is
measured against its parent in one run. --crossover-mib times the two plans
side by side on quoted files of those sizes (the crossover that plan="auto"
follows).
"""

import argparse
import logging
import os
import random
import shutil
import statistics
import tempfile
import time

import dask
import dask.dataframe
import pandas
from distributed import Client, LocalCluster

import quarnel.dask

TEXTS = ["plain text", "two\nlines", 'say ""hi""\nthen go', "a,b,c", "", "x\r\ny", "several\n\nblank\n\nlines",
         '7,""8"",9\n10,11,12', "a longer field without any line end at all, just words"]


def write_csv(path, mib, seed=7):
    rng = random.Random(seed)
    target = mib << 20
    with open(path, "w", newline="") as f:
        f.write("id,text,amount,note\n")
        written, i = 0, 0
        while written < target:
            row = f'{i},"{rng.choice(TEXTS)}",{rng.randint(-500, 5000)},"{rng.choice(TEXTS)}"\n'
            f.write(row)
            written += len(row)
            i += 1


PLAIN_TEXTS = ["plain text", 'say ""hi"", then go', "a,b,c", "", '7,""8"",9', "a longer field of words"]


def write_rows(path, mib, texts, seed=7):
    """Rows of id,"text",amount,"text" up to `mib` MiB, written in blocks."""
    rng = random.Random(seed)
    target = mib << 20
    with open(path, "w", newline="") as f:
        f.write("id,text,amount,note\n")
        i = 0
        while f.tell() < target:
            rows = [f'{j},"{rng.choice(texts)}",{rng.randint(-500, 5000)},"{rng.choice(texts)}"\n'
                    for j in range(i, i + 20000)]
            f.write("".join(rows))
            i += 20000


def timed(function):
    start = time.perf_counter()
    try:
        result = function()
    except Exception as e:  # Dask's reader fails on this file; that is the point
        result = f"{type(e).__name__}: {str(e).splitlines()[0][:90]}"
    return time.perf_counter() - start, result


def print_contenders(contenders, times, results, matches):
    """A table of each contender's rows and sum, whether they match the first
    contender's, and its median time."""
    expected = results[contenders[0][0]]
    print(f"| reader | rows, sum of amount | {matches} | median wall time |")
    print("|---|---|---|---|")
    for name, _ in contenders:
        result = results[name]
        shown = f"{result[0]:,}, {result[1]:,}" if isinstance(result, tuple) else result
        print(f"| {name} | {shown} | {'yes' if result == expected else 'no'} "
              f"| {statistics.median(times[name]):.2f} s |")


def run_contenders(contenders, runs):
    """Each (name, function) once to warm up, then `runs` rounds taking turns,
    so that all meet the same load: ({name: [seconds]}, {name: last result})."""
    times = {name: [] for name, _ in contenders}
    results = {}
    for _, function in contenders:
        timed(function)  # warm-up: page cache, worker imports
    for _ in range(runs):
        for name, function in contenders:
            seconds, results[name] = timed(function)
            times[name].append(seconds)
    return times, results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mib", type=int, default=24)
    parser.add_argument("--blocksize", default="4MB")
    parser.add_argument("--partitions", default="2,6", help="comma-separated partition counts")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--path")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        path = args.path or os.path.join(folder, "quoted.csv")
        if not os.path.exists(path):
            write_csv(path, args.mib)
        print(f"{path}: {os.path.getsize(path) / 2**20:.1f} MiB")

        def with_pandas():
            frame = pandas.read_csv(path)
            return len(frame), int(frame.amount.sum())

        def with_dask():
            frame = dask.dataframe.read_csv(path, blocksize=args.blocksize)
            rows, total = dask.compute(frame.amount.size, frame.amount.sum())
            return int(rows), int(total)

        def with_dask_whole():
            frame = dask.dataframe.read_csv(path, blocksize=None)
            rows, total = dask.compute(frame.amount.size, frame.amount.sum())
            return int(rows), int(total)

        def with_quarnel(partitions):
            frame = quarnel.dask.read_csv(path, partitions=partitions)
            rows, total = dask.compute(frame.amount.size, frame.amount.sum())
            return int(rows), int(total)

        contenders = [("pandas.read_csv, whole file, 1 process", with_pandas),
                      (f"dask.dataframe.read_csv, blocksize={args.blocksize}", with_dask),
                      ("dask.dataframe.read_csv, blocksize=None (one partition)", with_dask_whole)]
        contenders += [(f"quarnel.dask.read_csv, {n} partition{'s' if n > 1 else ''}", lambda n=n: with_quarnel(n))
                       for n in map(int, args.partitions.split(","))]
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                          silence_logs=logging.ERROR) as cluster, Client(cluster):
            times, results = run_contenders(contenders, args.runs)
        print_contenders(contenders, times, results, "matches pandas")


def load_before(revision, folder):
    """quarnel.dask as at `revision`, as the module quarnel_dask_before,
    importable by worker processes started after this call."""
    import importlib
    import subprocess
    import sys

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    source = subprocess.run(["git", "-C", root, "show", f"{revision}:python/quarnel/dask.py"], check=True,
                            capture_output=True, text=True).stdout
    with open(os.path.join(folder, "quarnel_dask_before.py"), "w") as f:
        f.write(source.replace("from . import ", "from quarnel import "))
    sys.path.insert(0, folder)
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [folder, os.environ.get("PYTHONPATH")]))
    return importlib.import_module("quarnel_dask_before")


def rchar():
    with open("/proc/self/io", "rb") as f:
        return int(dict(line.split(b": ") for line in f.read().splitlines())[b"rchar"])


def task_kind(key):
    name = str(key)  # the task stream names keys as text
    for part, kind in (("quarnel-csv-summary", "summaries"), ("quarnel-csv-plan", "plan")):
        if part in name:
            return kind
    return "read, parse, sum"


def where_the_time_goes(client, label, build):
    """Wall time of building the frame on the client and of computing rows
    and a sum, and the compute time of each kind of task (from the task
    stream, tasks started during this computation)."""
    from distributed import get_task_stream

    start = time.perf_counter()
    frame = build()
    built = time.perf_counter() - start
    began = time.time()
    with get_task_stream(client) as stream:
        start = time.perf_counter()
        dask.compute(frame.amount.size, frame.amount.sum())
        wall = time.perf_counter() - start
    busy = {}
    for task in stream.data:
        for phase in task["startstops"]:
            if phase["action"] == "compute" and phase["start"] >= began:
                kind = task_kind(task["key"])
                busy[kind] = busy.get(kind, 0.0) + phase["stop"] - phase["start"]
    print(f"| {label} | {built:.2f} s | {wall:.2f} s | " +
          ", ".join(f"{kind} {seconds:.2f} s" for kind, seconds in sorted(busy.items())) +
          f" | {max(0.0, 2 * wall - sum(busy.values())):.2f} s |")


def cluster_main(args):
    folder = tempfile.mkdtemp(dir=args.folder)
    before = load_before(args.before, folder) if args.before else None
    readers = [("quarnel.dask.read_csv", quarnel.dask)] + ([(f"quarnel at {args.before}", before)] if before else [])
    plain, quoted, large = (os.path.join(folder, name) for name in ("plain.csv", "quoted.csv", "large.csv"))
    write_rows(plain, args.cluster_mib, PLAIN_TEXTS)
    write_rows(quoted, args.cluster_mib, TEXTS)
    for path in (plain, quoted):
        print(f"{path}: {os.path.getsize(path) / 2**20:.1f} MiB")

    def rows_and_sum(frame):
        rows, total = dask.compute(frame.amount.size, frame.amount.sum())
        return int(rows), int(total)

    def with_pandas(path):
        frame = pandas.read_csv(path)
        return len(frame), int(frame.amount.sum())

    try:
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                          silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
            for path, first in ((plain, ("dask.dataframe.read_csv", lambda: rows_and_sum(
                    dask.dataframe.read_csv(path)))), (quoted, ("pandas.read_csv, 1 process",
                                                                lambda: with_pandas(path)))):
                contenders = [first]
                if path == quoted:
                    contenders.append(("dask.dataframe.read_csv", lambda: rows_and_sum(dask.dataframe.read_csv(path))))
                contenders += [(f"{label}, plan={plan!r}",
                                lambda module=module, plan=plan: rows_and_sum(module.read_csv(path, plan=plan)))
                               for label, module in readers for plan in ("client", "cluster")]
                times, results = run_contenders(contenders, args.runs)
                print(f"\n{os.path.basename(path)}, {quarnel.dask.read_csv(path).npartitions} partitions at "
                      f"Dask's default block size")
                print_contenders(contenders, times, results, "matches the first")

            print("\nWhere the time goes (one run each; task times summed over both workers; idle is "
                  "2 x wall minus the tasks' time)")
            print("| run | frame built on the client | compute wall | task compute time | idle worker time |")
            print("|---|---|---|---|---|")
            for path in (plain, quoted):
                name = os.path.basename(path)
                count = quarnel.dask.read_csv(path).npartitions
                start = time.perf_counter()
                quarnel.plan_csv(path, count)
                print(f"| {name}: quarnel.plan_csv alone, on the client | {time.perf_counter() - start:.2f} s "
                      f"| | | |")
                start = time.perf_counter()
                dask.compute([dask.delayed(len)(block) for block in quarnel.dask.read_blocks(path, count)])
                print(f"| {name}: reading the ranges alone on the workers (read_blocks) | | "
                      f"{time.perf_counter() - start:.2f} s | | |")
                for label, module in readers:
                    for plan in ("client", "cluster"):
                        where_the_time_goes(client, f"{name}: {label}, plan={plan!r}",
                                            lambda module=module, plan=plan: module.read_csv(path, plan=plan))
            where_the_time_goes(client, f"{os.path.basename(plain)}: dask.dataframe.read_csv",
                                lambda: dask.dataframe.read_csv(plain))

            os.remove(plain)
            if args.crossover_mib:
                crossover(args, readers, folder, rows_and_sum)
            write_rows(large, args.client_gib << 10, TEXTS)
            size = os.path.getsize(large)
            print(f"\n{large}: {size / 2**30:.2f} GiB; bytes the client process reads (rchar) around the "
                  f"call and the compute of rows and a sum, sample=256000")
            print("| plan | client reads | rows, sum of amount | wall time |")
            print("|---|---|---|---|")
            for plan in ("cluster", "client"):
                before, start = rchar(), time.perf_counter()
                result = rows_and_sum(quarnel.dask.read_csv(large, plan=plan))
                seconds, read = time.perf_counter() - start, rchar() - before
                print(f"| {plan!r} | {read:,} bytes ({read / size:.4%} of the file) | {result[0]:,}, "
                      f"{result[1]:,} | {seconds:.1f} s |")
    finally:
        for path in (plain, quoted, large, os.path.join(folder, "quarnel_dask_before.py")):
            if os.path.exists(path):
                os.remove(path)
        shutil.rmtree(os.path.join(folder, "__pycache__"), ignore_errors=True)
        os.rmdir(folder)


def crossover(args, readers, folder, rows_and_sum):
    """The two plans side by side on quoted files of each --crossover-mib
    size, and what plan="auto" chooses for each."""
    print(f"\nThe two plans by file size (quoted line ends in fields; rows and a sum; medians of {args.runs})")
    print("| file | reader | plan='client' | plan='cluster' | plan='auto' plans on |")
    print("|---|---|---|---|---|")
    for mib in map(int, args.crossover_mib.split(",")):
        path = os.path.join(folder, f"crossover-{mib}.csv")
        write_rows(path, mib, TEXTS)
        try:
            contenders = [(f"{label}|{plan}", lambda module=module, plan=plan: rows_and_sum(
                module.read_csv(path, plan=plan))) for label, module in readers for plan in ("client", "cluster")]
            times, results = run_contenders(contenders, args.runs)
            assert len({results[name] for name, _ in contenders}) == 1, results
            for label, module in readers:
                frame = module.read_csv(path)
                auto = "the cluster" if any("quarnel-csv-plan" in str(k) for k in frame.dask) else "the client"
                print(f"| {mib} MiB | {label} | {statistics.median(times[label + '|client']):.2f} s "
                      f"| {statistics.median(times[label + '|cluster']):.2f} s | {auto} |")
        finally:
            os.remove(path)


if __name__ == "__main__":
    import sys

    if "--cluster" in sys.argv:
        cluster_parser = argparse.ArgumentParser()
        cluster_parser.add_argument("--cluster", action="store_true")
        cluster_parser.add_argument("--cluster-mib", type=int, default=256)
        cluster_parser.add_argument("--client-gib", type=int, default=1)
        cluster_parser.add_argument("--runs", type=int, default=3)
        cluster_parser.add_argument("--folder", default=None)
        cluster_parser.add_argument("--before", default=None, help="a git revision to compare with")
        cluster_parser.add_argument("--crossover-mib", default="", help="comma-separated file sizes")
        cluster_main(cluster_parser.parse_args())
    else:
        main()
