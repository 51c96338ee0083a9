#!/usr/bin/python3
"""Files behind HTTP against the local road, side by side in one run.

1. Planning: quarnel.plan_ranges of a file (1 GiB by default) into 64 and
   1024 partitions over HTTP (nginx on loopback), straight and through a
   delaying proxy that gives the link a round trip of --rtt-ms (5 ms by
   default), against the local path road in mode 2 (positioned reads).
   Three clients make the plan's requests: quarnel._http's pipelined
   requests on one connection, fsspec's aiohttp (as QUARNEL_HTTP_CLIENT=
   fsspec chooses), and a pool of kept-alive http.client connections, one
   per thread, each batch spread over them (--pool sizes). With the
   requests and bytes nginx logged, and the time of one small range request
   (a round trip), so a plan can be set against "the local plan plus its
   round trips".
2. Counting on a 2-worker distributed.LocalCluster: quarnel.dask.read_records
   (url, 16).count() against dask.bag.read_text(url, blocksize=size / 16)
   .count(), over the same server.

    QUARNEL_CORE_LIB=build/release/libquarnel_core.so /usr/bin/python3 bench/remote_bench.py [--only plan] [--tls]

--tls serves https:// with a self-signed certificate (made by openssl) that
every client is told to trust (SSL_CERT_FILE).

The proxy runs in a process of its own, so its work does not take the
clients' interpreter lock: each piece read from one side is written to the
other --rtt-ms / 2 after it arrived, in order, on every connection at once
(a link's latency, with loopback's bandwidth).

Runs are interleaved, so both roads meet the same load; the median is
reported. The file is written to a temporary folder and deleted afterwards.
"""

import argparse
import asyncio
import concurrent.futures
import contextlib
import logging
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import http.client
import urllib.parse
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "python" / "tests"))

import quarnel  # noqa: E402
import quarnel.dask  # noqa: E402
from quarnel import _http  # noqa: E402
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


def connect(url):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        return http.client.HTTPSConnection(parts.hostname, parts.port, timeout=60)
    return http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)


def round_trip(url, count=64):
    """The median time of one small range request on a kept-alive
    connection: what the network costs a request, without a client's own
    overhead."""
    connection = connect(url)
    times = []
    try:
        for i in range(count):
            start = time.perf_counter()
            connection.request("GET", urllib.parse.urlsplit(url).path, headers={"Range": f"bytes={i}-{i}"})
            connection.getresponse().read()
            times.append(time.perf_counter() - start)
    finally:
        connection.close()
    return statistics.median(times)


# -- the delaying proxy ---------------------------------------------------------

async def _carry(reader, writer, delay):
    """Everything from reader to writer, each piece `delay` seconds after it came."""
    pieces = asyncio.Queue()

    async def read():
        while True:
            data = await reader.read(1 << 16)
            await pieces.put((time.monotonic() + delay, data))
            if not data:
                return

    async def write():
        while True:
            due, data = await pieces.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    try:
        await asyncio.gather(read(), write())
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


def _run_proxy(target_port, delay, ready):
    async def serve():
        async def client(reader, writer):
            try:
                upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", target_port)
            except OSError:
                writer.close()
                return
            await asyncio.gather(_carry(reader, upstream_writer, delay), _carry(upstream_reader, writer, delay))

        server = await asyncio.start_server(client, "127.0.0.1", 0, backlog=1024)
        ready.send(server.sockets[0].getsockname()[1])
        await server.serve_forever()

    asyncio.run(serve())


@contextlib.contextmanager
def delaying_proxy(target_port, rtt):
    """A TCP proxy on loopback to target_port whose round trip is `rtt`
    seconds; yields its port."""
    context = multiprocessing.get_context("fork")
    receiving, sending = context.Pipe(duplex=False)
    process = context.Process(target=_run_proxy, args=(target_port, rtt / 2, sending), daemon=True)
    process.start()
    try:
        if not receiving.poll(20):
            raise RuntimeError("the delaying proxy did not start")
        yield receiving.recv()
    finally:
        process.terminate()
        process.join()


# -- the contenders -------------------------------------------------------------

class ClientPool:
    """Kept-alive http.client connections, one per thread of a pool, in
    place of quarnel._http.Connection (same request(), exchange(), close()):
    a batch's requests are spread over the threads, each asking its own
    connection one request at a time. Connections outlive a plan, as the
    pipelined client's does."""

    def __init__(self, url, threads):
        self.url = url
        self.target = urllib.parse.urlsplit(url).path
        self.threads = threads
        self.local = threading.local()
        self.executor = concurrent.futures.ThreadPoolExecutor(threads)

    def request(self, method, headers=()):
        return method, {"User-Agent": "quarnel-pool", "Accept-Encoding": "identity", **dict(headers)}

    def _one(self, index, request, check):
        method, headers = request
        connection = getattr(self.local, "connection", None)
        if connection is not None:
            try:
                connection.request(method, self.target, headers=headers)
                answer = connection.getresponse()
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                connection.close()  # closed by the server while idle: asked again on a new one, as urllib3 does
                connection = None
        if connection is None:
            connection = self.local.connection = connect(self.url)
            connection.request(method, self.target, headers=headers)
            answer = connection.getresponse()
        check(index, answer.status, answer.reason, answer.headers)
        return answer.status, answer.headers, answer.read()

    def exchange(self, requests, check):
        if len(requests) == 1:  # a lone request needs no other thread
            return [self.executor.submit(self._one, 0, requests[0], check).result()]
        return list(self.executor.map(lambda item: self._one(item[0], item[1], check), enumerate(requests)))

    def close(self):
        pass

    def shutdown(self):
        self.executor.shutdown()


@contextlib.contextmanager
def contender(name, pools):
    """The client `name` in place for the plans made in the block."""
    if name == "fsspec":
        os.environ["QUARNEL_HTTP_CLIENT"] = "fsspec"
        try:
            yield
        finally:
            del os.environ["QUARNEL_HTTP_CLIENT"]
    elif name.startswith("pool"):
        real = _http.connection_for
        _http.connection_for = lambda url, storage_options: pools[name, url]
        try:
            yield
        finally:
            _http.connection_for = real
    else:
        yield


CONTENDERS = {
    "pipelined": "pipelined, one connection (quarnel._http)",
    "fsspec": "fsspec and aiohttp (QUARNEL_HTTP_CLIENT=fsspec)",
}


def planning(server, path, links, partitions, repeats, pool_sizes):
    """A table of plan times: for each link (name, url), each contender."""
    names = list(CONTENDERS) + [f"pool {n}" for n in pool_sizes]
    labels = dict(CONTENDERS, **{f"pool {n}": f"{n} kept-alive http.client connections, one per thread"
                                 for n in pool_sizes})
    pools = {(f"pool {n}", url): ClientPool(url, n) for n in pool_sizes for _, url in links}
    local = []
    times = {(link, name): [] for link, _ in links for name in names}
    trips = {link: [] for link, _ in links}
    requests = None
    try:
        for _ in range(repeats):
            seconds, local_plan = timed(lambda: quarnel.plan_ranges(path, partitions, mode="pread"))
            local.append(seconds)
            for link, url in links:
                for name in names:
                    server.clear_log()
                    with contender(name, pools):
                        seconds, plan = timed(lambda: quarnel.plan_ranges(url, partitions))
                    assert plan == local_plan, (link, name)
                    times[link, name].append(seconds)
                    if name == "pipelined":
                        requests = server.requests()
                trips[link].append(round_trip(url))
    finally:
        for pool in pools.values():
            pool.shutdown()
    gets = [r for r in requests if r.method == "GET"]
    heads = [r for r in requests if r.method == "HEAD"]
    targets = partitions - 1
    ms = lambda values: f"{statistics.median(values) * 1e3:.2f} ms"  # noqa: E731
    print(f"plan of {partitions} partitions of {os.path.getsize(path) / MiB:.0f} MiB, median of {repeats}:")
    print(f"| | {' | '.join(link for link, _ in links)} |")
    print(f"|---|{'---|' * len(links)}")
    print(f"| local path, mode 2 (pread) | {' | '.join(ms(local) for _ in links)} |")
    for name in names:
        print(f"| {labels[name]} | {' | '.join(ms(times[link, name]) for link, _ in links)} |")
    print(f"| one range request (http.client, kept-alive connection, median of 64) | "
          f"{' | '.join(ms(trips[link]) for link, _ in links)} |")
    print(f"  requests: {len(heads)} HEAD, {len(gets)} GET with Range, "
          f"{sum(1 for r in gets if not r.range)} without; "
          f"{len(gets) / targets:.2f} GET and {sum(r.bytes for r in gets) / targets / 1024:.2f} KiB per target; "
          f"largest {max(r.bytes for r in gets)} bytes; {sum(r.bytes for r in gets)} bytes in all")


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
    parser.add_argument("--plan-partitions", type=int, nargs="+", default=[64, 1024])
    parser.add_argument("--rtt-ms", type=float, default=5.0, help="the round trip the delaying proxy adds")
    parser.add_argument("--pool", type=int, nargs="+", default=[8, 64], help="sizes of the http.client pools")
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
                with delaying_proxy(server.port, args.rtt_ms / 1e3) as port:
                    delayed = url.replace(f":{server.port}/", f":{port}/")
                    links = [("loopback", url), (f"loopback + {args.rtt_ms:g} ms round trip", delayed)]
                    for partitions in args.plan_partitions:
                        planning(server, path, links, partitions, args.plan_repeats, args.pool)
            if args.only != "plan":
                counting(server, path, url, args.count_partitions, args.count_repeats)


if __name__ == "__main__":
    main()
