"""CSV with line ends inside quoted fields, read four ways: pandas.read_csv
of the whole file; Dask's own dask.dataframe.read_csv with a small block
size and with none (one partition); quarnel.dask.read_csv. The Dask readers
run on a 2-worker distributed.LocalCluster. Each prints its row count, a column's sum and its
median wall time; the row count and sum must match pandas'.

    PYTHONPATH=python QUARNEL_CORE_LIB=build/release/libquarnel_core.so \\
        python3 bench/dask_csv.py [--mib 24] [--blocksize 4MB] [--partitions 2,6] [--runs 5]

The file (written to a temporary folder unless --path names one) holds
rows like 17,"say ""hi""<LF>then go",4211,"two<LF>lines".
"""

import argparse
import logging
import os
import random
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


def timed(function):
    start = time.perf_counter()
    try:
        result = function()
    except Exception as e:  # Dask's reader fails on this file; that is the point
        result = f"{type(e).__name__}: {str(e).splitlines()[0][:90]}"
    return time.perf_counter() - start, result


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
            frame = quarnel.dask.read_csv(path, partitions)
            rows, total = dask.compute(frame.amount.size, frame.amount.sum())
            return int(rows), int(total)

        contenders = [("pandas.read_csv, whole file, 1 process", with_pandas),
                      (f"dask.dataframe.read_csv, blocksize={args.blocksize}", with_dask),
                      ("dask.dataframe.read_csv, blocksize=None (one partition)", with_dask_whole)]
        contenders += [(f"quarnel.dask.read_csv, {n} partition{'s' if n > 1 else ''}", lambda n=n: with_quarnel(n))
                       for n in map(int, args.partitions.split(","))]
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                          silence_logs=logging.ERROR) as cluster, Client(cluster):
            times = {name: [] for name, _ in contenders}
            results = {}
            for _, function in contenders:
                timed(function)  # warm-up: page cache, worker imports
            for _ in range(args.runs):
                for name, function in contenders:
                    seconds, results[name] = timed(function)
                    times[name].append(seconds)
        expected = results[contenders[0][0]]
        print("| reader | rows, sum of amount | matches pandas | median wall time |")
        print("|---|---|---|---|")
        for name, _ in contenders:
            result = results[name]
            shown = f"{result[0]:,}, {result[1]:,}" if isinstance(result, tuple) else result
            print(f"| {name} | {shown} | {'yes' if result == expected else 'no'} "
                  f"| {statistics.median(times[name]):.2f} s |")


if __name__ == "__main__":
    main()
