"""quarnel.plan_ranges and quarnel.read_range: plans by path in every mode,
the library's error texts, and workers in a process pool that each read
their own planned range."""

import errno
import multiprocessing
import os

import numpy  # comes with pandas, which the Dask tests need
import pytest

import quarnel
from helpers import partition_ranges, quoted_partition_ranges, quoted_records, sample_records

DATA = sample_records(3000)


@pytest.fixture
def records(tmp_path):
    path = tmp_path / "records"
    path.write_bytes(DATA)
    return path


MODES = [("mmap", 0), ("windowed", 65536), ("windowed", 65536 + 12345), ("pread", 0), (2, 0)]


@pytest.mark.parametrize("mode,window", MODES)
@pytest.mark.parametrize("partitions,delimiter", [(16, b"\n"), (11, b"\r\n"), (5, ord(";")), (1, b"\n")])
def test_every_mode_plans_what_the_handle_and_the_reference_give(records, mode, window, partitions, delimiter):
    d = bytes([delimiter]) if isinstance(delimiter, int) else delimiter
    planned = quarnel.plan_ranges(records, partitions, delimiter, mode=mode, window_bytes=window)
    with quarnel.Engine(records) as engine:
        engine.partition_records(partitions, delimiter)
        assert planned == engine.ranges() == partition_ranges(DATA, partitions, d)


QUOTED = quoted_records()


@pytest.mark.parametrize("mode,window", MODES)
@pytest.mark.parametrize("threads", [0, 1, 2, 3])
def test_quoted_plans_match_the_reference_on_every_road(tmp_path, mode, window, threads):
    path = tmp_path / "quoted.csv"
    path.write_bytes(QUOTED)
    # The last quote byte comes in pairs on every line, so the rule changes nothing there.
    for partitions, delimiter, quote, matters in [(16, b"\n", b'"', True), (7, b"\r\n", ord('"'), True),
                                                  (200, b"\n", b'"', True), (5, b"\n", b"x", False)]:
        expected = quoted_partition_ranges(QUOTED, partitions, delimiter, bytes([quote]) if isinstance(quote, int)
                                           else quote)
        assert (expected != partition_ranges(QUOTED, partitions, delimiter)) == matters
        planned = quarnel.plan_ranges(path, partitions, delimiter, quote=quote, threads=threads, mode=mode,
                                      window_bytes=window)
        assert planned == expected, (partitions, delimiter, quote)
        with quarnel.Engine(path) as engine:
            assert engine.partition_records(partitions, delimiter, quote=quote, threads=threads) == len(expected)
            assert engine.ranges() == expected


def test_quoted_plans_refuse_a_delimiter_holding_the_quote(records):
    for call in (lambda: quarnel.plan_ranges(records, 4, b'"\n', quote=b'"'),
                 lambda: quarnel.Engine(records).partition_records(4, b'"', quote=b'"')):
        with pytest.raises(quarnel.Error) as raised:
            call()
        assert raised.value.text == "delimiter must not contain the quote byte"
        assert str(raised.value) == f"delimiter must not contain the quote byte: {str(records)!r}"


def test_the_default_is_newline_records_read_by_positioned_reads(records):
    assert quarnel.plan_ranges(records, 8) == partition_ranges(DATA, 8, b"\n")


def test_an_empty_file_plans_no_ranges(tmp_path):
    path = tmp_path / "empty"
    path.write_bytes(b"")
    for mode in ("mmap", "windowed", "pread"):
        assert quarnel.plan_ranges(path, 8, mode=mode) == []


def test_failures_raise_the_librarys_text(records, tmp_path):
    missing = tmp_path / "missing"
    cases = [
        (dict(path=missing, partitions=2),
         f"range planning failed: {os.strerror(errno.ENOENT)} (os error 2)"),
        (dict(path=missing, partitions=2, mode="mmap"), "range planning failed: failed to open or map file"),
    ]
    for kwargs, text in cases:
        with pytest.raises(quarnel.Error) as raised:
            quarnel.plan_ranges(**kwargs)
        assert raised.value.text == text, kwargs
        # The message names the file, and the reason where the text lacks it.
        reason = ": No such file or directory (os error 2)" if kwargs["path"] == missing and "os error" not in text else ""
        assert str(raised.value) == f"{text}{reason}: {str(kwargs['path'])!r}", kwargs


ARGUMENT_ERRORS = [
    (dict(partitions=0), "partitions must be a positive integer, not 0"),
    (dict(partitions=-1), "partitions must be a positive integer, not -1"),
    (dict(partitions=2, delimiter=b""), "delimiter must not be empty"),
    (dict(partitions=2, mode="Pread"), "mode must be 'mmap', 'windowed' or 'pread', not 'Pread'"),
    (dict(partitions=2, mode="memory"), "mode must be 'mmap', 'windowed' or 'pread', not 'memory'"),
    (dict(partitions=2, mode=7), "mode must be 'mmap', 'windowed' or 'pread', not 7"),
    (dict(partitions=2, mode=(1 << 32) + 2), f"mode must be 'mmap', 'windowed' or 'pread', not {(1 << 32) + 2}"),
    (dict(partitions=2, mode="windowed", window_bytes=65535),
     "window_bytes must be at least 65536 (64 KiB) with mode='windowed', not 65535"),
]


@pytest.mark.parametrize("kwargs,message", ARGUMENT_ERRORS, ids=[m for _, m in ARGUMENT_ERRORS])
def test_refused_arguments_are_named_in_python_terms_without_the_path(records, tmp_path, kwargs, message):
    # The path is not the problem, so it is not in the message, missing or not.
    for path in (records, tmp_path / "missing"):
        with pytest.raises(ValueError) as raised:
            quarnel.plan_ranges(path, **kwargs)
        assert isinstance(raised.value, quarnel.Error)
        assert str(raised.value) == raised.value.text == message and raised.value.filename is None
    if "partitions" in message or "delimiter" in message:
        with quarnel.Engine(records) as engine:
            with pytest.raises(quarnel.Error.ValueError, match=message):
                engine.partition_records(kwargs["partitions"], kwargs.get("delimiter", b"\n"))


def test_numpy_integers_count_as_ints_and_numpy_bools_are_refused(records):
    assert quarnel.plan_ranges(records, numpy.int64(3), numpy.uint8(10)) == quarnel.plan_ranges(records, 3, 10)
    assert quarnel.plan_ranges(records, numpy.uint32(3), mode=numpy.int8(2)) == quarnel.plan_ranges(records, 3)
    with quarnel.Engine(records) as engine:
        assert engine.partition_records(numpy.int16(4), numpy.uint8(10)) == engine.partition_records(4, 10)
        assert bytes(engine.chunk(numpy.uint64(0))) == bytes(engine.chunk(0))
    for kwargs in (dict(partitions=numpy.True_), dict(partitions=2, mode=numpy.True_),
                   dict(partitions=2, delimiter=numpy.False_), dict(partitions=2, threads=numpy.True_)):
        with pytest.raises(TypeError, match="not bool"):
            quarnel.plan_ranges(records, **kwargs)
    with pytest.raises(TypeError, match="not float64"):
        quarnel.plan_ranges(records, numpy.float64(2))


def test_read_range_reads_exactly_the_range(records):
    assert quarnel.read_range(records, 10, 20) == DATA[10:20]
    assert quarnel.read_range(records, 5, 5) == b""
    assert quarnel.read_range(os.fsencode(records), 0, len(DATA)) == DATA
    with pytest.raises(EOFError):
        quarnel.read_range(records, len(DATA) - 3, len(DATA) + 1)
    with pytest.raises(ValueError):
        quarnel.read_range(records, 9, 8)


def count_records(path, start, end):
    """A pool worker: reads its range on its own and counts the records."""
    data = quarnel.read_range(path, start, end)
    return start, data, data.count(b"\n") + (0 if data.endswith(b"\n") else 1)


def test_pool_workers_each_read_their_planned_range(records):
    ranges = quarnel.plan_ranges(records, 6)
    assert len(ranges) == 6
    # spawn: the workers start clean and never load the library.
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        results = pool.starmap(count_records, [(str(records), s, e) for s, e in ranges], chunksize=1)
    assert [start for start, _, _ in results] == [s for s, _ in ranges]
    assert b"".join(data for _, data, _ in results) == DATA
    assert sum(n for _, _, n in results) == DATA.count(b"\n") + 1  # the tail has no newline
