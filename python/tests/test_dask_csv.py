"""quarnel.dask.read_csv against pandas (the rows of the whole file) and
against dask.dataframe.read_csv (the same call), on small files cut into
many partitions, computed with the synchronous scheduler: what is checked
is what each partition holds, not how the tasks travel (test_dask.py runs
them on a cluster)."""

import gzip
import io
import random
import warnings

import dask
import dask.dataframe
import pandas
import pytest

import quarnel.dask

# Keywords of read_csv that pandas does not take.
OURS = {"quote", "blocksize", "sample", "sample_rows", "assume_missing", "include_path_column", "compression",
        "partitions", "enforce"}


def run(frame):
    return frame.compute(scheduler="sync")


def pandas_frame(data, kwargs):
    return pandas.read_csv(io.BytesIO(data), **{k: v for k, v in kwargs.items() if k not in OURS})


def as_dask_converts(got, whole):
    """`whole` with its text columns in the string dtype that Dask gives
    them (the newest Dask converts every frame's text to pyarrow strings
    unless dask.config's dataframe.convert-string is False)."""
    text = [c for c in whole.columns if c in got.columns and isinstance(got.dtypes[c], pandas.StringDtype)
            and got.dtypes[c] != whole.dtypes[c]
            and (whole.dtypes[c] == object or isinstance(whole.dtypes[c], pandas.StringDtype))]
    whole = whole.astype({c: got.dtypes[c] for c in text}) if text else whole
    if isinstance(got.index.dtype, pandas.StringDtype) and got.index.dtype != whole.index.dtype:
        whole = whole.set_axis(whole.index.astype(got.index.dtype))
    return whole


def same(got, whole):
    """Equal frames; a RangeIndex counts from 0 in each partition, as in Dask."""
    if isinstance(whole.index, pandas.RangeIndex):
        got = got.reset_index(drop=True)
    pandas.testing.assert_frame_equal(got, as_dask_converts(got, whole))


# The dtype pandas gives a column of text: object, or pandas 3's str.
TEXT = str(pandas.read_csv(io.BytesIO(b"a\nx\n")).a.dtype)


def numbers(rows, start=0):
    return b"".join(b"%d,%d\n" % (i, i * 3) for i in range(start, start + rows))




# -- never a silent wrong value --------------------------------------------------

MISMATCHES = [
    # name, file, the column, its dtype in the sample, in the rest, the first row that differs
    ("ints, then halves", b"a,b\n" + numbers(2000) + b"".join(b"%d,%d.5\n" % (i, i) for i in range(2000, 2300)),
     "b", "int64", "float64", 2000),
    ("booleans, then words", b"a,b\n" + b"True,1\nFalse,2\n" * 1000 + b"no,3\nmaybe,4\n" * 50,
     "a", "bool", TEXT, 2000),
    ("ints, then a missing value", b"a,b\n" + numbers(2000) + b"7,\n" + numbers(200, 2001), "b", "int64",
     "float64", 2000),
    ("numbers, then text", b"a,b\n" + numbers(2000) + b"x,1\n", "a", "int64", TEXT, 2000),
]


@pytest.mark.parametrize("name,data,column,sampled,found,row", MISMATCHES, ids=[m[0] for m in MISMATCHES])
def test_a_partition_whose_dtypes_differ_from_the_sample_raises_naming_columns_rows_and_dtype(
        tmp_path, name, data, column, sampled, found, row):
    path = tmp_path / "mixed.csv"
    path.write_bytes(data)
    whole = pandas.read_csv(path)
    assert str(whole[column].dtype) == found  # pandas, seeing every row, has the other dtype
    with pytest.raises(ValueError) as raised:
        run(quarnel.dask.read_csv(path, partitions=6, sample=1000))
    message = str(raised.value)
    assert message.startswith("Mismatched dtypes found in `pd.read_csv`/`pd.read_table`.")  # Dask's words
    assert f"| {column}" in message and found in message and sampled in message
    assert f"dtype={{'{column}': '{found}'}}" in message
    rows = "\n".join(raised.value.__notes__) + "\n"  # the rows of the file, shown in the traceback
    assert f"- {column}: rows {row}," in rows or f"- {column}: rows {row}\n" in rows
    # The dtype= it names reads the file as pandas does.
    frame = quarnel.dask.read_csv(path, partitions=6, sample=1000, dtype={column: found})
    same(run(frame), pandas.read_csv(path, dtype={column: found}))


def test_integers_meeting_a_float_sample_are_cast_only_when_every_value_survives(tmp_path):
    path = tmp_path / "floats.csv"
    path.write_bytes(b"a,b\n1,0\n" + b"1.5,1\n" * 500 + b"2,2\n" * 2000)
    same(run(quarnel.dask.read_csv(path, partitions=6, sample=1000)), pandas.read_csv(path))
    # Past 2**53 a float64 no longer holds every integer.
    path.write_bytes(b"a,b\n1,0\n" + b"1.5,1\n" * 500 + b"%d,2\n" % (2 ** 60 + 1) * 2000)
    with pytest.raises(ValueError, match="dtype={'a': 'float64'}"):
        run(quarnel.dask.read_csv(path, partitions=6, sample=1000))


def test_a_column_of_text_in_the_sample_keeps_the_numbers_of_later_partitions_as_text(tmp_path):
    path = tmp_path / "text.csv"
    path.write_bytes(b"a,b\nx,1\n" + numbers(3000))
    got = run(quarnel.dask.read_csv(path, partitions=6))
    same(got, pandas.read_csv(path))
    assert got.a.tolist()[-1] == "2999"  # a string, as pandas has it, not the number


PREFIXES = [
    ("comment lines before the header", b"# exported\n# by someone\nid,x\n", dict(comment="#")),
    ("comment lines, header=0 and names", b"# exported\nid,x\n", dict(comment="#", header=0, names=["p", "q"])),
    ("lines of spaces and tabs", b"   \n\t\n \t \nid,x\n", {}),
    ("lines of spaces, header=0 and names", b"  \nid,x\n", dict(header=0, names=["p", "q"])),
    ("a line holding only a byte order mark", b"\xef\xbb\xbf\nid,x\n", {}),
    ("CR LF line ends and a blank line", b"\r\nid,x\r\n", {}),
    ("skiprows over a quoted line end", b'"junk\nstill junk",1\nmore\nid,x\n', dict(skiprows=2)),
    ("header as a row number", b"title\n\nsubtitle\nid,x\n", dict(header=2)),
    ("no header, comment lines first", b"# c\n# d\n", dict(header=None, comment="#")),
    ("no header, names", b"", dict(names=["p", "q"])),
    ("utf-8-sig", "id,näme\n".encode("utf-8-sig"), dict(encoding="utf-8-sig")),
    ("latin-1, which pandas decodes through a text wrapper", "id,näme\n".encode("latin-1"), dict(encoding="latin-1")),
]


@pytest.mark.parametrize("name,prefix,kwargs", PREFIXES, ids=[p[0] for p in PREFIXES])
def test_lines_pandas_skips_before_its_header_are_skipped_in_every_partition(tmp_path, name, prefix, kwargs):
    path = tmp_path / "prefixed.csv"
    data = prefix + numbers(1500)
    path.write_bytes(data)
    whole = pandas_frame(data, kwargs)
    for partitions in (1, 4, 13):
        same(run(quarnel.dask.read_csv(path, partitions=partitions, **kwargs)), whole)


def cut_file(extra):
    """A file whose second planned range (of 2) starts with `extra`."""
    rows = [b"id,x\n"] + [b"%d,%d\n" % (i, i * 3) for i in range(2000)]
    for at in range(900, 1100):
        data = b"".join(rows[:at] + [extra] + rows[at:])
        target = len(data) // 2
        start = data.index(b"\n", target - 1) + 1  # the range after the target's record end
        if data[start:start + len(extra)] == extra:
            return data
    raise AssertionError("no file puts the row at the cut")


@pytest.mark.parametrize("kwargs", [{}, dict(on_bad_lines="skip"), dict(on_bad_lines="warn")])
def test_a_row_with_a_field_too_many_at_a_partition_start_is_judged_as_in_the_whole_file(tmp_path, kwargs):
    path = tmp_path / "extra.csv"
    data = cut_file(b"7,7,7\n")
    path.write_bytes(data)
    assert quarnel.plan_ranges(path, 2, quote=b'"')[1][0] == data.index(b"7,7,7\n")
    try:
        whole = pandas_frame(data, kwargs)
    except pandas.errors.ParserError as e:
        with pytest.raises(pandas.errors.ParserError, match="Expected 2 fields"):
            run(quarnel.dask.read_csv(path, partitions=2, **kwargs))
        assert "Expected 2 fields" in str(e)
        return
    same(run(quarnel.dask.read_csv(path, partitions=2, **kwargs)), whole)


def test_a_first_row_with_a_field_too_many_makes_the_same_index_in_every_partition(tmp_path):
    path = tmp_path / "index.csv"
    path.write_bytes(b"id,x\n" + b"".join(b"k%d,%d,%d\n" % (i, i, i) for i in range(3000)))
    whole = pandas.read_csv(path)
    assert list(whole.index[:2]) == ["k0", "k1"]
    same(run(quarnel.dask.read_csv(path, partitions=7)), whole)


def test_a_header_with_a_literal_quote_gives_pandas_rows(tmp_path):
    path = tmp_path / "stray.csv"
    path.write_bytes(b'id,size 5",amount\n' + b"1,2,3\n" * 500 + b'4,5",6\n' + b"1,2,3\n" * 500)
    same(run(quarnel.dask.read_csv(path, partitions=4)), pandas.read_csv(path))


def test_the_header_search_is_bounded_and_says_so(tmp_path):
    path = tmp_path / "open.csv"
    path.write_bytes(b'"id,x\n' + b"1,2\n" * 600_000)  # a quote that never closes, 2.4 MB
    with pytest.raises(ValueError, match=r"no end of the header row found in the first 1048576 bytes"):
        quarnel.dask.read_csv(path, partitions=4, sample=10_000)


def test_categories_are_each_partitions_own_and_no_value_is_lost(tmp_path):
    path = tmp_path / "category.csv"
    path.write_bytes(b"id,c\n" + b"".join(b"%d,c%d\n" % (i, i * 7919 % 1000) for i in range(40000)))
    whole = pandas.read_csv(path, dtype={"c": "category"})
    for dtype in ({"c": "category"}, "category"):
        frame = quarnel.dask.read_csv(path, partitions=6, sample=2000, dtype=dtype)
        assert not frame.c.cat.known  # as in Dask: each partition has its own categories
        got = run(frame)
        assert got.c.isna().sum() == 0
        assert sorted(got.c.astype(str)) == sorted(whole.c.astype(str))
    # Categories given in full stay known.
    given = pandas.CategoricalDtype(sorted(whole.c.cat.categories))
    frame = quarnel.dask.read_csv(path, partitions=6, sample=2000, dtype={"c": given})
    assert frame.c.cat.known
    same(run(frame), pandas.read_csv(path, dtype={"c": given}))


def keys(collection):
    return set(collection.__dask_graph__())


def test_every_parameter_that_decides_a_partition_is_in_its_task_keys(tmp_path):
    path = tmp_path / "keys.csv"
    path.write_bytes(b"a,b\n" + numbers(3000) + b"7,\n")
    base = dict(partitions=4)
    variants = [dict(sample=1000), dict(sample_rows=5), dict(assume_missing=True), dict(include_path_column=True),
                dict(partitions=5), dict(dtype={"b": "float64"}), dict(usecols=["a"]), dict(header=None),
                dict(blocksize=4000, partitions=None), dict(quote=None), dict(skiprows=1)]
    frames = [quarnel.dask.read_csv(path, **base)] + [quarnel.dask.read_csv(path, **dict(base, **v))
                                                      for v in variants]
    for i, frame in enumerate(frames):
        for other in frames[i + 1:]:
            assert not keys(frame) & keys(other)
    assert keys(quarnel.dask.read_csv(path, **base)) == keys(frames[0])
    # Two frames of one file whose samples differ, computed together, each
    # keep their own dtypes.
    small, large = (quarnel.dask.read_csv(path, partitions=4, sample=s, dtype={"b": "float64"} if s > 2000 else None,
                                          assume_missing=s <= 2000) for s in (1000, 100_000))
    got_small, got_large = dask.compute(small, large, scheduler="sync")
    assert str(got_small.a.dtype) == "float64" and str(got_large.a.dtype) == "int64"


# -- narrowed to the columns a computation needs -----------------------------------

# name, the computation, the columns pandas must parse (None: every one),
# pandas' answer from the whole file.
NARROWED = [
    ("one column", lambda f: f.amount.sum(), ["amount"], lambda w: w.amount.sum()),
    ("one column, twice in one compute", lambda f: (f.amount.size, f.amount.sum()), ["amount"],
     lambda w: (w.amount.size, w.amount.sum())),
    ("two columns", lambda f: (f.id + f.amount).max(), ["id", "amount"], lambda w: (w.id + w.amount).max()),
    ("a filter, then a column", lambda f: f[f.amount > 0].id.sum(), ["id", "amount"],
     lambda w: w[w.amount > 0].id.sum()),
    ("only the path column: rows still counted", lambda f: f.path.count(), ["id"], lambda w: len(w)),
    ("every column of the file", lambda f: f.name.str.len().sum() + f.amount.sum() + f.id.max(),
     ["id", "name", "amount"], lambda w: w.name.str.len().sum() + w.amount.sum() + w.id.max()),
    ("the whole frame", lambda f: dask.delayed(sum)([dask.delayed(len)(p) for p in f.to_delayed()]), None,
     lambda w: len(w)),
]


@pytest.mark.parametrize("plan", ["client", "cluster"])
@pytest.mark.parametrize("name,compute,parsed,expected", NARROWED, ids=[n[0] for n in NARROWED])
def test_a_computation_parses_only_the_columns_it_needs_whatever_the_plan(tmp_path, monkeypatch, plan, name,
                                                                         compute, parsed, expected):
    path = tmp_path / "wide.csv"
    path.write_bytes(b"id,name,amount\n" + b"".join(b'%d,"n\n%d",%d\n' % (i, i % 7, i % 11 - 5)
                                                     for i in range(4000)))
    frame = quarnel.dask.read_csv(path, partitions=5, plan=plan, include_path_column=True)
    seen = []
    read_csv = pandas.read_csv

    def spy(source, **kwargs):
        if isinstance(source, quarnel.dask._csv_parts.Joined):  # a partition's parse, not the sample's
            seen.append(kwargs.get("usecols"))
        return read_csv(source, **kwargs)

    monkeypatch.setattr(pandas, "read_csv", spy)
    got = dask.compute(compute(frame), scheduler="sync")[0]
    assert got == expected(read_csv(path))
    assert seen == [parsed] * frame.npartitions


# -- the same call as Dask's -------------------------------------------------------

def table(rows=3000, seed=3, sep=","):
    """Plain CSV (no line ends in fields, where Dask's reader works): ints,
    floats with gaps, text, dates, booleans."""
    rng = random.Random(seed)
    lines = [sep.join(["id", "amount", "name", "day", "flag"])]
    for i in range(rows):
        amount = "" if i % 17 == 0 else f"{rng.randint(-999, 999)}.{rng.randint(0, 99):02d}"
        lines.append(sep.join([str(i), amount, f"n{rng.randint(0, 50)}", f"2026-12-{1 + i % 28:02d}",
                               "True" if i % 3 else "False"]))
    return ("\n".join(lines) + "\n").encode()


DIFFERENTIAL = [
    ("defaults", {}),
    ("usecols", dict(usecols=["id", "name"])),
    ("dtype", dict(dtype={"id": "float64", "name": "string"})),
    ("names replacing the header", dict(names=["a", "b", "c", "d", "e"], header=0)),
    ("parse_dates", dict(parse_dates=["day"])),
    ("na_values", dict(na_values=["n7"])),
    ("assume_missing", dict(assume_missing=True)),
    ("include_path_column", dict(include_path_column=True)),
    ("include_path_column named", dict(include_path_column="file")),
    ("sample_rows", dict(sample_rows=50)),
    ("skiprows and header as a row", dict(skiprows=1, header=None)),
    ("category", dict(dtype={"name": "category"})),
    ("semicolons", dict(sep=";")),
    ("converters", dict(converters={"name": str.upper})),
    ("true_values", dict(true_values=["n1"], false_values=["n2"], usecols=["id", "name"])),
    ("skipfooter, in the last partition", dict(skipfooter=3)),
    ("enforce", dict(enforce=True)),
]


@pytest.mark.parametrize("name,kwargs", DIFFERENTIAL, ids=[d[0] for d in DIFFERENTIAL])
def test_the_same_call_gives_what_dask_and_pandas_give(tmp_path, name, kwargs):
    sep = kwargs.get("sep", ",")
    data = table(sep=sep)
    path = tmp_path / "table.csv"
    path.write_bytes(data)
    theirs = run(dask.dataframe.read_csv(str(path), blocksize=9000, **kwargs))
    ours = quarnel.dask.read_csv(str(path), blocksize=9000, **kwargs)
    assert ours.npartitions > 3
    assert list(ours.columns) == list(theirs.columns) and list(ours.dtypes) == list(
        dask.dataframe.read_csv(str(path), blocksize=9000, **kwargs).dtypes)
    got = run(ours)
    pandas.testing.assert_frame_equal(got.reset_index(drop=True), theirs.reset_index(drop=True))
    if not {"include_path_column", "assume_missing"} & set(kwargs):
        same(got, pandas_frame(data, kwargs))


def test_globs_and_lists_plan_each_file_alone_and_match_dask(tmp_path):
    for i in range(3):
        (tmp_path / f"part-{i}.csv").write_bytes(table(rows=800 * (i + 1), seed=i))
    pattern = str(tmp_path / "part-*.csv")
    theirs = run(dask.dataframe.read_csv(pattern, blocksize=10_000, include_path_column=True))
    ours = quarnel.dask.read_csv(pattern, blocksize=10_000, include_path_column=True)
    pandas.testing.assert_frame_equal(run(ours).reset_index(drop=True), theirs.reset_index(drop=True))
    # No partition holds rows of two files.
    paths = ours.map_partitions(lambda part: part.path.astype(str).nunique()).compute(scheduler="sync")
    assert set(paths) == {1}
    listed = [str(tmp_path / "part-2.csv"), str(tmp_path / "part-0.csv")]
    got = run(quarnel.dask.read_csv(listed, partitions=3))
    expected = pandas.concat([pandas.read_csv(p) for p in listed])
    same(got, expected.reset_index(drop=True))
    with pytest.raises(OSError, match="resolved to no files"):
        quarnel.dask.read_csv(str(tmp_path / "none-*.csv"))


def test_files_of_other_columns_are_read_unless_enforce_is_given(tmp_path):
    (tmp_path / "a.csv").write_bytes(b"name,amount,id\n" + b"x,1,2\n" * 50)
    (tmp_path / "b.csv").write_bytes(b"address,amount,id\n" + b"y,3,4\n" * 50)
    pattern = str(tmp_path / "*.csv")
    frame = quarnel.dask.read_csv(pattern)
    assert list(frame.columns) == ["name", "amount", "id"]  # the first file's, as in Dask
    expected = pandas.concat([pandas.read_csv(tmp_path / "a.csv"), pandas.read_csv(tmp_path / "b.csv")])
    same(run(frame), expected.reset_index(drop=True))
    with pytest.raises(ValueError, match="Columns do not match"):
        run(quarnel.dask.read_csv(pattern, enforce=True))


def test_the_path_column_shows_what_its_converter_makes_of_each_file_with_rows(tmp_path):
    import os

    for name, text in (("0.csv", b"0,1,2\n"), ("1.csv", b""), ("2.csv", b"6,7,8\n")):
        (tmp_path / name).write_bytes(text)
    frame = quarnel.dask.read_csv(str(tmp_path / "*.csv"), include_path_column=True, names=["A", "B", "C"],
                                  converters={"path": os.path.basename})
    got = run(frame).reset_index(drop=True)
    expected = pandas.DataFrame({"A": [0, 6], "B": [1, 7], "C": [2, 8],
                                 "path": pandas.Categorical(["0.csv", "2.csv"])})
    pandas.testing.assert_frame_equal(got, expected)
    assert list(frame.path.cat.categories) == ["0.csv", "2.csv"]


def test_partitions_or_blocksize_decide_the_count_as_dask_does(tmp_path):
    path = tmp_path / "table.csv"
    path.write_bytes(table())
    size = path.stat().st_size
    assert quarnel.dask.read_csv(path, blocksize=None).npartitions == 1
    # Dask cuts a file into the whole blocks that fit, spreading the rest:
    # a block size just under a fifth gives 5, just over it 4.
    for blocksize in (None, size // 5 - 1, size // 5, size // 5 + 1, "20kB", size - 1, size, size + 1):
        theirs = dask.dataframe.read_csv(str(path), blocksize=blocksize).npartitions
        assert quarnel.dask.read_csv(path, blocksize=blocksize).npartitions == theirs, blocksize
    assert quarnel.dask.read_csv(path, blocksize=size // 5 + 1).npartitions == 4
    assert quarnel.dask.read_csv(path).npartitions == 1  # Dask's default blocksize is far larger
    assert quarnel.dask.read_csv(path, partitions=6).npartitions == 6
    with pytest.raises(TypeError, match="not both"):
        quarnel.dask.read_csv(path, partitions=6, blocksize=1000)


def test_a_gzip_file_gives_the_rows_dask_reads_of_it_whole(tmp_path):
    # test_dask_compressed.py has the forms, the cuts and the refusals.
    data = table()
    path = tmp_path / "table.csv.gz"
    path.write_bytes(gzip.compress(data))
    for kwargs, count in ((dict(blocksize=None), 1), (dict(compression="gzip"), 1), (dict(blocksize=1000), None)):
        frame = quarnel.dask.read_csv(path, **kwargs)
        assert frame.npartitions == count or count is None and frame.npartitions > 1
        same(run(frame), pandas.read_csv(io.BytesIO(data)))
    theirs = run(dask.dataframe.read_csv(str(path), blocksize=None))
    pandas.testing.assert_frame_equal(run(quarnel.dask.read_csv(path, blocksize=None)), theirs)


def test_memory_map_is_taken_and_changes_nothing(tmp_path):
    path = tmp_path / "table.csv"
    path.write_bytes(table())
    same(run(quarnel.dask.read_csv(path, partitions=4, memory_map=True)), pandas.read_csv(path, memory_map=True))


def test_quotechar_of_pandas_is_the_plans_quote(tmp_path):
    path = tmp_path / "single.csv"
    data = b"n;s\n" + b"".join(b"%d;'a\nb;%d'\n" % (i, i) for i in range(2000))
    path.write_bytes(data)
    same(run(quarnel.dask.read_csv(path, partitions=9, sep=";", quotechar="'")),
         pandas.read_csv(path, sep=";", quotechar="'"))


# Keywords of pandas 2 and 3: pandas.read_csv of the whole file decides,
# and every partition is parsed with them (engine="pyarrow" parses each
# range with pyarrow).
PANDAS_KEYWORDS = [
    ("pyarrow engine", dict(engine="pyarrow")),
    ("pyarrow dtypes", dict(dtype_backend="pyarrow")),
    ("nullable dtypes", dict(dtype_backend="numpy_nullable")),
    ("pyarrow engine and dtypes", dict(engine="pyarrow", dtype_backend="pyarrow")),
    ("the string dtype", dict(dtype={"name": "string", "day": "string"})),
    ("a string column of numbers", dict(dtype={"id": "string"})),
]


@pytest.mark.parametrize("name,kwargs", PANDAS_KEYWORDS, ids=[k[0] for k in PANDAS_KEYWORDS])
def test_pandas_keywords_give_what_pandas_gives_on_the_whole_file(tmp_path, name, kwargs):
    path = tmp_path / "table.csv"
    data = table(rows=3000).replace(b"n1,", b'"n\n1",')  # quoted line ends too
    path.write_bytes(data)
    try:
        whole = pandas.read_csv(path, **kwargs)
    except (ImportError, TypeError, ValueError) as e:  # pandas 1.5 has no dtype_backend; pyarrow missing
        with pytest.raises(type(e), match=str(e)[:30].replace("(", ".").replace(")", ".")):
            run(quarnel.dask.read_csv(path, blocksize=9000, **kwargs))
        return
    frame = quarnel.dask.read_csv(path, blocksize=9000, **kwargs)
    assert frame.npartitions > 3
    same(run(frame), whole)


def test_the_pyarrow_engine_parses_each_range_alone(tmp_path, monkeypatch):
    pytest.importorskip("pyarrow")
    path = tmp_path / "table.csv"
    path.write_bytes(table(rows=3000))
    seen = []
    read_csv = pandas.read_csv

    def spy(source, **kwargs):
        if kwargs.get("engine") == "pyarrow" and isinstance(source, io.BytesIO):
            seen.append(len(source.getbuffer()))
        return read_csv(source, **kwargs)

    frame = quarnel.dask.read_csv(path, blocksize=9000, engine="pyarrow")
    monkeypatch.setattr(pandas, "read_csv", spy)
    same(run(frame), read_csv(path, engine="pyarrow"))
    assert len(seen) == frame.npartitions and max(seen) < path.stat().st_size // 2


def test_dask_positional_order_and_keywords(tmp_path):
    import inspect

    path = tmp_path / "table.csv"
    path.write_bytes(table())
    positional = [p.name for p in inspect.signature(quarnel.dask.read_csv).parameters.values()
                  if p.kind == p.POSITIONAL_OR_KEYWORD]
    assert positional == ["urlpath", "blocksize", "lineterminator", "compression", "sample", "sample_rows",
                          "enforce", "assume_missing", "storage_options", "include_path_column"]
    for blocksize in ("20kB", 30_000, None):
        assert (quarnel.dask.read_csv(str(path), blocksize).npartitions
                == dask.dataframe.read_csv(str(path), blocksize).npartitions), blocksize
    same(run(quarnel.dask.read_csv(str(path), "20kB", None, "infer", 5000)), pandas.read_csv(path))
    # Every keyword is documented, with what a URL takes.
    doc = quarnel.dask.read_csv.__doc__
    for name in inspect.signature(quarnel.dask.read_csv).parameters:
        if name != "pandas_kwargs":
            assert f"{name}:" in doc or f"{name}," in doc, name
    assert "URL" in doc and "fsspec" in doc
    assert [n for n in dir(quarnel.dask) if not n.startswith("_")] == sorted(quarnel.dask.__all__)


def test_a_windows_line_terminator_is_read_as_dask_reads_it(tmp_path):
    path = tmp_path / "crlf.csv"
    data = b"a,b\r\n" + b"".join(b'%d,"x\r\ny"\r\n' % i for i in range(2000))
    path.write_bytes(data)
    frame = quarnel.dask.read_csv(path, 5000, lineterminator="\r\n")
    assert frame.npartitions > 3
    same(run(frame), pandas.read_csv(path))
    with pytest.raises(ValueError, match="^Only length-1 line terminators supported$"):
        quarnel.dask.read_csv(path, lineterminator="\n\n")


def test_a_directory_is_named_in_the_error(tmp_path):
    with pytest.raises(IsADirectoryError, match=str(tmp_path)):
        quarnel.dask.read_csv(tmp_path)


STRAY = b'id,size,note\n0,5" screw,plain\n' + b"".join(b'%d,"a\nb",x%d\n' % (i, i) for i in range(1, 3000))

# Calls no plan follows: each file is read whole, as pandas reads it.
WHOLE = [
    ("the python engine, after a stray quote", STRAY, dict(engine="python")),
    ("a regular expression as sep", STRAY.replace(b",", b";"), dict(sep="[;|]", engine="python")),
    ("runs of blanks", b"a b c\n" + b"".join(b"%d  x%d \t %d\n" % (i, i, i) for i in range(3000)), dict(sep=r"\s+")),
    ("utf-16", table().decode().encode("utf-16"), dict(encoding="utf-16")),
    ("skiprows as a list", table(), dict(skiprows=[1, 5, 2000])),
]


@pytest.mark.parametrize("name,data,kwargs", WHOLE, ids=[w[0] for w in WHOLE])
def test_where_no_plan_follows_the_rows_each_file_is_read_whole_with_a_warning(tmp_path, name, data, kwargs):
    for i in range(2):
        (tmp_path / f"{i}.csv").write_bytes(data)
    with pytest.warns(UserWarning, match="reads each file whole as one partition"):
        frame = quarnel.dask.read_csv(str(tmp_path / "*.csv"), blocksize=5000, sample=2000, **kwargs)
    assert frame.npartitions == 2
    whole = pandas.read_csv(io.BytesIO(data), **kwargs)
    same(run(frame), pandas.concat([whole, whole]))


def test_parser_errors_give_the_files_line(tmp_path):
    path = tmp_path / "bad.csv"
    path.write_bytes(b"a,b\n" + b'1,"x\ny"\n' * 3000 + b"1,2,3\n" + b"1,2\n" * 10)
    with pytest.raises(pandas.errors.ParserError) as raised:
        pandas.read_csv(path)
    assert "line 3002," in str(raised.value)  # pandas counts records, not line ends
    for partitions in (1, 4, 20):
        with pytest.raises(pandas.errors.ParserError, match=f"line 3002, saw 3 .*{path.name}"):
            run(quarnel.dask.read_csv(path, partitions=partitions, sample=1000))


# The first range of a file without a header holds only lines pandas skips.
SKIPPED_FIRST = [
    ("blank lines", b"\n" * 100 + b"1\n" * 50, {}),
    ("a long comment line", b"#" + b"x" * 200 + b"\n" + b"1\n" * 50, dict(comment="#")),
]


@pytest.mark.parametrize("name,data,kwargs", SKIPPED_FIRST, ids=[s[0] for s in SKIPPED_FIRST])
def test_a_first_range_of_skipped_lines_gives_no_rows_not_an_error(tmp_path, name, data, kwargs):
    path = tmp_path / "skipped.csv"
    path.write_bytes(data)
    frame = quarnel.dask.read_csv(path, blocksize=64, header=None, **kwargs)
    assert frame.npartitions > 1
    same(run(frame), pandas.read_csv(path, header=None, **kwargs))


@pytest.mark.parametrize("encoding", ["utf-16", "utf-16-le", "utf-16-be"])
def test_records_refuse_an_encoding_that_does_not_write_the_delimiter_as_given(tmp_path, encoding):
    path = tmp_path / "lines.txt"
    path.write_bytes("eins\nzwei\n".encode(encoding))  # b"\n" is half of a character here
    with pytest.raises(ValueError, match=f"encoding '{encoding}' does not write the delimiter"):
        quarnel.dask.read_records(path, 2, delimiter=b"\n", encoding=encoding)


def test_records_split_a_single_byte_encoding_at_its_own_line_end(tmp_path):
    path = tmp_path / "ebcdic.txt"
    path.write_bytes("eins\nzwei\n".encode("cp037"))  # EBCDIC's line end is b"\x25"
    records = run(quarnel.dask.read_records(path, 2, delimiter="\n".encode("cp037"), encoding="cp037"))
    assert records == ["eins\n", "zwei\n"]


# -- the exact CSV machine -------------------------------------------------------

def rows(pattern, count):
    return b"".join(pattern % (i, i) for i in range(count))


# name, file, pandas' keywords: files on which a cut after an even number of
# quotes falls inside a row, and the pandas keyword that decides it.
DIALECTS = [
    ("a stray quote, then quoted line ends",
     b'id,size,kind\n0,5" screw,plain\n' + rows(b'%d,"first\nsecond",x%d\n', 300), {}),
    ("escaped quotes in and out of quotes", b"id,s,t\n" + rows(b'%d,"a\\"b\nc",x\\"%d\n', 300),
     dict(escapechar="\\")),
    ("an escaped line end outside quotes", b"id,s,t\n" + rows(b'%d,a\\\nb,"x\ny%d"\n', 300),
     dict(escapechar="\\")),
    ("a quote ends quoting without doublequote", b"id,s,t\n" + rows(b'%d,"a\\"b""c\nd",x%d\n', 300),
     dict(doublequote=False, escapechar="\\")),
    ("quotes in comments", b"id,s,t\n" + rows(b'# it is 5" long\n%d,"a\nb",x%d # 3" more\n', 300),
     dict(comment="#")),
    ("a quote after blanks opens a field", b"id,s,t\n" + rows(b'%d, "a\nb", 5" x%d\n', 300),
     dict(skipinitialspace=True)),
    ("a line terminator of its own", b'id,s,t~0,5" y,z~' + rows(b'%d,"a~b",x\n%d~', 300),
     dict(lineterminator="~")),
    ("lone carriage returns", b"id,s,t\r" + rows(b'%d,"a\rb",5" x%d\r', 300), {}),
]




@pytest.mark.parametrize("name,data,kwargs", DIALECTS, ids=[d[0] for d in DIALECTS])
def test_pandas_dialect_keywords_cut_where_pandas_ends_rows(tmp_path, name, data, kwargs):
    path = tmp_path / "dialect.csv"
    path.write_bytes(data)
    whole = pandas.read_csv(path, **kwargs)
    for partitions in (1, 2, 8, 32):
        frame = quarnel.dask.read_csv(path, partitions=partitions, **kwargs)
        assert frame.npartitions > 1 or partitions == 1
        same(run(frame), whole)


def test_quote_stays_a_synonym_of_quotechar(tmp_path):
    path = tmp_path / "single.csv"
    path.write_bytes(b"id,s\n" + rows(b"%d,'a\nb%d'\n", 200) + b"7,5' x\n" + rows(b"%d,'c\nd%d'\n", 200))
    whole = pandas.read_csv(path, quotechar="'")
    same(run(quarnel.dask.read_csv(path, partitions=8, quote="'")), whole)
    same(run(quarnel.dask.read_csv(path, partitions=8, quotechar="'")), whole)


# -- what a newcomer meets ----------------------------------------------------------

def test_a_count_given_where_dask_takes_the_blocksize_is_warned_of(tmp_path):
    path = tmp_path / "notes.csv"
    path.write_bytes(b"id,note\n" + b"".join(b"%d,note number %d\n" % (i, i) for i in range(2000)))
    with pytest.warns(UserWarning, match=r"blocksize=8 bytes gives \d+ partitions.*pass partitions=8"):
        quarnel.dask.read_csv(path, 8)
    # Partitions asked for, or blocks that hold rows: nothing to warn of.
    for call in (lambda: quarnel.dask.read_csv(path, partitions=8), lambda: quarnel.dask.read_csv(path, 1000)):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            call()
    # Below 64 KiB only: a large blocksize is never such a mistake.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert quarnel.dask.read_csv(path, 1 << 16).npartitions == 1


@pytest.mark.parametrize("quote,error,words", [
    ('""', ValueError, "quote must be one byte (a one-character ASCII str or one byte), not '\"\"'"),
    ("é", ValueError, "quote must be one byte"),
    (b"''", ValueError, "quote must be one byte, got 2"),
    (1.5, TypeError, "quote must be bytes or an int byte value, not float"),
])
def test_a_quote_that_is_not_one_byte_is_refused_saying_so(tmp_path, quote, error, words):
    path = tmp_path / "data.csv"
    path.write_bytes(b"a,b\n1,2\n")
    with pytest.raises(error) as raised:
        quarnel.dask.read_csv(path, partitions=2, quote=quote)
    assert words in str(raised.value)


def test_the_help_names_every_mode_and_the_package_names_its_roads():
    import pydoc

    text = pydoc.render_doc(quarnel.dask.read_csv, renderer=pydoc.plaintext)
    for mode in ('"pread"', '"windowed"', '"mmap"'):
        assert mode in text
    text = pydoc.render_doc(quarnel, renderer=pydoc.plaintext)
    for words in ("quarnel.dask", "gzip or zstd", "CompressedIndex", "ErrorKind"):
        assert words in text


# -- the pyarrow engine: the C parser's rows, pyarrow's values ----------------------

def straddling(rows_after=1000, value=b'"one\ntwo\nthree four"'):
    """The smallest file that loses a row in pandas' pyarrow engine: plain
    rows up to 14 bytes before its 1 MiB block's end, then a row whose quoted
    field holds line ends across that end."""
    out, i = io.BytesIO(), 0
    while True:
        line = b"%d,plain,%d\n" % (i, i % 10)
        if out.tell() + len(line) > (1 << 20) - 14:
            break
        out.write(line)
        i += 1
    out.write(b"%d,%s,7\n" % (i, value))
    out.writelines(b"%d,plain,%d\n" % (j, j % 10) for j in range(i + 1, i + 1 + rows_after))
    return out.getvalue()


def quoted_table(rows, seed=5):
    """A header, then ints, floats with gaps, text with quoted line ends,
    booleans and dates: every few rows a field across lines."""
    rng = random.Random(seed)
    lines = [b"id,amount,note,flag,day\n"]
    for i in range(rows):
        amount = b"" if i % 13 == 0 else b"%d.%02d" % (rng.randint(-999, 999), rng.randint(0, 99))
        note = b'"a\nb %d\n"' % i if i % 7 == 0 else b"n%d" % rng.randint(0, 40)
        lines.append(b"%d,%s,%s,%s,2026-12-%02d\n" % (i, amount, note, b"true" if i % 3 else b"false", 1 + i % 28))
    return b"".join(lines)


STRADDLING = [
    # name, read_csv's keywords, the value whose line ends straddle pyarrow's first block's end
    ("raise", {}, b'"one\ntwo\nthree four"'),
    ("skip", dict(on_bad_lines="skip"), b'"one\ntwo\nthree four"'),
    ("another quote", dict(quotechar="'"), b"'one\ntwo\nthree four'"),
    ("escaped line ends, no quote", dict(escapechar="\\"), b"one\\\ntwo\\\nthree four"),
]


@pytest.mark.parametrize("name,kwargs,value", STRADDLING, ids=[s[0] for s in STRADDLING])
@pytest.mark.parametrize("partitions", [1, 2, 5])
def test_the_pyarrow_engine_gives_every_row_the_c_parser_gives(tmp_path, partitions, name, kwargs, value):
    pytest.importorskip("pyarrow")
    path = tmp_path / "straddling.csv"
    path.write_bytes(straddling(value=value))
    c_parser = pandas.read_csv(path, header=None, **kwargs)
    assert len(c_parser) == 76_691
    got = run(quarnel.dask.read_csv(path, header=None, partitions=partitions, engine="pyarrow", **kwargs))
    assert len(got) == 76_691
    same(got.astype(c_parser.dtypes.to_dict()), c_parser)


def test_quoted_line_ends_across_pyarrows_blocks_are_typed_as_pandas_pyarrow_engine_types_them(tmp_path):
    pytest.importorskip("pyarrow")
    # Small: pandas' pyarrow engine reads it whole, rightly; the reference for
    # the types. Large: ranges of 2 MiB across pyarrow's blocks; the reference
    # for the rows is the C parser.
    small, large = tmp_path / "small.csv", tmp_path / "large.csv"
    small.write_bytes(quoted_table(5000))
    large.write_bytes(quoted_table(200_000))
    assert small.stat().st_size < 1 << 20 < large.stat().st_size // 3
    for backend in ({}, dict(dtype_backend="pyarrow")):
        reference = pandas.read_csv(small, engine="pyarrow", **backend)
        got = run(quarnel.dask.read_csv(small, partitions=4, engine="pyarrow", **backend))
        same(got, reference)
        got = run(quarnel.dask.read_csv(large, partitions=3, engine="pyarrow", on_bad_lines="skip", **backend))
        assert list(got.dtypes) == list(as_dask_converts(got, reference).dtypes)
        c_parser = pandas.read_csv(large)
        assert len(got) == len(c_parser) == 200_000
        for c in ("id", "amount", "note"):
            assert got[c].astype(object).where(got[c].notna(), None).tolist() == \
                c_parser[c].astype(object).where(c_parser[c].notna(), None).tolist()


def test_pandas_own_pyarrow_engine_is_left_as_it_is(tmp_path):
    pytest.importorskip("pyarrow")
    path = tmp_path / "straddling.csv"
    path.write_bytes(straddling())
    assert len(run(quarnel.dask.read_csv(path, header=None, partitions=1, engine="pyarrow"))) == 76_691
    # Outside a partition's parse pandas' engine is pandas': it still loses the row.
    assert len(pandas.read_csv(path, header=None, engine="pyarrow", on_bad_lines="skip")) == 76_690


def test_a_pyarrow_that_cannot_be_told_of_line_ends_is_refused(tmp_path, monkeypatch):
    pyarrow_csv = pytest.importorskip("pyarrow.csv")
    from pandas.io.parsers import arrow_parser_wrapper

    path = tmp_path / "quoted.csv"
    path.write_bytes(quoted_table(300))
    taken = pyarrow_csv.ParseOptions

    def old_options(newlines_in_values=False, **kwargs):
        if newlines_in_values:
            raise TypeError("unexpected keyword argument 'newlines_in_values'")
        return taken(**kwargs)

    wrapper = arrow_parser_wrapper.ArrowParserWrapper
    unhooked = wrapper._get_pyarrow_options
    unhooked = getattr(unhooked, "__wrapped__", unhooked)
    monkeypatch.setattr(wrapper, "_get_pyarrow_options", lambda self: unhooked(self))
    monkeypatch.setattr(pyarrow_csv, "ParseOptions", old_options)
    with pytest.raises(ValueError, match="newlines_in_values=True"):
        run(quarnel.dask.read_csv(path, partitions=2, engine="pyarrow"))


# -- skipfooter: the sample leaves out what pandas leaves out ----------------------

FOOTERS = [
    # name, file, skipfooter, read_csv's keywords
    ("a tiny file", b"id,qty\n1,5\n2,7\nTotal,\n", 1, {}),
    ("3,000 rows", b"id,qty\n" + numbers(3000) + b"Total,\n", 1, {}),
    ("footer lines of text and blanks", b"id,qty\n" + numbers(3000) + b"Total,x\n\nby hand,\n", 3, {}),
    ("a quoted footer across lines", b"id,qty\n" + numbers(3000) + b'"Total\nall",\n', 1, {}),
    ("the footer beyond a small sample", b"id,qty\n" + numbers(3000) + b"Total,\n" * 2, 2, dict(sample=5000)),
    ("the footer reaching into the sample", b"id,qty\n" + numbers(100) + b"Total,\n" * 40, 40,
     dict(sample=1000)),
    ("with sample_rows", b"id,qty\n" + numbers(3) + b"Total,\n", 1, dict(sample_rows=2)),
    ("a file read whole", b"id,qty\n" + numbers(3000) + b"Total,\n", 1, dict(engine="python")),
]


@pytest.mark.parametrize("name,data,footer,kwargs", FOOTERS, ids=[f[0] for f in FOOTERS])
def test_skipfooter_rows_do_not_decide_the_dtypes(tmp_path, name, data, footer, kwargs):
    path = tmp_path / "footer.csv"
    path.write_bytes(data)
    whole = pandas.read_csv(path, skipfooter=footer, engine="python")
    assert list(whole.dtypes) == ["int64", "int64"]
    for partitions in (1, 3):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # pandas' fallback to its python engine, reading whole
            got = run(quarnel.dask.read_csv(path, partitions=partitions, skipfooter=footer, **kwargs))
        same(got, whole)


# -- a parser error names the first bad line of the files ----------------------------

def bad_lines(rows, bad):
    lines = [b"%d,%d,%d\n" % (i, i, i) for i in range(rows)]
    for i in bad:
        lines[i] = b"%d,%d,%d,9\n" % (i, i, i)
    return b"a,b,c\n" + b"".join(lines)


def parser_error(call):
    with pytest.raises(pandas.errors.ParserError) as raised:
        call()
    return str(raised.value)


@pytest.mark.parametrize("engine", ["c", "pyarrow"])
@pytest.mark.parametrize("partitions", [1, 7, 17, 33])
@pytest.mark.parametrize("piece", [4099, 1 << 20], ids=["pieces smaller than pandas reads", "larger"])
def test_every_failing_partition_names_the_first_bad_line_as_pandas_does(tmp_path, monkeypatch, partitions, engine,
                                                                          piece):
    if engine == "pyarrow":
        pytest.importorskip("pyarrow")
    from quarnel.dask import _csv_parts

    monkeypatch.setattr(_csv_parts._Pieces, "_PIECE", piece)  # what comes before is read in pieces of this
    path = tmp_path / "bad.csv"
    # The first bad line 1.6 MB in: what comes before it takes several pieces.
    path.write_bytes(bad_lines(120_000, [80_240, 87_030, 100_690, 110_869, 119_999]))
    if engine == "c":
        expected = parser_error(lambda: pandas.read_csv(path))
    else:
        # pandas' own pyarrow engine names the bad row of whichever block
        # pyarrow's threads report (here the last); the first bad row is
        # what it names where that row is the only one.
        first = tmp_path / "first.csv"
        first.write_bytes(bad_lines(80_241, [80_240]))
        expected = parser_error(lambda: pandas.read_csv(first, engine=engine))
    assert ("line 80242," if engine == "c" else "got 4: 80240,80240,80240,9") in expected
    # A sample before the bad lines.
    frame = quarnel.dask.read_csv(path, partitions=partitions, sample=2000, engine=engine)
    assert parser_error(lambda: frame.compute()) == f"{expected.rstrip()} (in {str(path)!r})"
    # Each partition alone, the last first: whichever Dask hears of first.
    failing = 0
    for i in reversed(range(frame.npartitions)):
        try:
            run(frame.partitions[i])
        except pandas.errors.ParserError as e:
            failing += 1
            assert str(e) == f"{expected.rstrip()} (in {str(path)!r})"
    assert failing == 1 if partitions == 1 else failing >= 3  # the bad lines lie in several partitions


@pytest.mark.parametrize("compress", [bytes, gzip.compress], ids=["plain", "gzip"])
def test_the_first_bad_line_is_that_of_the_first_file_in_order(tmp_path, compress):
    suffix = ".gz" if compress is gzip.compress else ""
    first, second = tmp_path / f"a.csv{suffix}", tmp_path / f"b.csv{suffix}"
    first.write_bytes(compress(bad_lines(20_000, [15_000])))
    second.write_bytes(compress(bad_lines(20_000, [10])))
    expected = parser_error(lambda: pandas.read_csv(first))
    frame = quarnel.dask.read_csv([str(first), str(second)], partitions=8, sample=2000)
    failing = 0
    for i in reversed(range(frame.npartitions)):
        try:
            run(frame.partitions[i])
        except pandas.errors.ParserError as e:
            failing += 1
            assert str(e) == f"{expected.rstrip()} (in {str(first)!r})"
    assert failing == 2  # the range of the first file's bad line, and the second file's first
