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
# Requests in flight on the connection at once. Their bytes (a few KiB) always
# fit the socket buffers, so a write never waits for a server that is itself
# waiting for us to read its answers.
WINDOW = 64
_MAX_HEAD = 1 << 17  # the status line and headers of one answer; a longer head is refused
_MAX_HEADERS = 100  # as http.client
_RECEIVE = 1 << 18
# A request target is sent as written when fsspec's URL encoder (yarl) would
# send it so: made of the characters it leaves alone. Anything else (a space,
# an escape it may rewrite, a dot segment it would resolve) takes the fsspec
# road rather than risk asking for another name.
_PLAIN_TARGET = re.compile(r"/[A-Za-z0-9\-._~!$&'()*+,;=:@/]*(\?[A-Za-z0-9\-._~!$&'()*+,;=:@/?]*)?")
_DOT_SEGMENT = re.compile(r"/\.\.?(/|\?|$)")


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
        ConnectionError (or TimeoutError) when the server goes away or falls
        silent. A server that closes a connection it had kept alive is asked
        the unanswered requests again on a new one; GET and HEAD may be.
        """
        with self._lock:
            if self._closed:
                raise Unsupported("a closed connection")  # another thread has left it for the fsspec road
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
        try:
            sock = socket.create_connection((self.host, self.port), timeout=CONNECT_SECONDS)
        except socket.timeout as e:
            raise TimeoutError(f"{self.url!r}: no connection within {CONNECT_SECONDS} s") from e
        except OSError as e:
            if isinstance(e, ssl.SSLError):
                raise
            raise ConnectionError(f"{self.url!r}: cannot connect to {self.host} port {self.port}: {e}") from e
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.tls:
                sock = _tls_context().wrap_socket(sock, server_hostname=self.host)
            sock.settimeout(READ_SECONDS)
        except BaseException:
            sock.close()
            raise
        self._socket = sock

    def _io(self, action, what):
        try:
            return action()
        except socket.timeout as e:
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
        """The status line and headers of the next answer, as text; None when
        a kept-alive connection was closed before it began."""
        while True:
            received, taken = self._received, self._taken
            end = received.find(b"\r\n\r\n", taken)
            # Lines may end in a bare LF, which servers hardly send: aiohttp's to read.
            if received.count(b"\n", taken, None if end < 0 else end) != \
                    received.count(b"\r\n", taken, None if end < 0 else end):
                raise Unsupported("an answer with lines not ended by CRLF")
            if end >= 0:
                self._taken = end + 4
                # Decoded as aiohttp decodes header values, so a version read here equals one read there.
                return received[taken:end].decode("utf-8", "surrogateescape")
            if len(received) - taken > _MAX_HEAD:
                raise ConnectionError(f"{self.url!r}: an answer's headers longer than {_MAX_HEAD} bytes")
            if not self._receive("reading an answer"):
                if self._taken == len(self._received):
                    if self._answered:
                        return None
                    raise ConnectionError(f"{self.url!r}: the server closed the connection without an answer")
                raise ConnectionError(f"{self.url!r}: the server closed the connection in the middle of an answer")

    def _body(self, length):
        while len(self._received) - self._taken < length:
            if not self._receive("reading a body"):
                raise ConnectionError(f"{self.url!r}: the server closed the connection in the middle of an answer "
                                      f"({len(self._received) - self._taken} of {length} bytes)")
        with memoryview(self._received) as received:
            body = bytes(received[self._taken:self._taken + length])
        self._taken += length
        return body

    def _answer(self, request, index, check):
        """(status, headers, body, keep_alive), or None when a kept-alive
        connection was closed before this answer began."""
        while True:
            head = self._head()
            if head is None:
                return None
            lines = head.split("\r\n")
            version, status, reason = self._status(lines[0])
            headers = self._headers(lines)
            if status >= 200:
                break  # 1xx: an interim answer, the real one follows
        keep_alive = self._keep_alive(version, headers)
        if 300 <= status < 400:
            raise Unsupported(f"HTTP {status}: a redirect")
        check(index, status, reason, headers)
        if request.startswith(b"HEAD ") or status in (204, 304):
            body = b""
        else:
            length = headers.get("Content-Length")
            if headers.get("Transfer-Encoding") is not None or length is None:
                raise Unsupported(f"HTTP {status}: a body not framed by Content-Length")
            if not length.isdigit():
                raise ConnectionError(f"{self.url!r}: an answer with Content-Length {length!r}")
            body = self._body(int(length))
        self._answered += 1
        return status, headers, body, keep_alive

    def _status(self, line):
        parts = line.split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/1.") or not parts[1].isdigit() or len(parts[1]) != 3:
            raise ConnectionError(f"{self.url!r}: not an HTTP/1.x answer: {line[:80]!r}")
        return parts[0], int(parts[1]), parts[2] if len(parts) == 3 else ""

    def _headers(self, lines):
        if len(lines) > _MAX_HEADERS + 1:
            raise ConnectionError(f"{self.url!r}: more than {_MAX_HEADERS} headers in an answer")
        headers = Headers()
        for line in lines[1:]:
            name, colon, value = line.partition(":")
            if not colon or name[:1] in (" ", "\t"):
                # Not a header, or a folded line continuing the one before (long obsolete): aiohttp's to judge.
                raise Unsupported(f"a header line {line[:80]!r}")
            key, text = name.strip().lower(), value.strip(" \t")
            if key == "content-length" and key in headers and headers[key] != text:
                raise ConnectionError(f"{self.url!r}: two different Content-Length headers")
            headers.setdefault(key, text)
        return headers

    @staticmethod
    def _keep_alive(version, headers):
        tokens = {t.strip().lower() for t in (headers.get("Connection") or "").split(",")}
        if version == "HTTP/1.0":
            return "keep-alive" in tokens
        return "close" not in tokens
