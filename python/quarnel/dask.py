"""Reading one file on a Dask cluster, one planned range per task.

The client plans the ranges with libquarnel_core; each task then opens the
file itself on the worker that runs it and reads exactly its range with
positioned reads. Only the absolute path, the range and the file's size and
modification time travel to the workers; a worker that finds another file
at that path (a different size or modification time) raises instead of
returning its bytes. The workers need no native library, only this package
and the file under the same path (a shared file system on a real cluster),
except for CSV planned by the cluster (read_csv's plan=), whose tasks
summarise the blocks of a file on the workers.

    from distributed import Client
    import quarnel.dask

    client = Client("scheduler:8786")
    bag = quarnel.dask.read_records("/shared/events.jsonl", 64)
    print(bag.count().compute())
    frame = quarnel.dask.read_csv("/shared/orders.csv", 64)   # quoted newlines stay in their row

A URL (https://..., s3://..., any fsspec protocol; storage_options= goes to
fsspec) needs no shared file system: the client plans through range reads,
and each task reads its range with one range read on its worker, checked
against the object's size and ETag or modification time at planning.
"""

import csv
import glob
import io
import os

import dask
import dask.bag
import dask.utils

import quarnel

from . import DEFAULT_WINDOW_BYTES, _delimiter, _error, _integer, _quote, _read_fd, _remote, plan_ranges

__all__ = ["read_blocks", "read_records", "read_csv"]


# -- the plan and what a worker checks -----------------------------------------

class _Plan:
    """Ranges of one file, bound to its absolute path and to the size and
    modification time it had when the plan was made."""

    def __init__(self, path, partitions, delimiter, storage_options=None, **options):
        if _remote.is_url(path):  # -- a URL: planned over range reads, bound to its version --
            remote, self.ranges = _remote.plan_ranges(path, partitions, _delimiter(delimiter), options.get("quote"),
                                                      options.get("threads", 0), storage_options)
            self.path, self.identity = path, _remote.identity(remote)
            return
        self.path = os.path.abspath(os.fspath(path))  # the client's folder, not the worker's
        st = os.stat(self.path)  # before planning: a change while planning is a change too
        self.identity = (st.st_size, st.st_mtime_ns)
        self.ranges = plan_ranges(self.path, partitions, delimiter, **options)

    def token(self, kind, *parameters):
        """A token naming this plan, this file version and every parameter
        that changes what the tasks return."""
        return dask.base.tokenize(self.path, self.identity, self.ranges, kind, *parameters)

    def key(self, kind, *parameters):
        return f"quarnel-{kind}-{self.token(kind, *parameters)}"


def _read_checked(path, start, end, identity):
    """The bytes [start, end) of `path`, if it is still the file that was planned."""
    if _remote.is_url(path):  # -- a URL: one range read, checked against the planned version --
        return _remote.read_checked(path, start, end, identity)
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        st = os.fstat(fd)  # the very file that is read, whatever replaced the name since
        if (st.st_size, st.st_mtime_ns) != identity:
            size, mtime = identity
            raise _error(f"file changed since it was planned (then {size} bytes, modified at {mtime} ns; "
                         f"now {st.st_size} bytes, modified at {st.st_mtime_ns} ns)", os.fsdecode(path))
        return _read_fd(fd, path, start, end)
    finally:
        os.close(fd)


# -- bytes and records -----------------------------------------------------------

def _split_records(block, delimiter):
    """The records of one block, each keeping its delimiter; the block's last
    record may lack one (the end of the file)."""
    pieces = block.split(delimiter)
    records = [piece + delimiter for piece in pieces[:-1]]
    if pieces[-1]:
        records.append(pieces[-1])
    return records


def _read_records(path, start, end, identity, delimiter, encoding, errors):
    records = _split_records(_read_checked(path, start, end, identity), delimiter)
    if encoding is not None:
        records = [r.decode(encoding, errors) for r in records]
    return records


def read_blocks(path, partitions, delimiter=b"\n", mode="pread", window_bytes=DEFAULT_WINDOW_BYTES, *,
                storage_options=None):
    """One dask.delayed bytes object per planned range of the file at `path`.

    The plan is made now, on the client (at most `partitions` ranges, each but
    the last ending just after `delimiter`); each block is read when computed,
    on the worker that runs it. The blocks concatenate to the file.
    """
    plan = _Plan(path, partitions, delimiter, storage_options, mode=mode, window_bytes=window_bytes)
    key = plan.key("block")
    return [
        dask.delayed(_read_checked, pure=True)(plan.path, start, end, plan.identity, dask_key_name=f"{key}-{i}")
        for i, (start, end) in enumerate(plan.ranges)
    ]


def read_records(path, partitions, delimiter=b"\n", mode="pread", window_bytes=DEFAULT_WINDOW_BYTES,
                 encoding=None, errors="strict", *, storage_options=None):
    """A Dask bag with one partition per planned range, whose elements are the
    records of that range with their delimiter kept (as Dask's read_text keeps
    line ends): bytes, or str when `encoding` is given. An empty file gives
    one empty partition.

    A partition's records are read and split by one task on one worker. With a
    delimiter that can overlap itself (b"aa" in b"aaa") a record is cut where
    the plan's boundary falls, which may differ from splitting the whole file.
    """
    d = _delimiter(delimiter)
    if encoding is not None:
        _check_delimiter_in(d, encoding)
    plan = _Plan(path, partitions, d, storage_options, mode=mode, window_bytes=window_bytes)
    key = plan.key("records", d, encoding, errors)
    ranges = plan.ranges or [(0, 0)]  # still one task, which checks the file is still empty
    parts = [
        dask.delayed(_read_records, pure=True)(plan.path, start, end, plan.identity, d, encoding, errors,
                                               dask_key_name=f"{key}-{i}")
        for i, (start, end) in enumerate(ranges)
    ]
    return dask.bag.from_delayed(parts)


def _check_delimiter_in(delimiter, encoding):
    """ValueError unless `encoding` writes some text as exactly `delimiter`
    inside a text, so that splitting the bytes there splits the text (in
    UTF-16 b"\n" is half a character)."""
    import codecs

    try:
        codecs.lookup(encoding)
        text = delimiter.decode(encoding)
        ok = ("a" + text).encode(encoding)[len("a".encode(encoding)):] == delimiter
    except (LookupError, UnicodeError):
        ok = False
    if not ok:
        raise ValueError(f"encoding {encoding!r} does not write the delimiter {delimiter!r} as those bytes "
                         f"inside a text, so records split there would cut characters")


# -- CSV -------------------------------------------------------------------------
#
# A CSV file is cut where the plan says a record ends; each range is parsed by
# pandas on its own, with the file's prefix (the lines before the first data
# row: skipped rows, comment and blank lines, the header) put before it, and
# the file's first data row after that prefix as a guard, whose parsed row is
# dropped again. With both, pandas meets every range as it meets it in the
# whole file: it skips and names the same lines, and it judges the range's
# first row by the same first data row (an implicit index column, a row with a
# field too many) instead of inferring anew from the range alone.

_QUOTE_FROM_QUOTECHAR = object()  # read_csv's default quote: pandas' quotechar, '"' unless given
_NO_OFFSETS_COMPRESSIONS = "a compressed file cannot be cut, so each is one partition"
_MIN_HEAD_BYTES = 1 << 20  # the least the header search may read, whatever `sample` is


class _CSVSyntax:
    """What the plan and the header search need to know of the file's CSV.

    dialect: pandas' keywords that decide where a row ends, for plan_csv,
    when the library has the exact CSV machine (exact); otherwise delimiter
    and quote, for the quote-parity plan."""

    def __init__(self, delimiter, quote, encoding, comment, skip_blank_lines, mode, window_bytes, threads,
                 pandas_kwargs, dialect=None):
        self.delimiter, self.quote, self.encoding = delimiter, quote, encoding
        self.pandas_kwargs = pandas_kwargs  # sep, quoting, escapechar, ...: for a plan that follows them all
        self.comment, self.skip_blank_lines = comment, skip_blank_lines
        self.mode, self.window_bytes, self.threads = mode, window_bytes, threads
        self.dialect = dialect

    @property
    def exact(self):
        return self.dialect is not None

    def token(self):
        """What of the syntax decides the ranges."""
        return (self.delimiter, self.quote, sorted((self.dialect or {}).items()))


def _encoded_char(char, encoding, what):
    """`char` as the bytes `encoding` writes for it inside a text (not at its
    start, where some encodings put a byte order mark); ValueError when that
    is not the one ASCII byte that the plan looks for."""
    import codecs

    try:
        codecs.lookup(encoding)
    except LookupError:
        raise ValueError(f"unknown encoding {encoding!r}") from None
    lead = "a"
    written = (lead + char).encode(encoding)[len(lead.encode(encoding)):]
    if len(char) != 1 or written != char.encode("latin-1", "replace") or not char.isascii():
        raise ValueError(f"encoding {encoding!r} writes the {what} {char!r} as {written!r}, not as the one "
                         f"ASCII byte the partition plan looks for; convert the file to UTF-8 first")
    return written


# pandas' keywords that decide where a row ends, with their defaults.
_DIALECT_DEFAULTS = dict(sep=",", quotechar='"', quoting=csv.QUOTE_MINIMAL, doublequote=True, escapechar=None,
                         comment=None, lineterminator=None, skipinitialspace=False, skip_blank_lines=True)


def _has_exact_csv():
    return "csv" in quarnel.features()


def _csv_syntax(quote, kwargs, mode, window_bytes, threads):
    encoding = kwargs.get("encoding") or "utf-8"
    terminator = kwargs.get("lineterminator") or "\n"
    delimiter = _encoded_char(terminator, encoding, "line end")
    quotechar = kwargs.get("quotechar")
    if quote is _QUOTE_FROM_QUOTECHAR:
        quote = quotechar if quotechar is not None else '"'
        if kwargs.get("quoting") == csv.QUOTE_NONE:
            quote = None
    q = None
    if quote is not None:
        q = _quote(_encoded_char(quote, encoding, "quote") if isinstance(quote, str) else quote)
        if kwargs.setdefault("quotechar", chr(q)) != chr(q):
            raise ValueError(f"quotechar {kwargs['quotechar']!r} differs from quote {chr(q)!r}: the plan "
                             f"and pandas must agree on what a quoted field is")
    comment = kwargs.get("comment")
    comment = comment.encode(encoding) if isinstance(comment, str) else comment
    dialect = None
    if _has_exact_csv() and _c_parser_dialect(kwargs):
        dialect = _plan_dialect(kwargs, q, encoding)
    elif q is not None and (kwargs.get("escapechar") is not None or kwargs.get("doublequote", True) is False):
        raise ValueError("escapechar= and doublequote=False need the exact CSV record machine, which the "
                         "loaded libquarnel_core lacks; the quote-counting plan would cut inside a field with "
                         "an escaped quote")
    return _CSVSyntax(delimiter, None if q is None else bytes([q]), encoding, comment,
                      kwargs.get("skip_blank_lines", True), mode, window_bytes, threads, dict(kwargs), dialect)


def _c_parser_dialect(kwargs):
    """Whether pandas reads with its C parser's rules, which the exact
    machine follows: not a regex or blank-run separator, nor another
    engine. Those keep the quote-parity plan."""
    sep = kwargs.get("sep", kwargs.get("delimiter"))
    if kwargs.get("delim_whitespace") or kwargs.get("engine") not in (None, "c"):
        return False
    return sep is None or (isinstance(sep, (str, bytes)) and len(sep) == 1)


def _plan_dialect(kwargs, quote, encoding):
    """plan_csv's keywords for the pandas keywords given: each character as
    the byte the encoding writes for it. quote=None (no field holds a line
    end) plans without quoting; pandas still reads the quotes."""
    dialect = {name: kwargs.get(name, default) for name, default in _DIALECT_DEFAULTS.items()}
    if kwargs.get("sep") is None and kwargs.get("delimiter") is not None:
        dialect["sep"] = kwargs["delimiter"]  # pandas' other name for sep
    elif "sep" in kwargs and kwargs["sep"] is None:
        dialect["sep"] = ","  # read_csv's sep=None with a delimiter of None is its default
    if quote is None:
        dialect["quoting"] = csv.QUOTE_NONE
    else:
        dialect["quotechar"] = bytes([quote])
    for name in ("sep", "escapechar", "comment", "lineterminator"):
        value = dialect[name]
        if isinstance(value, str) and len(value) == 1:
            dialect[name] = _encoded_char(value, encoding, name)
    return dialect


def _plan_csv_ranges(path, partitions, syntax, storage_options=None):
    """At most `partitions` ranges of the CSV file at `path`, each ending just
    after a record: where pandas' C parser ends a row, or without the exact
    machine in the library, after a line end with an even number of quotes
    before it. The one place that chooses how a CSV file is cut."""
    if syntax.exact:
        return quarnel.plan_csv(path, partitions, **syntax.dialect, threads=syntax.threads, mode=syntax.mode,
                                window_bytes=syntax.window_bytes, storage_options=storage_options)
    q = None if syntax.quote is None else syntax.quote[0]
    if _remote.is_url(path):  # -- a URL: planned over range reads --
        return _remote.plan_ranges(path, partitions, syntax.delimiter, q, syntax.threads, storage_options)[1]
    return plan_ranges(path, partitions, syntax.delimiter, quote=q, threads=syntax.threads, mode=syntax.mode,
                       window_bytes=syntax.window_bytes)


def _read_prefix_bytes(path, identity, compression, limit):
    """The file's first `limit` bytes (decompressed), checked against the plan."""
    if _remote.is_url(path):  # -- a URL: range reads of the planned version --
        raw = _remote.read_head(path, identity, identity[0] if compression is not None or limit is None
                                else min(limit, identity[0]))
        if compression is None:
            return raw
        import fsspec.compression

        with fsspec.compression.compr[compression](io.BytesIO(raw), mode="rb") as f:
            return f.read() if limit is None else f.read(limit)
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        st = os.fstat(fd)
        if (st.st_size, st.st_mtime_ns) != identity:
            raise _error("file changed while it was planned", os.fsdecode(path))
        if compression is None:
            return _read_fd(fd, path, 0, min(limit, st.st_size))
        import fsspec.compression

        with os.fdopen(os.dup(fd), "rb") as raw, fsspec.compression.compr[compression](raw, mode="rb") as f:
            return f.read() if limit is None else f.read(limit)
    finally:
        os.close(fd)


def _record_ends(data, start, delimiter, quote):
    """Offsets just after each record end in data[start:], where a delimiter
    ends a record when the quote bytes from `start` to it are even in number
    (`start` itself must be a record start). Without a quote every delimiter
    ends one."""
    count, counted, pos = 0, start, data.find(delimiter, start)
    while pos >= 0:
        if quote is not None:
            count += data.count(quote, counted, pos)
            counted = pos
        if count % 2 == 0:
            yield pos + len(delimiter)
        pos = data.find(delimiter, pos + len(delimiter))


def _csv_records(data, syntax, complete):
    """(start, end) of each record in data, in order, as _records gives
    them; found with the exact CSV machine when the library has it. Without
    the whole file, a record end in the last 3 bytes is left out: a byte
    order mark after it would make it none."""
    if syntax.exact:
        ranges = quarnel._plan_csv_bytes(data, max(len(data), 1), quarnel._dialect_keywords(**syntax.dialect))
        if ranges is not None:
            if not complete:
                ranges = [(start, end) for start, end in ranges if end <= len(data) - 3]
            return iter(ranges)
    return _records(data, syntax.delimiter, syntax.quote, complete)


def _records(data, delimiter, quote, complete):
    """(start, end) of each record in data, in order; the last one without
    its end when the data is the whole file and ends without one."""
    start = 0
    for end in _record_ends(data, 0, delimiter, quote):
        yield start, end
        start = end
    if complete and start < len(data):
        yield start, len(data)


class _Head:
    """Where a file's data rows start, and what a range needs before it.

    prefix: the bytes before the first data row (skipped rows, comment and
    blank lines, the header); guard: the first data row; sample: whole
    records from the start, for the frame's columns and dtypes."""

    def __init__(self, prefix, guard, sample):
        self.prefix, self.guard, self.sample = prefix, guard, sample


def _ignored_before_header(record, at_start, syntax):
    """Whether pandas skips this record before counting the header rows: a
    comment line, or a line of nothing but spaces and tabs (a byte order mark
    at the file's start counts as nothing)."""
    if syntax.delimiter == b"\n" and record[-2:-1] == b"\r" and record[-1:] != b"\n":
        record = record[:-1]  # a lone \r that ends a skipped line swallows the byte after it
    line = record[:-len(syntax.delimiter)] if record.endswith(syntax.delimiter) else record
    if syntax.delimiter == b"\n" and line.endswith(b"\r"):
        line = line[:-1]
    if at_start and line.startswith(b"\xef\xbb\xbf"):
        line = line[3:]
    if syntax.comment and line.startswith(syntax.comment):
        return True
    return bool(syntax.skip_blank_lines) and not line.strip(b" \t")


def _rows(data, kwargs):
    """pandas' frame of `data`; no rows where pandas finds no columns."""
    import pandas

    try:
        return pandas.read_csv(io.BytesIO(data), **kwargs)
    except pandas.errors.EmptyDataError:
        return pandas.DataFrame()


def _read_head(path, identity, size, compression, sample, syntax, kwargs):
    """The _Head of the file at `path`: found by walking its first records as
    pandas does (skiprows, then comment and blank lines, then header rows),
    then confirmed with pandas itself. Reads at most max(4 * sample, 1 MiB)
    bytes, and says so when the header or the first data row does not end
    within them (a quote that never closes makes the rest one field)."""
    skiprows = kwargs.get("skiprows") or 0
    header = kwargs.get("header", "infer")
    if header == "infer":
        header = 0 if kwargs.get("names") is None else None
    budget = max(4 * sample, _MIN_HEAD_BYTES)
    limit = min(max(2 * sample, 1 << 16), budget)
    while True:
        data = _read_prefix_bytes(path, identity, compression, limit)
        complete = len(data) < limit or (compression is None and len(data) == size)
        records = _csv_records(data, syntax, complete)
        found = _layout(data, records, skiprows, header, syntax, kwargs, complete)
        if found is not None:
            prefix_end, guard, sample_end = found
            for _, end in records:  # on from the guard: whole records up to `sample` bytes
                if end > sample:
                    break
                sample_end = end
            return _Head(data[:prefix_end], guard, data[:sample_end])
        if complete or limit >= budget:
            break
        limit = min(2 * limit, budget)
    what = "the header row" if header is not None else "the first data row"
    raise ValueError(f"no end of {what} found in the first {len(data)} bytes of {os.fsdecode(path)!r}: a "
                     f"quote that never closes would make the rest of the file one field. Give a larger "
                     f"sample= (it searches up to max(4 * sample, 1 MiB) bytes) if the header is that long")


def _layout(data, records, skiprows, header, syntax, kwargs, complete):
    """(prefix_end, guard, guard_end) from an iterator over the records of
    the file's first bytes, or None when they do not reach that far.
    Consumes the iterator up to the guard, and no further."""
    prefix_end = 0
    for _ in range(skiprows):
        record = next(records, None)
        if record is None:
            return (len(data), b"", len(data)) if complete else None
        prefix_end = record[1]
    if header is not None:
        counted = -1
        for start, end in records:
            if not _ignored_before_header(data[start:end], start == 0, syntax):
                counted += 1
                if counted == header:
                    prefix_end = end
                    break
        else:
            return (len(data), b"", len(data)) if complete else None
        # pandas must find exactly the header in the prefix: no rows.
        if len(_rows(data[:prefix_end], kwargs)):
            raise ValueError(f"the header search took rows for the header in the first {prefix_end} bytes "
                             f"(a quote that does not close in the header?); this needs the exact CSV "
                             f"record machine")
    prefix = data[:prefix_end]
    for start, end in records:
        if end == len(data) and not complete:
            return None
        if len(_rows(prefix + data[start:end], kwargs)) == 1:
            return prefix_end, data[start:end], end
    return (prefix_end, b"", prefix_end) if complete else None


def _mismatch_rows(column, expected):
    """Positions in `column` whose values `expected` cannot hold."""
    import numpy
    import pandas

    if pandas.api.types.is_bool_dtype(expected):
        bad = ~column.isin([True, False, "True", "TRUE", "true", "False", "FALSE", "false"])  # pandas' words
    elif pandas.api.types.is_numeric_dtype(expected):
        numbers = pandas.to_numeric(column, errors="coerce")
        bad = numbers.isna()
        if pandas.api.types.is_integer_dtype(expected):
            bad |= numbers.fillna(0) != numpy.floor(numbers.fillna(0))
    else:
        bad = pandas.Series(True, index=column.index)
    return numpy.flatnonzero(bad.to_numpy())


def _holds_exactly(column, expected):
    """Whether casting `column` to `expected` keeps every value: ints into a
    float64 that represents them exactly, nothing else."""
    import numpy
    import pandas

    if pandas.api.types.is_integer_dtype(column.dtype) and numpy.dtype(expected) == numpy.float64:
        return len(column) == 0 or int(column.abs().max()) <= 1 << 53
    return False


class _Joined(io.BufferedIOBase):
    """A binary file of `head` then `data`, read in pieces: pandas parses a
    range with the file's prefix before it without the two being copied
    into one buffer first."""

    def __init__(self, head, data):
        super().__init__()
        self._pieces, self._at = [head, data], 0

    def readable(self):
        return True

    def read(self, size=-1):
        while self._pieces and self._at >= len(self._pieces[0]):
            self._pieces.pop(0)
            self._at = 0
        if not self._pieces:
            return b""
        piece, at = self._pieces[0], self._at
        end = len(piece) if size is None or size < 0 else at + size
        if at == 0 and end >= len(piece):
            self._at = len(piece)
            return piece  # the whole piece: no copy
        self._at = min(end, len(piece))
        return piece[at:self._at]

    read1 = read


class _CSVPartitions:
    """Parses one planned range of one file into a pandas.DataFrame, on the
    worker that runs it. Dask narrows `columns` when a computation needs
    fewer (frame.amount.sum() parses only amount), as its own read_csv does."""

    def __init__(self, kwargs, dtypes, columns_in_file, empty, path_column, paths, plain, columns=None):
        self.kwargs, self.dtypes, self.columns_in_file = kwargs, dtypes, columns_in_file
        self.empty, self.path_column, self.paths, self.plain = empty, path_column, paths, plain
        self._columns = columns

    @property
    def columns(self):
        full = self.columns_in_file + ([self.path_column] if self.path_column else [])
        return full if self._columns is None else self._columns

    def project_columns(self, columns):
        full = self.columns_in_file + ([self.path_column] if self.path_column else [])
        columns = [c for c in full if c in columns]  # the file's order
        if columns == self.columns:
            return self
        return _CSVPartitions(self.kwargs, self.dtypes, self.columns_in_file, self.empty, self.path_column,
                              self.paths, self.plain, columns)

    def __call__(self, part, plans=None, *anchors):
        import pandas

        if isinstance(part, _PlannedPart):
            part = part.resolve(plans)
        path, identity, start, end, compression, prefix, guard = part
        kwargs = self.kwargs
        wanted = [c for c in self.columns if c != self.path_column]
        expected = self.columns_in_file
        # Only a plain call may narrow usecols: other keywords (names,
        # dtype, converters, ...) may name columns themselves. With only the
        # path column asked for, one column of the file still counts the rows.
        if self._columns is not None and self.plain:
            expected = wanted or self.columns_in_file[:1]
            kwargs = dict(kwargs, usecols=expected)
        if compression is not None:
            data = _read_prefix_bytes(path, identity, compression, None)
        else:
            data = _read_checked(path, start, end, identity)
        if not prefix and not guard and not data:
            frame = self.empty[expected]  # an empty file after the first: no rows, as pandas has none
        else:
            frame = pandas.read_csv(_Joined(prefix + guard, data), **kwargs)
            if guard:
                # A shallow copy: the slice's blocks, without its link to
                # the whole frame (which would warn on every later change).
                frame = frame.iloc[1:].copy(deep=False)
                if isinstance(frame.index, pandas.RangeIndex):
                    frame.index = pandas.RangeIndex(len(frame))  # as reset_index, without copying the rows
            if not len(frame.index):
                frame = self.empty[expected]  # no rows: the sample's dtypes, of the columns asked for
        if list(frame.columns) != list(expected):
            raise ValueError("Columns do not match", list(frame.columns), list(expected))
        if wanted != expected:
            frame = frame[wanted]
        frame = self._check_dtypes(frame, part)
        if self.path_column:
            frame = frame.assign(**{self.path_column: pandas.Categorical.from_codes(
                [self.paths.index(path)] * len(frame), self.paths)})
        return frame

    def _check_dtypes(self, frame, part):
        import pandas

        bad = []
        for c in frame.columns:
            found, expected = frame.dtypes[c], self.dtypes[c]
            if isinstance(expected, str) and expected == "category":
                if isinstance(found, pandas.CategoricalDtype):
                    continue
            elif found == expected:
                continue
            elif _holds_exactly(frame[c], expected):
                frame = frame.assign(**{c: frame[c].astype(expected)})
                continue
            bad.append(c)
        if bad:
            raise ValueError(self._mismatch_message(frame, bad, part))
        return frame

    @staticmethod
    def _advised(found, expected):
        """The dtype that reads the column as pandas reads the whole file:
        the wider of the two, as far as one of them is."""
        import pandas

        if pandas.api.types.is_integer_dtype(found) and pandas.api.types.is_float_dtype(expected):
            return expected
        return found

    def _mismatch_message(self, frame, bad, part):
        from dask.utils import asciitable

        path, identity, start, end, compression, prefix, guard = part
        before = 0
        if guard:  # rows of the ranges before this one: counted only now, to name the rows
            data_start = len(prefix)
            head = dict(self.kwargs, dtype=object)
            head.pop("converters", None)
            before = len(_rows(prefix + _read_checked(path, data_start, start, identity), head))
        lines = []
        for c in sorted(bad, key=str):
            rows = _mismatch_rows(frame[c], self.dtypes[c])
            shown = ", ".join(str(before + r) for r in rows[:5]) + (", ..." if len(rows) > 5 else "")
            lines.append(f"- {c}: rows {shown}" if len(rows) else f"- {c}")
        table = asciitable(["Column", "Found", "Expected"],
                           [(c, frame.dtypes[c], self.dtypes[c]) for c in sorted(bad, key=str)])
        dtype_kw = "dtype={%s}" % ",\n       ".join(f"{c!r}: '{self._advised(frame.dtypes[c], self.dtypes[c])}'"
                                                  for c in sorted(bad, key=str))
        return (f"Mismatched dtypes found in `pd.read_csv`/`pd.read_table`.\n\n{table}\n\n"
                f"In {os.fsdecode(path)!r}, the rows (numbered from 0 as pandas numbers the whole file's "
                f"rows) whose values the sample's dtype cannot hold:\n" + "\n".join(lines) + "\n\n"
                f"Usually this is due to the dtypes inferred from the sample (the first `sample` bytes), "
                f"and *may* be fixed by specifying dtypes manually by adding:\n\n{dtype_kw}\n\n"
                f"to the call to `read_csv`.")


# Keywords that would make a range parse differently from its place in the
# whole file, in Dask's words where Dask refuses them too, and the values
# that change nothing.
_CSV_REFUSED = {
    "index_col": (ValueError, "Keywords 'index' and 'index_col' not supported. Use "
                  "quarnel.dask.read_csv(...).set_index('my-index') instead", (None, False)),
    "index": (ValueError, "Keywords 'index' and 'index_col' not supported. Use "
              "quarnel.dask.read_csv(...).set_index('my-index') instead", ()),
    "chunksize": (ValueError, "chunksize not supported for quarnel.dask.read_csv", (None,)),
    "iterator": (ValueError, "iterator not supported for quarnel.dask.read_csv", (False,)),
    "nrows": (ValueError, "The 'nrows' keyword is not supported by `quarnel.dask.read_csv`. To achieve the "
              "same behavior, it's recommended to use `quarnel.dask.read_csv(...).head(n=nrows)`", (None,)),
    "skipfooter": (ValueError, "skipfooter is not supported by quarnel.dask.read_csv: the footer is known "
                   "only at the file's end; drop those rows from the result", (0,)),
}


def _same(value, allowed):
    # Not `in`: index_col=0 is a request, though 0 == False.
    return any(value is a or (type(value) is type(a) and value == a) for a in allowed)


def _csv_paths(urlpath, storage_options):
    """The absolute local paths that `urlpath` (a path, a glob or a list of
    them) names, in order."""
    items = list(urlpath) if isinstance(urlpath, (list, tuple)) else [urlpath]
    paths = []
    for item in items:
        item = os.fsdecode(os.fspath(item))
        if _remote.is_url(item):
            paths.append(item)
        elif glob.has_magic(item):
            paths += sorted(glob.glob(item))
        else:
            paths.append(item)
    if not paths:
        raise OSError(f"{urlpath} resolved to no files")
    return [p if _remote.is_url(p) else os.path.abspath(p) for p in paths]


def _compression_of(path, compression):
    import fsspec.compression
    import fsspec.utils

    if compression == "infer":
        compression = fsspec.utils.infer_compression(path)
    if compression not in fsspec.compression.compr:
        raise NotImplementedError("Compression format %s not installed" % compression)
    return compression


def _partitions_per_file(sizes, partitions, blocksize, compressions):
    if partitions is not None:
        partitions = _integer(partitions, "partitions")
        if partitions <= 0:
            raise ValueError(f"partitions must be a positive integer, not {partitions}")
        total = sum(sizes)
        # Shared by size; each file gets at least one, and no range spans two files.
        counts = [max(1, partitions * size // total) if total else 1 for size in sizes]
    else:
        if blocksize == "default":
            from dask.dataframe.io.csv import AUTO_BLOCKSIZE

            blocksize = AUTO_BLOCKSIZE
        if isinstance(blocksize, str):
            blocksize = dask.utils.parse_bytes(blocksize)
        if blocksize is not None:
            blocksize = int(blocksize)
            if blocksize <= 0:
                raise ValueError(f"blocksize must be a positive number of bytes or None, not {blocksize}")
        # As Dask cuts: the whole blocks that fit, the rest spread among
        # them, so a file just over a block is one partition, not two.
        counts = [1 if not blocksize else max(1, size // blocksize) for size in sizes]
    return [1 if c is not None else n for n, c in zip(counts, compressions)]


def read_csv(urlpath, partitions=None, quote=_QUOTE_FROM_QUOTECHAR, *, blocksize="default", sample=256_000,
             sample_rows=None, assume_missing=False, include_path_column=False, compression="infer",
             storage_options=None, enforce=False, mode="pread", window_bytes=DEFAULT_WINDOW_BYTES, threads=None,
             plan="auto", **pandas_kwargs):
    """A dask.dataframe of CSV files, one partition per range of a quote-aware
    plan, each parsed by pandas.read_csv on the worker that reads it: the
    rows of pandas.read_csv of each whole file, whatever the partitions.

    urlpath: a path, a glob or a list of them; each file is planned on its
    own and no partition spans two. partitions: how many partitions in all
    (shared among the files by size), or else blocksize: bytes per partition
    (Dask's default when neither is given; None: one per file). A
    compressed file (compression="infer" goes by its extension) cannot be
    cut, so it is one partition. quote: the quote character ('"', or the
    quotechar given to pandas; None for a file whose fields never hold a
    line end), so that no partition starts inside a quoted field.

    The columns and dtypes come from pandas reading the first `sample` bytes
    of whole rows (the first `sample_rows` rows of them, when given); a
    partition whose values need another dtype raises "Mismatched dtypes
    found" naming the columns, rows and the dtype= to pass, and no value is
    cast into another. assume_missing: integer columns become float64.
    include_path_column: a categorical column ("path", or the name given)
    of each row's file. header may be a row number and skiprows a number of
    lines. Other keywords go to pandas.read_csv; those that need the whole
    file at once (index_col, nrows, skipfooter, chunksize, iterator) are
    refused. The file must be in an encoding that writes the line end and
    the quote as their ASCII bytes (UTF-8 and its -sig, Latin-1, ...).

    plan: where a file's plan is made. "client" plans here, reading the
    file; "cluster" makes it a task of the graph: tasks on the workers read
    and summarise a block each (they need libquarnel_core), one composes
    the plan, and each parse task takes its range from it, so the client
    reads only the header sample. "auto" (the default) plans files of 256
    MiB or more on the cluster when a distributed scheduler with a worker
    on another machine runs the computations, the others here. Either way
    Dask narrows the parse tasks to the columns a computation needs.
    threads: how many threads a plan made here may use (None: as many as
    this process may run on; the workers wait for the plan meanwhile).
    """
    import dask.dataframe
    import pandas
    from dask.dataframe.utils import clear_known_categories

    for name, (kind, advice, harmless) in _CSV_REFUSED.items():
        if name in pandas_kwargs and not _same(pandas_kwargs[name], harmless):
            raise kind(advice)
    if partitions is not None and blocksize != "default":
        raise TypeError("give read_csv partitions= or blocksize=, not both")
    header_row = pandas_kwargs.get("header", "infer")
    if isinstance(header_row, (list, tuple)):
        raise TypeError("List of header rows not supported for quarnel.dask.read_csv")
    if header_row not in ("infer", None):
        _integer(header_row, "header")
    skiprows = pandas_kwargs.get("skiprows")
    if skiprows is not None:
        if callable(skiprows) or isinstance(skiprows, (list, tuple, set, range)):
            raise ValueError("skiprows as a list or a function of row numbers is not supported by "
                             "quarnel.dask.read_csv: give the number of lines to skip from the start")
        pandas_kwargs["skiprows"] = _integer(skiprows, "skiprows")
    sample = _integer(sample, "sample")
    kwargs = dict(pandas_kwargs)
    kwargs.pop("memory_map", None)  # each range is parsed from memory already
    kwargs.pop("compression", None)
    if threads is None:
        threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    syntax = _csv_syntax(quote, kwargs, mode, window_bytes, threads)
    if include_path_column is True:
        include_path_column = "path"

    paths = _csv_paths(urlpath, storage_options)
    compressions = [_compression_of(p, compression) for p in paths]
    identities = []
    for p in paths:
        if _remote.is_url(p):  # -- a URL: bound to the object's size and version --
            identities.append(_remote.identity(_remote.RemoteFile(p, storage_options)))
            continue
        st = os.stat(p)  # before planning: a change while planning is a change too
        identities.append((st.st_size, st.st_mtime_ns))
    counts = _partitions_per_file([identity[0] for identity in identities], partitions, blocksize, compressions)

    # The first file gives the frame's columns and dtypes, as in Dask.
    first_size = identities[0][0]
    if first_size == 0:
        pandas.read_csv(io.BytesIO(b""), **kwargs)  # raises what pandas raises for an empty file
    head = _read_head(paths[0], identities[0], first_size, compressions[0], sample, syntax, kwargs)
    meta_kwargs = dict(kwargs, nrows=sample_rows) if sample_rows is not None else kwargs
    meta = pandas.read_csv(io.BytesIO(head.sample), **meta_kwargs).iloc[:0]
    if include_path_column and include_path_column in meta.columns:
        raise ValueError("Files already contain the column name: %s, so the path column cannot use this name. "
                         "Please set `include_path_column` to a unique name." % include_path_column)

    specified = kwargs.get("dtype")
    if isinstance(specified, dict) or specified is None:
        specified = dict(specified or {})
        # A column that the sample shows as text is text in the whole file:
        # pandas keeps its numbers as strings there, and must in every range.
        shaped = set(kwargs.get("converters") or {}) | _date_columns(kwargs.get("parse_dates"))
        forced = {c: object for c in meta.columns if meta.dtypes[c] == object
                  and c not in specified and c not in shaped}
        if forced:
            kwargs["dtype"] = {**specified, **forced}
        if assume_missing:
            meta = meta.astype({c: "float64" for c in meta.columns
                                if pandas.api.types.is_integer_dtype(meta.dtypes[c]) and c not in specified})
    dtypes = meta.dtypes.to_dict()
    unknown = [c for c in meta.columns if isinstance(meta.dtypes[c], pandas.CategoricalDtype)
               and not (isinstance(specified, dict) and isinstance(specified.get(c), pandas.CategoricalDtype)
                        and specified[c].categories is not None)]
    for c in unknown:
        dtypes[c] = "category"  # each partition has its own categories
    empty = meta.astype({c: pandas.CategoricalDtype([]) for c in unknown})
    columns_in_file = list(meta.columns)
    if unknown:
        meta = clear_known_categories(meta, cols=unknown)
    if include_path_column:
        categories = sorted(set(paths))
        meta = meta.assign(**{include_path_column: pandas.Categorical.from_codes([], categories)})

    on_cluster = _planned_on_the_cluster(plan, syntax, [identity[0] for identity in identities])
    parts = []
    planned = []  # the files the cluster plans: (path, identity, count, prefix, guard)
    for i, (path, identity, compression, count) in enumerate(zip(paths, identities, compressions, counts)):
        if compression is not None or count == 1:
            parts.append((path, identity, 0, identity[0], compression, b"", b""))
            continue
        file_head = head if i == 0 else _read_head(path, identity, identity[0], None, sample, syntax, kwargs)
        data_start = len(file_head.prefix)
        if on_cluster[i]:
            planned.append((path, identity, count, file_head.prefix, file_head.guard))
            parts += [_PlannedPart(len(planned) - 1, j, path, identity, file_head.prefix, file_head.guard)
                      for j in range(count)]
            continue
        ranges = _data_ranges(_plan_csv_ranges(path, count, syntax, storage_options), data_start)
        for j, (start, end) in enumerate(ranges):
            guard = file_head.guard if j > 0 else b""
            parts.append((path, identity, start, end, None, file_head.prefix, guard))

    reader = _CSVPartitions(kwargs, dtypes, columns_in_file, empty, include_path_column or None,
                            sorted(set(paths)), plain=not pandas_kwargs)
    # Every parameter that changes what a task returns is in the token, the
    # sample's size and rows among them: they decide the dtypes.
    token = dask.base.tokenize(parts, planned, sorted(kwargs.items(), key=lambda item: item[0]), sample,
                               sample_rows, assume_missing, include_path_column, meta, syntax.token())
    if planned:
        return _cluster_planned_frame(reader, parts, planned, syntax, meta, token)
    # from_map, not from_delayed: its reading tasks form one layer that
    # several results computed together share, instead of each result
    # parsing every partition again, and whose columns Dask can narrow.
    return dask.dataframe.from_map(reader, parts, meta=meta, label="quarnel-read-csv", token=token,
                                   enforce_metadata=False)  # the reader returns meta's columns and dtypes


# -- CSV planned by the cluster ----------------------------------------------------
#
# A CSV plan depends on every byte before each target. For a large file on a
# cluster, the client reads only the header sample: each block between two
# targets is read and summarised by a task on a worker, one task composes the
# summaries into the plan, and each parse task takes the plan and its index.

_CLUSTER_PLAN_BYTES = 256 << 20  # plan="auto" plans files this large on the cluster
_SUMMARY_PIECE = 16 << 20  # a summary task holds at most this much of its block at once
_ANCHORS = 8  # summaries each parse task depends on, to be placed among the workers holding them


class _PlannedPart:
    """Partition `index` of the cluster-planned file `file`, whose range is
    known only once the plans task has run."""

    def __init__(self, file, index, path, identity, prefix, guard):
        self.file, self.index, self.path, self.identity = file, index, path, identity
        self.prefix, self.guard = prefix, guard

    def __dask_tokenize__(self):
        return ("quarnel-planned-part", self.file, self.index, self.path, self.identity, self.prefix, self.guard)

    def resolve(self, plans):
        """The part as the reader takes it: its range of the plan, or no
        rows when the plan has fewer ranges than partitions."""
        ranges, total = plans[self.file], self.identity[0]
        start, end = ranges[self.index] if self.index < len(ranges) else (total, total)
        return self.path, self.identity, start, end, None, self.prefix, self.guard if self.index > 0 else b""


def _workers_elsewhere():
    """Whether computations go to a distributed scheduler (a default client,
    and no local scheduler chosen in dask's configuration) with a worker on
    another machine than this one. Workers on this machine (a LocalCluster)
    share its cores and its reads with the client: there the summaries
    cost more than the client's plan they replace."""
    if dask.config.get("scheduler", None) not in (None, "dask.distributed", "distributed"):
        return False
    try:
        from distributed import default_client

        client = default_client()
    except (ImportError, ValueError):
        return False
    hosts = {worker.get("host") for worker in client.scheduler_info().get("workers", {}).values()}
    return bool(hosts - _this_machine())


def _this_machine():
    """The names and addresses under which a worker on this machine reports its host."""
    import socket

    names = {"127.0.0.1", "::1", "localhost"}
    try:
        hostname = socket.gethostname()
        names |= {hostname, socket.getfqdn()} | set(socket.gethostbyname_ex(hostname)[2])
    except OSError:  # a host name that does not resolve: the loopback names still count
        pass
    return names


def _planned_on_the_cluster(plan, syntax, sizes):
    """For each file, whether the cluster plans it: plan="cluster" always,
    "client" never, "auto" for files of 256 MiB or more when a distributed
    scheduler with a worker on another machine runs the computations."""
    if plan not in ("auto", "client", "cluster"):
        raise ValueError(f"plan must be 'auto', 'client' or 'cluster', not {plan!r}")
    able = syntax.exact and "csv_summary" in quarnel.features()
    if plan == "cluster" and not able:
        raise ValueError("plan='cluster' needs the exact CSV plan with its block summaries, which the loaded "
                         "libquarnel_core lacks ('csv' and 'csv_summary' in quarnel.features()), or a "
                         "dialect it cannot follow (a regex sep, delim_whitespace, another engine)")
    if plan == "client" or not able or (plan == "auto" and not _workers_elsewhere()):
        return [False] * len(sizes)
    return [plan == "cluster" or size >= _CLUSTER_PLAN_BYTES for size in sizes]


def _data_ranges(ranges, data_start):
    """The ranges of a plan from the file's first data row on: at least one,
    perhaps empty."""
    return [(max(s, data_start), e) for s, e in ranges if e > data_start] or [(data_start, data_start)]


def _summarize_block(path, identity, start, end, dialect):
    """The summaries of the block [start, end) of the file, in pieces of at
    most _SUMMARY_PIECE bytes (finer blocks compose the same plan)."""
    summaries = []
    for at in range(start, end, _SUMMARY_PIECE):
        piece = _read_checked(path, at, min(end, at + _SUMMARY_PIECE), identity)
        summaries.append(quarnel.csv_block_summary(piece, at, **dialect))
    return summaries


def _compose_plans(files, dialect):
    """The plan of each file, from (total, count, summaries of its blocks in
    order, first data byte)."""
    plans = []
    for total, count, summaries, data_start in files:
        pieces = [s for block in summaries for s in block]
        plans.append(_data_ranges(quarnel.plan_csv_from_summaries(total, count, pieces, **dialect), data_start))
    return plans


def _planned_io_layer():
    """The layer class of a cluster-planned frame, made on first use: it
    needs dask's Blockwise machinery, imported with dask.dataframe."""
    global _PlannedIOLayer
    if _PlannedIOLayer is not None:
        return _PlannedIOLayer
    from dask.blockwise import Blockwise, BlockwiseDepDict, blockwise_token
    from dask.layers import DataFrameIOLayer

    class PlannedIOLayer(DataFrameIOLayer):
        """A DataFrameIOLayer whose every task also takes the value of the
        key `plans`, and task i the values of the keys anchors[i]: Dask
        narrows its columns as it narrows from_map's (the optimizer looks
        for DataFrameIOLayer), and Blockwise makes those keys dependencies
        of the tasks, here and on a distributed scheduler.

        The anchors are summaries of the partition's file, which the task
        does not use: a distributed scheduler places a task on the least
        busy worker holding one of its dependencies, so the plans alone
        would draw every parse task to the one worker holding them, to be
        stolen back one by one; the summaries lie on many workers."""

        def __init__(self, name, columns, inputs, io_func, plans, anchors, label=None, annotations=None):
            self.name, self._columns, self.inputs, self.io_func = name, columns, inputs, io_func
            self.label, self.produces_tasks, self.annotations, self.creation_info = label, False, annotations, None
            self.plans, self.anchors = plans, anchors
            parts = BlockwiseDepDict({(i,): part for i, part in enumerate(inputs)})
            anchored = [BlockwiseDepDict({(i,): keys[a] for i, keys in enumerate(anchors)}, produces_keys=True)
                        for a in range(len(anchors[0]))]
            Blockwise.__init__(self, output=name, output_indices="i",
                               dsk={name: (io_func, *map(blockwise_token, range(2 + len(anchored))))},
                               indices=[(parts, "i"), (plans, None)] + [(a, "i") for a in anchored], numblocks={},
                               annotations=annotations)

        def project_columns(self, columns):
            narrowed = super().project_columns(columns)
            if narrowed is self:
                return self
            return PlannedIOLayer(narrowed.name, narrowed.columns, self.inputs, narrowed.io_func, self.plans,
                                  self.anchors, self.label, self.annotations)

        def __reduce__(self):
            return _planned_io_layer_of, (self.name, self._columns, self.inputs, self.io_func, self.plans,
                                          self.anchors, self.label, self.annotations)

    # A distributed scheduler unpacks a layer by the module and name of its
    # class, importing only modules it allows: it meets this one as what it
    # packs as, a DataFrameIOLayer (Blockwise's state), and needs no quarnel.
    PlannedIOLayer.__module__, PlannedIOLayer.__name__ = DataFrameIOLayer.__module__, DataFrameIOLayer.__name__
    _PlannedIOLayer = PlannedIOLayer
    return PlannedIOLayer


_PlannedIOLayer = None


def _planned_io_layer_of(*args):
    return _planned_io_layer()(*args)


def _cluster_planned_frame(reader, parts, planned, syntax, meta, token):
    """The frame of `parts` (parts planned on the client and _PlannedPart
    placeholders) as one graph: summary tasks, one task composing every
    planned file's plan, and a layer of parse tasks that Dask can narrow to
    the columns a computation needs."""
    from dask.dataframe.core import new_dd_object
    from dask.highlevelgraph import HighLevelGraph, MaterializedLayer

    name = f"quarnel-read-csv-{token}"
    summary_name, plans_key = f"quarnel-csv-summary-{token}", f"quarnel-csv-plan-{token}"
    dsk = {}
    files = []
    blocks = 0
    for path, identity, count, prefix, _ in planned:
        total = identity[0]
        keys = []
        for start, end in quarnel.csv_summary_blocks(total, count):
            keys.append((summary_name, blocks))
            dsk[keys[-1]] = (_summarize_block, path, identity, start, end, syntax.dialect)
            blocks += 1
        files.append([total, count, keys, len(prefix)])  # a list: dask finds the keys in lists, not tuples
    dsk[plans_key] = (_compose_plans, files, syntax.dialect)
    # Each planned partition is anchored to the summaries of _ANCHORS
    # blocks of its file, from its own on and wrapping around (repeated in
    # a file of fewer blocks); a partition planned here, to the plans.
    anchors = []
    for p in parts:
        keys = files[p.file][2] if isinstance(p, _PlannedPart) else [plans_key]
        first = p.index if isinstance(p, _PlannedPart) else 0
        anchors.append([keys[(first + a) % len(keys)] for a in range(_ANCHORS)])
    layer = _planned_io_layer()(name, reader.columns, parts, reader, plans_key, anchors, label="quarnel-read-csv")
    graph = HighLevelGraph({plans_key: MaterializedLayer(dsk), name: layer}, {plans_key: set(), name: {plans_key}})
    return new_dd_object(graph, name, meta, [None] * (len(parts) + 1))


def _date_columns(parse_dates):
    if isinstance(parse_dates, (list, tuple)):
        return {c for c in parse_dates if not isinstance(c, (list, tuple))}
    if isinstance(parse_dates, dict):
        return set()
    return set()
