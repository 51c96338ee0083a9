"""quarnel.dask.read_csv of a gzip file against dask.dataframe.read_csv of the
same file (one partition: Dask reads a compressed file whole) and
pandas.read_csv, side by side in one run on a 2-worker LocalCluster (one
thread per worker): rows and the sum of one column, the median time of
--runs, and the largest peak memory of a worker (pandas: its process's).

    QUARNEL_CORE_LIB=build/release/libquarnel_core.so /usr/bin/python3 bench/dask_compressed.py \\
        [--mib 1024] [--level 6] [--runs 3] [--blocksize 64MiB] [--folder build/bench]

The CSV is dask_csv.py's plain sample (rows like 17,"a,b,c",4211,"..."),
compressed with `gzip -LEVEL` (one member); files are kept in --folder and
reused when their size fits. The workers are restarted before every run, so
that each run's peak is its own (ru_maxrss) and quarnel's index is built
anew on each: a run costs the index, the plan and the parse.
"""

import argparse
import logging
import os
import resource
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
sys.path.insert(0, HERE)


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def warm():
    import pandas  # noqa: F401

    import quarnel.dask  # noqa: F401


def pandas_in_a_process(path):
    """(seconds, (rows, sum), peak KiB) of pandas.read_csv in a fresh process."""
    code = ("import resource, sys, time, pandas\n"
            "t = time.perf_counter()\n"
            "f = pandas.read_csv(sys.argv[1], usecols=['amount'])\n"
            "print(time.perf_counter() - t, len(f), int(f.amount.sum()),"
            " resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n")
    out = subprocess.run([sys.executable, "-c", code, path], check=True, capture_output=True, text=True).stdout
    seconds, rows, total, peak = out.split()
    return float(seconds), (int(rows), int(total)), int(peak)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--level", type=int, default=6)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--blocksize", default="64MiB")
    parser.add_argument("--folder", default=os.path.join(HERE, "..", "build", "bench"))
    args = parser.parse_args()

    import dask
    import dask.dataframe
    import pandas
    from distributed import Client, LocalCluster

    import dask_csv
    import quarnel
    import quarnel.dask

    os.makedirs(args.folder, exist_ok=True)
    plain = os.path.abspath(os.path.join(args.folder, f"plain-{args.mib}mib.csv"))
    if not (os.path.exists(plain) and 0 <= os.path.getsize(plain) - (args.mib << 20) < 1 << 20):
        dask_csv.write_rows(plain, args.mib, dask_csv.TEXTS)
    packed = f"{plain}.level{args.level}.gz"
    if not os.path.exists(packed) or os.path.getmtime(packed) < os.path.getmtime(plain):
        with open(packed, "wb") as out:
            subprocess.run(["gzip", f"-{args.level}", "-c", plain], stdout=out, check=True)

    def rows_and_sum(frame):
        rows, total = dask.compute(frame.shape[0], frame.amount.sum())
        return int(rows), int(total)

    contenders = [
        (f"quarnel.dask.read_csv, blocksize={args.blocksize}",
         lambda: rows_and_sum(quarnel.dask.read_csv(packed, blocksize=args.blocksize))),
        ("dask.dataframe.read_csv, blocksize=None (one partition)",
         lambda: rows_and_sum(dask.dataframe.read_csv(packed, blocksize=None))),
    ]
    times = {name: [] for name, _ in contenders + [("pandas.read_csv, 1 process", None)]}
    peaks = {name: [] for name in times}
    results, partitions = {}, {}
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        partitions[contenders[0][0]] = quarnel.dask.read_csv(packed, blocksize=args.blocksize).npartitions
        for _ in range(args.runs):
            for name, function in contenders:
                client.restart()
                client.run(warm)
                start = time.perf_counter()
                results[name] = function()
                times[name].append(time.perf_counter() - start)
                peaks[name].append(max(client.run(peak_kib).values()))
            seconds, results["pandas.read_csv, 1 process"], peak = pandas_in_a_process(packed)
            times["pandas.read_csv, 1 process"].append(seconds)
            peaks["pandas.read_csv, 1 process"].append(peak)
        start = time.perf_counter()
        index = quarnel.CompressedIndex.build(packed)
        index_seconds = time.perf_counter() - start
    start = time.perf_counter()
    subprocess.run(f"gzip -dc '{packed}' > /dev/null", shell=True, check=True)
    gunzip_seconds = time.perf_counter() - start

    print(f"{os.path.getsize(plain) / 2**20:.0f} MiB of CSV as gzip -{args.level}: "
          f"{os.path.getsize(packed) / 2**20:.0f} MiB; Dask {dask.__version__}, pandas {pandas.__version__}; "
          f"a 2-worker LocalCluster, one thread each; medians of {args.runs} runs\n")
    print("| Reader | partitions | rows | sum of amount | seconds | largest worker peak (MiB) |")
    print("|---|---|---|---|---|---|")
    for name in times:
        print(f"| {name} | {partitions.get(name, 1)} | {results[name][0]} | {results[name][1]} | "
              f"{statistics.median(times[name]):.1f} | {statistics.median(peaks[name]) / 1024:.0f} |")
    print(f"\nfor reference, in this process: CompressedIndex.build {index_seconds:.1f} s "
          f"({index.checkpoints} checkpoints, {len(index.to_bytes()) / 2**20:.2f} MiB), "
          f"gzip -dc > /dev/null {gunzip_seconds:.1f} s")


if __name__ == "__main__":
    main()
