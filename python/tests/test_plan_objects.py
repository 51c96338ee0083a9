"""Plans made once: plan_ranges through the library's plan objects (one call,
also while a writer appends to the file), quarnel.features(), and plan_csv's
and Engine.partition_csv's dialect keywords: what reaches the library, and
what is refused, naming the keyword, before it does."""

import ctypes
import csv
import errno
import os
import threading
import time

import pytest

import quarnel
from quarnel import _native
from helpers import partition_ranges, quoted_partition_ranges, quoted_records, sample_records

DATA = sample_records(3000)
QUOTED = quoted_records()


class Library:
    """The loaded library as a stand-in that counts calls by name and keeps
    the options of each plan."""

    def __init__(self, lib):
        self._lib = lib
        self.calls = {}
        self.options = []

    def __getattr__(self, name):
        function = getattr(self._lib, name)
        if not name.startswith("mmap_engine_"):
            return function

        def counted(*args):
            self.calls[name] = self.calls.get(name, 0) + 1
            if name in ("mmap_engine_plan_path", "mmap_engine_partition_with_options"):
                options = args[1]
                self.options.append(_native.PlanOptions.from_buffer_copy(options))
            return function(*args)
        return counted


@pytest.fixture
def library(monkeypatch):
    """Installs a stand-in built by the test: library()."""
    real = _native.library()

    def install():
        stand_in = Library(real)
        monkeypatch.setattr(_native, "_library", stand_in)
        return stand_in
    return install


@pytest.fixture
def records(tmp_path):
    path = tmp_path / "records"
    path.write_bytes(DATA)
    return path


@pytest.fixture
def quoted(tmp_path):
    path = tmp_path / "quoted.csv"
    path.write_bytes(QUOTED)
    return path


def test_the_library_has_plan_objects():
    assert "plan_objects" in quarnel.features()
    assert _native.library().mmap_engine_interface_version() == 0x10500
    assert quarnel.abi_version() == 0x10005


def test_the_options_come_from_the_library_for_a_struct_of_any_size():
    lib = _native.library()
    assert _native.features(lib) & _native.FEATURE_OPTIONS_INIT
    options = _native.default_options(lib)
    csv = options.csv
    assert (options.struct_size, options.requested_partitions, options.delimiter, options.delimiter_len,
            options.window_bytes, options.source_mode, options.threads, options.rule) == (
                64, 1, None, 0, 1 << 20, 2, 0, 0)
    assert (csv.sep, csv.quotechar, csv.quoting, csv.doublequote, csv.escapechar, csv.comment,
            csv.lineterminator, csv.skipinitialspace, csv.skip_blank_lines) == (
                ord(","), ord('"'), 1, 1, -1, -1, -1, 0, 1)
    # A later, larger struct: the known members as above, every other byte
    # zero, so the library takes it back.
    big = (ctypes.c_uint8 * 200)(*([0xFF] * 200))
    assert lib.mmap_engine_plan_options_init(ctypes.cast(big, _native._options), 200) == 0
    assert bytes(big)[:64] == bytes(options)[:8].replace(bytes([64]), bytes([200]), 1) + bytes(options)[8:]
    assert bytes(big)[64:] == bytes(136)
    # A struct that ends inside the dialect: nothing past it is written.
    small = (ctypes.c_uint8 * 72)(*([0xEE] * 72))
    assert lib.mmap_engine_plan_options_init(ctypes.cast(small, _native._options), 54) == 0
    assert bytes(small)[8:54] == bytes(options)[8:54] and bytes(small)[54:] == bytes([0xEE] * 18)
    for pointer, size, text in [(None, 64, b"options is null"),
                                (ctypes.byref(options), 43, b"options struct_size is too small"),
                                (ctypes.byref(options), 4097, b"options struct_size is larger than 4096")]:
        assert lib.mmap_engine_plan_options_init(pointer, size) == -1
        assert lib.mmap_engine_last_error() == text


@pytest.mark.parametrize("mode", ["mmap", "windowed", "pread"])
def test_plan_ranges_is_one_call_of_the_plan_object_export(library, records, quoted, mode):
    lib = library()
    for partitions in (1, 16, 5000, (1 << 64) - 1):
        assert quarnel.plan_ranges(records, partitions, mode=mode, window_bytes=65536) == \
            partition_ranges(DATA, partitions, b"\n")
    for threads in (0, 2):
        assert quarnel.plan_ranges(quoted, 64, quote=b'"', threads=threads, mode=mode) == \
            quoted_partition_ranges(QUOTED, 64, b"\n", b'"')
    assert lib.calls.get("mmap_engine_plan_path") == 6
    assert lib.calls.get("mmap_engine_plan_free") == 6
    assert "mmap_engine_plan_partition_ranges" not in lib.calls
    assert "mmap_engine_plan_partition_ranges_quoted" not in lib.calls
    quote_rule = lib.options[-1]
    assert (quote_rule.rule, quote_rule.csv.quotechar, quote_rule.threads) == (_native.RULE_QUOTE_PARITY, ord('"'), 2)


def test_the_failures_of_a_plan_carry_the_librarys_text_and_free_nothing_twice(library, records, tmp_path):
    lib = library()
    cases = [
        (dict(path=tmp_path / "missing", partitions=2, mode="mmap"),
         "range planning failed: failed to open or map file"),
        (dict(path=records, partitions=2, delimiter=b'"', quote=b'"'), "delimiter must not contain the quote byte"),
        (dict(path=tmp_path, partitions=2), f"range planning failed: {os.strerror(errno.EISDIR)} (os error 21)"),
    ]
    for kwargs, text in cases:
        with pytest.raises(quarnel.Error) as raised:
            quarnel.plan_ranges(**kwargs)
        assert raised.value.text == text
    assert lib.calls.get("mmap_engine_plan_path") == len(cases)
    assert "mmap_engine_plan_free" not in lib.calls


@pytest.mark.parametrize("mode", ["mmap", "windowed", "pread"])
def test_a_plan_returns_while_a_writer_appends_to_the_file(tmp_path, mode):
    """More partitions than records, on a log that grows all the time: a plan
    that asked again whenever the file had grown would never return."""
    path = tmp_path / "log"
    path.write_bytes(b"first\n")
    stop = threading.Event()

    def append():
        with open(path, "ab", buffering=0) as out:
            i = 0
            while not stop.is_set():
                out.write(b"line %d\n" % i)
                i += 1
                time.sleep(0.0005)  # a few thousand lines a second: mode 1 maps a window per range

    writer = threading.Thread(target=append)
    writer.start()
    try:
        rounds, until = 0, time.monotonic() + 0.5
        while rounds < 10 or time.monotonic() < until:
            rounds += 1
            ranges = quarnel.plan_ranges(path, 1 << 20, mode=mode, window_bytes=65536)
            assert ranges[0][0] == 0
            assert all(a[1] == b[0] and a[0] < a[1] for a, b in zip(ranges, ranges[1:]))
    finally:
        stop.set()
        writer.join()
    data = path.read_bytes()
    assert all(data[end - 1:end] == b"\n" for _, end in ranges)


# -- plan_csv and Engine.partition_csv: the dialect keywords ---------------------

def dialect_sent(library, path, **keywords):
    """The C dialect that plan_csv and partition_csv hand the library for
    `keywords`, from a stand-in that claims CSV plans."""
    lib = library()
    for call in (lambda: quarnel.plan_csv(path, 3, mode="windowed", window_bytes=1 << 17, threads=2, **keywords),
                 lambda: quarnel.Engine(path).partition_csv(3, threads=2, **keywords)):
        try:
            call()
        except quarnel.Error:
            pass  # a library without the machine refuses rule 2; what it was given is the point
    by_path, by_handle = lib.options
    assert (by_path.rule, by_path.requested_partitions, by_path.threads) == (_native.RULE_CSV, 3, 2)
    assert (by_path.source_mode, by_path.window_bytes, by_path.struct_size) == (1, 1 << 17, 64)
    assert bytes(by_path.csv) == bytes(by_handle.csv)
    c = by_path.csv
    return (chr(c.sep), chr(c.quotechar), c.quoting, c.doublequote, c.escapechar, c.comment, c.lineterminator,
            c.skipinitialspace, c.skip_blank_lines)


@pytest.mark.parametrize("keywords,expected", [
    ({}, (",", '"', 1, 1, -1, -1, -1, 0, 1)),
    (dict(sep=";", quotechar="'", escapechar="\\", comment="#", lineterminator="\n", skipinitialspace=True,
          skip_blank_lines=False, doublequote=False),
     (";", "'", 1, 0, ord("\\"), ord("#"), ord("\n"), 1, 0)),
    (dict(sep=b"\t", quotechar=b"'", escapechar=b"\\", comment=b"#", lineterminator=b"\r"),
     ("\t", "'", 1, 1, ord("\\"), ord("#"), ord("\r"), 0, 1)),
    (dict(quoting=csv.QUOTE_NONE, quotechar=None), (",", '"', 0, 1, -1, -1, -1, 0, 1)),
    (dict(quoting=csv.QUOTE_ALL), (",", '"', 1, 1, -1, -1, -1, 0, 1)),
    (dict(quoting=csv.QUOTE_NONNUMERIC), (",", '"', 1, 1, -1, -1, -1, 0, 1)),
    (dict(quoting=True, doublequote=0, skipinitialspace=1, skip_blank_lines=None),
     (",", '"', 1, 0, -1, -1, -1, 1, 0)),
])
def test_the_keywords_reach_the_library_as_the_c_dialect(library, quoted, keywords, expected):
    assert dialect_sent(library, quoted, **keywords) == expected


@pytest.mark.parametrize("keywords,error,words", [
    (dict(sep=";;"), ValueError, ["sep=';;'", "regular expression"]),
    (dict(sep=r"\s+"), ValueError, ["sep='\\s+'", "delim_whitespace"]),
    (dict(sep=None), ValueError, ["sep=None", "sniff"]),
    (dict(sep=""), ValueError, ["sep must be one character"]),
    (dict(sep="é"), ValueError, ["sep='é'", "2 bytes"]),
    (dict(sep=44), TypeError, ["sep must be", "not int"]),
    (dict(quotechar="ab"), ValueError, ["quotechar must be one character"]),
    (dict(quotechar=None), ValueError, ["quotechar must be set", "QUOTE_NONE"]),
    (dict(quotechar=""), ValueError, ["quotechar must be set"]),
    (dict(quotechar="é"), ValueError, ["quotechar='é'"]),
    (dict(quoting=4), ValueError, ["quoting must be one of"]),
    (dict(quoting="minimal"), TypeError, ["quoting must be one of", "not str"]),
    (dict(escapechar="ab"), ValueError, ["escapechar must be one character"]),
    (dict(escapechar=b""), ValueError, ["escapechar must be one byte"]),
    (dict(comment="##"), ValueError, ["comment must be one character"]),
    (dict(lineterminator="\r\n"), ValueError, ["lineterminator must be one character"]),
    (dict(lineterminator=10), TypeError, ["lineterminator must be", "not int"]),
])
def test_dialects_that_cannot_be_planned_are_refused_naming_the_keyword(library, quoted, keywords, error, words):
    lib = library()
    for call in (lambda: quarnel.plan_csv(quoted, 4, **keywords),
                 lambda: quarnel.Engine(quoted).partition_csv(4, **keywords)):
        with pytest.raises(error) as raised:
            call()
        for word in words:
            assert word in str(raised.value)
    assert not lib.options, "nothing reached the library"


def test_the_library_refuses_what_only_it_judges_with_its_text(records):
    for keywords, text in [(dict(sep="\n"), "sep must not be \\n: pandas hands that separator to its Python engine"),
                           (dict(comment="\0"), "comment must not be the NUL byte: pandas reads it as no comment")]:
        with pytest.raises(quarnel.Error) as raised:
            quarnel.plan_csv(records, 4, **keywords)
        assert raised.value.text == text


# -- plan_csv against pandas itself ---------------------------------------------

def rows(count, row):
    return "".join(row(i) for i in range(count)).encode()


CSV_FILES = [
    ("an inch mark in an unquoted field", {},
     b'id,size,kind\n0,5" screw,plain\n' + rows(200, lambda i: f'{i},"first\nsecond",x\n')),
    ("escaped quotes and line ends", {"escapechar": "\\"},
     rows(200, lambda i: f'{i},a\\"b\\\nc,z\n' if i % 2 else f'{i},"q\\"\nr",z\n')),
    ("escapes without doubled quotes", {"escapechar": "\\", "doublequote": False},
     rows(200, lambda i: f'{i},"a\\"\n""b",z\n')),
    ("comments holding quotes", {"comment": "#"},
     rows(200, lambda i: f'# said "hi\n{i},"x#y\nz",c # a "stray\n')),
    ("blanks before quotes", {"skipinitialspace": True},
     rows(200, lambda i: f'{i}, "a\nb",  c\n\n')),
    ("a line terminator of its own", {"lineterminator": "~"},
     rows(200, lambda i: f'{i},"x~y",c\r\n~')),
    ("lone carriage returns", {},
     rows(200, lambda i: f'{i},"x\ry",c\r')),
    ("semicolons and single quotes, quoting off", {"sep": ";", "quotechar": "'", "quoting": csv.QUOTE_NONE},
     rows(200, lambda i: f"{i};'x;y\n")),
]


def read_pandas(data, keywords):
    import io
    import pandas as pd
    try:
        frame = pd.read_csv(io.BytesIO(data), engine="c", header=None, names=range(4), index_col=False,
                            dtype=str, keep_default_na=False, **keywords)
    except pd.errors.EmptyDataError:
        return []
    return frame.values.tolist()


@pytest.mark.parametrize("name,keywords,data", CSV_FILES, ids=[f[0] for f in CSV_FILES])
def test_plan_csv_pieces_read_in_pandas_as_the_whole_file(tmp_path, name, keywords, data):
    pytest.importorskip("pandas")
    path = tmp_path / "data.csv"
    path.write_bytes(data)
    whole = read_pandas(data, keywords)
    with quarnel.Engine(path) as engine:
        for partitions in (2, 8, 32):
            plans = [quarnel.plan_csv(path, partitions, mode=mode, threads=threads, **keywords)
                     for mode in ("mmap", "windowed", "pread") for threads in (0, 2)]
            assert engine.partition_csv(partitions, threads=2, **keywords) == len(plans[0])
            assert all(plan == plans[0] for plan in plans + [engine.ranges()]), partitions
            assert len(plans[0]) > 1
            pieces = [row for start, end in plans[0] for row in read_pandas(data[start:end], keywords)]
            assert pieces == whole, (partitions, plans[0])
