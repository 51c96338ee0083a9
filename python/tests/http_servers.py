"""Servers on loopback for the URL tests: nginx serving a folder (over
plain HTTP or TLS), with an access log of what each request cost, and plain
Python servers that get Range wrong in the ways a client must notice. All
stop when their `with` block ends, also on failure."""

import contextlib
import http.client
import http.server
import os
import shutil
import socket
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

START_SECONDS = 20
_BARRIER = "/.quarnel-log-barrier"
# Debian puts it in /usr/sbin, which a user's PATH may not hold.
NGINX = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin") or "nginx"

NGINX_CONF = """\
daemon off;
master_process off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    log_format cost '$request_method $uri "$http_range" $status $body_bytes_sent $connection "$http_user_agent"';
    access_log {prefix}/access.log cost;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    default_type application/octet-stream;
    keepalive_requests {keepalive_requests};
    server {{
        listen 127.0.0.1:{port}{tls};
        root {root};
        location / {{ }}
        # The same files, one redirect away.
        location /moved/ {{ rewrite ^/moved/(.*)$ /$1 redirect; }}
    }}
}}
"""


@dataclass
class Request:
    method: str
    path: str
    range: str  # "" when the request had no Range header
    status: int
    bytes: int
    agent: str  # the User-Agent header, "-" when there was none
    connection: int  # nginx's serial number of the connection it came on


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_for(port, process):
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Nginx:
    """nginx in the foreground on 127.0.0.1:port, serving `root`, with its
    prefix, configuration and logs in a temporary folder of its own.

    keepalive_requests: how many requests a connection may carry before
    nginx closes it. tls: (certificate, key) files to serve https:// with.
    """

    def __init__(self, root, keepalive_requests=100000, tls=None):
        self.root = Path(root)
        self.prefix = Path(tempfile.mkdtemp(prefix="quarnel-nginx-"))
        self.port = None
        self.process = None
        self.keepalive_requests = keepalive_requests
        self.tls = tls

    def url(self, name):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}/{name}"

    def start(self):
        for _ in range(5):  # another process may take the free port before nginx binds it
            self.port = free_port()
            conf = self.prefix / "nginx.conf"
            tls = "" if self.tls is None else \
                f" ssl;\n        ssl_certificate {self.tls[0]};\n        ssl_certificate_key {self.tls[1]}"
            conf.write_text(NGINX_CONF.format(prefix=self.prefix, port=self.port, root=self.root, tls=tls,
                                              keepalive_requests=self.keepalive_requests))
            # nginx needs nothing preloaded (a sanitizer runtime meant for the library).
            env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
            self.process = subprocess.Popen(
                [NGINX, "-p", str(self.prefix), "-e", str(self.prefix / "error.log"), "-c", str(conf)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
            if _wait_for(self.port, self.process):
                return self
            self.stop()
        raise RuntimeError(f"nginx did not start: {(self.prefix / 'error.log').read_text()}")

    def stop(self):
        process, self.process = self.process, None
        if process is not None and process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def _barrier(self):
        """Returns once nginx has logged every request it has answered.

        nginx logs a request just after sending its answer, so a client may
        read the answer first. One process answers all in turn: once it has
        answered this request from a new connection, it has logged the others.
        """
        if self.process is None:
            return
        if self.tls:
            connection = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=START_SECONDS,
                                                     context=ssl._create_unverified_context())
        else:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=START_SECONDS)
        try:
            connection.request("HEAD", _BARRIER)
            connection.getresponse().read()
        finally:
            connection.close()

    def requests(self):
        """Every request logged so far."""
        self._barrier()
        out = []
        log = self.prefix / "access.log"
        for line in log.read_text().splitlines() if log.exists() else []:
            method, path, rng, status, sent, connection, agent = line.split(" ", 6)
            rng = rng.strip('"')
            if path != _BARRIER:
                out.append(Request(method, path, "" if rng == "-" else rng, int(status), int(sent),
                                   agent.strip('"'), int(connection)))
        return out

    def clear_log(self):
        self._barrier()  # nothing answered before now is logged after
        (self.prefix / "access.log").write_text("")  # nginx appends at its own offset: truncate, don't replace

    def close(self):
        self.stop()
        shutil.rmtree(self.prefix, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


class _WholeBodyHandler(http.server.SimpleHTTPRequestHandler):
    """Serves files and ignores Range: 200 and the whole body."""

    def log_message(self, *args):
        pass


class _QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that hangs up on the whole body is the point


@contextlib.contextmanager
def range_ignoring_server(root):
    """A Python HTTP server on loopback that answers every GET with the whole file."""

    def handler(*args, **kwargs):
        return _WholeBodyHandler(*args, directory=os.fspath(root), **kwargs)

    with _serving(handler) as url:
        yield url


@contextlib.contextmanager
def _serving(handler, server_class=None):
    """A quiet threading server of `handler` (a _QuietServer unless
    `server_class` says otherwise) on a free loopback port, for as long as
    the block runs; yields its base URL."""
    server = (server_class or _QuietServer)(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def self_signed_certificate(folder):
    """(certificate, key) files for "localhost" and 127.0.0.1, made by openssl."""
    certificate, key = Path(folder) / "localhost.pem", Path(folder) / "localhost.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", str(key), "-out",
                    str(certificate)], check=True, capture_output=True,
                   env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})  # as for nginx
    return certificate, key


class _WrongRangeHandler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1 with kept-alive connections over the files of `directory`:
    HEAD right, every Range GET answered 206 in the way `fault` names:
    "chunked" (right bytes, chunked), "shifted" (the bytes one further on,
    labelled so), "longer" (the right Content-Range, 100 bytes more body),
    "no version" (right, but without the ETag the HEAD gave), "drops after
    N" (right, but the connection closed after every N answers without a
    word, with what the client sent beyond them unread), "closes mid-body"
    (the right head, then half the body and the connection closed)."""

    protocol_version = "HTTP/1.1"
    directory = None
    fault = None

    def log_message(self, *args):
        pass

    def handle_one_request(self):
        super().handle_one_request()
        if self.fault.startswith("drops after "):
            self.answers = getattr(self, "answers", 0) + 1
            if self.answers % int(self.fault.split()[-1]) == 0:
                self.close_connection = True

    def _data(self):
        path = Path(self.directory) / self.path.lstrip("/")
        return path.read_bytes() if path.is_file() else None

    def do_HEAD(self):
        data = self._data()
        if data is None:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("ETag", f'"{len(data)}"')
        self.end_headers()

    def do_GET(self):
        data = self._data()
        first, last = (int(x) for x in self.headers["Range"].split("=")[1].split("-"))
        if self.fault == "shifted":
            first, last = first + 1, min(last + 1, len(data) - 1)
        body = data[first:last + 1] + (b"x" * 100 if self.fault == "longer" else b"")
        self.send_response(206)
        self.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
        if self.fault != "no version":
            self.send_header("ETag", f'"{len(data)}"')
        if self.fault == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
        else:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.fault == "closes mid-body":
                self.wfile.write(body[:len(body) // 2])
                self.close_connection = True
                return
            self.wfile.write(body)


@contextlib.contextmanager
def wrong_range_server(root, fault):
    """A Python HTTP/1.1 server on loopback whose range answers have `fault`
    (see _WrongRangeHandler); yields its base URL."""
    handler = type("Handler", (_WrongRangeHandler,), {"directory": os.fspath(root), "fault": fault})
    with _serving(handler) as url:
        yield url


class _ScriptedHandler(socketserver.BaseRequestHandler):
    """Reads each request's head from a kept-alive connection and sends
    what `script(request head)` yields, a piece at a time (the script may
    sleep between pieces), until the client hangs up."""

    script = None

    def handle(self):
        received = b""
        while True:
            while b"\r\n\r\n" not in received:
                data = self.request.recv(65536)
                if not data:
                    return
                received += data
            head, _, received = received.partition(b"\r\n\r\n")
            try:
                for piece in self.script(head):
                    self.request.sendall(piece)
            except OSError:
                return  # the client has given up: the point, for a server that stalls


class _ScriptedServer(socketserver.ThreadingTCPServer):
    daemon_threads = True  # a handler asleep in its script does not hold the test's end
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


@contextlib.contextmanager
def scripted_server(script):
    """A raw HTTP server on loopback answering every request with the bytes
    script(request head) yields; yields its base URL. For answers no
    library server would send: trickled, endlessly interim, malformed."""
    handler = type("Handler", (_ScriptedHandler,), {"script": staticmethod(script)})
    with _serving(handler, _ScriptedServer) as url:
        yield url
