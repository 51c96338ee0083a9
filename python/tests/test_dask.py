"""quarnel.dask on a two-worker distributed.LocalCluster: one task per
planned range, read on the worker with positioned reads."""

import logging
import subprocess

import pytest
from distributed import Client, LocalCluster  # imported, not importorskip: a missing package fails

import quarnel
import quarnel.dask

TIMEOUT = 120


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def lines(tmp_path_factory):
    path = tmp_path_factory.mktemp("dask") / "lines.jsonl"
    path.write_bytes(b"".join(b'{"id": %d, "pad": "%s"}\n' % (i, b"x" * (i % 97)) for i in range(40000)))
    return path


def compute(client, collection):
    return client.compute(collection).result(timeout=TIMEOUT)


def test_blocks_are_the_planned_ranges_and_concatenate_to_the_file(client, lines):
    ranges = quarnel.plan_ranges(lines, 8)
    blocks = quarnel.dask.read_blocks(lines, 8)
    assert len(blocks) == len(ranges) == 8
    results = [f.result(timeout=TIMEOUT) for f in client.compute(blocks)]
    assert [len(b) for b in results] == [end - start for start, end in ranges]
    assert b"".join(results) == lines.read_bytes()


def test_records_match_wc_and_keep_their_newlines(client, lines):
    bag = quarnel.dask.read_records(lines, 8)
    assert bag.npartitions == len(quarnel.plan_ranges(lines, 8))
    wc = int(subprocess.run(["wc", "-l", str(lines)], capture_output=True, check=True, text=True).stdout.split()[0])
    assert compute(client, bag.count()) == wc
    assert compute(client, bag.map(len).sum()) == lines.stat().st_size
    assert compute(client, bag.filter(lambda r: not r.endswith(b"\n")).count()) == 0


def test_records_with_a_string_delimiter_and_an_encoding(client, tmp_path):
    path = tmp_path / "crlf.txt"
    data = "".join(f"zeile {i} \u00e4\u00f6\u00fc\r\n" for i in range(5000)) + "letzte"
    path.write_bytes(data.encode("utf-8"))
    records = compute(client, quarnel.dask.read_records(path, 5, delimiter=b"\r\n", encoding="utf-8"))
    assert len(records) == 5001
    assert "".join(records) == data
    assert records[-1] == "letzte"


def test_an_empty_file_gives_no_blocks_and_no_records(client, tmp_path):
    path = tmp_path / "empty"
    path.write_bytes(b"")
    assert quarnel.dask.read_blocks(path, 4) == []
    assert list(compute(client, quarnel.dask.read_records(path, 4))) == []


def test_workers_read_without_the_native_library(client, lines):
    compute(client, quarnel.dask.read_records(lines, 4).count())
    loaded = client.run(lambda: "libquarnel_core" in open("/proc/self/maps").read())
    assert len(loaded) == 2 and not any(loaded.values())
