#!/usr/bin/python3
"""Files behind HTTP against the local road, side by side in one run.

1. Planning: quarnel.plan_ranges of a file (1 GiB by default) into 64
   partitions over HTTP (nginx on loopback) through each of its two clients
   (quarnel._http's pipelined requests, and fsspec's aiohttp as
   QUARNEL_HTTP_CLIENT=fsspec chooses), against the local path road in mode
   2 (positioned reads); with the requests and bytes nginx logged, and the
   time of one small range request (a round trip), so the HTTP plan can be
   set against "the local plan plus its round trips".
2. Counting on a 2-worker distributed.LocalCluster: quarnel.dask.read_records
   (url, 16).count() against dask.bag.read_text(url, blocksize=size / 16)
   .count(), over the same server.

    QUARNEL_CORE_LIB=build/release/libquarnel_core.so /usr/bin/python3 bench/remote_bench.py [--only plan] [--tls]

--tls serves https:// with a self-signed certificate (made by openssl) that
both clients are told to trust (SSL_CERT_FILE).

Runs are interleaved, so both roads meet the same load; the median is
reported. The file is written to a temporary folder and deleted afterwards.
"""

import argparse
import logging
import os
import statistics
import subprocess
import sys
import tempfile
import time
import http.client
import urllib.parse
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "python" / "tests"))

import quarnel  # noqa: E402
import quarnel.dask  # noqa: E402
from http_servers import Nginx, self_signed_certificate  # noqa: E402

MiB = 1 << 20


def write_lines(path, size):
    block = b"".join(b"%d,%s\n" % (i, b"w" * ((i * 7919) % 211)) for i in range(20000))
    with open(path, "wb") as f:
        left = size - 1
        while left:
            f.write(block[:left])
            left -= min(left, len(block))
        f.write(b"\n")  # wc -l counts line ends: the last record gets one


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def round_trip(url, count=64):
    """The median time of one small range request on a kept-alive
    connection: what the network costs a request, without a client's own
    overhead."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        connection = http.client.HTTPSConnection(parts.hostname, parts.port)
    else:
        connection = http.client.HTTPConnection(parts.hostname, parts.port)
    times = []
    try:
        for i in range(count):
            start = time.perf_counter()
            connection.request("GET", parts.path, headers={"Range": f"bytes={i}-{i}"})
            connection.getresponse().read()
            times.append(time.perf_counter() - start)
    finally:
        connection.close()
    return statistics.median(times)


def planning_over_fsspec(url, partitions):
    os.environ["QUARNEL_HTTP_CLIENT"] = "fsspec"
    try:
        return quarnel.plan_ranges(url, partitions)
    finally:
        del os.environ["QUARNEL_HTTP_CLIENT"]


def planning(server, path, url, partitions, repeats):
    local, remote, old, trips = [], [], [], []
    for _ in range(repeats):
        seconds, local_plan = timed(lambda: quarnel.plan_ranges(path, partitions, mode="pread"))
        local.append(seconds)
        server.clear_log()
        seconds, remote_plan = timed(lambda: quarnel.plan_ranges(url, partitions))
        remote.append(seconds)
        assert remote_plan == local_plan
        requests = server.requests()
        seconds, old_plan = timed(lambda: planning_over_fsspec(url, partitions))
        old.append(seconds)
        assert old_plan == local_plan
        trips.append(round_trip(url))
    gets = [r for r in requests if r.method == "GET"]
    heads = [r for r in requests if r.method == "HEAD"]
    targets = partitions - 1
    print(f"plan of {partitions} partitions of {os.path.getsize(path) / MiB:.0f} MiB, median of {repeats}:")
    print(f"  local path, mode 2 (pread): {statistics.median(local) * 1e3:8.2f} ms")
    scheme = url.split(":")[0].upper()
    print(f"  {scheme} (nginx, loopback), pipelined (quarnel._http): {statistics.median(remote) * 1e3:8.2f} ms")
    print(f"  {scheme} (nginx, loopback), fsspec and aiohttp:        {statistics.median(old) * 1e3:8.2f} ms")
    print(f"  one range request (kept-alive connection, median of 64): {statistics.median(trips) * 1e3:.3f} ms")
    print(f"  requests: {len(heads)} HEAD, {len(gets)} GET with Range, "
          f"{sum(1 for r in gets if not r.range)} without; "
          f"{len(gets) / targets:.2f} GET and {sum(r.bytes for r in gets) / targets / 1024:.2f} KiB per target; "
          f"largest {max(r.bytes for r in gets)} bytes; {sum(r.bytes for r in gets)} bytes in all")
    n = len(gets) + len(heads)
    goal = 2 * statistics.median(local) + n * statistics.median(trips)
    print(f"  goal, 2 x local + {n} round trips: {goal * 1e3:.2f} ms; "
          f"2 x (local + {n} round trips): {2 * (goal - statistics.median(local)) * 1e3:.2f} ms")


def counting(server, path, url, partitions, repeats):
    import dask.bag
    from distributed import Client, LocalCluster

    size = os.path.getsize(path)
    wc = int(subprocess.run(["wc", "-l", str(path)], capture_output=True, check=True, text=True).stdout.split()[0])
    ours, theirs = [], []
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        for _ in range(repeats):
            seconds, n = timed(lambda: client.compute(quarnel.dask.read_records(url, partitions).count()).result())
            ours.append(seconds)
            assert n == wc, (n, wc)
            blocksize = -(-size // partitions)
            seconds, n = timed(lambda: client.compute(dask.bag.read_text(url, blocksize=blocksize).count()).result())
            theirs.append(seconds)
            assert n == wc, (n, wc)
    print(f"count of {wc} records in {partitions} partitions on a 2-worker LocalCluster, median of {repeats}:")
    print(f"  quarnel.dask.read_records(url, {partitions}).count():       {statistics.median(ours):7.2f} s")
    print(f"  dask.bag.read_text(url, blocksize={blocksize}).count(): {statistics.median(theirs):7.2f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--plan-partitions", type=int, default=64)
    parser.add_argument("--count-partitions", type=int, default=16)
    parser.add_argument("--plan-repeats", type=int, default=7)
    parser.add_argument("--count-repeats", type=int, default=3)
    parser.add_argument("--only", choices=("plan", "count"), help="run one of the two comparisons")
    parser.add_argument("--tls", action="store_true", help="https:// with a self-signed certificate")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="quarnel-remote-bench-") as folder, \
            tempfile.TemporaryDirectory(prefix="quarnel-remote-bench-tls-") as keys:
        path = Path(folder) / "lines.csv"
        write_lines(path, args.size_mib * MiB)
        tls = self_signed_certificate(keys) if args.tls else None
        if tls:
            os.environ["SSL_CERT_FILE"] = str(tls[0])  # before either client loads the trusted certificates
        with Nginx(folder, tls=tls) as server:
            url = server.url(path.name)
            if args.only != "count":
                planning(server, path, url, args.plan_partitions, args.plan_repeats)
            if args.only != "plan":
                counting(server, path, url, args.count_partitions, args.count_repeats)


if __name__ == "__main__":
    main()
