"""quarnel.Engine: the scans reach the right exports with the right
arguments, chunks are zero-copy views that keep the mapping alive, and
failures carry the library's text."""

import gc
import os
import threading

import pytest

import quarnel
from helpers import chunk_ranges, fixed_ranges, mappings_of, partition_ranges, sample_records

DATA = sample_records()


@pytest.fixture
def records(tmp_path):
    path = tmp_path / "records"
    path.write_bytes(DATA)
    return path


CASES = [
    ("fixed 100", lambda e: e.scan_fixed(100), fixed_ranges(len(DATA), 100)),
    ("fixed 0 counts as 1", lambda e: e.scan_fixed(0), fixed_ranges(len(DATA), 1)),
    ("chunks newline by default", lambda e: e.scan_chunks(64), chunk_ranges(DATA, 64, b"\n")),
    ("chunks int byte", lambda e: e.scan_chunks(64, ord(";")), chunk_ranges(DATA, 64, b";")),
    ("chunks CR LF", lambda e: e.scan_chunks(64, b"\r\n"), chunk_ranges(DATA, 64, b"\r\n")),
    ("chunks bytearray", lambda e: e.scan_chunks(200, bytearray(b";\r\n")), chunk_ranges(DATA, 200, b";\r\n")),
    ("partition newline by default", lambda e: e.partition_records(7), partition_ranges(DATA, 7, b"\n")),
    ("partition int byte", lambda e: e.partition_records(13, 59), partition_ranges(DATA, 13, b";")),
    ("partition CR LF", lambda e: e.partition_records(9, b"\r\n"), partition_ranges(DATA, 9, b"\r\n")),
    ("partition past the byte count", lambda e: e.partition_records(1 << 40, b"\n"),
     partition_ranges(DATA, 1 << 40, b"\n")),
]


@pytest.mark.parametrize("name,scan,expected", CASES, ids=[c[0] for c in CASES])
def test_scans_match_a_naive_reference(records, name, scan, expected):
    with quarnel.Engine(records) as engine:
        assert scan(engine) == len(expected) > 1
        assert len(engine) == len(expected)
        assert engine.ranges() == expected
        assert [bytes(c) for c in engine.chunks()] == [DATA[s:e] for s, e in expected]


def test_paths_may_be_str_bytes_or_pathlike(records):
    for path in (records, str(records), os.fsencode(records)):
        with quarnel.Engine(path) as engine:
            assert engine.scan_fixed(len(DATA)) == 1


def test_chunks_are_read_only_views_of_the_mapping_not_copies(records):
    with quarnel.Engine(records) as engine:
        engine.partition_records(4)
        chunk = engine.chunk(1)
        assert chunk.readonly and chunk.format == "B" and chunk.nbytes == chunk.shape[0]
        with pytest.raises(TypeError):
            chunk[0] = 0
        # A write to the file shows through the (shared, unmodified) mapping.
        start = engine.ranges()[1][0]
        fd = os.open(records, os.O_WRONLY)
        try:
            os.pwrite(fd, b"#" * 4, start)
        finally:
            os.close(fd)
        assert bytes(chunk[:4]) == b"####"


def test_views_keep_the_mapping_until_the_last_one_goes(records):
    with quarnel.Engine(records) as engine:
        engine.partition_records(3)
        views = list(engine.chunks())
        piece = views[0][2:6]
        first = engine.chunk(0)
    assert engine.closed
    del engine
    gc.collect()
    assert mappings_of(records) == 1
    assert b"".join(bytes(v) for v in views) == DATA
    del views
    gc.collect()
    assert mappings_of(records) == 1
    assert bytes(piece) == DATA[2:6]
    piece.release()
    first.release()
    gc.collect()
    assert mappings_of(records) == 0


def test_closing_without_views_unmaps_at_once(records):
    engine = quarnel.Engine(records)
    engine.scan_chunks(100)
    assert mappings_of(records) == 1
    engine.close()
    assert mappings_of(records) == 0


def test_a_closed_engine_is_refused_by_the_library(records):
    engine = quarnel.Engine(records)
    engine.close()
    for call in (lambda: engine.scan_fixed(1), lambda: engine.partition_records(2, b"\r\n"),
                 lambda: engine.chunk(0)):
        with pytest.raises(quarnel.Error, match="^handle is null$"):
            call()
    assert len(engine) == 0 and list(engine.chunks()) == []


def test_failures_raise_the_librarys_text_and_keep_the_table(records, tmp_path):
    with pytest.raises(quarnel.Error) as missing:
        quarnel.Engine(tmp_path / "missing")
    assert str(missing.value) == "failed to open or map file"

    with quarnel.Engine(records) as engine:
        n = engine.partition_records(5)
        before = engine.ranges()
        cases = [
            (lambda: engine.partition_records(0), "requested_partitions must be > 0"),
            (lambda: engine.partition_records(0, b"\r\n"), "requested_partitions must be > 0"),
            (lambda: engine.scan_chunks(8, b""), "delimiter_len must be > 0"),
            (lambda: engine.partition_records(3, b""), "delimiter_len must be > 0"),
            (lambda: engine.chunk(n), "chunk index out of bounds"),
        ]
        for call, text in cases:
            with pytest.raises(quarnel.Error) as raised:
                call()
            assert str(raised.value) == text
        assert len(engine) == n and engine.ranges() == before


def test_values_c_cannot_hold_are_refused_before_the_call(records):
    with quarnel.Engine(records) as engine:
        with pytest.raises(OverflowError):
            engine.partition_records(-1)
        with pytest.raises(OverflowError):
            engine.scan_fixed(1 << 64)
        with pytest.raises(ValueError):
            engine.scan_chunks(8, 256)
        with pytest.raises(TypeError):
            engine.scan_chunks(8, "\n")
    with pytest.raises(ValueError):
        quarnel.Engine(str(records) + "\0ignored")


def test_an_empty_file_gives_empty_tables(tmp_path):
    path = tmp_path / "empty"
    path.write_bytes(b"")
    with quarnel.Engine(path) as engine:
        assert engine.scan_fixed(4) == 0
        assert engine.scan_chunks(4, b"\r\n") == 0
        assert engine.partition_records(8) == 0
        assert list(engine.chunks()) == [] and engine.ranges() == []


def test_error_texts_belong_to_the_calling_thread(records):
    # ctypes releases the GIL during each call, so the calls really interleave.
    engine = quarnel.Engine(records)
    engine.partition_records(4)
    failures = []
    texts = set()

    def failing():
        for _ in range(300):
            try:
                quarnel.plan_ranges(records, 0)
                texts.add("<no error>")
            except quarnel.Error as e:
                texts.add(str(e))

    def succeeding():
        try:
            for _ in range(300):
                engine.chunk(1)
                quarnel.plan_ranges(records, 3)
        except quarnel.Error as e:  # a text leaking over from the other thread
            failures.append(e)

    threads = [threading.Thread(target=failing), threading.Thread(target=succeeding)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert texts == {"requested_partitions must be > 0"}
    engine.close()
