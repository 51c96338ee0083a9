"""quarnel.Engine: the scans reach the right exports with the right
arguments, chunks are zero-copy read-only views that keep the mapping alive,
misuse is refused loudly, and failures carry the library's text and the
file's name."""

import copy
import errno
import ctypes
import gc
import io
import operator
import os
import pickle
import threading

import numpy  # imported, not importorskip: it comes with pandas, which the Dask tests need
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


def test_a_closed_engine_refuses_every_call_the_same_way(records):
    engine = quarnel.Engine(records)
    engine.partition_records(4)
    walk = engine.chunks()
    engine.close()
    calls = [
        lambda: engine.scan_fixed(1), lambda: engine.scan_chunks(8), lambda: engine.partition_records(2, b"\r\n"),
        lambda: engine.chunk(0), lambda: engine.chunks(), lambda: next(walk), lambda: engine.ranges(),
        lambda: len(engine), lambda: engine.__enter__(),
    ]
    for call in calls:
        with pytest.raises(quarnel.Error) as raised:
            call()
        assert str(raised.value) == f"engine is closed: {str(records)!r}"
        assert raised.value.filename == str(records) and not isinstance(raised.value, OSError)
    engine.close()  # closing twice is no misuse
    assert engine.closed


def test_failures_raise_the_librarys_text_and_keep_the_table(records, tmp_path):
    with pytest.raises(quarnel.Error) as missing:
        quarnel.Engine(tmp_path / "missing")
    assert missing.value.text == "failed to open or map file"
    assert str(missing.value) == (f"failed to open or map file: No such file or directory (os error 2): "
                                  f"{str(tmp_path / 'missing')!r}")

    with quarnel.Engine(records) as engine:
        n = engine.partition_records(5)
        before = engine.ranges()
        cases = [
            (lambda: engine.chunk(n), "chunk index out of bounds"),
        ]
        for call, text in cases:
            with pytest.raises(quarnel.Error) as raised:
                call()
            assert raised.value.text == text
            assert str(raised.value) == f"{text}: {str(records)!r}" and raised.value.filename == str(records)
        assert len(engine) == n and engine.ranges() == before


def test_values_c_cannot_hold_are_refused_before_the_call(records):
    with quarnel.Engine(records) as engine:
        with pytest.raises(ValueError, match="partitions must be a positive integer, not -1"):
            engine.partition_records(-1)
        with pytest.raises(OverflowError):
            engine.partition_records(1 << 64)
        with pytest.raises(OverflowError):
            engine.scan_fixed(1 << 64)
        with pytest.raises(ValueError):
            engine.scan_chunks(8, 256)
        with pytest.raises(TypeError):
            engine.scan_chunks(8, "\n")
    with pytest.raises(ValueError):
        quarnel.Engine(str(records) + "\0ignored")


# Each would once have crashed the interpreter, answered wrongly or made a
# silent alias; now each raises, and the engine and its chunk stay as they were.
MISUSE = [
    ("write through the view's exporter", lambda e, c, p: operator.setitem(c.obj, 0, b"X"), TypeError),
    ("write into the view", lambda e, c, p: operator.setitem(c, 0, 0), TypeError),
    ("a writable numpy array over the view", lambda e, c, p: operator.setitem(numpy.frombuffer(c, numpy.uint8), 0, 1),
     ValueError),
    ("a ctypes object over the view", lambda e, c, p: ctypes.c_char.from_buffer(c), TypeError),
    ("reading into the view", lambda e, c, p: io.BytesIO(b"XY").readinto(c), TypeError),
    ("delimiter True", lambda e, c, p: e.scan_chunks(8, True), TypeError),
    ("delimiter False", lambda e, c, p: e.partition_records(4, False), TypeError),
    ("partitions True", lambda e, c, p: e.partition_records(True), TypeError),
    ("size True", lambda e, c, p: e.scan_fixed(True), TypeError),
    ("index True", lambda e, c, p: e.chunk(True), TypeError),
    ("quote True", lambda e, c, p: e.partition_records(4, quote=True), TypeError),
    ("quote of two bytes", lambda e, c, p: e.partition_records(4, quote=b'""'), ValueError),
    ("quote as str", lambda e, c, p: e.partition_records(4, quote='"'), TypeError),
    ("threads True", lambda e, c, p: e.partition_records(4, quote=b'"', threads=True), TypeError),
    ("threads past 32 bits", lambda e, c, p: e.partition_records(4, quote=b'"', threads=1 << 32), OverflowError),
    ("quote given by position", lambda e, c, p: e.partition_records(4, b"\n", b'"'), TypeError),
    ("plan mode True", lambda e, c, p: quarnel.plan_ranges(p, 4, mode=True), TypeError),
    ("plan window False", lambda e, c, p: quarnel.plan_ranges(p, 4, mode="windowed", window_bytes=False),
     TypeError),
    ("plan delimiter True", lambda e, c, p: quarnel.plan_ranges(p, 4, True), TypeError),
    ("plan mode given by position", lambda e, c, p: quarnel.plan_ranges(p, 4, b"\n", "mmap"), TypeError),
    ("read_range start True", lambda e, c, p: quarnel.read_range(p, True, 4), TypeError),
    ("copy.copy", lambda e, c, p: copy.copy(e), TypeError),
    ("copy.deepcopy", lambda e, c, p: copy.deepcopy(e), TypeError),
    ("pickle", lambda e, c, p: pickle.dumps(e), TypeError),
]


@pytest.mark.parametrize("name,call,error", MISUSE, ids=[m[0] for m in MISUSE])
def test_misuse_is_refused_loudly(records, name, call, error):
    with quarnel.Engine(records) as engine:
        engine.partition_records(4)
        before = engine.ranges()
        chunk = engine.chunk(1)
        with pytest.raises(error) as raised:
            call(engine, chunk, records)
        if name.startswith(("copy", "pickle")):
            assert "cannot be copied or pickled" in str(raised.value)
        assert engine.ranges() == before
        assert bytes(chunk) == DATA[before[1][0]:before[1][1]]


def test_nothing_reachable_from_a_chunk_can_cut_it_from_the_mapping(records):
    engine = quarnel.Engine(records)
    engine.partition_records(3)
    start, end = engine.ranges()[2]
    chunk = engine.chunk(2)
    assert chunk.obj is None  # no exporter to write through, nor a keep-alive to delete
    array = numpy.frombuffer(chunk, dtype=numpy.uint8)
    assert not array.flags.writeable
    again = memoryview(chunk)[1:]
    engine.close()
    del engine, chunk
    gc.collect()
    assert mappings_of(records) == 1
    assert bytes(again) == DATA[start + 1:end]
    again.release()
    gc.collect()
    assert mappings_of(records) == 1  # the array still reads the mapping
    assert array.tobytes() == DATA[start:end]
    del array
    gc.collect()
    assert mappings_of(records) == 0


def test_an_iterator_sees_one_table_or_raises(records):
    with quarnel.Engine(records) as engine:
        engine.partition_records(5)
        table = [bytes(c) for c in engine.chunks()]
        started, unstarted, surviving = engine.chunks(), engine.chunks(), engine.chunks()
        assert bytes(next(started)) == table[0] and bytes(next(surviving)) == table[0]
        with pytest.raises(quarnel.Error):
            engine.partition_records(0)  # a refused scan keeps the table, and the iterators with it
        assert [bytes(c) for c in surviving] == table[1:]
        engine.partition_records(9)
        for walk in (started, unstarted):
            with pytest.raises(RuntimeError, match="replaced by a scan during iteration"):
                next(walk)


def test_threads_sharing_an_engine_never_crash_nor_mix_tables(records):
    # Two threads rescanning one engine while two walk and fetch its chunks:
    # without the engine's lock this ends in a double free or a bounds error.
    tables = {}
    with quarnel.Engine(records) as engine:
        for n in (3, 7, 16):
            engine.partition_records(n)
            tables[n] = [bytes(c) for c in engine.chunks()]
        engine.scan_chunks(64)
        tables["chunks"] = [bytes(c) for c in engine.chunks()]
        engine.scan_fixed(97)  # a fixed table raced by fetches once gave "fixed chunk bounds overflow"
        tables["fixed"] = [bytes(c) for c in engine.chunks()]
        known = {tuple(t) for t in tables.values()}
        firsts = {t[0] for t in tables.values()}
        failures, walks = [], []

        def rescan(order):
            try:
                for i in range(150):
                    n = order[i % len(order)]
                    scans = {"chunks": lambda: engine.scan_chunks(64), "fixed": lambda: engine.scan_fixed(97)}
                    assert scans.get(n, lambda: engine.partition_records(n))() == len(tables[n])
            except BaseException as e:  # noqa: B036 (reported below)
                failures.append(e)

        def read():
            try:
                for _ in range(150):
                    assert bytes(engine.chunk(0)) in firsts
                    try:
                        walks.append(tuple(bytes(c) for c in engine.chunks()))
                    except RuntimeError:
                        pass  # a rescan came in between: refused, never mixed
            except BaseException as e:  # noqa: B036
                failures.append(e)

        threads = [threading.Thread(target=rescan, args=([3, "fixed", 16, "chunks"],)),
                   threading.Thread(target=rescan, args=([7, "chunks", "fixed", 16],)),
                   threading.Thread(target=read), threading.Thread(target=read)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []
        assert walks and set(walks) <= known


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
    missing = records.parent / "missing"
    failures = []
    texts = set()

    def failing():
        for _ in range(300):
            try:
                quarnel.plan_ranges(missing, 2)
                texts.add("<no error>")
            except quarnel.Error as e:
                texts.add(e.text)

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
    assert texts == {f"range planning failed: {os.strerror(errno.ENOENT)} (os error {errno.ENOENT})"}
    engine.close()


def run_forked(body, timeout=30):
    """The exit status of body() in a forked child (0 when it returns
    True); the child is killed if it hangs, and that fails the test."""
    import time

    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if body() else 2
        finally:
            os._exit(code)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    raise AssertionError("the forked child hung")


def test_after_a_fork_engines_work_and_one_another_thread_held_says_so(records):
    busy, idle = quarnel.Engine(records), quarnel.Engine(records)
    busy.partition_records(3)
    idle.partition_records(3)
    inside, leave = threading.Event(), threading.Event()

    def scanning():
        with busy._lock:  # where a scan on another thread holds it
            inside.set()
            leave.wait()

    thread = threading.Thread(target=scanning)
    thread.start()
    inside.wait()

    def child():
        assert idle.partition_records(4) == 4 and bytes(idle.chunk(0)) == DATA[:len(idle.chunk(0))]
        try:
            busy.partition_records(2)
        except quarnel.Error as e:
            assert "engine was in use by another thread when this process forked" in str(e)
        else:
            return False
        busy.close()
        return quarnel.plan_ranges(records, 2) == partition_ranges(DATA, 2, b"\n")

    try:
        assert run_forked(child) == 0
    finally:
        leave.set()
        thread.join()
    assert busy.partition_records(2) == 2  # the parent's engine is untouched
