"""One read on the cluster, run by the harness on the client host (inside
its namespace, with the interpreter under test): it connects to the
scheduler, reads the CSV at a URL with one reader, computes the rows and one
column's sum, and prints one line of JSON: the result, the time to it, and
the bytes this host's link carried meanwhile (its own counters, so the
connection to the scheduler before the clock starts is not counted).

    client_job.py --scheduler tcp://H:8786 --reader quarnel-cluster --url http://... [--storage-options JSON]
    client_job.py --scheduler tcp://H:8786 --wait-workers N

Readers: quarnel-cluster, quarnel-client, quarnel-auto (quarnel.dask.read_csv
with that plan), dask (dask.dataframe.read_csv), pandas (pandas.read_csv
here, the one column only), read-once (the workers read the file once in
ranges and keep nothing: the time the workers' links need, the bound).
"""

import argparse
import json
import sys
import time
import traceback

LINK = "eth0"
COLUMN = "amount"
READ_ONCE_PIECE = 16 << 20


def link_bytes():
    counters = []
    for name in ("rx_bytes", "tx_bytes"):
        with open(f"/sys/class/net/{LINK}/statistics/{name}") as f:
            counters.append(int(f.read()))
    return counters


def read_range(url, start, end, storage_options):
    """Bytes [start, end) of the object, fetched and dropped piece by piece."""
    import fsspec.core

    fs, path = fsspec.core.url_to_fs(url, **(storage_options or {}))
    got = 0
    for at in range(start, end, READ_ONCE_PIECE):
        got += len(fs.cat_file(path, start=at, end=min(end, at + READ_ONCE_PIECE)))
    return got


def plan_chosen(frame):
    """Which plan quarnel made, from the graph's layer names (cluster plans
    add summary tasks); "unknown" if the graph does not say."""
    try:
        names = " ".join(str(k) for k in frame.__dask_graph__().layers)
    except Exception:  # another graph layout: the link counters still tell
        return "unknown"
    return "cluster" if "summary" in names or "csv-plan" in names else "client"


def run(client, reader, url, storage_options, blocksize):
    """(rows, sum, extra) of the read."""
    import dask

    extra = {}
    if reader.startswith("quarnel-"):
        import quarnel.dask

        options = {} if blocksize is None else {"blocksize": blocksize}
        frame = quarnel.dask.read_csv(url, plan=reader.split("-", 1)[1], storage_options=storage_options,
                                      **options)
        extra["plan"] = plan_chosen(frame)
        extra["partitions"] = frame.npartitions
        rows, total = dask.compute(frame[COLUMN].size, frame[COLUMN].sum())
    elif reader == "dask":
        import dask.dataframe

        options = {} if blocksize is None else {"blocksize": blocksize}
        frame = dask.dataframe.read_csv(url, storage_options=storage_options, **options)
        extra["partitions"] = frame.npartitions
        rows, total = dask.compute(frame[COLUMN].size, frame[COLUMN].sum())
    elif reader == "pandas":
        import pandas

        frame = pandas.read_csv(url, usecols=[COLUMN], storage_options=storage_options)
        rows, total = len(frame), frame[COLUMN].sum()
    elif reader == "read-once":
        import fsspec.core

        fs, path = fsspec.core.url_to_fs(url, **(storage_options or {}))
        size = fs.size(path)
        workers = len(client.scheduler_info()["workers"])
        step = max(READ_ONCE_PIECE, -(-size // (4 * workers)))  # a few ranges per worker
        futures = client.map(read_range, [url] * len(range(0, size, step)), range(0, size, step),
                             [min(size, s + step) for s in range(0, size, step)],
                             storage_options=storage_options, pure=False)
        rows, total = None, sum(client.gather(futures))
    else:
        raise SystemExit(f"unknown reader {reader!r}")
    return (None if rows is None else int(rows)), int(total), extra


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scheduler", required=True)
    parser.add_argument("--reader")
    parser.add_argument("--url")
    parser.add_argument("--storage-options", default="null")
    parser.add_argument("--blocksize", default=None)
    parser.add_argument("--wait-workers", type=int)
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()

    from distributed import Client

    with Client(args.scheduler, timeout=args.timeout) as client:
        if args.wait_workers:
            client.wait_for_workers(args.wait_workers, timeout=args.timeout)
            hosts = sorted(w["host"] for w in client.scheduler_info()["workers"].values())
            print(json.dumps({"workers": hosts}), flush=True)
            return
        storage_options = json.loads(args.storage_options)
        before = link_bytes()
        start = time.perf_counter()
        try:
            rows, total, extra = run(client, args.reader, args.url, storage_options, args.blocksize)
            result = {"rows": rows, "sum": total, **extra}
        except Exception as e:  # dask's reader fails on quoted line ends: that is a result too
            result = {"error": f"{type(e).__name__}: {str(e).splitlines()[0][:120] if str(e) else ''}"}
            traceback.print_exc(file=sys.stderr)
        seconds = time.perf_counter() - start
        after = link_bytes()
        result.update(seconds=seconds, client_rx=after[0] - before[0], client_tx=after[1] - before[1])
        print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
