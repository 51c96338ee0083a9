"""A cluster of hosts on one machine, each in its own network namespace,
joined by links of their own bandwidth, to measure what reading a CSV from a
store on a cluster costs each host.

    sudo bench/cluster/harness.py run --python build/venv/bin/python --workers 2 \\
        --files quoted:256,plain:256 --client-rates 1gbit,100mbit --protocols http,s3 --out runs.jsonl
    sudo bench/cluster/harness.py cleanup      # namespaces left by a harness that was killed with SIGKILL

Hosts: a store (nginx serving the files over HTTP, a moto server over S3),
a scheduler, N workers and a client, on 198.18.0.0/24 (a range set aside for
benchmarks), with no route anywhere else. Each host has one link, a veth
pair into a bridge that lives in a namespace of its own (the switch), so
nothing is added to the machine's own namespace. A link's rate is a tbf
qdisc on both of its ends: the host's end limits what it sends, the switch's
end what it receives.

Every measurement is one run of client_job.py on the client host; around it
the harness reads every host's link counters and every worker's peak memory
(VmHWM, reset before the run through /proc/PID/clear_refs) and prints one
JSON line per run (and appends it to --out).

Everything made is removed at the end, after a failure, SIGINT, SIGTERM or
SIGHUP too: the processes first (each started in a session of its own, and
whatever is still inside a namespace), then the namespaces, which take their
veths, bridge and qdiscs with them. Names start with "qnc<pid>-", so that
`cleanup` can tell a dead harness's leftovers from a live one's.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
PREFIX = "qnc"
SUBNET = "198.18.0"
STORE, SCHEDULER, CLIENT = f"{SUBNET}.1", f"{SUBNET}.2", f"{SUBNET}.3"
HTTP_PORT, S3_PORT, SCHEDULER_PORT = 8080, 9000, 8786
BUCKET = "quarnel"
S3_KEYS = {"key": "quarnel", "secret": "quarnel-secret"}
STEP_SECONDS = 60  # the longest wait for one service to come up
JOB_SECONDS = 1800  # the longest one measurement may take


def worker_address(i):
    return f"{SUBNET}.{11 + i}"


def sh(*args, check=True, capture=False, timeout=60):
    result = subprocess.run(list(args), check=False, timeout=timeout, stdin=subprocess.DEVNULL,
                            capture_output=capture, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({result.returncode}): {(result.stderr or '').strip()}")
    return result


def parse_rate(text):
    """bits per second of '1gbit', '100mbit', '10mbit', '500kbit'; None for 'none'."""
    if text in (None, "", "none", "0"):
        return None
    match = re.fullmatch(r"(\d+(?:\.\d+)?)\s*([kmg]?)bit", text.lower())
    if not match:
        raise ValueError(f"a rate is like 1gbit, 100mbit or none, not {text!r}")
    return int(float(match.group(1)) * {"": 1, "k": 1e3, "m": 1e6, "g": 1e9}[match.group(2)])


def tbf_args(bits):
    # A burst of 10 ms at the rate, at least 256 KiB: veths hand tbf packets
    # of up to 64 KiB (segmentation offload), which a smaller bucket drops.
    burst = max(256 << 10, bits // 8 // 100)
    return ["tbf", "rate", f"{bits}bit", "burst", str(burst), "latency", "100ms"]


class Cluster:
    """The namespaces, links and services of one harness run; a context
    manager that always tears down what it made."""

    def __init__(self, workers, python, data_dir, worker_rate, client_rate, store_rate=None, threads=1,
                 with_s3=True, log_dir=None, core_lib=None):
        if not 1 <= workers <= 64:
            raise ValueError("workers must be between 1 and 64")
        self.run_id = f"{PREFIX}{os.getpid()}"
        self.python, self.data_dir, self.threads, self.with_s3 = python, Path(data_dir), threads, with_s3
        self.hosts = {"store": STORE, "scheduler": SCHEDULER, "client": CLIENT}
        self.hosts.update({f"w{i + 1}": worker_address(i) for i in range(workers)})
        self.rates = {name: (worker_rate if name.startswith("w") else None) for name in self.hosts}
        self.rates["client"], self.rates["store"] = client_rate, store_rate
        self.namespaces = []  # made so far, in order: what teardown removes
        self.processes = []  # (name, Popen), in start order
        self.worker_pids = {}
        self.tmp = Path(tempfile.mkdtemp(prefix=f"{self.run_id}-"))
        self.log_dir = Path(log_dir) if log_dir else ROOT / "build" / "cluster-logs" / self.run_id
        self.log_dir.mkdir(parents=True, exist_ok=True)
        self.env = self._environment(core_lib)

    def ns(self, host):
        return f"{self.run_id}-{host}"

    # -- making and removing ----------------------------------------------------

    def __enter__(self):
        try:
            self._make_network()
            self._start_services()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _add_namespace(self, name):
        self.namespaces.append(name)  # before: a half-made namespace is removed too
        sh("ip", "netns", "add", name)
        sh("ip", "-n", name, "link", "set", "lo", "up")

    def _make_network(self):
        switch = self.ns("switch")
        self._add_namespace(switch)
        sh("ip", "-n", switch, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", switch, "link", "set", "br0", "up")
        for host, address in self.hosts.items():
            ns = self.ns(host)
            self._add_namespace(ns)
            port = f"p-{host}"[:15]
            sh("ip", "-n", switch, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns)
            sh("ip", "-n", switch, "link", "set", port, "master", "br0")
            sh("ip", "-n", switch, "link", "set", port, "up")
            sh("ip", "-n", ns, "addr", "add", f"{address}/24", "dev", "eth0")
            sh("ip", "-n", ns, "link", "set", "eth0", "up")
            self.set_rate(host, self.rates[host])

    def set_rate(self, host, bits):
        """The link of `host` at `bits` per second each way (None: as fast as the veth goes)."""
        self.rates[host] = bits
        for ns, dev in ((self.ns(host), "eth0"), (self.ns("switch"), f"p-{host}"[:15])):
            if bits is None:
                sh("tc", "-n", ns, "qdisc", "del", "dev", dev, "root", check=False, capture=True)
            else:
                sh("tc", "-n", ns, "qdisc", "replace", "dev", dev, "root", *tbf_args(bits))

    def close(self):
        """Stop every process, then remove every namespace; never raises, and
        is not interrupted by a second Ctrl-C."""
        previous = {s: signal.signal(s, signal.SIG_IGN) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
        try:
            for name, process in reversed(self.processes):
                _stop(process)
            self.processes = []
            for ns in reversed(self.namespaces):
                # What is left inside (a child that left its session) dies with the namespace's pids.
                pids = sh("ip", "netns", "pids", ns, check=False, capture=True).stdout.split()
                for pid in pids:
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except (ProcessLookupError, ValueError):
                        pass
                sh("ip", "netns", "del", ns, check=False, capture=True)
            self.namespaces = []
            shutil.rmtree(self.tmp, ignore_errors=True)
        finally:
            for s, handler in previous.items():
                signal.signal(s, handler)

    # -- services -----------------------------------------------------------------

    def _environment(self, core_lib):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "DASK_"))}
        if core_lib:
            env["QUARNEL_CORE_LIB"] = str(Path(core_lib).resolve())
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(ROOT / "python"), env.get("PYTHONPATH")) if p)
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        env["AWS_ACCESS_KEY_ID"], env["AWS_SECRET_ACCESS_KEY"] = S3_KEYS["key"], S3_KEYS["secret"]
        env["AWS_DEFAULT_REGION"] = "us-east-1"
        env["DASK_DISTRIBUTED__WORKER__DAEMON"] = "False"
        env["DASK_DISTRIBUTED__ADMIN__TICK__LIMIT"] = "10s"  # a busy shared machine is not a hung worker
        return env

    def spawn(self, name, host, command, env=None):
        log = open(self.log_dir / f"{name}.log", "ab")
        try:
            process = subprocess.Popen(["ip", "netns", "exec", self.ns(host), *command], stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=subprocess.STDOUT, env=env or self.env,
                                       start_new_session=True, cwd=self.tmp)
        finally:
            log.close()
        self.processes.append((name, process))
        return process

    def exec_in(self, host, command, timeout, env=None):
        """Run `command` on `host` and wait: (returncode, stdout, stderr)."""
        process = subprocess.Popen(["ip", "netns", "exec", self.ns(host), *command], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=env or self.env, start_new_session=True, cwd=self.tmp)
        self.processes.append(("job", process))
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _stop(process)
            out, err = process.communicate()
            err += f"\n(stopped after {timeout} s)"
        except BaseException:  # a signal: the job stops with the rest
            _stop(process)
            raise
        finally:
            self.processes.remove(("job", process))
        return process.returncode, out, err

    def wait_port(self, host, address, port, what):
        code = ("import socket, sys, time\n"
                "deadline = time.monotonic() + float(sys.argv[3])\n"
                "while True:\n"
                "    try:\n"
                "        socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=1).close(); break\n"
                "    except OSError:\n"
                "        if time.monotonic() > deadline: sys.exit(1)\n"
                "        time.sleep(0.1)\n")
        rc, _, _ = self.exec_in(host, [self.python, "-c", code, address, str(port), str(STEP_SECONDS)],
                                STEP_SECONDS + 10)
        if rc != 0:
            raise RuntimeError(f"{what} did not answer on {address}:{port} within {STEP_SECONDS} s "
                               f"(logs in {self.log_dir})")

    def _start_services(self):
        plain = {k: v for k, v in self.env.items() if k != "LD_PRELOAD"}  # only quarnel's hosts need the sanitizer
        self.spawn("nginx", "store", ["nginx", "-c", str(self._nginx_conf()), "-e", str(self.tmp / "nginx.err")],
                   env=plain)
        self.wait_port("store", "127.0.0.1", HTTP_PORT, "nginx")
        if self.with_s3:
            self.spawn("moto", "store", [self.python, str(HERE / "s3_server.py"), "-H", "0.0.0.0", "-p", str(S3_PORT)],
                       env=plain)
            self.wait_port("store", "127.0.0.1", S3_PORT, "the S3 server")
        self.spawn("scheduler", "scheduler", [self.python, "-m", "distributed.cli.dask_scheduler", "--host",
                                              SCHEDULER, "--port", str(SCHEDULER_PORT), "--dashboard-address",
                                              ":0", "--no-show"], env=plain)
        self.wait_port("client", SCHEDULER, SCHEDULER_PORT, "the scheduler")
        for host, address in self.hosts.items():
            if host.startswith("w"):
                process = self.spawn(host, host, [self.python, "-m", "distributed.cli.dask_worker",
                                                  f"tcp://{SCHEDULER}:{SCHEDULER_PORT}", "--host", address,
                                                  "--name", host, "--nthreads", str(self.threads), "--no-nanny",
                                                  "--memory-limit", "0", "--dashboard-address", ":0",
                                                  "--local-directory", str(self.tmp / host)])
                self.worker_pids[host] = process.pid  # ip netns exec execs the worker: the same pid
        workers = sum(h.startswith("w") for h in self.hosts)
        rc, out, err = self.exec_in("client", [self.python, str(HERE / "client_job.py"), "--scheduler",
                                               self.scheduler, "--wait-workers", str(workers),
                                               "--timeout", str(STEP_SECONDS)], STEP_SECONDS + 30)
        if rc != 0:
            raise RuntimeError(f"the workers did not join the scheduler: {err.strip()[-500:]}")

    @property
    def scheduler(self):
        return f"tcp://{SCHEDULER}:{SCHEDULER_PORT}"

    def _nginx_conf(self):
        conf = self.tmp / "nginx.conf"
        temp = self.tmp / "nginx-temp"
        temp.mkdir()
        conf.write_text(f"""daemon off;
user root;
worker_processes 2;
pid {self.tmp}/nginx.pid;
error_log {self.tmp}/nginx.err;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    server {{
        listen {HTTP_PORT};
        root {self.data_dir};
    }}
}}
""")
        return conf

    # -- measuring ----------------------------------------------------------------

    def upload(self, names):
        """Put the data files into the S3 server's bucket, over the store's own loopback."""
        code = ("import sys, boto3\n"
                "s3 = boto3.client('s3', endpoint_url=sys.argv[1])\n"
                "bucket = sys.argv[2]\n"
                "if bucket not in [b['Name'] for b in s3.list_buckets()['Buckets']]: s3.create_bucket(Bucket=bucket)\n"
                "have = {o['Key'] for o in s3.list_objects_v2(Bucket=bucket).get('Contents', [])}\n"
                "for path in sys.argv[3:]:\n"
                "    key = path.rsplit('/', 1)[1]\n"
                "    if key not in have: s3.upload_file(path, bucket, key)\n")
        paths = [str(self.data_dir / n) for n in names]
        rc, _, err = self.exec_in("store", [self.python, "-c", code, f"http://127.0.0.1:{S3_PORT}", BUCKET, *paths],
                                  JOB_SECONDS)
        if rc != 0:
            raise RuntimeError(f"upload to the S3 server failed: {err.strip()[-800:]}")

    def url(self, protocol, name):
        if protocol == "http":
            return f"http://{STORE}:{HTTP_PORT}/{name}", None
        return f"s3://{BUCKET}/{name}", {**S3_KEYS, "client_kwargs": {"endpoint_url": f"http://{STORE}:{S3_PORT}"}}

    def counters(self):
        """{host: (rx, tx)} bytes of each host's link, from its namespace."""
        out = {}
        for host in self.hosts:
            text = sh("ip", "-n", self.ns(host), "-s", "-j", "link", "show", "eth0", capture=True).stdout
            stats = json.loads(text)[0]["stats64"]
            out[host] = (stats["rx"]["bytes"], stats["tx"]["bytes"])
        return out

    def _reset_peaks(self):
        for pid in self.worker_pids.values():
            try:
                Path(f"/proc/{pid}/clear_refs").write_text("5")
            except OSError:
                pass

    def _peaks(self):
        peaks = {}
        for host, pid in self.worker_pids.items():
            try:
                status = Path(f"/proc/{pid}/status").read_text()
                peaks[host] = int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1)) << 10
            except (OSError, AttributeError):
                peaks[host] = None
        return peaks

    def measure(self, reader, protocol, name, blocksize=None):
        """One read: a dict of the result, the time, every host's bytes and the largest worker's peak memory."""
        url, storage_options = self.url(protocol, name)
        command = [self.python, str(HERE / "client_job.py"), "--scheduler", self.scheduler, "--reader", reader,
                   "--url", url, "--storage-options", json.dumps(storage_options)]
        if blocksize:
            command += ["--blocksize", blocksize]
        self._reset_peaks()
        before = self.counters()
        rc, out, err = self.exec_in("client", command, JOB_SECONDS)
        after = self.counters()
        peaks = self._peaks()
        lines = [line for line in out.splitlines() if line.startswith("{")]
        result = json.loads(lines[-1]) if lines else {"error": f"client job failed ({rc}): {err.strip()[-300:]}"}
        if "error" in result:
            (self.log_dir / "errors.log").open("a").write(f"--- {reader} {url}\n{err}\n")
        result.update(reader=reader, protocol=protocol, file=name, url=url,
                      workers=len(self.worker_pids), threads=self.threads,
                      rates={h: self.rates[h] for h in ("client", "store", "w1")},
                      bytes={h: {"rx": after[h][0] - before[h][0], "tx": after[h][1] - before[h][1]}
                             for h in self.hosts},
                      worker_peak=max((p for p in peaks.values() if p is not None), default=None))
        return result


def _stop(process, grace=5):
    """SIGTERM to the process's session, SIGKILL after `grace` seconds."""
    if process.poll() is not None:
        return
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, grace)):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            process.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            continue


def _raise_exit(signum, frame):
    raise SystemExit(128 + signum)


def leftovers(run_id=None):
    """Namespaces a harness made: all of them, or those of `run_id`."""
    names = sh("ip", "netns", "list", capture=True).stdout.split("\n")
    names = [line.split()[0] for line in names if line.strip()]
    pattern = re.compile(rf"{re.escape(run_id)}-" if run_id else rf"{PREFIX}(\d+)-")
    return [n for n in names if pattern.match(n)]


def cleanup():
    """Remove the namespaces of harnesses that are no longer running."""
    for name in leftovers():
        pid = int(re.match(rf"{PREFIX}(\d+)-", name).group(1))
        if Path(f"/proc/{pid}").exists():
            continue  # a live harness removes its own
        for p in sh("ip", "netns", "pids", name, check=False, capture=True).stdout.split():
            try:
                os.kill(int(p), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        sh("ip", "netns", "del", name, check=False)
        print(f"removed {name}")
    for folder in Path(tempfile.gettempdir()).glob(f"{PREFIX}*-*"):
        match = re.fullmatch(rf"{PREFIX}(\d+)-.*", folder.name)
        if match and folder.is_dir() and not Path(f"/proc/{match.group(1)}").exists():
            shutil.rmtree(folder, ignore_errors=True)


# -- data ---------------------------------------------------------------------------

KINDS = {"quoted": "TEXTS", "plain": "PLAIN_TEXTS"}  # bench/dask_csv.py's rows: with line ends in fields, without


def data_file(data_dir, python, kind, mib):
    """The name of a `kind` CSV of `mib` MiB in data_dir, written once and kept."""
    name = f"{kind}-{mib}mib.csv"
    path = Path(data_dir) / name
    if not path.exists():
        part = path.with_suffix(".part")
        code = (f"import sys; sys.path.insert(0, {str(ROOT / 'bench')!r}); import dask_csv; "
                f"dask_csv.write_rows({str(part)!r}, {mib}, dask_csv.{KINDS[kind]})")
        subprocess.run([python, "-c", code], check=True, timeout=JOB_SECONDS,
                       env={**os.environ, "PYTHONPATH": str(ROOT / "python")})
        part.chmod(0o644)
        part.rename(path)
    return name


def physical_bound(size, workers, worker_bits, store_bits):
    """Seconds for the workers to fetch `size` bytes once through their links."""
    rates = [r for r in (workers * worker_bits if worker_bits else None, store_bits) if r]
    return size * 8 / min(rates) if rates else None


def run(args):
    python = args.python or os.environ.get("QUARNEL_CLUSTER_PYTHON") or sys.executable
    data_dir = Path(args.data_dir).resolve()
    data_dir.mkdir(parents=True, exist_ok=True)
    os.chmod(data_dir, 0o755)
    files = []
    for item in args.files.split(","):
        kind, mib = item.split(":")
        files.append(data_file(data_dir, python, kind, int(mib)))
    protocols = args.protocols.split(",")
    readers = args.readers.split(",")
    client_rates = [parse_rate(r) for r in args.client_rates.split(",")]
    out = open(args.out, "a") if args.out else None
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, _raise_exit)
    with Cluster(args.workers, python, data_dir, parse_rate(args.worker_rate), client_rates[0],
                 parse_rate(args.store_rate), args.threads, with_s3="s3" in protocols, log_dir=args.log_dir,
                 core_lib=args.core_lib) as c:
        print(json.dumps({"ready": c.run_id, "hosts": c.hosts}), flush=True)
        if "s3" in protocols:
            c.upload(files)
        for reader in args.warmup.split(",") if args.warmup else []:  # imports and first connections, untimed
            c.measure(reader, protocols[0], files[0])
        for bits in client_rates:
            c.set_rate("client", bits)
            for name in files:
                size = (data_dir / name).stat().st_size
                for protocol in protocols:
                    for reader in readers:
                        if reader == "dask" and name.startswith("quoted") and not args.dask_on_quoted:
                            continue  # it fails there (EOF inside string); measured once is enough
                        through_client = reader in ("pandas", "quarnel-client")
                        if through_client and bits and size * 8 / bits > args.max_client_seconds:
                            result = {"reader": reader, "protocol": protocol, "file": name,
                                      "workers": args.workers, "rates": {"client": bits},
                                      "skipped": f"pulls {size} bytes through the client's link: "
                                                 f"at least {size * 8 / bits:.0f} s"}
                            _emit(result, out)
                            continue
                        for _ in range(args.runs):
                            result = c.measure(reader, protocol, name, args.blocksize)
                            result["size"] = size
                            result["bound"] = physical_bound(size, args.workers, c.rates["w1"], c.rates["store"])
                            _emit(result, out)


def _emit(result, out):
    line = json.dumps(result)
    print(line, flush=True)
    if out:
        out.write(line + "\n")
        out.flush()


def _built_library():
    path = ROOT / "build" / "dev" / "libquarnel_core.so"
    return str(path) if path.exists() else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run", help="make the cluster, measure, tear it down")
    r.add_argument("--python", help="interpreter for the hosts' processes (default: $QUARNEL_CLUSTER_PYTHON, "
                                    "else this one); it needs distributed, dask[dataframe], pandas, fsspec, "
                                    "aiohttp, and for S3 s3fs, moto[server] and boto3")
    r.add_argument("--core-lib", default=os.environ.get("QUARNEL_CORE_LIB") or _built_library(),
                   help="libquarnel_core for the client and the workers (default: $QUARNEL_CORE_LIB, "
                        "else build/dev's)")
    r.add_argument("--workers", type=int, default=2)
    r.add_argument("--threads", type=int, default=1, help="threads per worker")
    r.add_argument("--files", default="quoted:64", help="KIND:MIB,... with KIND quoted or plain")
    r.add_argument("--data-dir", default=str(ROOT / "build" / "cluster-data"))
    r.add_argument("--protocols", default="http", help="http,s3")
    r.add_argument("--readers", default="quarnel-cluster,quarnel-client,quarnel-auto,dask,pandas,read-once")
    r.add_argument("--worker-rate", default="1gbit")
    r.add_argument("--store-rate", default="none")
    r.add_argument("--client-rates", default="1gbit")
    r.add_argument("--blocksize", default=None, help="block size for the Dask readers (default: Dask's)")
    r.add_argument("--runs", type=int, default=1)
    r.add_argument("--warmup", default="quarnel-cluster,quarnel-client",
                   help="readers run once, untimed, before the measurements")
    r.add_argument("--max-client-seconds", type=float, default=300,
                   help="skip a read that pulls the whole file through the client's link for longer than this")
    r.add_argument("--dask-on-quoted", action="store_true")
    r.add_argument("--out", help="append each run's JSON line to this file")
    r.add_argument("--log-dir", help="keep the services' logs here (default: removed with the run)")
    sub.add_parser("cleanup", help="remove namespaces left by harnesses that are no longer running")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("the harness makes network namespaces: run it as root")
    if args.command == "cleanup":
        cleanup()
    else:
        run(args)


if __name__ == "__main__":
    main()
