"""The CSV record-end machine against pandas' C parser itself: random,
malformed CSV in each dialect, cut at the record ends the machine reports,
must read back as the whole file does; and the plans of every mode and
thread count cut only there, all alike.

The comparison: header=None, index_col=False, dtype=str,
keep_default_na=False, encoding_errors="replace", names=range(64) (wider
than any row, so ragged rows are padded and never refused; a piece of one
row, which pandas refuses to widen, is read with that row's own width), and
rows compared without their trailing empty cells, which pandas fills in. A piece with no rows reads as none. If the whole
file fails to parse, some piece must fail with the same kind of error.

A file with a line of blanks that goes on with a field just after a lone \r
is one the plans refuse to cut (pandas 1.5 reads such a line again from the
\n before the \r): the tool says "refused", and such files are passed over
here, but they must stay a minority.

Runs through tests/tools/csv_record_ends (QUARNEL_CSV_RECORD_ENDS, set by
ctest); skipped without it."""

import csv
import io
import os
import random
import re
import subprocess
import warnings

import pytest

pd = pytest.importorskip("pandas")

TOOL = os.environ.get("QUARNEL_CSV_RECORD_ENDS")
pytestmark = pytest.mark.skipif(not TOOL, reason="QUARNEL_CSV_RECORD_ENDS not set")

WIDTH = 64
BOM = b"\xef\xbb\xbf"

DIALECTS = [
    {},
    {"sep": "\t"},
    {"sep": ";", "quotechar": "'"},
    {"escapechar": "\\"},
    {"escapechar": "\\", "doublequote": False},
    {"doublequote": False},
    {"comment": "#"},
    {"comment": "#", "escapechar": "\\", "skipinitialspace": True},
    {"quoting": csv.QUOTE_NONE},
    {"quoting": csv.QUOTE_NONE, "escapechar": "\\"},
    {"lineterminator": "~"},
    {"lineterminator": "\r"},
    {"lineterminator": "\n"},
    {"skipinitialspace": True},
    {"skip_blank_lines": False},
    {"skip_blank_lines": False, "comment": "#"},
    {"sep": " ", "skipinitialspace": True},
    {"sep": "\t", "comment": "#", "skip_blank_lines": False, "escapechar": "\\"},
    # Equal bytes: pandas' parser gives them a fixed precedence. After a lone
    # \r, a separator that is also the escape, quote, comment or a skipped
    # blank is still read as an empty first field.
    {"escapechar": '"'},
    {"comment": ","},
    {"quotechar": ",", "escapechar": ","},
    {"sep": "\\", "escapechar": "\\"},
    {"sep": "\\", "escapechar": "\\", "quoting": csv.QUOTE_NONE},
    {"sep": '"'},
    {"sep": "#", "comment": "#"},
    {"sep": "\t", "skipinitialspace": True},
    {"sep": " "},
]


def flags(d):
    out = []
    byte = lambda c: str(ord(c))
    if "sep" in d:
        out += ["--sep", byte(d["sep"])]
    if "quotechar" in d:
        out += ["--quotechar", byte(d["quotechar"])]
    if d.get("quoting") == csv.QUOTE_NONE:
        out.append("--quote-none")
    if d.get("doublequote") is False:
        out.append("--no-doublequote")
    for key in ("escapechar", "comment", "lineterminator"):
        if d.get(key) is not None:
            out += ["--" + key, byte(d[key])]
    if d.get("skipinitialspace"):
        out.append("--skipinitialspace")
    if d.get("skip_blank_lines") is False:
        out.append("--keep-blank-lines")
    return out


def malformed(rng, d):
    """A small file of the dialect's own bytes, mostly malformed."""
    sep = d.get("sep", ",")
    q = d.get("quotechar", '"')
    esc = d.get("escapechar") or "\\"
    com = d.get("comment") or "#"
    lt = d.get("lineterminator")
    ends = [lt] if lt else ["\n", "\n", "\r\n", "\r"]
    pieces = [
        lambda: str(rng.randrange(1000)),
        lambda: q + "a" + rng.choice(ends) + "b" + sep + "c" + q,
        lambda: q + "x" + q + q + "y" + q,
        lambda: "5" + q + " screw",
        lambda: q + "open" + rng.choice(ends),
        lambda: q + "a" + q + "b" + q,
        lambda: esc + rng.choice(ends + [q, sep, esc, "x"]),
        lambda: q + "a" + esc + q + "b" + q,
        lambda: " " + com + " note " + q,
        lambda: com + "line" + rng.choice(ends),
        lambda: rng.choice(ends),
        lambda: "  " + rng.choice(["", "\t"]) + rng.choice(ends),
        lambda: " \t" + q + "sp" + q,
        lambda: "\t",
        lambda: "",
        lambda: "\ufeff",
    ]
    lines = []
    for _ in range(rng.randrange(1, 12)):
        fields = [rng.choice(pieces)() for _ in range(rng.randrange(1, 5))]
        lines.append(sep.join(fields) + rng.choice(ends))
    text = "".join(lines)
    if rng.random() < 0.3:
        text = text[: rng.randrange(len(text) + 1)]
    data = text.encode("utf-8")
    if rng.random() < 0.2:
        data = BOM + data
    return data


def read(data, d):
    """The rows pandas reads from `data`, padded to WIDTH; or the exception's type."""
    if not data:
        return []
    width = WIDTH
    for _ in range(2):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                df = pd.read_csv(io.BytesIO(data), header=None, names=range(width), index_col=False, dtype=str,
                                 keep_default_na=False, engine="c", encoding_errors="replace", **d)
        except pd.errors.EmptyDataError:
            return []
        except pd.errors.ParserError as e:
            m = re.search(r"Too many columns specified: expected \d+ and found (\d+)", str(e))
            if m and width == WIDTH:
                width = int(m.group(1))
                if width == 0:
                    return [()]  # one empty line, kept by skip_blank_lines=False
                continue
            return type(e)
        except Exception as e:  # pragma: no cover - reported by the comparison
            return type(e)
        rows = []
        for row in df.itertuples(index=False):
            # Missing cells read as "" (or NaN), like empty ones: compare
            # rows without their trailing empty cells.
            cells = ["" if isinstance(v, float) else v for v in row]
            while cells and cells[-1] == "":
                cells.pop()
            rows.append(tuple(cells))
        return rows
    return None


def joined(data, cuts, d):
    rows = []
    bounds = [0] + list(cuts) + [len(data)]
    for a, b in zip(bounds, bounds[1:]):
        part = read(data[a:b], d)
        if isinstance(part, type):
            return part
        rows += part
    return rows


def tool(args, paths):
    # An instrumented tool carries its sanitizer runtime; the one preloaded
    # into this interpreter for the library would clash with it.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    out = subprocess.run([TOOL] + args + paths, check=True, capture_output=True, text=True, env=env).stdout
    return [None if line == "refused" else [int(v) for v in line.split()] for line in out.splitlines()]


def written(tmp_path, files):
    """The paths of the files holding `files`' bytes, in order."""
    paths = []
    for i, data in enumerate(files):
        path = tmp_path / f"f{i}.csv"
        path.write_bytes(data)
        paths.append(str(path))
    return paths


@pytest.mark.parametrize("index", range(len(DIALECTS)))
def test_pieces_cut_at_record_ends_read_as_the_whole(index, tmp_path):
    d = DIALECTS[index]
    rng = random.Random(1600 + index)
    files = [malformed(rng, d) for _ in range(28)]
    paths = written(tmp_path, files)
    all_ends = tool(flags(d), paths)
    assert sum(ends is None for ends in all_ends) < len(files) // 3, d
    for data, ends in zip(files, all_ends):
        if ends is None:
            assert re.search(rb"\r(?!\n)", data), (d, data)
            continue
        whole = read(data, d)
        cut_sets = [ends[:], rng.sample(ends, min(len(ends), 2))] if ends else [[]]
        for cuts in cut_sets:
            got = joined(data, sorted(cuts), d)
            if isinstance(whole, type):
                assert isinstance(got, type), (d, data, cuts, whole, got)
            else:
                assert got == whole, (d, data, cuts)


@pytest.mark.parametrize("index", range(0, len(DIALECTS), 3))
def test_plans_of_every_mode_and_thread_count_cut_at_record_ends(index, tmp_path):
    d = DIALECTS[index]
    rng = random.Random(2600 + index)
    files = [malformed(rng, d) * rng.randrange(1, 30) for _ in range(8)]
    paths = written(tmp_path, files)
    all_ends = tool(flags(d), paths)
    for partitions in (2, 5, 64):
        plans = {
            (mode, threads): tool(flags(d) + ["--partitions", str(partitions), "--threads", str(threads),
                                              "--mode", mode], paths)
            for mode in ("mmap", "windowed", "pread")
            for threads in (1, 2, 3)
        }
        first = next(iter(plans.values()))
        assert all(p == first for p in plans.values()), (d, partitions)
        for data, ends, plan in zip(files, all_ends, first):
            if ends is None or plan is None:
                # A refused file: the plan refuses whenever it would cut.
                assert ends is None and (plan is None or plan == []), (d, data, plan)
                continue
            assert set(plan) <= set(ends), (d, data, plan)
            assert joined(data, plan, d) == read(data, d) or isinstance(read(data, d), type)


def plan(data, d, partitions, tmp_path):
    path = tmp_path / "repro.csv"
    path.write_bytes(data)
    return tool(flags(d) + ["--partitions", str(partitions), "--threads", "2"], [str(path)])[0]


# After a row that ends in a lone \r, pandas reads a separator at the start
# of the next line as an empty first field; a range starting at that
# separator read it as an escape, a quote or a skipped blank instead.
@pytest.mark.parametrize("data, d", [
    (b"a\r b\nc\n", {"sep": " ", "skipinitialspace": True}),
    (b"a\r\\b\nc\n", {"sep": "\\", "escapechar": "\\"}),
    (b"a\r\\b\nc\n", {"sep": "\\", "escapechar": "\\", "quoting": csv.QUOTE_NONE}),
    (b'a\r"b"\nc\n', {"sep": '"'}),
])
def test_no_range_starts_at_a_separator_read_otherwise_after_a_lone_cr(data, d, tmp_path):
    assert read(data, d) == [("a",), ("", "b"), ("c",)]
    cuts = plan(data, d, len(data), tmp_path)
    assert 2 not in cuts
    assert joined(data, cuts, d) == read(data, d)


def test_space_separated_rows_ending_in_lone_cr_read_as_the_whole_in_small_ranges(tmp_path):
    d = {"sep": " ", "skipinitialspace": True}
    data = b"a b c\n 0 0 0\n" + b"".join(b" %d %d\r" % (i, i * 10) for i in range(1, 200))
    # Every line after the second starts with the separator: no cut there.
    assert plan(data, d, len(data), tmp_path) == [6, 13]
    for partitions in (2, 7, 64):
        cuts = plan(data, d, partitions, tmp_path)
        assert joined(data, cuts, d) == read(data, d), partitions


# A line of blanks that goes on with a field, just after a lone \r: pandas
# 1.5 reads it again from the \n before the \r and repeats the rows between;
# no cut is exact, and a plan that would cut refuses, also when the line lies
# after the last cut. One range stands.
@pytest.mark.parametrize("line, d", [
    (b"1\r  2\n3\n", {}),
    (b"\r,  2\n3\n", {}),
    (b"1\r\t2\n3\n", {"sep": " ", "skipinitialspace": True}),
])
def test_a_file_pandas_reads_again_from_earlier_lines_is_refused_when_cut(line, d, tmp_path):
    data = b"x\n" * 20 + line
    assert plan(data, d, 8, tmp_path) is None
    assert plan(data, d, 1, tmp_path) == []
    if pd.__version__.startswith("1."):
        # A cut where the line of blanks starts: the rows differ.
        assert read(data, d) != joined(data, [len(data) - len(line) + 2], d)


@pytest.mark.parametrize("data, d", [
    (b"x\n1\r  \n3\n" * 4, {}),  # the line of blanks is skipped: nothing is read again
    (b"x\n1\r\n  2\n3\n" * 4, {}),  # \r\n: the \n before the line is its own
    (b"x\n1\r  2\n3\n" * 4, {"skip_blank_lines": False}),
    (b"x;1\r  2;3;" * 4, {"lineterminator": ";"}),
])
def test_lines_of_blanks_that_pandas_reads_from_their_own_start_are_cut(data, d, tmp_path):
    cuts = plan(data, d, 8, tmp_path)
    assert cuts
    assert joined(data, cuts, d) == read(data, d)
