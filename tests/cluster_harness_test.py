"""bench/cluster/harness.py: a small cluster of namespaced hosts reads a CSV
from its store with each reader and gets pandas' rows; the link counters
show where the bytes went (the cluster plan keeps the file off the client's
link, the client plan does not); and nothing the harness made outlives it,
whether it ends normally, by SIGINT or SIGTERM (during set-up or in the
middle of a measurement), or by SIGKILL followed by `cleanup`.

Run as root (it makes network namespaces); skipped with the reason when
namespaces cannot be made or the interpreter lacks distributed or nginx is
missing. S3 is measured too where s3fs, boto3 and moto are importable.
"""

import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
HARNESS = ROOT / "bench" / "cluster" / "harness.py"
sys.path.insert(0, str(HARNESS.parent))
import harness  # noqa: E402  (the module under test, from bench/)

MIB = 64
BLOCKSIZE = "16MB"  # four partitions: both plans really plan
SAMPLE_READ = 1 << 20  # the most the client reads of the file's start for the header sample


def _namespaces_unavailable():
    if os.geteuid() != 0:
        return "needs root to make network namespaces"
    for tool in ("ip", "tc", "nginx"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if importlib.util.find_spec("distributed") is None:
        return f"{sys.executable} has no distributed"
    probe = f"qncprobe{uuid.uuid4().hex[:8]}"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return f"ip netns add fails here: {made.stderr.strip()}"
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


REASON = _namespaces_unavailable()
needs_namespaces = pytest.mark.skipif(REASON is not None, reason=REASON or "")
HAS_S3 = all(importlib.util.find_spec(m) is not None for m in ("s3fs", "boto3", "moto"))


def _command(*extra, files=f"quoted:{MIB}", data_dir):
    return [sys.executable, str(HARNESS), "run", "--python", sys.executable, "--workers", "2",
            "--files", files, "--data-dir", str(data_dir), "--worker-rate", "1gbit", "--client-rates", "1gbit",
            "--blocksize", BLOCKSIZE, "--warmup", "", *extra]


def _leftovers(run_id):
    """What of run `run_id` is still there: namespaces, and processes working
    in its folder (every process the harness starts runs there)."""
    names = harness.leftovers(run_id)
    processes = []
    for proc in Path("/proc").iterdir():
        if proc.name.isdigit():
            try:
                if run_id + "-" in os.readlink(proc / "cwd"):
                    processes.append(int(proc.name))
            except OSError:
                pass
    return names, processes


def _assert_gone(run_id):
    names, processes = _leftovers(run_id)
    assert names == [] and processes == [], f"left behind by {run_id}: namespaces {names}, processes {processes}"
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    assert "p-w1" not in links and "p-client" not in links  # no switch port ended up in this namespace


@pytest.fixture(scope="module")
def data_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("cluster-data")


@pytest.mark.parametrize("text, bits", [("1gbit", 10**9), ("100mbit", 10**8), ("10mbit", 10**7),
                                        ("2.5gbit", 25 * 10**8), ("500kbit", 5 * 10**5), ("none", None)])
def test_rates_are_bits_per_second(text, bits):
    assert harness.parse_rate(text) == bits


@pytest.mark.parametrize("text", ["1gb", "fast", "100 mbps", "-5mbit"])
def test_a_rate_without_its_unit_is_refused(text):
    with pytest.raises(ValueError, match="1gbit"):
        harness.parse_rate(text)


@needs_namespaces
def test_small_run_reads_pandas_rows_and_counts_each_hosts_bytes(data_dir):
    import pandas

    protocols = "http,s3" if HAS_S3 else "http"
    readers = "quarnel-cluster,quarnel-client,pandas,read-once"
    run = subprocess.run(_command("--protocols", protocols, "--readers", readers, data_dir=data_dir),
                         capture_output=True, text=True, timeout=540)
    assert run.returncode == 0, run.stderr[-3000:]
    lines = [json.loads(line) for line in run.stdout.splitlines() if line.startswith("{")]
    run_id = lines[0]["ready"]
    results = {(r["protocol"], r["reader"]): r for r in lines[1:]}
    assert set(results) == {(p, r) for p in protocols.split(",") for r in readers.split(",")}

    path = data_dir / f"quoted-{MIB}mib.csv"
    size = path.stat().st_size
    whole = pandas.read_csv(path, usecols=["amount"])
    for (protocol, reader), r in results.items():
        assert "error" not in r, (protocol, reader, r["error"])
        if reader == "read-once":
            assert r["sum"] == size  # every byte fetched once, by the workers
        else:
            assert (r["rows"], r["sum"]) == (len(whole), int(whole.amount.sum())), (protocol, reader)
        assert r["worker_peak"] > 0
        hosts = r["bytes"]
        workers_rx = hosts["w1"]["rx"] + hosts["w2"]["rx"]
        # The client job's own counters cover its timed read; the harness's cover the whole job.
        assert r["client_rx"] <= hosts["client"]["rx"]
        if reader in ("pandas", "quarnel-client"):
            # The file (or, for the client's plan, all of it up to its last target) crosses the client's link.
            assert r["client_rx"] > (size if reader == "pandas" else size // 2), (protocol, reader)
        else:
            assert r["client_rx"] < 2 * SAMPLE_READ, (protocol, reader, r["client_rx"])
            assert workers_rx >= size, (protocol, reader)  # the workers fetched the file themselves
            assert hosts["store"]["tx"] >= size
    _assert_gone(run_id)


def _start(data_dir, tmp_path):
    """A harness that measures for minutes: the reads a signal interrupts."""
    log = open(tmp_path / "harness.out", "w+")
    process = subprocess.Popen(_command("--protocols", "http", "--readers", "quarnel-client", "--runs", "200",
                                        data_dir=data_dir),
                               stdout=log, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    return process, log, f"{harness.PREFIX}{process.pid}"


def _wait_for(predicate, seconds, process):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        if process.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def _results(log):
    log.seek(0)
    return [line for line in log.read().splitlines() if line.startswith('{"rows"')]


@needs_namespaces
@pytest.mark.parametrize("signum, when", [(signal.SIGINT, "measuring"), (signal.SIGTERM, "measuring"),
                                          (signal.SIGTERM, "setting up"), (signal.SIGINT, "setting up")])
def test_a_signal_leaves_nothing_behind(data_dir, tmp_path, signum, when):
    harness.data_file(data_dir, sys.executable, "quoted", MIB)  # written before, not inside the measured window
    process, log, run_id = _start(data_dir, tmp_path)
    try:
        if when == "measuring":  # a read has finished, the next is under way
            started = _wait_for(lambda: len(_results(log)) >= 1, 240, process)
        else:  # the network exists, the services are not all up yet
            started = _wait_for(lambda: any(n.endswith("-w1") for n in harness.leftovers(run_id)), 120, process)
        log.seek(0)
        assert started, log.read()[-3000:]
        assert _leftovers(run_id)[0], "the harness should have namespaces while it runs"
        process.send_signal(signum)
        process.wait(timeout=90)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
            subprocess.run([sys.executable, str(HARNESS), "cleanup"], capture_output=True)
    assert process.returncode != 0  # interrupted, and says so
    _assert_gone(run_id)


@needs_namespaces
def test_cleanup_removes_what_a_killed_harness_left(data_dir, tmp_path):
    harness.data_file(data_dir, sys.executable, "quoted", MIB)
    process, log, run_id = _start(data_dir, tmp_path)
    try:
        started = _wait_for(lambda: len(_results(log)) >= 1, 240, process)
        log.seek(0)
        assert started, log.read()[-3000:]
    finally:
        process.kill()  # SIGKILL: no teardown ran
        process.wait()
    names, processes = _leftovers(run_id)
    assert names and processes, "a killed harness leaves its namespaces and services"
    cleaned = subprocess.run([sys.executable, str(HARNESS), "cleanup"], capture_output=True, text=True, timeout=120)
    assert cleaned.returncode == 0, cleaned.stderr
    assert f"removed {run_id}-store" in cleaned.stdout
    _assert_gone(run_id)
