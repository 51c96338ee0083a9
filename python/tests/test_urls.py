"""Files behind URLs without a server: memory:// and file:// through fsspec
plan exactly as the local path road does, read exactly their ranges, carry
the reader's own exceptions, and bind every Dask task to the planned
version."""

import collections
import io
import random
import traceback

import dask
import fsspec
import pandas
import pytest
import yarl

import quarnel
import quarnel.dask
from quarnel import _http, _remote
from helpers import quoted_records, sample_records
from test_dask_csv import same

EDGE_FILES = {
    "empty": b"",
    "one byte": b"x",
    "one newline": b"\n",
    "no delimiter": b"no delimiter at all, " * 30,
    "only delimiters": b"\n" * 50,
    "ends with a delimiter": b"a\nb\n",
    "mixed line ends": sample_records(300),
    "a long first line": b"y" * 20000 + b"\n" + b"short\n" * 3000,
    "quoted fields": quoted_records(400),
}
PARTITIONS = [1, 2, 3, 7, 64, 10 ** 6]
RULES = {  # delimiter, quote
    "newline": (b"\n", None),
    "byte string": (b"\r\n", None),
    "quote parity": (b"\n", b'"'),
}


@pytest.fixture
def memory():
    fs = fsspec.filesystem("memory")
    yield fs
    if fs.exists("/quarnel-tests"):
        fs.rm("/quarnel-tests", recursive=True)


def put(fs, tmp_path, name, data):
    """The same bytes as memory://quarnel-tests/<name> and as a local file."""
    fs.pipe(f"/quarnel-tests/{name}", data)
    local = tmp_path / name
    local.write_bytes(data)
    return f"memory://quarnel-tests/{name}", local


@pytest.mark.parametrize("rule", RULES)
@pytest.mark.parametrize("name", EDGE_FILES)
def test_urls_plan_what_the_local_road_plans(memory, tmp_path, name, rule):
    url, local = put(memory, tmp_path, "edge.txt", EDGE_FILES[name])
    delimiter, quote = RULES[rule]
    for partitions in PARTITIONS:
        expected = quarnel.plan_ranges(local, partitions, delimiter, quote=quote)
        assert quarnel.plan_ranges(url, partitions, delimiter, quote=quote) == expected, partitions
        assert quarnel.plan_ranges(local.as_uri(), partitions, delimiter, quote=quote) == expected, partitions


def test_read_range_reads_exactly_the_range_of_a_url(memory, tmp_path):
    data = sample_records(200)
    url, _ = put(memory, tmp_path, "r.txt", data)
    for start, end in [(0, 0), (0, 1), (5, 77), (len(data) - 3, len(data)), (0, len(data))]:
        assert quarnel.read_range(url, start, end) == data[start:end]
    with pytest.raises(EOFError):
        quarnel.read_range(url, 0, len(data) + 1)


def test_a_missing_object_is_file_not_found(memory):
    with pytest.raises(FileNotFoundError):
        quarnel.plan_ranges("memory://quarnel-tests/missing.txt", 4)
    with pytest.raises(FileNotFoundError):
        quarnel.read_range("memory://quarnel-tests/missing.txt", 0, 1)


class Refused(Exception):
    pass


# A plain plan of 2 reads once, from the library's callback; one of 16 reads
# its targets' first windows beforehand; a quote plan reads from the callback.
@pytest.mark.parametrize("quote, partitions, failing_read",
                         [(None, 2, 1), (None, 16, 1), (None, 16, 2), (b'"', 16, 1), (b'"', 16, 2)])
def test_an_exception_in_a_read_reaches_the_caller_as_itself(memory, tmp_path, monkeypatch, quote, partitions,
                                                             failing_read):
    url, _ = put(memory, tmp_path, "q.txt", quoted_records(20000))
    real = _remote.RemoteFile.read
    calls = []

    def read(self, start, end):
        calls.append(start)
        if len(calls) == failing_read:
            raise_refused(start)
        return real(self, start, end)

    def raise_refused(start):
        raise Refused(f"no reading at {start}")

    monkeypatch.setattr(_remote.RemoteFile, "read", read)
    with pytest.raises(Refused, match="no reading at") as caught:
        quarnel.plan_ranges(url, partitions, quote=quote)
    assert "raise_refused" in "".join(traceback.format_tb(caught.value.__traceback__))
    assert len(calls) == failing_read  # the plan ended at the failure


# -- Dask, on the synchronous scheduler: memory:// lives in this process -------

@pytest.fixture
def sync():
    with dask.config.set(scheduler="sync"):
        yield


def test_blocks_and_records_of_a_url_are_the_local_ones(memory, tmp_path, sync):
    data = sample_records(3000)
    url, local = put(memory, tmp_path, "d.txt", data)
    blocks = quarnel.dask.read_blocks(url, 8)
    assert b"".join(dask.compute(*blocks)) == data
    assert [len(b) for b in dask.compute(*blocks)] == [e - s for s, e in quarnel.plan_ranges(local, 8)]
    records = quarnel.dask.read_records(url, 8, b"\r\n", encoding="ascii")
    assert records.compute() == quarnel.dask.read_records(local, 8, b"\r\n", encoding="ascii").compute()


def test_read_csv_of_a_url_is_pandas_on_the_local_file(memory, tmp_path, sync):
    data = b"id,text,amount\n" + b"".join(b'%d,"line %d\nwith, a newline",%d.5\n' % (i, i, i) for i in range(2000))
    url, local = put(memory, tmp_path, "c.csv", data)
    frame = quarnel.dask.read_csv(url, partitions=8).compute()
    same(frame, pandas.read_csv(local))


@pytest.mark.parametrize("replacement", ["same size", "shorter", "longer"])
def test_a_replaced_object_is_caught_by_its_version(memory, tmp_path, sync, replacement):
    data = sample_records(500)
    url, _ = put(memory, tmp_path, "v.txt", data)
    bag = quarnel.dask.read_records(url, 4)
    blocks = quarnel.dask.read_blocks(url, 4)
    new = {"same size": data.upper(), "shorter": data[:-10], "longer": data + b"more\n"}[replacement]
    memory.pipe("/quarnel-tests/v.txt", new)
    with pytest.raises(quarnel.Error, match="file changed since it was planned"):
        bag.count().compute()
    with pytest.raises(quarnel.Error, match="file changed since it was planned"):
        dask.compute(*blocks)


def test_task_keys_carry_the_url_the_version_and_every_parameter(memory, tmp_path):
    data = sample_records(500)
    url, _ = put(memory, tmp_path, "k.txt", data)
    other, _ = put(memory, tmp_path, "k2.txt", data)

    def key(path=url, **kwargs):
        return quarnel.dask.read_records(path, 4, **kwargs).name

    first = key()
    assert key() == first
    variants = [key(other), key(delimiter=b"\r\n"), key(encoding="ascii"), key(errors="replace"),
                key(storage_options={"skip_instance_cache": True})]
    memory.pipe("/quarnel-tests/k.txt", data)  # the same bytes, a new version
    variants.append(key())
    assert len({first, *variants}) == len(variants) + 1


def test_read_csv_keys_differ_by_url_and_version(memory, tmp_path):
    data = b"a,b\n" + b"1,2\n" * 100
    url, _ = put(memory, tmp_path, "k.csv", data)
    first = quarnel.dask.read_csv(url, partitions=4)._name
    assert quarnel.dask.read_csv(url, partitions=4)._name == first
    memory.pipe("/quarnel-tests/k.csv", data)
    assert quarnel.dask.read_csv(url, partitions=4)._name != first


def test_a_plain_read_csv_needs_only_what_pandas_reads(memory, tmp_path, sync):
    data = b"x,y\n" + b"".join(b"%d,%d\n" % (i, -i) for i in range(500))
    url, _ = put(memory, tmp_path, "s.csv", data)
    frame = quarnel.dask.read_csv(url, partitions=4, quote=None)
    assert int(frame.y.sum().compute()) == -sum(range(500))
    assert pandas.read_csv(io.BytesIO(data)).shape == frame.compute().shape


# -- which URLs the pipelined HTTP client takes, and what it asks for --------

# Mostly what the client sends as written, with some of what it must not.
URL_CHARACTERS = "aZ09-._~!$&'()*+,;=:@/?" * 4 + "% #[]\"<>\\^`{|}é"


def test_the_pipelined_client_asks_for_the_path_fsspecs_encoder_would():
    """Differential against yarl, the encoder fsspec's road sends through:
    every URL the client takes, it asks for exactly as yarl would."""
    rng = random.Random(17)
    wrong = []
    for _ in range(20000):
        url = "http://127.0.0.1:8000/" + "".join(rng.choice(URL_CHARACTERS) for _ in range(rng.randrange(16)))
        connection = _http.connection_for(url, None)
        if connection is None:
            continue  # left to the fsspec road, which takes anything
        encoded = yarl.URL(url, encoded=False)
        expected = encoded.raw_path + ("?" + encoded.raw_query_string if encoded.raw_query_string else "")
        if (connection.target, connection.host, connection.port) != (expected, encoded.host, encoded.port):
            wrong.append((url, connection.target, expected))
    assert not wrong, wrong[:5]


@pytest.mark.parametrize("url, storage_options, taken", [
    ("http://example.org/data.csv", None, ("example.org", 80, False, "/data.csv", "example.org")),
    ("HTTPS://example.org/a/b.csv?x=1", {}, ("example.org", 443, True, "/a/b.csv?x=1", "example.org")),
    ("http://example.org:8080", None, ("example.org", 8080, False, "/", "example.org:8080")),
    ("https://example.org:443/x", None, ("example.org", 443, True, "/x", "example.org")),
    ("http://[::1]:81/x", None, ("::1", 81, False, "/x", "[::1]:81")),
    # What only the fsspec road handles: options (headers, auth, proxies, ssl, timeouts), credentials
    # in the URL, a fragment, a name that needs encoding, other protocols.
    ("http://example.org/x", {"client_kwargs": {"trust_env": True}}, None),
    ("http://example.org/x", {"headers": {"Authorization": "Bearer t"}}, None),
    ("http://user:secret@example.org/x", None, None),
    ("http://example.org/x#part", None, None),
    ("http://example.org/a b", None, None),
    ("http://example.org/a/../b", None, None),
    ("http://example.org/a%7e", None, None),
    ("http://bücher.example/x", None, None),
    ("http://example.org:port/x", None, None),
    ("ftp://example.org/x", None, None),
    ("memory://x/y", None, None),
])
def test_the_pipelined_client_takes_only_plain_http_urls(url, storage_options, taken):
    connection = _http.connection_for(url, storage_options)
    if taken is None:
        assert connection is None
    else:
        host, port, tls, target, host_header = taken
        assert (connection.host, connection.port, connection.tls, connection.target) == (host, port, tls, target)
        assert connection.request("HEAD") == (f"HEAD {target} HTTP/1.1\r\nHost: {host_header}\r\n"
                                              f"User-Agent: quarnel\r\nAccept-Encoding: identity\r\n\r\n").encode()


# -- the pipelined client's answer parser ----------------------------------------

@pytest.mark.parametrize("head, parsed", [
    (b"HTTP/1.1 200 OK", (1, 200, "OK", {})),
    (b"HTTP/1.0 206", (0, 206, "", {})),
    (b"HTTP/1.1 200 ", (1, 200, "", {})),
    (b"HTTP/1.1 404 Not  Found\t!", (1, 404, "Not  Found\t!", {})),
    (b'HTTP/1.1 206 P\r\nETag:"a b"  \r\nX-Empty:\r\nx-empty: second', (1, 206, "P", {"etag": '"a b"', "x-empty": ""})),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length:3", (1, 200, "OK", {"content-length": "3"})),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 007", (1, 200, "OK", {"content-length": "007"})),
    # Values are decoded as aiohttp decodes them, bytes that are not UTF-8 included.
    (b'HTTP/1.1 200 OK\r\nETag: "\xc3\xa9\xff"', (1, 200, "OK", {"etag": '"\xe9\udcff"'})),
])
def test_the_answer_parser_reads_what_http_writes(head, parsed):
    minor, status, reason, headers = _http.parse_head(head)
    assert (minor, status, reason, dict(headers)) == parsed


@pytest.mark.parametrize("head, error", [
    (b"HTTP/2 200 OK", _http.BadAnswer),
    (b"http/1.1 200 OK", _http.BadAnswer),
    (b"HTTP/1.1 20 OK", _http.BadAnswer),
    (b"HTTP/1.1 2000 OK", _http.BadAnswer),
    (b"HTTP/1.1 099 Low", _http.BadAnswer),
    (b"HTTP/1.1  200 OK", _http.BadAnswer),
    ("HTTP/1.1 ٢٠٠ OK".encode(), _http.BadAnswer),
    (b"HTTP/1.1 200 O\x00K", _http.BadAnswer),
    (b"HTTP/1.1 200 OK\rX", _http.BadAnswer),
    (b"HTTP/1.1 200 OK\r\nContent-Length : 3", _http.BadAnswer),
    (b"HTTP/1.1 200 OK\r\n: nameless", _http.BadAnswer),
    (b"HTTP/1.1 200 OK\r\nTwo Words: x", _http.BadAnswer),
    (b"HTTP/1.1 200 OK\r\nNo-Colon", _http.BadAnswer),
    (b"HTTP/1.1 200 OK\r\nX: a\rb", _http.BadAnswer),
    (b"HTTP/1.1 200 OK\r\nX: a\x7fb", _http.BadAnswer),
    (b"HTTP/1.1 200 OK\r\nContent-Length: ", _http.BadAnswer),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 3 3", _http.BadAnswer),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 3, 3", _http.BadAnswer),
    (b"HTTP/1.1 200 OK\r\nContent-Length: -1", _http.BadAnswer),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 0x10", _http.BadAnswer),
    ("HTTP/1.1 200 OK\r\nContent-Length: ٣".encode(), _http.BadAnswer),
    ("HTTP/1.1 200 OK\r\nContent-Length: ³".encode(), _http.BadAnswer),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 1" + b"0" * 18, _http.BadAnswer),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4", _http.BadAnswer),
    (b"HTTP/1.1 200 OK" + b"\r\nX: y" * 101, _http.BadAnswer),
    # A long run of blanks before a bad byte: one pattern for the whole line took minutes on it.
    (b"HTTP/1.1 200 OK\r\nX: a" + b" " * 100000 + b"\x00", _http.BadAnswer),
    (b"HTTP/1.1 200 OK\nX: y", _http.Unsupported),  # lines ended by a bare LF: aiohttp's to read
    (b"HTTP/1.1 200 OK\r\nX: y\r\n  folded", _http.Unsupported),
])
def test_the_answer_parser_refuses_what_http_does_not_write(head, error):
    with pytest.raises(error):
        _http.parse_head(head)


TCHAR = "!#$%&'*+-.^_`|~0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"


def test_every_head_written_by_the_grammar_parses_to_what_was_written():
    """Differential against the construction: random status lines and
    fields made by RFC 9112's grammar, with optional blanks around values."""
    rng = random.Random(5)
    value_bytes = [b for b in range(256) if b == 9 or 32 <= b <= 126 or b >= 128]
    for _ in range(2000):
        minor, status = rng.randrange(10), rng.randrange(100, 1000)
        reason = bytes(rng.choice(value_bytes) for _ in range(rng.randrange(6)))
        lines = [b"HTTP/1.%d %d" % (minor, status) + rng.choice([b"", b" "] if not reason else [b" "]) + reason]
        expected = {}
        for _ in range(rng.randrange(8)):
            name = "".join(rng.choice(TCHAR) for _ in range(rng.randrange(1, 6)))
            if name.lower() == "content-length":
                continue
            value = bytes(rng.choice(value_bytes) for _ in range(rng.randrange(6))).strip(b" \t")
            blanks = [rng.choice([b"", b" ", b"\t", b" \t "]) for _ in range(2)]
            lines.append(name.encode() + b":" + blanks[0] + value + blanks[1])
            expected.setdefault(name.lower(), value.decode("utf-8", "surrogateescape"))
        got = _http.parse_head(b"\r\n".join(lines))
        assert got[:3] == (minor, status, reason.decode("latin-1")) and dict(got[3]) == expected, lines


class _Replay:
    """A socket that gives `data` in pieces of random sizes, then its end."""

    def __init__(self, data, rng):
        self.data, self.rng = data, rng

    def recv(self, limit):
        piece = self.data[:min(limit, self.rng.randrange(1, 64))]
        self.data = self.data[len(piece):]
        return piece

    def sendall(self, data):
        pass

    def settimeout(self, seconds):
        pass

    def close(self):
        pass


SEED_ANSWERS = [
    b'HTTP/1.1 200 OK\r\nContent-Length: 10\r\nETag: "v1"\r\n\r\n',
    b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/10\r\nContent-Length: 5\r\n\r\nabcde",
    b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n"
    b"HTTP/1.0 206 P\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nxyz",
    b"HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 0\r\n\r\n",
    b"HTTP/1.1 206 P\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
]
# Bytes a mutation inserts: line ends, blanks, separators, controls, and digits of other scripts.
INSERTED = [b"\r", b"\n", b"\r\n", b"\r\n\r\n", b" ", b"\t", b" \t" * 500, b":", b"\x00", b"\x7f", b"\xff",
            b"9" * 30, b"-", "٣".encode(), "³".encode(), b"HTTP/1.1 100 Continue\r\n\r\n", b"Content-Length: 2\r\n"]


def mutated(rng):
    data = bytearray(rng.choice(SEED_ANSWERS))
    for _ in range(rng.randrange(1, 5)):
        at = rng.randrange(len(data) + 1)
        kind = rng.randrange(5)
        if kind == 0:
            data[at:at] = rng.choice(INSERTED)
        elif kind == 1 and at < len(data):
            data[at] = rng.randrange(256)
        elif kind == 2:
            del data[at:at + rng.randrange(1, 8)]
        elif kind == 3:
            data[at:at] = data[max(0, at - 16):at]
        else:
            del data[at:]
    return bytes(data)


def test_the_answer_reader_raises_only_its_own_errors_on_any_bytes():
    """A bounded fuzz run: mutations of real answers and random bytes, fed
    to the reader in pieces of random sizes. Each ends in an answer whose
    body has its Content-Length, or in BadAnswer or Unsupported; never in
    another exception, and never in a wait (the replay ends)."""
    rng = random.Random(23)
    outcomes = collections.Counter()
    for case in range(4000):
        data = mutated(rng) if case % 4 else bytes(rng.randrange(256) for _ in range(rng.randrange(80)))
        connection = _http.connection_for("http://127.0.0.1:9/x", None)
        connection._socket = _Replay(data, rng)
        connection._connect = lambda: pytest.fail(f"asked to connect again after {data!r}")
        method = rng.choice(["GET", "HEAD"])
        try:
            [(status, headers, body)] = connection.exchange([connection.request(method)], lambda *answer: None)
        except (_http.BadAnswer, _http.Unsupported) as e:
            outcomes[type(e).__name__] += 1
            continue
        except Exception as e:  # noqa: B902 - the finding
            pytest.fail(f"{type(e).__name__}: {e} on {data!r}")
        assert 200 <= status <= 999 and (method == "HEAD" or status in (204, 304)
                                         or len(body) == int(headers["content-length"])), data
        outcomes["answer"] += 1
    assert min(outcomes[k] for k in ("answer", "BadAnswer", "Unsupported")) > 100, outcomes  # each road was taken


@pytest.mark.parametrize("length", ["٣", "³", "+3", " 3", "3.0", "0x3", "", "9" * 5000])
def test_a_size_from_a_head_in_anything_but_ascii_digits_is_refused(length):
    """What aiohttp may let through on the fsspec road: quarnel's own check
    refuses it with an OSError, never a bare ValueError."""
    remote = object.__new__(_remote.RemoteFile)
    remote.url = "http://127.0.0.1:9/x"
    with pytest.raises(OSError, match="not a number"):
        remote._size_from_head({"Content-Length": length})
    assert remote._size_from_head({"Content-Length": "3", "ETag": '"v"'}) == (3, ("etag", '"v"'))
