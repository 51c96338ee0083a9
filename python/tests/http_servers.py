"""Servers on loopback for the URL tests: nginx serving a folder, with an
access log of what each request cost, and a plain Python server that
ignores Range. Both stop when their `with` block ends, also on failure."""

import contextlib
import http.server
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

START_SECONDS = 20
# Debian puts it in /usr/sbin, which a user's PATH may not hold.
NGINX = shutil.which("nginx") or shutil.which("nginx", path="/usr/sbin:/sbin") or "nginx"

NGINX_CONF = """\
daemon off;
master_process off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 256; }}
http {{
    log_format cost '$request_method $uri "$http_range" $status $body_bytes_sent';
    access_log {prefix}/access.log cost;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    default_type application/octet-stream;
    keepalive_requests 100000;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location / {{ }}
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
    prefix, configuration and logs in a temporary folder of its own."""

    def __init__(self, root):
        self.root = Path(root)
        self.prefix = Path(tempfile.mkdtemp(prefix="quarnel-nginx-"))
        self.port = None
        self.process = None

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def start(self):
        for _ in range(5):  # another process may take the free port before nginx binds it
            self.port = free_port()
            conf = self.prefix / "nginx.conf"
            conf.write_text(NGINX_CONF.format(prefix=self.prefix, port=self.port, root=self.root))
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

    def requests(self):
        """Every request logged so far."""
        out = []
        log = self.prefix / "access.log"
        for line in log.read_text().splitlines() if log.exists() else []:
            method, path, rng, status, sent = line.split(" ")
            rng = rng.strip('"')
            out.append(Request(method, path, "" if rng == "-" else rng, int(status), int(sent)))
        return out

    def clear_log(self):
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

    server = _QuietServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
