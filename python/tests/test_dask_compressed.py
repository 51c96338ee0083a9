"""quarnel.dask of gzip and zstd files: several partitions per file, whose
rows are pandas' rows of the decompressed file, indexed and planned by
tasks; the compressions the library does not cut are read whole with
Dask's warning. The synchronous scheduler here; test_dask.py's cluster
below, where the client must neither index nor plan."""

import bz2
import gzip
import io
import logging
import lzma
import os
import warnings
import zipfile

import dask
import pandas
import pytest
from distributed import Client, LocalCluster

import quarnel
import quarnel.dask
from quarnel import _compressed
from test_compressed import FORMS
from test_dask_csv import same



def notes(rows=6000):
    """CSV whose quoted fields hold line ends, commas and doubled quotes:
    cut by line ends, a partition would start inside a field."""
    out = io.StringIO()
    out.write("id,note,value\n")
    for i in range(rows):
        out.write(f'{i},"line {i}\nsecond, ""quoted"" {i % 7}",{i * 3 % 101}\n')
    return out.getvalue().encode()


DATA = notes()
SUFFIX = {"gzip": ".csv.gz", "gzip members": ".csv.gz", "bgzf": ".csv.gz", "zstd": ".csv.zst",
          "zstd frames": ".csv.zst"}


@pytest.fixture(scope="module", params=sorted(FORMS))
def packed(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("packed") / (request.param.replace(" ", "_") + SUFFIX[request.param])
    path.write_bytes(FORMS[request.param](DATA))
    return path


def whole():
    return pandas.read_csv(io.BytesIO(DATA))


def by_pandas(path):
    """pandas.read_csv of the compressed file itself, where this pandas reads
    that form (zstd needs the zstandard package)."""
    try:
        return pandas.read_csv(path)
    except ImportError:
        return None


def test_csv_is_cut_into_partitions_each_of_pandas_rows_without_a_warning(packed):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # Dask's "does not support breaking apart files" is not given
        frame = quarnel.dask.read_csv(packed, blocksize=len(DATA) // 5)
    assert frame.npartitions == 5  # Dask's count, of the decompressed size
    parts = [p for p in dask.compute(*frame.to_delayed(), scheduler="sync")]
    assert all(len(p) for p in parts)
    got = pandas.concat(parts)
    same(got, whole())
    reference = by_pandas(packed)
    if reference is not None:
        same(got, reference)
    assert frame.value.sum().compute(scheduler="sync") == whole().value.sum()


def test_records_and_blocks_are_the_decompressed_bytes(packed):
    blocks = dask.compute(*quarnel.dask.read_blocks(packed, 6), scheduler="sync")
    assert len(blocks) == 6 and b"".join(blocks) == DATA
    assert all(b.endswith(b"\n") for b in blocks)
    bag = quarnel.dask.read_records(packed, 6, encoding="utf-8")
    assert bag.npartitions == 6
    assert bag.compute(scheduler="sync") == DATA.decode().splitlines(keepends=True)


@pytest.mark.parametrize("plan", ["auto", "client"])
def test_an_index_is_built_once_per_file_and_the_plan_made_by_tasks(tmp_path, monkeypatch, plan):
    paths = [tmp_path / "a.csv.gz", tmp_path / "b.csv.gz"]
    for p in paths:
        p.write_bytes(gzip.compress(DATA))
    built = []
    build = quarnel.CompressedIndex.build.__func__
    monkeypatch.setattr(quarnel.CompressedIndex, "build",
                        classmethod(lambda cls, path, *a, **k: built.append(path) or build(cls, path, *a, **k)))

    def refused(*args):
        raise AssertionError("the client planned a compressed file")

    if plan != "client":  # plan="client" plans here, with the index the task built
        monkeypatch.setattr(_compressed, "plan", refused)
    frame = quarnel.dask.read_csv(str(tmp_path / "*.csv.gz"), blocksize=len(DATA) // 3, plan=plan)
    assert frame.npartitions == 6
    same(frame.compute(scheduler="sync"), pandas.concat([whole(), whole()], ignore_index=True))
    assert sorted(map(str, built)) == sorted(map(str, paths))


def test_a_file_replaced_after_planning_is_refused(tmp_path):
    path = tmp_path / "notes.csv.gz"
    path.write_bytes(gzip.compress(DATA))
    frame = quarnel.dask.read_csv(path, blocksize=len(DATA) // 4)
    bag = quarnel.dask.read_records(path, 4)
    path.write_bytes(gzip.compress(DATA.replace(b"line", b"LINE")))
    os.utime(path, ns=(1, 1))
    for collection in (frame, bag):
        with pytest.raises(quarnel.Error, match="file changed since it was planned"):
            collection.compute(scheduler="sync")


@pytest.mark.parametrize("name, data, match", [
    ("corrupt crc", gzip.compress(DATA)[:-8] + b"\0\0\0\0" + gzip.compress(DATA)[-4:], "incorrect data check"),
    ("truncated", gzip.compress(DATA)[:-100], "ends early"),
])
def test_a_file_that_does_not_decompress_raises_the_decompressors_words(tmp_path, name, data, match):
    path = tmp_path / "bad.csv.gz"
    path.write_bytes(data)
    with pytest.raises(quarnel.Error, match=match):
        quarnel.dask.read_csv(path, blocksize=1000)


def zipped(data):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("notes.csv", data)
    return out.getvalue()


@pytest.mark.parametrize("suffix, pack", [(".csv.bz2", bz2.compress), (".csv.xz", lzma.compress),
                                          (".csv.zip", zipped)])
def test_forms_the_library_does_not_cut_are_read_whole_with_dasks_warning(tmp_path, suffix, pack):
    path = tmp_path / ("notes" + suffix)
    path.write_bytes(pack(DATA))
    with pytest.warns(UserWarning, match="does not support breaking apart files"):
        frame = quarnel.dask.read_csv(path, blocksize=1000)
    assert frame.npartitions == 1
    same(frame.compute(scheduler="sync"), pandas.read_csv(path))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quarnel.dask.read_csv(path, blocksize=None)


# -- on a cluster: the client neither indexes nor plans ---------------------------

@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        yield client


def test_on_a_cluster_the_workers_index_plan_and_read(client, tmp_path, monkeypatch):
    path = tmp_path / "notes.csv.gz"
    path.write_bytes(gzip.compress(DATA))

    def refused(*args, **kwargs):
        raise AssertionError("the client decompressed the file")

    # The client may read the header through the index; building one, or
    # planning over the whole file, is the workers' (processes of their own).
    monkeypatch.setattr(quarnel.CompressedIndex, "build", classmethod(refused))
    monkeypatch.setattr(_compressed, "plan", refused)
    frame = quarnel.dask.read_csv(path, blocksize=len(DATA) // 4)
    assert frame.npartitions == 4
    same(client.compute(frame).result(timeout=120), whole())
    bag = quarnel.dask.read_records(path, 4)
    assert bag.npartitions == 4
    assert client.compute(bag).result(timeout=120) == DATA.splitlines(keepends=True)
