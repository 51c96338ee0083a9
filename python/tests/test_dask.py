"""quarnel.dask on a two-worker distributed.LocalCluster: one task per
planned range, read on the worker with positioned reads, bound to the file
it was planned for; CSV with quoted line ends read into a dask.dataframe
with exactly pandas' rows."""

import io
import logging
import os
import random
import subprocess

import dask
import pandas
import pytest
from distributed import Client, LocalCluster  # imported, not importorskip: a missing package fails

import quarnel
import quarnel.dask
from test_dask_csv import as_dask_converts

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


def same_rows(got, whole, **kwargs):
    """Equal frames, but for the index of each partition's rows and the
    string dtype that the newest Dask gives text."""
    got = got.reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, as_dask_converts(got, whole.reset_index(drop=True)), **kwargs)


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


@pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")  # the local answer is the point
def test_an_empty_file_gives_no_blocks_and_no_records(client, tmp_path):
    path = tmp_path / "empty"
    path.write_bytes(b"")
    assert quarnel.dask.read_blocks(path, 4) == []
    bag = quarnel.dask.read_records(path, 4)
    for records in (compute(client, bag), bag.compute(scheduler="sync")):
        assert records == [] and type(records) is list


def test_workers_read_without_the_native_library(client, lines):
    compute(client, quarnel.dask.read_records(lines, 4).count())
    loaded = client.run(lambda: "libquarnel_core" in open("/proc/self/maps").read())
    assert len(loaded) == 2 and not any(loaded.values())


def keys(collection):
    return set(collection.__dask_graph__())


def whole_records(data, delimiter, encoding, errors):
    pieces = data.split(delimiter)
    records = [p + delimiter for p in pieces[:-1]] + ([pieces[-1]] if pieces[-1] else [])
    return records if encoding is None else [r.decode(encoding, errors) for r in records]


def test_every_parameter_that_changes_a_result_changes_the_task_keys(client, tmp_path):
    path = tmp_path / "lines.txt"
    path.write_bytes("".join(f"zeile {i} \u00e4;\n" for i in range(2000)).encode("utf-8"))
    base = dict(partitions=4, delimiter=b"\n", encoding=None, errors="strict")
    variants = [dict(partitions=5), dict(delimiter=b";"), dict(encoding="utf-8"), dict(encoding="latin-1"),
                dict(encoding="ascii", errors="replace"), dict(encoding="ascii", errors="ignore")]
    first = quarnel.dask.read_records(path, **base)
    persisted = first.persist()  # its results now sit on the workers
    for variant in variants:
        other = quarnel.dask.read_records(path, **dict(base, **variant))
        assert not keys(other) & keys(first), variant
        options = dict(base, **variant)
        assert compute(client, other) == whole_records(path.read_bytes(), options["delimiter"],
                                                       options["encoding"], options["errors"]), variant
    assert all(isinstance(r, str) for r in compute(client, quarnel.dask.read_records(path, 4, encoding="utf-8")))
    blocks = [quarnel.dask.read_blocks(path, 4, delimiter=d) for d in (b"\n", b";")]
    assert not {b.key for b in blocks[0]} & {b.key for b in blocks[1]}
    # The same call on an unchanged file gives the same keys: retries and
    # persisted results are found again.
    assert keys(quarnel.dask.read_records(path, **base)) == keys(first)
    assert compute(client, persisted) == compute(client, first)

    csv = tmp_path / "small.csv"
    csv.write_bytes(b"a,b\n" + b'1,"x\ny"\n2,"z"\n' * 300)
    frames = [quarnel.dask.read_csv(csv, partitions=n, **kwargs)
              for n, kwargs in ((3, {}), (4, {}), (3, dict(usecols=["a"])), (3, dict(dtype={"a": "float64"})),
                                (3, dict(header=None)), (3, dict(names=["x", "y"])))]
    for i, frame in enumerate(frames):
        for other in frames[i + 1:]:
            assert not keys(frame) & keys(other)
    assert keys(quarnel.dask.read_csv(csv, partitions=3)) == keys(frames[0])


def test_a_plan_is_bound_to_the_absolute_path_it_was_made_for(client, tmp_path, monkeypatch):
    for folder, text in (("one", b"first file\n" * 500), ("two", b"other\n" * 900)):
        (tmp_path / folder).mkdir()
        (tmp_path / folder / "data.txt").write_bytes(text)
    monkeypatch.chdir(tmp_path / "one")
    bag = quarnel.dask.read_records("data.txt", 3)
    blocks = quarnel.dask.read_blocks("data.txt", 3)
    monkeypatch.chdir(tmp_path / "two")  # and the workers' folder is neither
    assert b"".join(compute(client, bag)) == b"first file\n" * 500
    assert b"".join(f.result(timeout=TIMEOUT) for f in client.compute(blocks)) == b"first file\n" * 500


@pytest.mark.parametrize("change", ["same size, new time", "shorter", "replaced by another file"])
def test_a_worker_that_finds_another_file_raises(client, tmp_path, change):
    path = tmp_path / "data.txt"
    path.write_bytes(b"0123456789\n" * 1000)
    os.utime(path, ns=(1_000_000_000, 1_000_000_000))
    planned = [quarnel.dask.read_records(path, 4), quarnel.dask.read_blocks(path, 4)[0],
               quarnel.dask.read_csv(path, partitions=4, header=None)]
    if change == "same size, new time":
        path.write_bytes(b"abcdefghij\n" * 1000)
    elif change == "shorter":
        path.write_bytes(b"0123456789\n" * 999)
        os.utime(path, ns=(1_000_000_000, 1_000_000_000))
    else:
        other = tmp_path / "other.txt"
        other.write_bytes(b"0123456789\n" * 1000)
        os.rename(other, path)
    for collection in planned:
        with pytest.raises(quarnel.Error, match="file changed since it was planned"):
            compute(client, collection)


# -- CSV -------------------------------------------------------------------------

def awkward_csv(rows, seed):
    """CSV whose quoted fields hold line ends (LF and CR LF), escaped quotes,
    commas and whole fake rows, so that a cut at a line end inside quotes
    makes pandas fail or count rows wrongly."""
    rng = random.Random(seed)
    texts = ["plain", "two\nlines", 'say ""hi""\nthen go', "a,b,c", "", "x\r\ny", '""', "\n\n",
             '7,""8"",9\n10,11,12', "end\n"]
    out = ["id,text,amount,note\n"]
    for i in range(rows):
        out.append(f'{i},"{rng.choice(texts)}",{rng.randint(-500, 5000)},"{rng.choice(texts)}"'
                   + ("\r\n" if i % 7 == 0 else "\n"))
    return "".join(out).encode("utf-8")


@pytest.fixture(scope="module")
def awkward(tmp_path_factory):
    path = tmp_path_factory.mktemp("csv") / "awkward.csv"
    path.write_bytes(awkward_csv(6000, seed=11))
    return path


@pytest.mark.parametrize("partitions", [1, 2, 7, 64, 250])
def test_read_csv_gives_pandas_rows_for_any_partition_count(client, awkward, partitions):
    whole = pandas.read_csv(awkward)
    frame = quarnel.dask.read_csv(awkward, partitions=partitions)
    assert frame.npartitions == min(partitions, len(quarnel.plan_ranges(awkward, partitions, quote=b'"')))
    futures = client.compute([frame.shape[0], frame.amount.sum(), frame])
    rows, total, got = (f.result(timeout=TIMEOUT) for f in futures)
    assert (rows, total) == (len(whole), whole.amount.sum())
    same_rows(got, whole)


def test_read_csv_takes_pandas_keywords_and_applies_the_header_to_every_partition(client, awkward):
    whole = pandas.read_csv(awkward, usecols=["id", "amount", "text"], dtype={"amount": "float64"})
    frame = quarnel.dask.read_csv(awkward, partitions=9, usecols=["id", "amount", "text"], dtype={"amount": "float64"})
    assert list(frame.columns) == ["id", "text", "amount"] and str(frame.amount.dtype) == "float64"
    same_rows(compute(client, frame), whole)
    # One column alone: Dask narrows the read to it, with keywords and without.
    assert compute(client, frame.amount.sum()) == whole.amount.sum()
    plain = quarnel.dask.read_csv(awkward, partitions=9)
    same_rows(compute(client, plain[["note", "id"]]), pandas.read_csv(awkward)[["note", "id"]])


CSV_CASES = [
    ("no header, names given", b'1,"a\nb"\n2,"c"\n3,"d""e"\n', dict(names=["n", "s"])),
    ("no header row", b'1,"a\nb"\n2,"c"\n', dict(header=None)),
    ("blank lines before the header", b'\n\nn,s\n1,"x\ny"\n\n2,z\n', {}),
    ("header only", b"n,s\n", {}),
    ("last row without a line end", b'n,s\n1,"x\ny"\n2,"z"', {}),
    ("quoted header", b'"n\nm",s\n1,"x\ny"\n2,z\n', {}),
    ("semicolons and single quotes", b"n;s\n1;'a\nb;c'\n2;'it''s'\n", dict(sep=";", quote="'")),
    ("CR line ends", b'n,s\r1,"x\ry"\r2,z\r', dict(lineterminator="\r")),
    ("no quote rule", b"n,s\n1,a\n2,b\n", dict(quote=None)),
]


@pytest.mark.parametrize("name,data,kwargs", CSV_CASES, ids=[c[0] for c in CSV_CASES])
def test_read_csv_edge_files_match_pandas(client, tmp_path, name, data, kwargs):
    path = tmp_path / "edge.csv"
    path.write_bytes(data)
    quote = kwargs.pop("quote", '"')
    pandas_kwargs = dict(kwargs, **({} if quote is None else {"quotechar": quote}))
    whole = pandas.read_csv(io.BytesIO(data), **pandas_kwargs).reset_index(drop=True)
    for partitions in (1, 3, 50):
        frame = quarnel.dask.read_csv(path, partitions=partitions, quote=quote, **kwargs)
        same_rows(compute(client, frame), whole, check_dtype=False)


def test_read_csv_refuses_what_would_read_differently_from_the_whole_file(client, tmp_path, monkeypatch):
    path = tmp_path / "small.csv"
    path.write_bytes(b"a,b\n1,2\n")
    cases = [(dict(index_col=0), "Keywords 'index' and 'index_col' not supported"),
             (dict(nrows=1), "The 'nrows' keyword is not supported"),
             (dict(chunksize=1), "chunksize not supported"), (dict(iterator=True), "iterator not supported"),
             (dict(skiprows=lambda n: n == 1), "skiprows as a function"),
             (dict(quotechar="'", quote='"'), "differs from quote"),
             (dict(lineterminator="ab"), "Only length-1 line terminators supported")]
    for kwargs, message in cases:
        with pytest.raises(ValueError, match=message):
            quarnel.dask.read_csv(path, partitions=2, **kwargs)
    with pytest.raises(TypeError, match="List of header rows not supported"):
        quarnel.dask.read_csv(path, partitions=2, header=[0, 1])
    with pytest.raises(NotImplementedError, match="Compression format snappy not installed"):
        quarnel.dask.read_csv(path, partitions=2, compression="snappy")
    # Their values that change nothing are taken.
    harmless = dict(index_col=False, nrows=None, skiprows=0, skipfooter=0, chunksize=None, iterator=False,
                    compression="infer")
    assert compute(client, quarnel.dask.read_csv(path, partitions=2, **harmless)).b.tolist() == [2]
    path.write_bytes(b"")
    with pytest.raises(pandas.errors.EmptyDataError):
        quarnel.dask.read_csv(path, partitions=2)
    # A column that the sample shows as numbers but holds text further on.
    path.write_bytes(b"a,b\n" + b"1,2\n" * 2000 + b"x,3\n")
    with pytest.raises(ValueError, match="Mismatched dtypes found"):
        compute(client, quarnel.dask.read_csv(path, partitions=4, sample=1000))
    assert compute(client, quarnel.dask.read_csv(path, partitions=4, sample=1000, dtype={"a": object}).a.count()) == 2001


# -- CSV planned by the cluster --------------------------------------------------



def client_rchar():
    """Bytes this process has read through read() and its kin so far."""
    with open("/proc/self/io", "rb") as f:
        return int(dict(line.split(b": ") for line in f.read().splitlines())[b"rchar"])


def planned_here(monkeypatch):
    """A list that records each CSV plan made in this process, by path."""
    made = []
    plan_csv = quarnel.plan_csv

    def spy(path, *args, **kwargs):
        made.append(str(path))
        return plan_csv(path, *args, **kwargs)

    monkeypatch.setattr(quarnel, "plan_csv", spy)
    return made


@pytest.mark.parametrize("partitions", [1, 3, 64, 250])
def test_the_cluster_makes_the_clients_plan_without_the_client_planning(client, tmp_path, monkeypatch, partitions):
    path = tmp_path / "stray.csv"
    long_row = b'0,"' + b"a long note\n" * 20000 + b'",2,x\n'  # swallows targets: fewer ranges than partitions
    path.write_bytes(b'id,text,amount,note\n0,5" screw,1,plain\n' + long_row +
                     awkward_csv(6000, seed=12).split(b"\n", 1)[1])
    whole = pandas.read_csv(path)
    by_client = quarnel.dask.read_csv(path, partitions=partitions, plan="client")
    made = planned_here(monkeypatch)
    by_cluster = quarnel.dask.read_csv(path, partitions=partitions, plan="cluster")
    assert made == []
    # The same ranges make the same tasks: one frame, whoever planned it.
    assert by_cluster.npartitions == by_client.npartitions == len(quarnel.plan_csv(path, partitions))
    assert keys(by_cluster) == keys(by_client)
    futures = client.compute([by_cluster, by_cluster.amount.sum(), by_cluster.shape[0]])
    got, total, rows = (f.result(timeout=TIMEOUT) for f in futures)
    same_rows(got, whole)
    assert (total, rows) == (whole.amount.sum(), len(whole))


@pytest.mark.parametrize("plan", ["client", "cluster"])
def test_both_workers_parse(client, awkward, plan):
    frame = quarnel.dask.read_csv(awkward, partitions=16, plan=plan)
    pids = frame.map_partitions(lambda part: pandas.Series([os.getpid()]), meta=(None, "int64"))
    workers = set(client.run(os.getpid).values())
    assert set(compute(client, pids)) == workers and len(workers) == 2


def test_a_cluster_planned_frame_narrowed_to_columns_runs_on_the_distributed_scheduler(client, tmp_path):
    path = tmp_path / "narrow.csv"
    path.write_bytes(awkward_csv(6000, seed=21))
    whole = pandas.read_csv(path)
    frame = quarnel.dask.read_csv(path, partitions=7, plan="cluster", include_path_column=True)
    futures = client.compute([frame.amount.sum(), frame[frame.amount > 0].id.sum(), frame.path.count(),
                              frame[["id", "amount"]]])
    total, filtered, rows, pair = (f.result(timeout=TIMEOUT) for f in futures)
    assert (total, filtered, rows) == (whole.amount.sum(), whole[whole.amount > 0].id.sum(), len(whole))
    same_rows(pair, whole[["id", "amount"]])
    same_rows(compute(client, frame).drop(columns="path"), whole)


def test_files_of_a_glob_planned_by_the_cluster_each_keep_their_rows(client, tmp_path):
    # Two files planned by the one plan task, and a third too small to cut.
    sizes = {"a.csv": 3000, "b.csv": 40, "c.csv": 5000}
    for name, rows in sizes.items():
        (tmp_path / name).write_bytes(awkward_csv(rows, seed=len(name) + rows))
    frame = quarnel.dask.read_csv(str(tmp_path / "*.csv"), blocksize=20_000, plan="cluster", include_path_column=True)
    whole = pandas.concat([pandas.read_csv(tmp_path / name) for name in sorted(sizes)], ignore_index=True)
    got = compute(client, frame)
    same_rows(got.drop(columns="path"), whole)
    counts = got.path.astype(str).map(os.path.basename).value_counts().to_dict()
    assert counts == {name: len(pandas.read_csv(tmp_path / name)) for name in sizes}
    assert compute(client, frame.amount.sum()) == whole.amount.sum()


# A lone \r ends a row, and a line of blanks after it goes on with a field
# that pandas 1.5 reads again from the \n before the \r: no cut after that
# is exact, and the plan refuses the file. Refused in the first MiB, the
# header search meets it; later, the plan (the client's, or the summaries'
# on the cluster). pandas' rows are the reference, whatever they are.
REFUSED = b"\n" * 100_000 + b"1\r  2\n"  # the blank lines hold cuts


@pytest.mark.parametrize("plan", ["client", "cluster"])
@pytest.mark.parametrize("data", [b"a\n" + REFUSED + b"3\n" * 60_000,
                                  b"a\n" + b"1\n" * 600_000 + REFUSED + b"3\n" * 50],
                         ids=["in the head", "past the head"])
def test_a_file_no_cut_is_exact_for_is_read_whole_with_a_warning(client, tmp_path, plan, data):
    refused, plain = tmp_path / "refused.csv", tmp_path / "plain.csv"
    refused.write_bytes(data)
    plain.write_bytes(b"a\n" + b"7\n" * 50_000)
    with pytest.raises(quarnel.Error, match="no exact CSV cut"):
        quarnel.plan_csv(refused, 4)
    with pytest.warns(UserWarning, match=f"reads {refused} whole as one partition: .*no exact CSV cut"):
        frame = quarnel.dask.read_csv(str(tmp_path / "*.csv"), blocksize=64_000, plan=plan)
    # The other file is still cut, and every row is pandas'.
    assert frame.npartitions == 1 + len(quarnel.plan_csv(plain, len(plain.read_bytes()) // 64_000))
    whole = pandas.concat([pandas.read_csv(plain), pandas.read_csv(refused)], ignore_index=True)
    same_rows(compute(client, frame), whole)
    assert compute(client, frame.a.sum()) == whole.a.sum()


def test_rows_after_lone_cr_ends_led_by_the_separator_are_pandas_rows(client, tmp_path):
    # A blank separator that skipinitialspace skips, at the start of a line
    # after a lone \r: a range starting there would shift the row a column.
    path = tmp_path / "cr.csv"
    path.write_bytes(b"a b c\n 0 0 0\n" + b"".join(b" %d %d\r" % (i, i * 10) for i in range(1, 200)))
    whole = pandas.read_csv(path, sep=" ", skipinitialspace=True)
    for plan in ("client", "cluster"):
        frame = quarnel.dask.read_csv(path, blocksize=64, sep=" ", skipinitialspace=True, plan=plan)
        same_rows(compute(client, frame), whole)


def test_a_file_of_only_a_header_reads_no_rows_also_for_one_column(client, tmp_path):
    path = tmp_path / "header.csv"
    path.write_bytes(b"id,text,amount\n")
    frame = quarnel.dask.read_csv(path, partitions=4)
    assert compute(client, frame.amount.count()) == 0
    assert list(compute(client, frame).columns) == ["id", "text", "amount"]


def test_auto_plans_on_the_cluster_when_its_scheduler_lists_workers_elsewhere(client, tmp_path, monkeypatch):
    import socket

    path = tmp_path / "small.csv"
    path.write_bytes(awkward_csv(500, seed=13))
    decide = quarnel.dask._csv_cluster.planned_on_the_cluster

    def decide_without_lookups(*args):  # the decision, not the tasks' connections
        with pytest.MonkeyPatch.context() as patch:
            for name in ("gethostname", "getfqdn", "gethostbyname", "gethostbyname_ex", "getaddrinfo"):
                patch.setattr(socket, name, lambda *args, **kwargs: pytest.fail("auto looked a name up"))
            return decide(*args)

    monkeypatch.setattr(quarnel.dask._csv_cluster, "planned_on_the_cluster", decide_without_lookups)
    by_cluster = []
    plans = quarnel.dask._csv_cluster.plans_by_the_cluster
    monkeypatch.setattr(quarnel.dask._csv_cluster, "plans_by_the_cluster",
                        lambda *args: by_cluster.append(1) or plans(*args))

    def planned_by_cluster(partitions=4, **kwargs):
        by_cluster.clear()
        quarnel.dask.read_csv(path, partitions=partitions, **kwargs)
        return bool(by_cluster)

    info = client.scheduler_info()
    assert not planned_by_cluster()  # this LocalCluster's workers report a loopback host
    loopback = dict(info, workers={address: dict(worker, host=host) for (address, worker), host
                                   in zip(info["workers"].items(), ["localhost", "::1"])})
    monkeypatch.setattr(client, "scheduler_info", lambda *args, **kwargs: loopback)
    assert not planned_by_cluster()
    # One worker elsewhere is enough, whatever the file's size.
    elsewhere = dict(info, workers={address: dict(worker, host=host) for (address, worker), host
                                    in zip(info["workers"].items(), ["127.0.0.1", "192.0.2.1"])})
    monkeypatch.setattr(client, "scheduler_info", lambda *args, **kwargs: elsewhere)
    assert planned_by_cluster()
    assert not planned_by_cluster(partitions=1)  # one partition: nothing to plan
    assert not planned_by_cluster(plan="client")
    with dask.config.set(scheduler="threads"):  # the client does not compute the frame
        assert not planned_by_cluster()
        assert planned_by_cluster(plan="cluster")  # on the local scheduler
    with pytest.raises(ValueError, match="plan must be 'auto', 'client' or 'cluster'"):
        quarnel.dask.read_csv(path, partitions=4, plan="workers")
    # A dialect no plan follows: each file read whole, never planned.
    with pytest.warns(UserWarning, match="reads each file whole"):
        assert not planned_by_cluster(plan="auto", engine="python")
    with pytest.raises(ValueError, match="plan='cluster' needs the exact CSV plan"):
        quarnel.dask.read_csv(path, partitions=4, plan="cluster", engine="python")


def test_with_the_cluster_planning_the_client_reads_only_the_header_sample(client, tmp_path):
    """1 GiB of quoted CSV with quoted line ends: the client process (whose
    reads include the scheduler's, which LocalCluster runs here) reads at
    most the sample and 1 MiB to build the frame and compute its rows."""
    row = b'%d,"line one\nline two, ""quoted""",%d\n'
    path = tmp_path / "large.csv"
    block = b"".join(row % (i, i % 10) for i in range(100_000))
    with open(path, "wb") as f:
        f.write(b"id,text,amount\n")
        while f.tell() < 1 << 30:
            f.write(block)
    size = path.stat().st_size
    rows = (size - len(b"id,text,amount\n")) // len(block) * 100_000
    sample = 256_000
    small = tmp_path / "small.csv"
    small.write_bytes(b"id,text,amount\n" + block)
    compute(client, quarnel.dask.read_csv(small, partitions=2, plan="cluster").shape[0])  # imports, connects
    before = client_rchar()
    frame = quarnel.dask.read_csv(path, partitions=16, sample=sample, plan="cluster")
    assert compute(client, frame.shape[0]) == rows
    cluster_reads = client_rchar() - before
    assert cluster_reads <= sample + (1 << 20)
    before = client_rchar()
    quarnel.read_range(path, size - (64 << 20), size)
    assert client_rchar() - before >= 64 << 20  # the measure sees what the client reads


def test_read_records_takes_a_glob_and_a_list_as_read_csv_does(tmp_path):
    first, second = b"".join(b"a%d\n" % i for i in range(300)), b"".join(b"b%d\n" % i for i in range(100))
    (tmp_path / "1.txt").write_bytes(first)
    (tmp_path / "2.txt").write_bytes(second)
    (tmp_path / "other.csv").write_bytes(b"not these\n")
    expected = (first + second).splitlines(keepends=True)
    for path in (str(tmp_path / "*.txt"), [tmp_path / "1.txt", tmp_path / "2.txt"]):
        bag = quarnel.dask.read_records(path, 8)
        total = len(first) + len(second)
        assert bag.npartitions == 8 * len(first) // total + 8 * len(second) // total  # shared by size
        assert bag.compute(scheduler="sync") == expected
    # A file whose name looks like a glob is that file.
    odd = tmp_path / "odd[1].txt"
    odd.write_bytes(b"x\ny\n")
    assert quarnel.dask.read_records(odd, 2).compute(scheduler="sync") == [b"x\n", b"y\n"]
    with pytest.raises(OSError, match="resolved to no files"):
        quarnel.dask.read_records(str(tmp_path / "*.none"), 2)


@pytest.mark.parametrize("form", ["plain", "gzip"])
def test_a_changed_local_file_is_told_with_the_dates_of_both_versions(tmp_path, form):
    import gzip

    path = tmp_path / "data.txt"
    data = b"0123456789\n" * 1000
    path.write_bytes(data if form == "plain" else gzip.compress(data))
    size = path.stat().st_size
    os.utime(path, ns=(1_000_000_000, 1_000_000_000))
    bag = quarnel.dask.read_records(path, 2)
    os.utime(path, ns=(2_000_000_000, 1_500_000_001))
    with pytest.raises(quarnel.Error) as raised:
        bag.compute(scheduler="sync")
    assert f"file changed since it was planned (then {size} bytes, modified 1970-01-01 00:00:01.000000000 UTC; " \
           f"now {size} bytes, modified 1970-01-01 00:00:01.500000001 UTC)" in str(raised.value)
    assert raised.value.kind == quarnel.ErrorKind.CHANGED
