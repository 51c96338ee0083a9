"""HTTP/1.1 requests to one server with the standard library alone: the
requests of a batch go out pipelined on one kept-alive connection, and their
answers are read back in order from one buffer.

This is the client of a plan's reads over plain http:// and https://. A plan
asks for a few KiB at each of many targets, all known at once; through
aiohttp and fsspec's event loop each request costs about ten times its round
trip on loopback in client work alone, so the plan's time was the client's.
Here a request is a few bytes written and an answer a few lines parsed.

Only what the plan needs is spoken: GET and HEAD, answers framed by
Content-Length. Whatever else a server may do that the fsspec road handles
(redirects, chunked bodies) raises Unsupported, and the caller goes that
road instead. Nothing here checks what an answer means; the caller's check()
does, before the body is read, so an answer it refuses is never read whole.

What the server sends is parsed as bytes, as RFC 9112 reads them: an answer
that breaks the grammar is refused with BadAnswer, whatever its bytes (the
tests feed the parser random ones). A batch of requests has one deadline
(deadline_seconds()) besides the bound on each read, so a server that
trickles its answers, or repeats interim ones, cannot hold a plan longer.
"""

import atexit
import functools
import os
import re
import socket
import ssl
import threading
import time
import urllib.parse

CONNECT_SECONDS = 30
READ_SECONDS = 60
# The whole of one batch of requests, however the server spreads its bytes;
# QUARNEL_HTTP_DEADLINE in the environment sets another (seconds).
DEADLINE_SECONDS = 300
# Requests in flight on the connection at once. Their bytes (a few KiB) always
# fit the socket buffers, so a write never waits for a server that is itself
# waiting for us to read its answers.
WINDOW = 64
_MAX_HEAD = 1 << 17  # the status line and headers of one answer; a longer head is refused
_MAX_HEADERS = 100  # as http.client
_MAX_INTERIM = 8  # 1xx answers before the one a request is waiting for
_MAX_DIGITS = 18  # a number of more digits than this is no size a server has: below 2**63, and int() never refuses it
_RECEIVE = 1 << 18
# A request target is sent as written when fsspec's URL encoder (yarl) would
# send it so: made of the characters it leaves alone. Anything else (a space,
# an escape it may rewrite, a dot segment it would resolve) takes the fsspec
# road rather than risk asking for another name.
_PLAIN_TARGET = re.compile(r"/[A-Za-z0-9\-._~!$&'()*+,;=:@/]*(\?[A-Za-z0-9\-._~!$&'()*+,;=:@/?]*)?")
_DOT_SEGMENT = re.compile(r"/\.\.?(/|\?|$)")
# RFC 9112's status-line (the reason phrase may be missing, with or without
# its blank, as servers send it), and a field-line's name (a token) and value.
# Each is matched on its own: one pattern for a whole field line, its blanks
# optional on both sides of the value, takes time quadratic in a run of them.
_STATUS_LINE = re.compile(rb"HTTP/1\.([0-9]) ([0-9]{3})(?: ([\t\x20-\x7e\x80-\xff]*))?")
_FIELD_NAME = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_FIELD_VALUE = re.compile(rb"[\t\x20-\x7e\x80-\xff]*")
_ASCII_NUMBER = re.compile(r"[0-9]{1,%d}" % _MAX_DIGITS)


# A connection a plan is done with waits for the next plan to the same server
# (a client planning many files), which then skips connecting: over TLS that
# costs more than the plan. It waits only as long as aiohttp keeps its own: an
# idle connection may be dropped on the way without a word, and a request on
# it would wait for the whole read timeout.
IDLE_SECONDS = 15
_IDLE_SERVERS = 16
_idle = {}  # (host, port, tls) -> (socket, process id, when it went idle), oldest first
_idle_lock = threading.Lock()


def _park(key, sock):
    with _idle_lock:
        closing = [entry[0] for entry in [_idle.pop(key, None)] if entry is not None]
        while len(_idle) >= _IDLE_SERVERS:
            closing.append(_idle.pop(next(iter(_idle)))[0])
        _idle[key] = (sock, os.getpid(), time.monotonic())
    for old in closing:
        old.close()


def _unpark(key):
    with _idle_lock:
        entry = _idle.pop(key, None)
    if entry is None:
        return None
    sock, pid, since = entry
    if pid == os.getpid() and time.monotonic() - since <= IDLE_SECONDS:
        return sock
    sock.close()  # too old, or a forked copy of the parent's, which the parent may still use: its own to close
    return None


@atexit.register
def _close_idle():
    with _idle_lock:
        entries = list(_idle.values())
        _idle.clear()
    for sock, _, _ in entries:
        sock.close()


@functools.lru_cache(None)
def _tls_context():
    """The system's trusted certificates, verified as aiohttp verifies them;
    made once per process, as loading them costs more than a plan."""
    return ssl.create_default_context()


class Unsupported(Exception):
    """An answer or a URL this client leaves to the fsspec road."""


class BadAnswer(ConnectionError):
    """An answer that is not HTTP/1.1 as RFC 9112 writes it, one cut short
    by the server's close, or one this client will not wait through (too
    long a head, too many interim answers)."""


def number(text):
    """The value of `text` when it is ASCII digits only (as HTTP writes
    every number), else None; never a Unicode digit, a sign or a blank."""
    return int(text) if isinstance(text, str) and _ASCII_NUMBER.fullmatch(text) else None


def deadline_seconds():
    """The deadline of one batch of requests: QUARNEL_HTTP_DEADLINE (seconds)
    when set, else DEADLINE_SECONDS."""
    text = os.environ.get("QUARNEL_HTTP_DEADLINE")
    if text is None:
        return DEADLINE_SECONDS
    try:
        seconds = float(text)
    except ValueError:
        seconds = float("nan")
    if not seconds > 0 or seconds == float("inf"):
        raise ValueError(f"QUARNEL_HTTP_DEADLINE={text!r}: not a number of seconds above 0")
    return seconds


def parse_head(head):
    """(minor version, status, reason, Headers) of an answer's head: its bytes
    up to the blank line that ends it, without that line's CRLF CRLF.

    Raises BadAnswer for anything RFC 9112 does not allow (a status or line
    of other bytes, a blank before a colon, a control byte in a value, an
    unreadable or repeated and different Content-Length), Unsupported for
    what it allows but leaves to the reader's judgement (lines ended by a
    bare LF, folded header lines): the fsspec road's.
    """
    lines = head.split(b"\r\n")
    if len(lines) > _MAX_HEADERS + 1:
        raise BadAnswer(f"more than {_MAX_HEADERS} headers in an answer")
    if any(b"\n" in line for line in lines):
        raise Unsupported("an answer with lines not ended by CRLF")
    status = _STATUS_LINE.fullmatch(lines[0])
    if status is None or status[2] < b"100":
        raise BadAnswer(f"not an HTTP/1.x status line: {lines[0][:80]!r}")
    headers = Headers()
    for line in lines[1:]:
        if line[:1] in (b" ", b"\t"):
            raise Unsupported(f"a folded header line {line[:80]!r}")  # obsolete, and aiohttp's to unfold
        name, colon, value = line.partition(b":")
        if not colon or not _FIELD_NAME.fullmatch(name) or not _FIELD_VALUE.fullmatch(value):
            raise BadAnswer(f"not a header line: {line[:80]!r}")
        # Values decoded as aiohttp decodes them, so a version read here equals one read there.
        key, text = name.decode("ascii").lower(), value.strip(b" \t").decode("utf-8", "surrogateescape")
        if key == "content-length":
            if number(text) is None:
                raise BadAnswer(f"an answer with Content-Length {text[:80]!r}")
            if key in headers and headers[key] != text:
                raise BadAnswer("two different Content-Length headers")
        headers.setdefault(key, text)
    reason = (status[3] or b"").decode("latin-1")
    return int(status[1]), int(status[2]), reason, headers


class Headers(dict):
    """Header names in lower case, each with its first value."""

    def get(self, name, default=None):
        return dict.get(self, name.lower(), default)


def connection_for(url, storage_options):
    """A Connection for `url`, or None when the fsspec road must take it.

    Only plain URLs with no storage_options are taken: any option (headers,
    auth, a proxy, trust_env, ssl, timeouts) is the fsspec road's to apply.
    Proxies from the environment are ignored here as on that road, where
    aiohttp reads them only with trust_env=True, which is an option. A URL
    with a user and password (auth) or a fragment goes that road too.
    """
    if storage_options:
        return None
    parts = urllib.parse.urlsplit(url)
    scheme = parts.scheme.lower()
    if scheme not in ("http", "https") or parts.username is not None or parts.password is not None:
        return None
    if parts.fragment or "#" in url or not parts.hostname:
        return None
    try:
        port = parts.port or (443 if scheme == "https" else 80)
    except ValueError:  # a port that is not a number: fsspec's error, not ours
        return None
    target = (parts.path or "/") + ("?" + parts.query if parts.query else "")
    if not _PLAIN_TARGET.fullmatch(target) or _DOT_SEGMENT.search(target):
        return None
    host = parts.hostname
    try:
        host.encode("ascii")
    except UnicodeEncodeError:  # an international name: left to the encoder that knows IDNA
        return None
    default = 443 if scheme == "https" else 80
    name = f"[{host}]" if ":" in host else host
    return Connection(url, host, port, scheme == "https", target, name if port == default else f"{name}:{port}")


class Connection:
    """One kept-alive connection to the server of one URL, opened when first
    needed and again after the server closes it. Safe to use from several
    threads: an exchange holds the connection until its last answer is read."""

    def __init__(self, url, host, port, tls, target, host_header):
        self.url = url
        self.host, self.port, self.tls = host, port, tls
        self.target = target
        self._start = f" {target} HTTP/1.1\r\nHost: {host_header}\r\n".encode("ascii")
        self._lock = threading.Lock()
        self._socket = None
        self._received = bytearray()  # what the socket gave that no answer has taken yet, from _taken on
        self._taken = 0
        self._answered = 0  # answers read on this socket: a socket that has answered may be closed by its server
        self._closed = False
        self._deadline_seconds = DEADLINE_SECONDS
        self._deadline = 0.0  # time.monotonic() at which the exchange under way fails

    def request(self, method, headers=()):
        """The bytes of one request for the URL with these extra (name, value) headers."""
        lines = b"".join(f"{name}: {value}\r\n".encode("latin-1") for name, value in headers)
        # Sizes and ranges of the stored bytes, not of a compressed body, as on the fsspec road.
        return method.encode("ascii") + self._start + b"User-Agent: quarnel\r\nAccept-Encoding: identity\r\n" + \
            lines + b"\r\n"

    def exchange(self, requests, check):
        """[(status, headers, body)] of each request (bytes from request()),
        in order; the requests go out WINDOW at a time, pipelined.

        check(i, status, reason, headers) is called for each answer before
        its body is read; what it raises ends the exchange and closes the
        connection, so the rest of that answer is never read. Raises
        Unsupported for a redirect or a body not framed by Content-Length,
        BadAnswer for an answer that breaks HTTP/1.1 or is cut short,
        ConnectionError when the server cannot be reached or goes away,
        TimeoutError when it falls silent for READ_SECONDS or the whole
        exchange outlasts deadline_seconds(). A server that closes a
        connection it had kept alive is asked the unanswered requests again
        on a new one; GET and HEAD may be.
        """
        with self._lock:
            if self._closed:
                raise Unsupported("a closed connection")  # another thread has left it for the fsspec road
            self._deadline_seconds = deadline_seconds()
            self._deadline = time.monotonic() + self._deadline_seconds
            try:
                return self._exchange(requests, check)
            except BaseException:
                self._drop()
                raise

    def close(self):
        """Ends the use of the connection, once no exchange is using it. A
        kept-alive socket with nothing left unread waits for the next plan
        to the same server."""
        with self._lock:
            self._closed = True
            sock = self._socket
            if sock is not None and self._taken == len(self._received):
                self._socket = None
                _park((self.host, self.port, self.tls), sock)
            self._drop()

    def _drop(self):
        sock, self._socket = self._socket, None
        self._received, self._taken, self._answered = bytearray(), 0, 0
        if sock is not None:
            sock.close()

    def _exchange(self, requests, check):
        answers = []
        while len(answers) < len(requests):
            if self._socket is None:
                self._connect()
            if not self._exchange_on_this_connection(requests, answers, check):
                self._drop()  # the server has closed it, or will: the rest on a new one
        return answers

    def _exchange_on_this_connection(self, requests, answers, check):
        """Appends the answers read on the open connection; False when it
        ends before the last. Each new connection either answers or raises,
        so asking again always makes progress."""
        sent = len(answers)
        while len(answers) < len(requests):
            if sent < len(requests) and sent - len(answers) <= WINDOW // 2:
                end = min(len(requests), len(answers) + WINDOW)
                if not self._send(b"".join(requests[sent:end])):
                    return False
                sent = end
            answer = self._answer(requests[len(answers)], len(answers), check)
            if answer is None:
                return False
            answers.append(answer[:3])
            if not answer[3]:
                return False
        return True

    def _connect(self):
        sock = _unpark((self.host, self.port, self.tls))
        if sock is not None:
            self._socket, self._answered = sock, 1  # it has answered before: its server may have closed it since
            return
        bound = self._bound(CONNECT_SECONDS, "connecting")
        try:
            sock = socket.create_connection((self.host, self.port), timeout=bound)
        except socket.timeout as e:
            if bound < CONNECT_SECONDS:
                raise self._past_deadline("connecting") from e
            raise TimeoutError(f"{self.url!r}: no connection within {CONNECT_SECONDS} s") from e
        except OSError as e:
            if isinstance(e, ssl.SSLError):
                raise
            raise ConnectionError(f"{self.url!r}: cannot connect to {self.host} port {self.port}: {e}") from e
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.tls:
                bound = self._bound(CONNECT_SECONDS, "in the TLS handshake")
                sock.settimeout(bound)
                try:
                    sock = _tls_context().wrap_socket(sock, server_hostname=self.host)
                except socket.timeout as e:
                    if bound < CONNECT_SECONDS:
                        raise self._past_deadline("in the TLS handshake") from e
                    raise TimeoutError(f"{self.url!r}: no TLS handshake within {CONNECT_SECONDS} s") from e
        except BaseException:
            sock.close()
            raise
        self._socket = sock

    def _bound(self, limit, what):
        """The timeout of the next wait: `limit`, or what is left of the
        exchange's deadline when that is less. Raises TimeoutError once the
        deadline has passed."""
        left = self._deadline - time.monotonic()
        if left <= 0:
            raise self._past_deadline(what)
        return min(limit, left)

    def _past_deadline(self, what):
        return TimeoutError(f"{self.url!r}: requests not answered within their deadline of "
                            f"{self._deadline_seconds:g} s ({what}; QUARNEL_HTTP_DEADLINE sets it)")

    def _io(self, action, what):
        bound = self._bound(READ_SECONDS, what)
        try:
            self._socket.settimeout(bound)
            return action()
        except socket.timeout as e:
            if bound < READ_SECONDS:
                raise self._past_deadline(what) from e
            raise TimeoutError(f"{self.url!r}: no answer within {READ_SECONDS} s {what}") from e
        except (ConnectionResetError, BrokenPipeError):
            if self._answered:
                return None  # a kept-alive connection the server has closed
            raise
        except OSError as e:
            if isinstance(e, ssl.SSLError):
                raise
            raise ConnectionError(f"{self.url!r}: {type(e).__name__} {what}: {e}") from e

    def _send(self, data):
        return self._io(lambda: self._socket.sendall(data) or True, "sending requests") is not None

    def _receive(self, what):
        """Appends what the socket gives next; False at its end (or a reset
        of a connection that has answered)."""
        data = self._io(lambda: self._socket.recv(_RECEIVE), what)
        if not data:
            return False
        if self._taken > len(self._received) // 2:
            del self._received[:self._taken]
            self._taken = 0
        self._received += data
        return True

    def _head(self):
        """The status line and headers of the next answer, as bytes; None
        when a kept-alive connection was closed before it began."""
        while True:
            received, taken = self._received, self._taken
            end = received.find(b"\r\n\r\n", taken)
            # Lines may end in a bare LF, which servers hardly send: aiohttp's to read.
            if received.count(b"\n", taken, None if end < 0 else end) != \
                    received.count(b"\r\n", taken, None if end < 0 else end):
                raise Unsupported("an answer with lines not ended by CRLF")
            if end >= 0:
                self._taken = end + 4
                return bytes(received[taken:end])
            if len(received) - taken > _MAX_HEAD:
                raise BadAnswer(f"{self.url!r}: an answer's headers longer than {_MAX_HEAD} bytes")
            if not self._receive("reading an answer"):
                if self._taken == len(self._received):
                    if self._answered:
                        return None
                    raise BadAnswer(f"{self.url!r}: the server closed the connection without an answer")
                raise BadAnswer(f"{self.url!r}: the server closed the connection in the middle of an answer")

    def _body(self, length):
        while len(self._received) - self._taken < length:
            if not self._receive("reading a body"):
                raise BadAnswer(f"{self.url!r}: the server closed the connection in the middle of an answer "
                                f"({len(self._received) - self._taken} of {length} bytes)")
        with memoryview(self._received) as received:
            body = bytes(received[self._taken:self._taken + length])
        self._taken += length
        return body

    def _answer(self, request, index, check):
        """(status, headers, body, keep_alive), or None when a kept-alive
        connection was closed before this answer began."""
        for _ in range(_MAX_INTERIM + 1):
            head = self._head()
            if head is None:
                return None
            try:
                minor, status, reason, headers = parse_head(head)
            except BadAnswer as e:
                raise BadAnswer(f"{self.url!r}: {e}") from None
            if status >= 200:
                break
            if status == 101:  # a protocol switch nobody asked for
                raise BadAnswer(f"{self.url!r}: HTTP 101 to a plain request")
            # 1xx: an interim answer, the real one follows.
        else:
            raise BadAnswer(f"{self.url!r}: more than {_MAX_INTERIM} interim (1xx) answers to one request")
        keep_alive = self._keep_alive(minor, headers)
        if 300 <= status < 400:
            raise Unsupported(f"HTTP {status}: a redirect")
        check(index, status, reason, headers)
        if request.startswith(b"HEAD ") or status in (204, 304):
            body = b""
        else:
            length = headers.get("Content-Length")
            if headers.get("Transfer-Encoding") is not None or length is None:
                raise Unsupported(f"HTTP {status}: a body not framed by Content-Length")
            body = self._body(number(length))  # parse_head has checked it
        self._answered += 1
        return status, headers, body, keep_alive

    @staticmethod
    def _keep_alive(minor, headers):
        tokens = {t.strip().lower() for t in (headers.get("Connection") or "").split(",")}
        if minor == 0:
            return "keep-alive" in tokens
        return "close" not in tokens
