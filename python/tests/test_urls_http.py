"""Files behind a real HTTP server: nginx on loopback, serving a temporary
folder. Plans over HTTP equal the local road's; nginx's access log shows
what a plan costs; a Dask cluster reads the ranges where they are; and the
faults a server can have end in errors, not hangs or whole-file reads.

A plan reads plain http(s) URLs through two clients, the `road` of the tests
that take it: quarnel._http's pipelined requests (the default) and fsspec's
aiohttp (QUARNEL_HTTP_CLIENT=fsspec, and whatever the first leaves to it).
nginx logs each request's User-Agent, so a test sees which client asked."""

import concurrent.futures
import gzip
import logging
import collections
import os
import re
import socket
import ssl
import subprocess
import time

import aiohttp
import dask
import pandas
import pytest
from distributed import Client, LocalCluster

import quarnel
import quarnel.dask
from quarnel import _http, _remote
from helpers import quoted_records, sample_records
from http_servers import Nginx, range_ignoring_server, scripted_server, self_signed_certificate, wrong_range_server
from test_dask_csv import same
from test_urls import EDGE_FILES, PARTITIONS, RULES

MiB = 1 << 20
TIMEOUT = 120


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("served")
    with Nginx(root) as server:
        yield root, server


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        yield client


def write_lines(path, size, seed=1):
    """`size` bytes of newline records of uneven length, some quoted with
    newlines inside; written a block at a time."""
    rows = []
    for i in range(20000):
        n = (i * 7919 + seed) % 211
        rows.append(b'%d,"q\n%d",%s\n' % (i, n, b"v" * n) if i % 13 == 0 else b"%d,%s\n" % (i, b"w" * n))
    block = b"".join(rows)
    with open(path, "wb") as f:
        left = size
        while left:
            piece = block[:left]
            f.write(piece)
            left -= len(piece)
    return path


@pytest.fixture(params=["pipelined", "fsspec"])
def road(request, monkeypatch):
    """The client a plan reads plain http(s) URLs with."""
    if request.param == "fsspec":
        monkeypatch.setenv("QUARNEL_HTTP_CLIENT", "fsspec")
    return request.param


def asked_by(road, requests):
    """True when every request came from the client of `road`."""
    agents = {r.agent for r in requests}
    return agents == {"quarnel"} if road == "pipelined" else all(a.startswith("Python/") for a in agents)


def gets(server):
    return [r for r in server.requests() if r.method == "GET"]


@pytest.mark.parametrize("name", EDGE_FILES)
def test_http_plans_what_the_local_road_plans(served, name, road):
    root, server = served
    (root / "edge.txt").write_bytes(EDGE_FILES[name])
    server.clear_log()
    for rule, (delimiter, quote) in RULES.items():
        for partitions in PARTITIONS:
            expected = quarnel.plan_ranges(root / "edge.txt", partitions, delimiter, quote=quote)
            got = quarnel.plan_ranges(server.url("edge.txt"), partitions, delimiter, quote=quote)
            assert got == expected, (rule, partitions)
    assert all(r.range for r in gets(server)), "a GET without Range"
    assert asked_by(road, server.requests())


@pytest.mark.big
def test_a_256_mib_file_plans_as_the_local_road_for_every_rule(served):
    root, server = served
    path = write_lines(root / "big256.csv", 256 * MiB)
    try:
        for rule, (delimiter, quote) in RULES.items():
            for partitions in (2, 64, 1000):
                expected = quarnel.plan_ranges(path, partitions, delimiter, quote=quote, threads=2)
                got = quarnel.plan_ranges(server.url("big256.csv"), partitions, delimiter, quote=quote, threads=2)
                assert got == expected, (rule, partitions)
    finally:
        path.unlink()


@pytest.mark.big
def test_a_plain_plan_of_a_1_gib_file_costs_a_few_small_range_requests_per_target(served):
    root, server = served
    path = write_lines(root / "big1g.txt", 1024 * MiB)
    try:
        server.clear_log()
        got = quarnel.plan_ranges(server.url("big1g.txt"), 64)
        requests = server.requests()
        assert got == quarnel.plan_ranges(path, 64)
    finally:
        path.unlink()
    size = 1024 * MiB
    targets = [j * size // 64 for j in range(1, 64)]
    assert all(r.status in (200, 206) for r in requests)
    assert all(r.range for r in requests if r.method == "GET"), "a request for the whole file"
    assert asked_by("pipelined", requests)
    per_target = {t: [] for t in targets}
    for r in requests:
        if r.method == "GET":
            first = int(r.range.split("=")[1].split("-")[0])
            target = max(t for t in targets if t <= first + 1)  # the look back starts just before its target
            per_target[target].append(r)
    for target, made in per_target.items():
        assert 1 <= len(made) <= 3, (target, made)
        assert sum(r.bytes for r in made) <= 64 * 1024, (target, made)
        # Records here are short: the byte before the target and the 4 KiB after it, in one request.
        assert len(made) == 1 and made[0].bytes <= 4097, (target, made)


def test_a_missing_url_is_file_not_found(served, road):
    _, server = served
    with pytest.raises(FileNotFoundError):
        quarnel.plan_ranges(server.url("no-such-file.txt"), 8)
    with pytest.raises(FileNotFoundError):
        quarnel.read_range(server.url("no-such-file.txt"), 0, 10)


def test_a_server_that_ignores_range_is_refused_not_read_whole(tmp_path, road):
    (tmp_path / "whole.txt").write_bytes(sample_records(3000))
    with range_ignoring_server(tmp_path) as base:
        for attempt in (lambda: quarnel.plan_ranges(f"{base}/whole.txt", 8),
                        lambda: quarnel.read_range(f"{base}/whole.txt", 10, 20)):
            with pytest.raises(OSError, match="answered a range request with status 200 and the whole body"):
                attempt()


@pytest.mark.parametrize("quote", [None, b'"'])  # reads made at once beforehand; reads from the library
def test_a_server_stopped_in_the_middle_of_a_plan_is_an_error_not_a_hang(tmp_path, monkeypatch, quote):
    monkeypatch.setenv("QUARNEL_HTTP_CLIENT", "fsspec")  # the road whose requests this counts
    (tmp_path / "stop.txt").write_bytes(sample_records(50000))
    with Nginx(tmp_path) as server:
        real = _remote.RemoteFile._http_range
        requests = []

        async def request(self, start, end):
            requests.append(start)
            if len(requests) == 3:
                server.stop()
            return await real(self, start, end)

        monkeypatch.setattr(_remote.RemoteFile, "_http_range", request)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            planning = pool.submit(quarnel.plan_ranges, server.url("stop.txt"), 32, quote=quote)
            with pytest.raises(OSError):
                planning.result(timeout=TIMEOUT)
        assert len(requests) >= 3


# Exchanges on the pipelined road: the HEAD, then the first targets' reads made at once (a plain plan) or the
# library's first read (a quote-aware one), then the library's further reads.
@pytest.mark.parametrize("quote, stop_before", [(None, 2), (b'"', 2), (b'"', 3), (b'"', 5)])
def test_a_server_stopped_in_the_middle_of_a_pipelined_plan_is_an_error_not_a_hang(tmp_path, monkeypatch, quote,
                                                                                    stop_before):
    (tmp_path / "stop.txt").write_bytes(sample_records(50000))
    with Nginx(tmp_path) as server:
        real = _http.Connection.exchange
        exchanges = []

        def exchange(self, requests, check):
            exchanges.append(len(requests))
            if len(exchanges) == stop_before:
                server.stop()
            return real(self, requests, check)

        monkeypatch.setattr(_http.Connection, "exchange", exchange)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            planning = pool.submit(quarnel.plan_ranges, server.url("stop.txt"), 32, quote=quote)
            with pytest.raises(ConnectionError, match="cannot connect"):
                planning.result(timeout=TIMEOUT)
        assert len(exchanges) == stop_before


def test_a_server_that_falls_silent_is_a_timeout_not_a_hang(monkeypatch):
    monkeypatch.setattr(_http, "READ_SECONDS", 0.2)
    with socket.create_server(("127.0.0.1", 0)) as silent:  # the kernel accepts; nobody ever answers
        url = f"http://127.0.0.1:{silent.getsockname()[1]}/any.txt"
        with pytest.raises(TimeoutError, match="no answer within"):
            quarnel.plan_ranges(url, 8)


def serving(data, spoil=lambda method, head: head):
    """A script for scripted_server that serves `data` as nginx would (HEAD;
    GET of one range, 206 with Content-Range and an ETag), each answer's head
    passed through spoil(method, head) first."""

    def script(request):
        method = request.split(b" ", 1)[0].decode()
        if method == "HEAD":
            head, body = b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\nETag: "v1"' % len(data), b""
        else:
            first, last = (int(x) for x in re.search(rb"\r\nRange: bytes=(\d+)-(\d+)", request).groups())
            body = data[first:last + 1]
            head = b'HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n' \
                   b'ETag: "v1"' % (first, first + len(body) - 1, len(data), len(body))
        yield spoil(method, head) + b"\r\n\r\n" + body

    return script


def trickled(script, method):
    """`script`, with each answer to `method` sent one byte every half second."""

    def slow(request):
        for piece in script(request):
            if not request.startswith(method.encode()):
                yield piece
                continue
            for i in range(len(piece)):
                yield piece[i:i + 1]
                time.sleep(0.5)

    return slow


def forever_interim(request):
    while True:
        yield b"HTTP/1.1 100 Continue\r\n\r\n"
        time.sleep(0.01)


def planned_in_a_thread(url, **kwargs):
    """plan_ranges(url, 8) in a thread: its result, or what it raised; a
    plan still waiting after TIMEOUT fails the test instead of hanging it."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        planning = pool.submit(quarnel.plan_ranges, url, 8, **kwargs)
        if not concurrent.futures.wait([planning], timeout=TIMEOUT).done:
            pytest.fail(f"the plan of {url} still waits after {TIMEOUT} s")
        return planning.exception() or planning.result()


# Each answer 4 KiB of padding long: one byte every half second is half an hour an answer.
PADDED = b"x" * 4096


@pytest.mark.parametrize("method", ["HEAD", "GET"])
@pytest.mark.parametrize("quote", [None, b'"'])  # the GETs made at once beforehand; the library's, one at a time
def test_a_server_that_trickles_its_answers_fails_within_the_deadline(monkeypatch, road, method, quote):
    monkeypatch.setenv("QUARNEL_HTTP_DEADLINE", "1.5")
    data = sample_records(20000)
    script = serving(data, lambda m, head: head + b"\r\nX-Padding: " + PADDED)
    with scripted_server(trickled(script, method)) as base:
        got = planned_in_a_thread(f"{base}/data.txt", quote=quote)
    assert isinstance(got, TimeoutError) and "deadline of 1.5 s" in str(got), repr(got)


def test_the_deadline_is_a_number_of_seconds(monkeypatch):
    for text in ("soon", "0", "-1", "nan", "inf"):
        monkeypatch.setenv("QUARNEL_HTTP_DEADLINE", text)
        with pytest.raises(ValueError, match="QUARNEL_HTTP_DEADLINE"):
            _http.deadline_seconds()
    monkeypatch.setenv("QUARNEL_HTTP_DEADLINE", "2.5")
    assert _http.deadline_seconds() == 2.5
    monkeypatch.delenv("QUARNEL_HTTP_DEADLINE")
    assert _http.deadline_seconds() == _http.DEADLINE_SECONDS


def test_a_server_that_repeats_interim_answers_is_refused(monkeypatch, road):
    monkeypatch.setenv("QUARNEL_HTTP_DEADLINE", "1.5")  # what ends it on the fsspec road, which waits them out
    with scripted_server(forever_interim) as base:
        got = planned_in_a_thread(f"{base}/data.txt")
    if road == "pipelined":
        assert isinstance(got, _http.BadAnswer) and "interim" in str(got), repr(got)
    else:
        assert isinstance(got, TimeoutError) and "deadline of 1.5 s" in str(got), repr(got)


def in_digits(digits):
    table = str.maketrans("0123456789", digits)
    return lambda m: m[1] + m[2].decode().translate(table).encode()


ARABIC_INDIC, SUPERSCRIPT = "٠١٢٣٤٥٦٧٨٩", "⁰¹²³⁴⁵⁶⁷⁸⁹"
STATUS, LENGTH = rb"^(HTTP/1\.1 )(\d+)", rb"(Content-Length: )(\d+)"


@pytest.mark.parametrize("spoil", [
    lambda head: re.sub(STATUS, in_digits(ARABIC_INDIC), head),
    lambda head: re.sub(LENGTH, in_digits(ARABIC_INDIC), head),
    lambda head: re.sub(LENGTH, in_digits(SUPERSCRIPT), head),
    lambda head: head.replace(b"Content-Length:", b"Content-Length :"),
    lambda head: head.replace(b"Content-Length: ", b"Content-Length: +"),
    lambda head: head.replace(b"Content-Length: ", b"Content-Length: " + b"9" * 5000),
], ids=["status in Arabic-Indic digits", "Content-Length in Arabic-Indic digits", "Content-Length in superscripts",
        "a blank before the colon", "a sign", "5000 digits"])
@pytest.mark.parametrize("method", ["HEAD", "GET"])
def test_an_answer_head_with_numbers_or_names_http_does_not_write_is_refused(tmp_path, road, spoil, method):
    data = sample_records(20000)
    (tmp_path / "data.txt").write_bytes(data)
    script = serving(data, lambda m, head: spoil(head) if m == method else head)
    with scripted_server(script) as base:
        for quote in (None, b'"'):
            got = planned_in_a_thread(f"{base}/data.txt", quote=quote)
            if road == "pipelined":
                assert isinstance(got, _http.BadAnswer), repr(got)
            elif not isinstance(got, (OSError, aiohttp.ClientError)):
                # aiohttp's grammar is its own (newer ones take a blank before the colon); what it lets
                # through, quarnel's checks of the numbers judge: never a bare ValueError, never other bytes.
                assert got == quarnel.plan_ranges(tmp_path / "data.txt", 8, quote=quote), repr(got)


def test_a_content_range_size_in_other_digits_is_refused(tmp_path, road):
    data = sample_records(20000)
    script = serving(data, lambda m, head: re.sub(rb"(Content-Range: bytes \d+-\d+/)(\d+)", in_digits(SUPERSCRIPT),
                                                  head))
    with scripted_server(script) as base:
        for quote in (None, b'"'):
            got = planned_in_a_thread(f"{base}/data.txt", quote=quote)
            assert isinstance(got, OSError) and "with Content-Range 'bytes " in str(got), repr(got)


@pytest.mark.parametrize("change", ["same size", "other size"])
def test_a_file_replaced_in_the_middle_of_a_plan_is_caught_by_its_version(served, monkeypatch, road, change):
    root, server = served
    path = root / "replaced-while-planning.txt"
    data = sample_records(20000)
    path.write_bytes(data)
    os.utime(path, (1_600_000_000, 1_600_000_000))
    real = _remote.RemoteFile._stat

    def stat_then_replace(self):
        version = real(self)
        path.write_bytes(data.upper() if change == "same size" else data + b"one more\n")
        return version

    monkeypatch.setattr(_remote.RemoteFile, "_stat", stat_then_replace)
    for quote in (None, b'"'):
        path.write_bytes(data)
        os.utime(path, (1_600_000_000, 1_600_000_000))
        with pytest.raises(quarnel.Error, match="file changed since it was planned"):
            quarnel.plan_ranges(server.url("replaced-while-planning.txt"), 16, quote=quote)


@pytest.mark.parametrize("fault, error", [
    ("chunked", None),  # not wrong, only not what the pipelined client reads: the fsspec road's
    ("shifted", r"answered the range \[(\d+), \d+\) with Content-Range 'bytes (?!\1-)"),
    ("longer", r"the server sent \d+ bytes for the range \[\d+, \d+\) of \d+ bytes"),
])
def test_range_answers_are_checked_before_their_bytes_are_used(tmp_path, road, fault, error):
    data = sample_records(20000)
    (tmp_path / "data.txt").write_bytes(data)
    expected = quarnel.plan_ranges(tmp_path / "data.txt", 8)
    with wrong_range_server(tmp_path, fault) as base:
        if error is None:
            assert quarnel.plan_ranges(f"{base}/data.txt", 8) == expected
            # The library reads from two threads: both leave the pipelined client for fsspec.
            assert quarnel.plan_ranges(f"{base}/data.txt", 8, quote=b'"', threads=2) == \
                quarnel.plan_ranges(tmp_path / "data.txt", 8, quote=b'"', threads=2)
            assert quarnel.read_range(f"{base}/data.txt", 1000, 5000) == data[1000:5000]
        else:
            with pytest.raises(OSError, match=error):
                quarnel.plan_ranges(f"{base}/data.txt", 8)
            with pytest.raises(OSError, match=error):
                quarnel.read_range(f"{base}/data.txt", 1000, 5000)


@pytest.mark.parametrize("name", ["data.txt", "data.txt.gz"])
def test_a_server_that_closes_in_the_middle_of_a_body_is_an_os_error(tmp_path, road, name):
    """Before, the fsspec road (every read_range, and every compressed URL)
    let aiohttp's ClientPayloadError out, which is no OSError."""
    data = sample_records(20000)
    (tmp_path / "data.txt").write_bytes(data)
    (tmp_path / "data.txt.gz").write_bytes(gzip.compress(data))
    index = quarnel.CompressedIndex.build(tmp_path / "data.txt.gz")
    with wrong_range_server(tmp_path, "closes mid-body") as base:
        url = f"{base}/{name}"
        attempts = [lambda: quarnel.plan_ranges(url, 8), lambda: quarnel.read_range(url, 1000, 50000)]
        if name.endswith(".gz"):
            attempts += [lambda: quarnel.read_range(url, 1000, 50000, index=index),
                         lambda: quarnel.plan_ranges(url, 8, index=index),
                         lambda: quarnel.plan_csv(url, 4)]  # the index built over range reads
        for attempt in attempts:
            with pytest.raises(OSError, match="closed the connection in the middle|ClientPayloadError"):
                attempt()


def test_a_range_answer_without_the_planned_version_is_refused(tmp_path, road):
    """A file replaced by one of the same size would read as the new
    content if an answer that names no version were taken for the planned one."""
    (tmp_path / "data.txt").write_bytes(sample_records(20000))
    with wrong_range_server(tmp_path, "no version") as base:
        for attempt in (lambda: quarnel.plan_ranges(f"{base}/data.txt", 8),
                        lambda: quarnel.plan_ranges(f"{base}/data.txt", 8, quote=b'"'),
                        lambda: quarnel.read_range(f"{base}/data.txt", 1000, 5000)):
            with pytest.raises(quarnel.Error, match="carries no version"):
                attempt()


def test_a_redirect_is_followed_on_the_fsspec_road(served, road):
    root, server = served
    (root / "moving.txt").write_bytes(sample_records(20000))
    server.clear_log()
    for quote in (None, b'"'):
        assert quarnel.plan_ranges(server.url("moved/moving.txt"), 8, quote=quote) == \
            quarnel.plan_ranges(root / "moving.txt", 8, quote=quote)
    requests = server.requests()
    assert {(r.method, r.status) for r in requests if r.path.startswith("/moved/")} <= {("HEAD", 302), ("GET", 302)}
    assert asked_by("fsspec", [r for r in requests if not r.path.startswith("/moved/")])


def asked(server, url, quote):
    """What a plan of `url` asks the server, as a multiset of (method, range)."""
    server.clear_log()
    quarnel.plan_ranges(url, 64, quote=quote)
    requests = server.requests()
    assert asked_by("pipelined", requests)
    return collections.Counter((r.method, r.range) for r in requests)


@pytest.mark.parametrize("keepalive_requests", [1, 7])
def test_a_server_that_closes_kept_alive_connections_is_asked_the_rest_again(served, tmp_path,
                                                                             keepalive_requests):
    """nginx closes a connection after keepalive_requests answers (saying
    so), with the rest of the pipelined requests unread; those go out again
    on a new connection, and no answered one does: the server sees exactly
    the requests of a server that keeps its connections."""
    root, kept = served
    data = sample_records(50000)
    (root / "data.txt").write_bytes(data)
    (tmp_path / "data.txt").write_bytes(data)
    with Nginx(tmp_path, keepalive_requests=keepalive_requests) as server:
        for quote in (None, b'"'):
            assert quarnel.plan_ranges(server.url("data.txt"), 64, quote=quote) == \
                quarnel.plan_ranges(tmp_path / "data.txt", 64, quote=quote)
            assert asked(server, server.url("data.txt"), quote) == asked(kept, kept.url("data.txt"), quote)


@pytest.mark.parametrize("every", [1, 3])  # idle between exchanges; in the middle of pipelined requests
def test_a_server_that_closes_connections_without_a_word_is_asked_the_rest_again(tmp_path, every):
    data = sample_records(20000)
    (tmp_path / "data.txt").write_bytes(data)
    with wrong_range_server(tmp_path, f"drops after {every}") as base:
        for quote in (None, b'"'):
            assert quarnel.plan_ranges(f"{base}/data.txt", 8, quote=quote) == \
                quarnel.plan_ranges(tmp_path / "data.txt", 8, quote=quote)


def plan_in_a_forked_child(url):
    """The plan of `url` made in a child forked from this process (as
    multiprocessing's "fork" makes them), sent back through a pipe."""
    import pickle

    reading, writing = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(reading)
            result = quarnel.plan_ranges(url, 8)
        except BaseException as e:  # noqa: B902 - carried to the parent
            result = e
        with os.fdopen(writing, "wb") as out:
            pickle.dump(result, out)
        os._exit(0)
    os.close(writing)
    with os.fdopen(reading, "rb") as answer:
        result = pickle.load(answer)
    os.waitpid(child, 0)
    return result


def test_plans_to_one_server_share_a_kept_alive_connection_but_not_with_a_forked_child(served, monkeypatch):
    root, server = served
    for name in ("first.txt", "second.txt"):
        (root / name).write_bytes(sample_records(20000))
    expected = quarnel.plan_ranges(root / "first.txt", 8)
    server.clear_log()
    assert quarnel.plan_ranges(server.url("first.txt"), 8) == expected
    assert quarnel.plan_ranges(server.url("second.txt"), 8) == expected
    assert plan_in_a_forked_child(server.url("first.txt")) == expected
    assert quarnel.plan_ranges(server.url("second.txt"), 8) == expected
    monkeypatch.setattr(_http, "IDLE_SECONDS", -1)  # too long idle: never taken again
    assert quarnel.plan_ranges(server.url("first.txt"), 8) == expected
    by_plan = []  # the connections each plan's requests came on; a plan begins with its HEAD
    for r in server.requests():
        if r.method == "HEAD":
            by_plan.append(set())
        by_plan[-1].add(r.connection)
    assert len(by_plan) == 5 and all(len(c) == 1 for c in by_plan), by_plan
    first, second, child, third, stale = (c.pop() for c in by_plan)
    assert first == second == third  # kept between plans
    assert child not in (first, stale) and stale != first  # the child's own; a new one after too long idle


@pytest.fixture
def trusted_certificate(tmp_path, monkeypatch):
    """(certificate, key) that both clients trust for 127.0.0.1 while the test runs."""
    certificate, key = self_signed_certificate(tmp_path)
    monkeypatch.setenv("SSL_CERT_FILE", str(certificate))
    # Both load the trusted certificates once per process: quarnel and aiohttp before 3.10 on first use,
    # later aiohttp when it is imported.
    caches = [_http._tls_context.cache_clear]
    if hasattr(aiohttp.TCPConnector, "_make_ssl_context"):
        caches.append(aiohttp.TCPConnector._make_ssl_context.cache_clear)
    else:
        monkeypatch.setattr(aiohttp.connector, "_SSL_CONTEXT_VERIFIED", aiohttp.connector._make_ssl_context(True))
    for clear in caches:
        clear()
    yield certificate, key
    monkeypatch.delenv("SSL_CERT_FILE")
    for clear in caches:
        clear()


def test_https_plans_what_the_local_road_plans(tmp_path, trusted_certificate, road):
    root = tmp_path / "served"
    root.mkdir()
    (root / "rows.csv").write_bytes(quoted_records(3000))
    with Nginx(root, tls=trusted_certificate) as server:
        assert server.url("rows.csv").startswith("https://")
        for quote in (None, b'"'):
            expected = quarnel.plan_ranges(root / "rows.csv", 16, quote=quote)
            assert quarnel.plan_ranges(server.url("rows.csv"), 16, quote=quote) == expected
        assert asked_by(road, server.requests())


def test_https_with_a_certificate_nobody_trusts_is_refused(tmp_path):
    root = tmp_path / "served"
    root.mkdir()
    (root / "rows.csv").write_bytes(quoted_records(300))
    with Nginx(root, tls=self_signed_certificate(tmp_path)) as server:
        with pytest.raises(ssl.SSLCertVerificationError):
            quarnel.plan_ranges(server.url("rows.csv"), 4)
        assert server.requests() == []


@pytest.mark.parametrize("change", ["same size", "other size"])
def test_a_file_replaced_between_plan_and_compute_is_caught_by_its_version(served, change, road):
    root, server = served
    path = root / "replaced.txt"
    data = sample_records(2000)
    path.write_bytes(data)
    os.utime(path, (1_600_000_000, 1_600_000_000))
    bag = quarnel.dask.read_records(server.url("replaced.txt"), 4)
    blocks = quarnel.dask.read_blocks(server.url("replaced.txt"), 4)
    path.write_bytes(data.upper() if change == "same size" else data + b"one more\n")
    with dask.config.set(scheduler="sync"):
        with pytest.raises(quarnel.Error, match="file changed since it was planned"):
            bag.count().compute()
        with pytest.raises(quarnel.Error, match="file changed since it was planned"):
            dask.compute(*blocks)


def test_records_of_a_url_on_a_cluster_count_as_wc(served, client):
    root, server = served
    path = write_lines(root / "count.txt", 8 * MiB + 12345)
    with open(path, "ab") as f:
        f.write(b"\n")  # wc -l counts line ends: the last record gets one
    wc = int(subprocess.run(["wc", "-l", str(path)], capture_output=True, check=True, text=True).stdout.split()[0])
    bag = quarnel.dask.read_records(server.url("count.txt"), 8)
    assert client.compute(bag.count()).result(timeout=TIMEOUT) == wc
    blocks = quarnel.dask.read_blocks(server.url("count.txt"), 8)
    assert b"".join(f.result(timeout=TIMEOUT) for f in client.compute(blocks)) == path.read_bytes()


def test_read_csv_of_a_url_on_a_cluster_is_pandas_on_the_local_file(served, client):
    root, server = served
    path = root / "rows.csv"
    path.write_bytes(b"id,note,amount\n" + quoted_records(3000).split(b"stray")[0].replace(b"x" * 40, b"7"))
    frame = client.compute(quarnel.dask.read_csv(server.url("rows.csv"), partitions=8)).result(timeout=TIMEOUT)
    same(frame, pandas.read_csv(path))
