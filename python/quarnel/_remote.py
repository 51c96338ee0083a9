"""Files behind a URL, read through fsspec with range reads only.

An object is opened once: its size and its version (the ETag or the
modification time, whatever the store gives) are taken then, and every later
read is checked against them, so a plan never mixes two versions of a file
and a worker that finds another version says so. Over HTTP each range is one
GET with a Range header whose answer carries the object's own ETag, size and
modification time, so the check costs no extra request; a server that
ignores Range (answers 200 with the whole body) is refused instead of read
whole. Other stores are asked for their info, then for the bytes.

A plan's reads of a plain http:// or https:// URL go through quarnel._http
instead: pipelined requests on one kept-alive socket, checked the same way.
Anything that client leaves alone (a redirect, a chunked body, any
storage_options) goes the fsspec road, as does everything outside a plan.
QUARNEL_HTTP_CLIENT=fsspec in the environment sends plans that road too.
On both roads QUARNEL_HTTP_DEADLINE (seconds) bounds each batch of requests.

Plans run in libquarnel_core over a read callback (mmap_engine_plan_reader).
"""

import bisect
import os
import re
import threading
import typing

from . import _errors, _http, _native

_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.\-]*://")
_BLOCK = 1 << 20  # the largest window of a forward scan, as on the path road
_FIRST_WINDOW = 4096
# A plain plan prefetches the first reads of up to this many targets at once.
_PREFETCH_TARGETS = 4096
# Over HTTP, a server that accepts a connection and then sends nothing, or
# trickles its answer, would hold a plan forever. Unless storage_options set
# a timeout, these bound each wait, and _http.deadline_seconds() each request
# (a batch's requests run at once, so it bounds the batch).
_CONNECT_SECONDS = _http.CONNECT_SECONDS
_READ_SECONDS = _http.READ_SECONDS


def is_url(path):
    """True for "protocol://..." text; a local path (str, bytes, PathLike) is not."""
    return isinstance(path, str) and _URL.match(path) is not None


def _filesystem(url, storage_options):
    import fsspec.core

    options = dict(storage_options or {})
    if url.split("://", 1)[0].lower() in ("http", "https"):
        client = dict(options.get("client_kwargs") or {})
        if "timeout" not in client:
            import aiohttp

            client["timeout"] = aiohttp.ClientTimeout(total=_http.deadline_seconds(), sock_connect=_CONNECT_SECONDS,
                                                      sock_read=_READ_SECONDS)
        options["client_kwargs"] = client
    return fsspec.core.url_to_fs(url, **options)


def _version_from_info(info):
    """(size, (name, value)) from an fsspec info dict: the first field of
    these that the store gives names the version."""
    for name in ("ETag", "etag", "e_tag", "mtime", "LastModified", "last_modified", "updated", "created",
                 "generation", "version_id"):
        value = info.get(name)
        if value is not None:
            return info["size"], (name.lower(), str(value))
    return info["size"], None


class RemoteFile:
    """One object behind a URL, with the size and version it had when opened.

    read(start, end) returns exactly the bytes [start, end) of that version,
    or raises: EOFError when the object ends sooner, quarnel.Error "file
    changed since it was planned" when another version answers, and over
    HTTP FileNotFoundError for 404 and OSError for a server that ignores
    Range. Safe to use from several threads at once.
    """

    def __init__(self, url, storage_options=None, version=None, pipelined=False):
        """pipelined: read a plain http(s) URL through quarnel._http, as a
        plan does; close() ends its connection."""
        self.url = url
        self.storage_options = storage_options
        self.pipe = None
        self._leaving = threading.Lock()
        if pipelined and os.environ.get("QUARNEL_HTTP_CLIENT") != "fsspec":
            self.pipe = _http.connection_for(url, storage_options)
        if self.pipe is None:
            self._open_fsspec()
        else:
            self.http = True
        self.version = self._stat() if version is None else version
        self.size = self.version[0]

    def _open_fsspec(self):
        self.fs, self.path = _filesystem(url=self.url, storage_options=self.storage_options)
        self.http = type(self.fs).__name__ == "HTTPFileSystem"

    def _leave_pipe(self, pipe):
        """From here on, the fsspec road: the pipelined client met something
        it leaves to it. The library may read from several threads: the
        filesystem is there before the pipe is gone."""
        with self._leaving:
            if self.pipe is pipe:
                self._open_fsspec()
                self.pipe = None
                pipe.close()

    def _on_pipe(self, call):
        """call(pipe) through the pipelined client; None when there is none,
        or when it leaves this (and every later) request to fsspec."""
        pipe = self.pipe
        if pipe is None:
            return None
        try:
            return call(pipe)
        except _http.Unsupported:
            self._leave_pipe(pipe)
            return None

    def close(self):
        pipe = self.pipe
        if pipe is not None:
            pipe.close()

    # -- size and version ----------------------------------------------------

    def _stat(self):
        answer = self._on_pipe(self._pipe_head)
        if answer is not None:
            return answer
        if self.http:
            return self._sync(self._http_head())
        return _version_from_info(self.fs.info(self.path))

    def check(self):
        """Raises "file changed since it was planned" unless the object is still this version."""
        now = self._stat()
        if now != self.version:
            raise _errors.changed(self.url, self.version, now)

    # -- bytes ---------------------------------------------------------------

    def read(self, start, end):
        if start >= end:
            return b""
        if end > self.size:
            raise EOFError(f"{self.url!r} ends at {self.size}, before the planned end {end}")
        answer = self._on_pipe(lambda pipe: self._pipe_ranges(pipe, [(start, end)])[0])
        if answer is not None:
            return answer
        if self.http:
            return self._sync(self._http_range(start, end))
        data = self.fs.cat_file(self.path, start=start, end=end)
        if len(data) != end - start:
            raise EOFError(f"{self.url!r} gave {len(data)} bytes at {start}, not the {end - start} asked for")
        return data

    def read_many(self, ranges):
        """read() of each (start, end), as a list; over HTTP all at once, so
        their round trips overlap."""
        answer = self._on_pipe(lambda pipe: self._pipe_ranges(pipe, ranges))
        if answer is not None:
            return answer
        if not self.http:
            return [self.read(start, end) for start, end in ranges]

        async def all_of():
            import asyncio

            return await asyncio.gather(*(self._http_range(start, end) for start, end in ranges))

        return self._sync(all_of())

    def read_checked(self, start, end):
        """read(), where a store that cannot tell the version with the bytes is asked first."""
        if not self.http:
            self.check()
        return self.read(start, end)

    # -- HTTP ----------------------------------------------------------------

    def _sync(self, coroutine):
        import fsspec.asyn
        import fsspec.exceptions

        try:
            return fsspec.asyn.sync(self.fs.loop, lambda: coroutine)
        except fsspec.exceptions.FSTimeoutError as e:
            # fsspec's error has no text; aiohttp's, its cause, names a read's timeout, or nothing for the deadline.
            if "timeout" in ((self.storage_options or {}).get("client_kwargs") or {}):
                bound = "the timeout in storage_options"
            else:
                bound = f"their deadline of {_http.deadline_seconds():g} s (QUARNEL_HTTP_DEADLINE sets it)"
            detail = str(e.__cause__ or "") or f"requests not answered within {bound}"
            raise fsspec.exceptions.FSTimeoutError(f"{self.url!r}: {detail}") from e

    def _request_options(self, extra_headers):
        options = dict(self.fs.kwargs)
        headers = dict(options.pop("headers", None) or {})
        headers["Accept-Encoding"] = "identity"  # sizes and ranges of the stored bytes, not of a compressed body
        headers.update(extra_headers)
        options["headers"] = headers
        return options

    def _raise_for_status(self, status, reason):
        if status == 404:
            raise FileNotFoundError(2, "No such file or directory", self.url)
        if status in (401, 403):
            raise PermissionError(13, f"HTTP {status} {reason}", self.url)
        if status >= 400:
            raise OSError(f"HTTP {status} {reason} for {self.url!r}")

    def _size_from_head(self, headers):
        length = headers.get("Content-Length")
        if length is None:
            raise OSError(f"{self.url!r}: the server gives no size (Content-Length); quarnel plans only "
                          f"objects of known size")
        size = _http.number(length)
        if size is None:
            raise OSError(f"{self.url!r}: the server gives a size (Content-Length) of {length[:80]!r}, "
                          f"not a number")
        return self._http_version(size, headers)

    def _check_range_answer(self, start, end, status, reason, headers):
        """Raises unless the answer to a GET of bytes [start, end) is a 206 of
        exactly that range of the planned version; both HTTP roads ask this
        before they read the body, so a refused answer is never read."""
        if status == 416:  # the range lies past the end: the object has shrunk
            total = _http.number(headers.get("Content-Range", "").rpartition("/")[2])
            now = self._http_version(0 if total is None else total, headers)
            raise _errors.changed(self.url, self.version, now) if now != self.version else EOFError(
                f"{self.url!r} ends before the planned end {end}")
        self._raise_for_status(status, reason)
        if status != 206:
            # The body is left unread and the connection dropped: the rest is never sent.
            raise OSError(f"{self.url!r}: the server answered a range request with status {status} "
                          f"and the whole body, not 206 and the range; quarnel reads URLs only in ranges "
                          f"(serve the file from a server that supports Range requests)")
        given = headers.get("Content-Range", "")
        unit, _, rest = given.partition(" ")
        span, _, total = rest.partition("/")
        if unit.strip().lower() != "bytes" or span != f"{start}-{end - 1}":
            raise OSError(f"{self.url!r}: the server answered the range [{start}, {end}) with "
                          f"Content-Range {given!r}")
        size = _http.number(total)
        if size is None and total != "*":
            raise OSError(f"{self.url!r}: the server answered the range [{start}, {end}) with "
                          f"Content-Range {given!r}")
        now = self._http_version(self.size if size is None else size, headers)
        if now[1] is None and self.version[1] is not None:
            # Without the version the plan took, a file replaced by one of the same size would pass.
            raise _errors.error(f"the answer to a range request carries no version (the plan's is "
                                f"{_errors.describe_version(self.version)}), so it may be another file's; "
                                f"quarnel reads only the planned version", self.url,
                                kind=_errors.ErrorKind.INVALID_DATA)
        if now != self.version and (now[1] is not None or now[0] != self.version[0]):
            raise _errors.changed(self.url, self.version, now)

    @staticmethod
    def _http_version(size, headers):
        for name in ("ETag", "Last-Modified"):
            value = headers.get(name)
            if value:
                return size, (name.lower(), value)
        return size, None

    async def _http_head(self):
        session = await self.fs.set_session()
        async with session.head(self.fs.encode_url(self.path), allow_redirects=True,
                                **self._request_options({})) as r:
            self._raise_for_status(r.status, r.reason)
            return self._size_from_head(r.headers)

    async def _http_range(self, start, end):
        import aiohttp

        try:
            return await self._http_range_once(start, end)
        except aiohttp.ClientConnectionError as e:
            if isinstance(e, OSError):
                raise
            raise ConnectionError(f"{self.url!r}: {type(e).__name__}: {e}") from e  # a server that went away

    async def _http_range_once(self, start, end):
        session = await self.fs.set_session()
        headers = {"Range": f"bytes={start}-{end - 1}"}
        async with session.get(self.fs.encode_url(self.path), allow_redirects=True,
                               **self._request_options(headers)) as r:
            # Leaving the body of a refused answer unread closes the connection: the rest is never sent.
            self._check_range_answer(start, end, r.status, r.reason, r.headers)
            want = end - start
            if r.headers.get("Content-Length") == str(want):
                data = await r.read()  # aiohttp holds it to that length
            else:  # a length unknown or wrong: read no more than one byte past the range
                parts, got = [], 0
                while got <= want:
                    part = await r.content.read(want + 1 - got)
                    if not part:
                        break
                    parts.append(part)
                    got += len(part)
                data = b"".join(parts)
            if len(data) != want:
                raise OSError(f"{self.url!r}: the server sent {len(data)} bytes for the range "
                              f"[{start}, {end}) of {want} bytes")
            return data

    # -- HTTP, pipelined (quarnel._http) -----------------------------------

    def _pipe_head(self, pipe):
        def check(_, status, reason, headers):
            self._raise_for_status(status, reason)
            self._size_from_head(headers)

        [(_, headers, _)] = pipe.exchange([pipe.request("HEAD")], check)
        return self._size_from_head(headers)

    def _pipe_ranges(self, pipe, ranges):
        def check(i, status, reason, headers):
            start, end = ranges[i]
            self._check_range_answer(start, end, status, reason, headers)
            length = headers.get("Content-Length")
            if length is not None and length != str(end - start):  # refused before a byte of it is read
                raise OSError(f"{self.url!r}: the server sent {length} bytes for the range "
                              f"[{start}, {end}) of {end - start} bytes")

        requests = [pipe.request("GET", [("Range", f"bytes={start}-{end - 1}")]) for start, end in ranges]
        return [body for _, _, body in pipe.exchange(requests, check)]


# -- planning ------------------------------------------------------------------

class Identity(typing.NamedTuple):
    """What binds a task to the planned object: its size and version tag,
    and the storage options that reach it. identity[0] is the size, as for
    a local file's (size, mtime)."""
    size: int
    tag: typing.Optional[tuple]
    storage_options: typing.Optional[dict]

    @property
    def version(self):
        return self.size, self.tag


def identity(remote):
    return Identity(remote.size, remote.version[1], remote.storage_options)


def read_checked(url, start, end, identity):
    """What a task runs on its worker: the bytes [start, end) of the object at
    `url`, if it is still the planned version."""
    return RemoteFile(url, identity.storage_options, identity.version).read_checked(start, end)


def read_head(url, identity, length):
    """The first `length` bytes of the planned version."""
    return RemoteFile(url, identity.storage_options, identity.version).read(0, length)


class _PlanReads:
    """The reads of one plan, as read(offset, length) -> bytes.

    A read shorter than a first window (the look back before a target)
    brings the first window after it along in the same request, so a target
    whose delimiter lies within it costs one round trip, not two. For a
    plain plan, prefetch() makes those first requests of every target at
    once beforehand, so their round trips overlap instead of adding up. Each
    thread keeps its own last answer: the library may read from several.
    """

    def __init__(self, remote):
        self.remote = remote
        self.last = threading.local()
        self.starts, self.blocks = [], []  # prefetched, sorted by start

    def prefetch(self, partitions, delimiter):
        size, width = self.remote.size, len(delimiter)
        count = min(partitions, size)
        if count < 3 or count - 1 > _PREFETCH_TARGETS:
            return  # one target gains nothing; many share their windows anyway
        wanted = []
        for j in range(1, count):
            target = j * size // count
            start, end = max(0, target - width), min(size, target + _FIRST_WINDOW)
            if wanted and start <= wanted[-1][1] and end - wanted[-1][0] <= _BLOCK:
                start = wanted[-1][0]
                wanted.pop()  # overlapping windows: one request, up to a block
            wanted.append((start, end))
        self.starts = [start for start, _ in wanted]
        self.blocks = list(zip(self.starts, self.remote.read_many(wanted)))

    def _prefetched(self, offset, length):
        i = bisect.bisect_right(self.starts, offset) - 1
        if i >= 0:
            start, data = self.blocks[i]
            if offset + length <= start + len(data):
                return data[offset - start:offset - start + length]
        return None

    def __call__(self, offset, length):
        found = self._prefetched(offset, length)
        if found is not None:
            return found
        start, data = getattr(self.last, "answer", (0, b""))
        if start <= offset and offset + length <= start + len(data):
            return data[offset - start:offset - start + length]
        want = length + _FIRST_WINDOW if length < _FIRST_WINDOW else length
        data = self.remote.read(offset, min(self.remote.size, offset + want))
        self.last.answer = (offset, data)
        return data[:length]


def plan(url, storage_options, options, prefetch=None):
    """(RemoteFile, ranges): the plan by `options` (_native.PlanOptions) of
    the object at `url`, over range reads of the version RemoteFile names,
    after prefetch(reads) when given."""
    remote = RemoteFile(url, storage_options, pipelined=True)
    try:
        reads = _PlanReads(remote)
        if prefetch is not None:
            prefetch(reads)
        return remote, _native.plan_reader(_native.library(), remote.size, reads, url, options)
    finally:
        remote.close()


def plan_ranges(url, options, storage_options=None):
    """(RemoteFile, ranges) of the records plan by `options` (of
    _native.record_options) of the object at `url`."""
    if options.rule != _native.RULE_DELIMITER:
        return plan(url, storage_options, options)
    partitions, delimiter = options.requested_partitions, _native.delimiter_of(options)
    return plan(url, storage_options, options, prefetch=lambda reads: reads.prefetch(partitions, delimiter))
