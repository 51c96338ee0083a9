"""Reading files on a Dask cluster, one planned range per task, with
documented Dask only (dask.dataframe.from_map, dask.delayed, dask.bag, and
distributed's client and futures).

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
    frame = quarnel.dask.read_csv("/shared/orders.csv", "64MB")   # Dask's call; quoted newlines stay in their row

A URL (https://..., s3://..., any fsspec protocol; storage_options= goes to
fsspec) needs no shared file system: the client plans through range reads,
and each task reads its range with one range read on its worker, checked
against the object's size and ETag or modification time at planning.
"""

import csv as _csv
import glob as _glob
import io as _io
import os as _os
import warnings as _warnings

import dask as _dask
import dask.bag as _dask_bag

import quarnel as _quarnel

from . import DEFAULT_WINDOW_BYTES as _DEFAULT_WINDOW_BYTES
from . import _dask_compressed, _delimiter, _error, _integer, _quote, _read_fd, _remote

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
        self.path = _os.path.abspath(_os.fspath(path))  # the client's folder, not the worker's
        st = _os.stat(self.path)  # before planning: a change while planning is a change too
        self.identity = (st.st_size, st.st_mtime_ns)
        compressed = _dask_compressed.plan(self.path, self.identity, partitions, delimiter, options)
        if compressed is not None:  # gzip, zstd: indexed and planned by a task, each range read through the index
            self.identity, self.ranges = compressed
            return
        self.ranges = _quarnel.plan_ranges(self.path, partitions, delimiter, **options)

    def token(self, kind, *parameters):
        """A token naming this plan, this file version and every parameter
        that changes what the tasks return."""
        return _dask.base.tokenize(self.path, self.identity, self.ranges, kind, *parameters)

    def key(self, kind, *parameters):
        return f"quarnel-{kind}-{self.token(kind, *parameters)}"


def _read_checked(path, start, end, identity):
    """The bytes [start, end) of `path`, if it is still the file that was planned."""
    if isinstance(identity, _dask_compressed.Indexed):  # -- gzip, zstd: the decompressed bytes --
        return _dask_compressed.read(path, start, end, identity)
    if _remote.is_url(path):  # -- a URL: one range read, checked against the planned version --
        return _remote.read_checked(path, start, end, identity)
    fd = _os.open(path, _os.O_RDONLY | _os.O_CLOEXEC)
    try:
        st = _os.fstat(fd)  # the very file that is read, whatever replaced the name since
        if (st.st_size, st.st_mtime_ns) != identity:
            size, mtime = identity
            raise _error(f"file changed since it was planned (then {size} bytes, modified at {mtime} ns; "
                         f"now {st.st_size} bytes, modified at {st.st_mtime_ns} ns)", _os.fsdecode(path))
        return _read_fd(fd, path, start, end)
    finally:
        _os.close(fd)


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


def read_blocks(path, partitions, delimiter=b"\n", mode="pread", window_bytes=_DEFAULT_WINDOW_BYTES, *,
                storage_options=None):
    """One dask.delayed bytes object per planned range of the file at `path`.

    The plan is made now, on the client (at most `partitions` ranges, each but
    the last ending just after `delimiter`); each block is read when computed,
    on the worker that runs it. The blocks concatenate to the file.
    """
    plan = _Plan(path, partitions, delimiter, storage_options, mode=mode, window_bytes=window_bytes)
    key = plan.key("block")
    return [
        _dask.delayed(_read_checked, pure=True)(plan.path, start, end, plan.identity, dask_key_name=f"{key}-{i}")
        for i, (start, end) in enumerate(plan.ranges)
    ]


def read_records(path, partitions, delimiter=b"\n", mode="pread", window_bytes=_DEFAULT_WINDOW_BYTES,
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
        _dask.delayed(_read_records, pure=True)(plan.path, start, end, plan.identity, d, encoding, errors,
                                               dask_key_name=f"{key}-{i}")
        for i, (start, end) in enumerate(ranges)
    ]
    return _dask_bag.from_delayed(parts)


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

    dialect: pandas' keywords that decide where a row ends, for plan_csv;
    delimiter and quote: the line end and quote bytes. whole: why no plan
    follows pandas' rows (each file is then read whole), or None."""

    def __init__(self, delimiter, quote, encoding, comment, skip_blank_lines, mode, window_bytes, threads,
                 pandas_kwargs, dialect=None, whole=None):
        self.delimiter, self.quote, self.encoding = delimiter, quote, encoding
        self.pandas_kwargs = pandas_kwargs  # sep, quoting, escapechar, ...: for a plan that follows them all
        self.comment, self.skip_blank_lines = comment, skip_blank_lines
        self.mode, self.window_bytes, self.threads = mode, window_bytes, threads
        self.dialect, self.whole = dialect, whole

    @property
    def exact(self):
        return self.dialect is not None

    def token(self):
        """What of the syntax decides the ranges."""
        return (self.delimiter, self.quote, sorted((self.dialect or {}).items()), self.whole)


class _NoPlan(ValueError):
    """No plan follows the dialect: each file is read whole."""


def _encoded_char(char, encoding, what):
    """`char` as the bytes `encoding` writes for it inside a text (not at its
    start, where some encodings put a byte order mark); _NoPlan when that is
    not the one ASCII byte that the plan looks for."""
    import codecs

    try:
        codecs.lookup(encoding)
    except LookupError:
        raise LookupError(f"unknown encoding: {encoding}") from None  # pandas' words
    lead = "a"
    written = (lead + char).encode(encoding)[len(lead.encode(encoding)):]
    if len(char) != 1 or written != char.encode("latin-1", "replace") or not char.isascii():
        raise _NoPlan(f"encoding {encoding!r} writes the {what} {char!r} as {written!r}, not as the one ASCII "
                      f"byte a partition plan looks for")
    return written


# pandas' keywords that decide where a row ends, with their defaults.
_DIALECT_DEFAULTS = dict(sep=",", quotechar='"', quoting=_csv.QUOTE_MINIMAL, doublequote=True, escapechar=None,
                         comment=None, lineterminator=None, skipinitialspace=False, skip_blank_lines=True)


def _has_exact_csv():
    return "csv" in _quarnel.features()


def _csv_syntax(quote, kwargs, mode, window_bytes, threads):
    encoding = kwargs.get("encoding") or "utf-8"
    quotechar = kwargs.get("quotechar")
    if quote is _QUOTE_FROM_QUOTECHAR:
        quote = quotechar if quotechar is not None else '"'
        if kwargs.get("quoting") == _csv.QUOTE_NONE:
            quote = None
    if isinstance(quote, str) and quote.isascii() and len(quote) == 1:
        quote = quote.encode()
    q = None if quote is None else _quote(quote)
    if q is not None and kwargs.setdefault("quotechar", chr(q)) != chr(q):
        raise ValueError(f"quotechar {kwargs['quotechar']!r} differs from quote {chr(q)!r}: the plan "
                         f"and pandas must agree on what a quoted field is")
    comment = kwargs.get("comment")
    comment = comment.encode(encoding) if isinstance(comment, str) else comment
    whole = _unplannable(kwargs)
    delimiter, dialect = b"\n", None
    if whole is None:
        try:
            delimiter = _encoded_char(kwargs.get("lineterminator") or "\n", encoding, "line end")
            if q is not None:
                _encoded_char(chr(q), encoding, "quote")
            dialect = _plan_dialect(kwargs, q, encoding)
        except _NoPlan as e:
            whole = str(e)
    if whole is None and not _has_exact_csv():
        whole, dialect = "the loaded libquarnel_core has no CSV plan ('csv' not in quarnel.features())", None
    return _CSVSyntax(delimiter, None if q is None else bytes([q]), encoding, comment,
                      kwargs.get("skip_blank_lines", True), mode, window_bytes, threads, dict(kwargs), dialect,
                      whole)


def _unplannable(kwargs):
    """Why no plan follows the row ends of the pandas keywords given, or
    None: the plans follow the C parser's rules, which engine="pyarrow"
    shares for a one-byte separator; not a regular expression or a run of
    blanks as the separator, nor the python engine, whose rows may end
    elsewhere."""
    sep = kwargs.get("sep", kwargs.get("delimiter"))
    engine = kwargs.get("engine")
    if engine not in (None, "c", "pyarrow"):
        return f"engine={engine!r} ends rows by its own rules"
    if kwargs.get("delim_whitespace") or sep is not None and not (isinstance(sep, str) and len(sep) == 1):
        return f"a separator of {sep!r} is a regular expression" if not kwargs.get("delim_whitespace") else \
            "delim_whitespace=True separates by runs of blanks"
    return None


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
        dialect["quoting"] = _csv.QUOTE_NONE
    else:
        dialect["quotechar"] = bytes([quote])
    for name in ("sep", "escapechar", "comment", "lineterminator"):
        value = dialect[name]
        if isinstance(value, str) and len(value) == 1:
            dialect[name] = _encoded_char(value, encoding, name)
    return dialect


def _plan_csv_ranges(path, partitions, syntax, storage_options=None):
    """At most `partitions` ranges of the CSV file at `path`, each ending just
    after a row of pandas' C parser. The one place that chooses how a CSV
    file is cut."""
    return _quarnel.plan_csv(path, partitions, **syntax.dialect, threads=syntax.threads, mode=syntax.mode,
                             window_bytes=syntax.window_bytes, storage_options=storage_options)


def _refusal(error):
    """The library's text when `error` is its refusal to cut a file where no
    cut is exact (after a lone \\r line end), or None for any other failure."""
    text = getattr(error, "text", None) or ""
    return text if "no exact CSV cut" in text else None


def _client_plan(path, count, syntax, storage_options, data_start):
    """The data ranges of the file planned on the client, or the refusal's
    text when no cut of it is exact."""
    try:
        return _data_ranges(_plan_csv_ranges(path, count, syntax, storage_options), data_start)
    except _quarnel.Error as e:
        if _refusal(e) is None:
            raise
        return _refusal(e)


def _head_or_refusal(path, identity, size, compression, sample, syntax, kwargs):
    """The _Head of the file, or the refusal's text when its first records
    already have no exact cut."""
    try:
        return _read_head(path, identity, size, compression, sample, syntax, kwargs)
    except _quarnel.Error as e:
        if _refusal(e) is None:
            raise
        return _refusal(e)


def _read_prefix_bytes(path, identity, compression, limit):
    """The file's first `limit` bytes (decompressed), checked against the plan."""
    if isinstance(identity, _dask_compressed.Indexed):  # -- gzip, zstd: through the index --
        return _dask_compressed.read(path, 0, limit, identity)
    if _remote.is_url(path):  # -- a URL: range reads of the planned version --
        raw = _remote.read_head(path, identity, identity[0] if compression is not None or limit is None
                                else min(limit, identity[0]))
        if compression is None:
            return raw
        import fsspec.compression

        with fsspec.compression.compr[compression](_io.BytesIO(raw), mode="rb") as f:
            return f.read() if limit is None else f.read(limit)
    fd = _os.open(path, _os.O_RDONLY | _os.O_CLOEXEC)
    try:
        st = _os.fstat(fd)
        if (st.st_size, st.st_mtime_ns) != identity:
            raise _error("file changed while it was planned", _os.fsdecode(path))
        if compression is None:
            return _read_fd(fd, path, 0, min(limit, st.st_size))
        import fsspec.compression

        with _os.fdopen(_os.dup(fd), "rb") as raw, fsspec.compression.compr[compression](raw, mode="rb") as f:
            return f.read() if limit is None else f.read(limit)
    finally:
        _os.close(fd)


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
        ranges = _quarnel._plan_csv_bytes(data, max(len(data), 1), _quarnel._dialect_keywords(**syntax.dialect))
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
        return pandas.read_csv(_io.BytesIO(data), **kwargs)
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
    raise ValueError(f"no end of {what} found in the first {len(data)} bytes of {_os.fsdecode(path)!r}: a "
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


class _Joined(_io.BufferedIOBase):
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


def _line_ends(data, delimiter, quote, blank_lines):
    """How many records of `data` (which starts at a record start) end in
    it, as pandas counts lines in its messages: line ends outside quotes,
    each quote byte opening or closing a quoted field; less the empty lines
    among them when `blank_lines` is False (pandas does not count them as
    rows). Exact for quotes doubled or not escaped."""
    import numpy

    if not data:
        return 0
    view = numpy.frombuffer(data, numpy.uint8)
    ends = numpy.flatnonzero(view == delimiter[-1])
    if quote is not None and quote in data:
        quotes = numpy.flatnonzero(view == quote[0])
        ends = ends[numpy.searchsorted(quotes, ends) % 2 == 0]  # an even count of quotes before: outside
    count = len(ends)
    if not blank_lines and count:
        count -= int(numpy.count_nonzero(numpy.diff(ends) == 1)) + int(ends[0] == 0)
    return count


class _CSVPartitions:
    """Parses one planned range of one file into a pandas.DataFrame, on the
    worker that runs it. Dask narrows the columns when a computation needs
    fewer (frame.amount.sum() parses only amount), as its own read_csv does:
    the legacy dask.dataframe through `columns` and project_columns, the
    expression-based one through the keyword `columns` of each call."""

    def __init__(self, kwargs, text, dtypes, columns_in_file, empty, path_column, paths, plain, token, line_end,
                 quote, enforce, columns=None):
        self.kwargs, self.text, self.dtypes, self.columns_in_file = kwargs, text, dtypes, columns_in_file
        self.empty, self.path_column, self.plain = empty, path_column, plain
        self.paths = paths  # {path: what the path column shows for it, None for an empty file}
        self.categories = [c for c in dict.fromkeys(paths.values()) if c is not None]
        self.token, self.line_end, self.quote, self.enforce = token, line_end, quote, enforce
        self._columns = columns

    def __dask_tokenize__(self):
        return ("quarnel-csv-partitions", self.token, self._columns)

    @property
    def columns(self):
        full = self.columns_in_file + ([self.path_column] if self.path_column else [])
        return full if self._columns is None else self._columns

    def project_columns(self, columns):
        full = self.columns_in_file + ([self.path_column] if self.path_column else [])
        columns = [c for c in full if c in columns]  # the file's order
        if columns == self.columns:
            return self
        return _CSVPartitions(self.kwargs, self.text, self.dtypes, self.columns_in_file, self.empty, self.path_column,
                              self.paths, self.plain, self.token, self.line_end, self.quote, self.enforce, columns)

    def __call__(self, part, columns=None):
        if columns is not None:
            return self.project_columns(columns)(part)[list(columns)]
        import pandas

        path, identity, start, end, compression, prefix, guard, footer = part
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
        frame = None
        if footer:
            kwargs = dict(kwargs, skipfooter=footer)
        if prefix or guard or data:
            try:
                frame = self._parse(prefix + guard, data, kwargs)
                # A column of text in the sample is text in the whole file:
                # where this range alone reads it as numbers (or nothing),
                # it is read again as text. Asking for text from the start
                # would cost every range (pandas 3 reads a str column given
                # as a dtype 40 % slower than one it infers).
                if any(c in frame.columns and frame.dtypes[c] != d for c, d in self.text.items()):
                    given = kwargs.get("dtype") or {}
                    frame = self._parse(prefix + guard, data, dict(kwargs, dtype={**self.text, **given}))
            except pandas.errors.EmptyDataError:
                # Only blank or comment lines in a range without a prefix
                # (the first of a file with header=None): no rows here.
                if prefix or guard:
                    raise
            except pandas.errors.ParserError as e:
                raise self._parser_error(e, part) from None
        if frame is not None and guard:
            # A shallow copy: the slice's blocks, without its link to the
            # whole frame (which would warn on every later change).
            frame = frame.iloc[1:].copy(deep=False)
            if isinstance(frame.index, pandas.RangeIndex):
                frame.index = pandas.RangeIndex(len(frame))  # as reset_index, without copying the rows
        if frame is None or not len(frame.index):
            frame = self.empty[expected]  # no rows: the sample's dtypes, of the columns asked for
        if list(frame.columns) != list(expected):
            if self.enforce or self._columns is not None:
                raise ValueError("Columns do not match", list(frame.columns), list(expected))
            return self._with_path(self._check_dtypes(frame, part, ignored=True), path)  # a file of its own header
        if wanted != expected:
            frame = frame[wanted]
        return self._with_path(self._check_dtypes(frame, part), path)

    @staticmethod
    def _parse(head, data, kwargs):
        import pandas

        if kwargs.get("engine") == "pyarrow":  # pyarrow reads a buffer, not a stream of pieces
            return pandas.read_csv(_io.BytesIO(head + data), **kwargs)
        return pandas.read_csv(_Joined(head, data), **kwargs)

    def _with_path(self, frame, path):
        import pandas

        if not self.path_column:
            return frame
        codes = [self.categories.index(self.paths[path])] * len(frame) if len(frame) else []
        return frame.assign(**{self.path_column: pandas.Categorical.from_codes(codes, self.categories)})

    def _lines_before(self, part):
        """The records of the file before the part's range, and those of the
        prefix and guard that its parse put before it: pandas' line n of
        the parse is line n - joined + before of the file."""
        path, identity, start, end, compression, prefix, guard, footer = part
        if not guard:
            return 0, 0
        joined = _line_ends(prefix + guard, self.line_end, self.quote, True)
        before = _line_ends(_read_checked(path, 0, start, identity), self.line_end, self.quote, True)
        return joined, before

    def _parser_error(self, error, part):
        """pandas' error, its line numbers counted from the file's start."""
        import re

        import pandas

        joined, before = self._lines_before(part)

        def in_file(match):
            n = int(match.group(2))
            return f"{match.group(1)} {n - joined + before if n > joined else n}"

        text = re.sub(r"\b(line|row) (\d+)", in_file, str(error))
        return pandas.errors.ParserError(f"{text.rstrip()} (in {_os.fsdecode(part[0])!r})")

    def _check_dtypes(self, frame, part, ignored=False):
        """`frame` with the dtypes of the sample; ignored: columns the sample
        lacks are left as they are."""
        import pandas

        bad = []
        for c in frame.columns:
            if ignored and c not in self.dtypes:
                continue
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
            raise self._mismatch_error(frame, bad, part)
        return frame

    @staticmethod
    def _advised(found, expected):
        """The dtype that reads the column as pandas reads the whole file:
        the wider of the two, as far as one of them is."""
        import pandas

        if pandas.api.types.is_integer_dtype(found) and pandas.api.types.is_float_dtype(expected):
            return expected
        return found

    def _mismatch_error(self, frame, bad, part):
        """The ValueError of a partition whose columns `bad` the sample's
        dtypes cannot hold: Dask's message word for word (callers match
        it), and as a note the rows of the file that hold the values."""
        path, identity, start, end, compression, prefix, guard, footer = part
        error = ValueError(_dask_mismatch_text(frame, {c: self.dtypes[c] for c in bad}, self._advised))
        before = 0
        if guard:  # rows of the ranges before this one: counted only now, to name the rows
            blank_lines = not self.kwargs.get("skip_blank_lines", True)
            before = _line_ends(_read_checked(path, len(prefix), start, identity), self.line_end, self.quote,
                                blank_lines)
        lines = []
        for c in sorted(bad, key=str):
            rows = _mismatch_rows(frame[c], self.dtypes[c])
            shown = ", ".join(str(before + r) for r in rows[:5]) + (", ..." if len(rows) > 5 else "")
            lines.append(f"- {c}: rows {shown}" if len(rows) else f"- {c}")
        error.add_note(f"In {_os.fsdecode(path)!r}, the rows (numbered from 0 as pandas numbers the whole "
                       f"file's rows) whose values the sample's dtype cannot hold:\n" + "\n".join(lines))
        return error


def _dask_mismatch_text(frame, expected, advised):
    """Dask's text for columns of `frame` whose dtypes differ from
    `expected` ({column: dtype}): a table of the found and expected dtypes,
    the exception of each column whose values do not convert, the `dtype=`
    to pass (advised(found, expected)), and apart the date columns that
    `parse_dates` could not parse."""
    from dask.utils import asciitable
    from pandas.api import types

    def is_(check, dtype):
        try:
            return check(dtype)
        except TypeError:
            return False

    bad, dates, errors = [], [], []
    floats_for_ints = True  # every mismatch a float column where ints were sampled
    for c in sorted(expected, key=str):
        found, wanted = frame.dtypes[c], expected[c]
        if is_(types.is_object_dtype, found) and is_(types.is_datetime64_any_dtype, wanted):
            dates.append(c)
            continue
        bad.append((c, found, wanted))
        if not (is_(types.is_float_dtype, found) and is_(types.is_integer_dtype, wanted)):
            floats_for_ints = False
            try:
                frame[c].astype(wanted)
            except Exception as e:  # noqa: BLE001 - its repr is what the message shows
                errors.append((c, e))
    parts = []
    if bad:
        table = asciitable(["Column", "Found", "Expected"], bad)
        exceptions = ""
        if errors:
            listed = "\n".join(f"- {c}\n  {e!r}" for c, e in errors)
            exceptions = f"The following columns also raised exceptions on conversion:\n\n{listed}\n\n"
        dtype_kw = "dtype={%s}" % ",\n       ".join(f"{c!r}: '{advised(found, wanted)}'" for c, found, wanted in bad)
        extra = ""
        if floats_for_ints:
            extra = ("\n\nAlternatively, provide `assume_missing=True` to interpret\n"
                     "all unspecified integer columns as floats.")
        parts.append(f"{table}\n\n{exceptions}Usually this is due to dask's dtype inference failing, and\n"
                     f"*may* be fixed by specifying dtypes manually by adding:\n\n{dtype_kw}\n\n"
                     f"to the call to `read_csv`/`read_table`.{extra}")
    if dates:
        also = " also " if bad else " "
        cols = "\n".join(f"- {c}" for c in dates)
        parts.append(f"The following columns{also}failed to properly parse as dates:\n\n{cols}\n\n"
                     "This is usually due to an invalid value in that column. To\n"
                     "diagnose and fix it's recommended to drop these columns from the\n"
                     "`parse_dates` keyword, and manually convert them to dates later\n"
                     "using `dd.to_datetime`.")
    rule = "\n\n%s\n\n" % ("-" * 61)
    return "Mismatched dtypes found in `pd.read_csv`/`pd.read_table`.\n\n" + rule.join(parts)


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
}


def _same(value, allowed):
    # Not `in`: index_col=0 is a request, though 0 == False.
    return any(value is a or (type(value) is type(a) and value == a) for a in allowed)


def _csv_paths(urlpath, storage_options):
    """The absolute local paths that `urlpath` (a path, a glob or a list of
    them) names, in order."""
    items = list(urlpath) if isinstance(urlpath, (list, tuple)) else [urlpath]
    if not items:
        raise ValueError("read_csv needs a path, a glob or a list of them, not an empty list")
    paths = []
    for item in items:
        item = _os.fsdecode(_os.fspath(item))
        if _remote.is_url(item):
            paths.append(item)
        elif _glob.has_magic(item):
            paths += sorted(_glob.glob(item))
        else:
            paths.append(item)
    if not paths:
        raise OSError(f"{urlpath} resolved to no files")
    for p in paths:
        if not _remote.is_url(p) and _os.path.isdir(p):
            import errno

            raise IsADirectoryError(errno.EISDIR, _os.strerror(errno.EISDIR), p)  # as pandas says it
    return [p if _remote.is_url(p) else _os.path.abspath(p) for p in paths]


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
            # Dask's own default (64 MB but on small machines), so that the
            # partition count is Dask's; it is no documented name, hence the
            # fallback.
            try:
                from dask.dataframe.io.csv import AUTO_BLOCKSIZE as blocksize
            except ImportError:
                blocksize = 64_000_000
        if isinstance(blocksize, str):
            blocksize = _dask.utils.parse_bytes(blocksize)
        if blocksize is not None:
            blocksize = int(blocksize)
            if blocksize <= 0:
                raise ValueError(f"blocksize must be a positive number of bytes or None, not {blocksize}")
        # As Dask cuts: the whole blocks that fit, the rest spread among
        # them, so a file just over a block is one partition, not two.
        counts = [1 if not blocksize else max(1, size // blocksize) for size in sizes]
    return [1 if c is not None else n for n, c in zip(counts, compressions)]


def read_csv(urlpath, blocksize="default", lineterminator=None, compression="infer", sample=256_000,
             sample_rows=None, enforce=False, assume_missing=False, storage_options=None, include_path_column=False,
             *, partitions=None, quote=_QUOTE_FROM_QUOTECHAR, plan="auto", threads=None, mode="pread",
             window_bytes=_DEFAULT_WINDOW_BYTES, **pandas_kwargs):
    """A dask.dataframe of CSV files with the rows of pandas.read_csv of each
    whole file, whatever the partitions: each file is cut where pandas'
    parser starts a row (also inside files whose quoted fields hold line
    ends), and each range is parsed by pandas.read_csv on the worker that
    reads it. The positional parameters are Dask's, in Dask's order.

    urlpath: a path, a glob, a URL (https://..., s3://..., any fsspec
        protocol; the tasks read their ranges with range reads) or a list
        of them; each file is planned alone, no partition spans two.
    blocksize: bytes per partition (an int or "64MB"); "default" is Dask's
        default; None: one partition per file. A file gets Dask's count, the
        whole blocks that fit in it.
    lineterminator: pandas' one-character line terminator; "\\r\\n", which
        pandas' default rules read, is taken as Dask takes it; others as
        pandas says.
    compression: "infer", None, "gzip", "zstd" or another fsspec
        compression. gzip (one member or many, BGZF) and zstd files are cut
        as plain files are, in their decompressed bytes, through an index a
        task builds ("infer" goes by their first bytes); any other (bz2, xz,
        zip: "infer" goes by the extension) is one partition, with Dask's
        warning.
    sample: bytes of whole rows from the start of the first file that give
        the columns and dtypes; sample_rows: only its first rows (None: all).
        A partition whose values need another dtype raises Dask's
        "Mismatched dtypes found" ValueError, naming the columns and the
        dtype= to pass, with the rows of the file as a note in its
        traceback; no value is cast into another (only integers up to 2**53
        into a float64 column).
    enforce: as in Dask, whether a file whose header names other columns than
        the first file's raises "Columns do not match" (True) or gives its own
        columns (False). The dtypes of the columns the sample has are checked
        either way.
    assume_missing: integer columns become float64.
    storage_options: options for fsspec (credentials, headers, ...) of URLs.
    include_path_column: a categorical column ("path", or the name given)
        of each row's file.
    partitions: how many partitions in all, shared among the files by size,
        instead of blocksize.
    quote: the quote byte the plan follows; pandas' quotechar unless given,
        None for a file whose fields never hold a line end.
    plan: where a file's plan is made. "client" plans here, reading the
        file; "cluster" has the workers of the default distributed.Client
        read and summarise a block each (they need libquarnel_core) and one
        of them compose the plan, so that the client reads only the header
        sample and receives only the ranges; "auto" (the default) plans a
        file on the cluster when a distributed.Client is the default
        scheduler, its scheduler_info() lists a worker whose host is not a
        loopback address and the file gets two or more partitions, and here
        otherwise.
    threads: threads a plan made here may use (None: those this process
        may run on). mode, window_bytes: how a plan made here reads the
        file ("pread" positioned reads in windows of window_bytes, or
        "mmap"), as in quarnel.plan_csv.

    Every other keyword goes to pandas.read_csv, engine="pyarrow" and
    dtype_backend among them; skipfooter applies to each file's last
    partition, as in Dask. Refused, as in Dask: index_col (use
    .set_index()), nrows (use .head()), chunksize, iterator, a list of
    header rows; and skiprows as a function. Where no plan
    follows pandas' rows (engine="python", a regular-expression sep,
    delim_whitespace, an encoding that does not write the line end as its
    ASCII byte, such as UTF-16), each file is read whole as one partition,
    with a warning.
    """
    import dask.dataframe
    import pandas
    from dask.dataframe.utils import clear_known_categories

    for name, (kind, advice, harmless) in _CSV_REFUSED.items():
        if name in pandas_kwargs and not _same(pandas_kwargs[name], harmless):
            raise kind(advice)
    if partitions is not None and blocksize != "default":
        raise TypeError("give read_csv partitions= or blocksize=, not both")
    if lineterminator is not None:
        if len(lineterminator) == 1:
            pandas_kwargs["lineterminator"] = lineterminator
        elif lineterminator != "\r\n":
            raise ValueError("Only length-1 line terminators supported")  # pandas' words
    elif pandas_kwargs.get("lineterminator") == "\r\n":
        del pandas_kwargs["lineterminator"]
    header_row = pandas_kwargs.get("header", "infer")
    if isinstance(header_row, (list, tuple)):
        raise TypeError("List of header rows not supported for quarnel.dask.read_csv")
    if header_row not in ("infer", None):
        _integer(header_row, "header")
    skiprows = pandas_kwargs.get("skiprows")
    if skiprows is not None:
        if callable(skiprows):
            raise ValueError("skiprows as a function of row numbers is not supported by quarnel.dask.read_csv: "
                             "give the number of lines to skip from the start, or a list of them")
        if isinstance(skiprows, (list, tuple, set, range, frozenset)):
            skiprows = sorted({_integer(r, "skiprows") for r in skiprows})
            if skiprows == list(range(len(skiprows))):
                pandas_kwargs["skiprows"] = len(skiprows)  # the first lines: a count
            else:
                pandas_kwargs["skiprows"] = skiprows
        else:
            pandas_kwargs["skiprows"] = _integer(skiprows, "skiprows")
    sample = _integer(sample, "sample") if sample is not False else 0
    kwargs = dict(pandas_kwargs)
    kwargs.pop("memory_map", None)  # each range is parsed from memory already
    kwargs.pop("compression", None)
    footer = _integer(kwargs.pop("skipfooter", 0) or 0, "skipfooter")
    if threads is None:
        threads = len(_os.sched_getaffinity(0)) if hasattr(_os, "sched_getaffinity") else (_os.cpu_count() or 1)
    syntax = _csv_syntax(quote, kwargs, mode, window_bytes, threads)
    if include_path_column is True:
        include_path_column = "path"

    paths = _csv_paths(urlpath, storage_options)
    identities = []
    for p in paths:
        if _remote.is_url(p):  # -- a URL: bound to the object's size and version --
            identities.append(_remote.identity(_remote.RemoteFile(p, storage_options)))
            continue
        st = _os.stat(p)  # before planning: a change while planning is a change too
        identities.append((st.st_size, st.st_mtime_ns))
    # gzip and zstd files are indexed by tasks, then cut and planned as plain ones (their
    # identity carries the index and the decompressed size); other compressions are read whole.
    identities, cut = _dask_compressed.index_files(paths, identities, compression)
    compressions = [None if c else _compression_of(p, compression) for p, c in zip(paths, cut)]
    compressed = next((c for c in compressions if c is not None), None)
    if compressed is not None and partitions is None and blocksize is not None:
        _warnings.warn(f"{compressed} compression does not support breaking apart files: each is read whole as "
                       f"one partition; use blocksize=None to remove this message", stacklevel=2)
    counts = _partitions_per_file([identity[0] for identity in identities], partitions, blocksize, compressions)
    if syntax.whole is not None or isinstance(kwargs.get("skiprows"), list):
        if any(c > 1 for c in counts):
            why = syntax.whole or "skiprows as a list of lines beyond the first"
            _warnings.warn(f"quarnel.dask.read_csv reads each file whole as one partition: {why}, so no "
                           f"partition plan follows pandas' rows", stacklevel=2)
        counts = [1] * len(counts)

    # The first file gives the frame's columns and dtypes, as in Dask.
    first_size = identities[0][0]
    if first_size == 0:
        pandas.read_csv(_io.BytesIO(b""), **kwargs)  # raises what pandas raises for an empty file
    meta_kwargs = dict(kwargs, nrows=sample_rows) if sample_rows is not None else kwargs
    head = None
    if syntax.whole is None and not isinstance(kwargs.get("skiprows"), list):
        head = _head_or_refusal(paths[0], identities[0], first_size, compressions[0], sample, syntax, kwargs)
    if head is None or isinstance(head, str):
        meta = _sample_of_whole(paths[0], identities[0], compressions[0], sample, sample_rows, meta_kwargs)
    else:
        if sample and head.guard and len(head.prefix) >= sample:
            # As Dask: the sample, up to the line end after `sample` bytes,
            # must hold the lines before the first data row and that row.
            raise ValueError("Sample is not large enough to include at least one row of data. Please increase "
                             "the number of bytes in `sample` in the call to `read_csv`/`read_table`")
        meta = pandas.read_csv(_io.BytesIO(head.sample), **meta_kwargs).iloc[:0]
    if include_path_column and include_path_column in meta.columns:
        raise ValueError("Files already contain the column name: %s, so the path column cannot use this name. "
                         "Please set `include_path_column` to a unique name." % include_path_column)

    specified = kwargs.get("dtype")
    text = {}
    if isinstance(specified, dict) or specified is None:
        specified = dict(specified or {})
        # A column that the sample shows as text is text in the whole file:
        # pandas keeps its numbers as strings there, and must in every range.
        shaped = set(kwargs.get("converters") or {}) | _date_columns(kwargs.get("parse_dates"))
        text = {c: meta.dtypes[c] for c in meta.columns if _is_text(meta.dtypes[c])
                and c not in specified and c not in shaped}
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
    # The path column shows each file's path as the converter given for it
    # makes it, as in Dask; an empty file, which has no rows, is none of its categories.
    converter = (kwargs.get("converters") or {}).get(include_path_column) if include_path_column else None
    if converter is not None:
        kwargs["converters"] = {c: f for c, f in kwargs["converters"].items() if c != include_path_column}
    shown = {p: (converter(p) if converter else p) if identity[0] else None for p, identity in zip(paths, identities)}
    if include_path_column:
        categories = [c for c in dict.fromkeys(shown.values()) if c is not None]
        meta = meta.assign(**{include_path_column: pandas.Categorical.from_codes([], categories)})

    client, on_cluster = _planned_on_the_cluster(plan, syntax, counts)
    # An indexed file is planned by tasks: here, all of it would be decompressed.
    if plan != "client" and syntax.exact and "csv_summary" in _quarnel.features():
        on_cluster = [c or isinstance(i, _dask_compressed.Indexed) for c, i in zip(on_cluster, identities)]
    heads, planned = [], []  # the files the cluster plans: (path, identity, count, first data byte)
    for i, (path, identity, compression, count) in enumerate(zip(paths, identities, compressions, counts)):
        if compression is not None or count == 1:
            heads.append(None)
            continue
        heads.append(head if i == 0 else _head_or_refusal(path, identity, identity[0], None, sample, syntax, kwargs))
        if isinstance(heads[-1], str):
            continue
        if on_cluster[i]:
            planned.append((path, identity, count, len(heads[-1].prefix)))
    plans = iter(_plans_by_the_cluster(client, planned, syntax.dialect) if planned else ())
    parts = []
    for i, (path, identity, compression, count) in enumerate(zip(paths, identities, compressions, counts)):
        file_head = heads[i]
        if file_head is None:
            parts.append((path, identity, 0, identity[0], compression, b"", b"", footer))
            continue
        if isinstance(file_head, str):
            ranges = file_head
        elif on_cluster[i]:
            ranges = next(plans)
        else:
            ranges = _client_plan(path, count, syntax, storage_options, len(file_head.prefix))
        if isinstance(ranges, str):  # no cut is exact for this file: read whole, as pandas reads it
            _warnings.warn(f"quarnel.dask.read_csv reads {path} whole as one partition: {ranges}", stacklevel=2)
            parts.append((path, identity, 0, identity[0], None, b"", b"", footer))
            continue
        for j, (start, end) in enumerate(ranges):
            guard = file_head.guard if j > 0 else b""
            parts.append((path, identity, start, end, None, file_head.prefix, guard,
                          footer if j == len(ranges) - 1 else 0))

    # Every parameter that changes what a task returns is in the token, the
    # sample's size and rows among them: they decide the dtypes.
    token = _dask.base.tokenize(parts, sorted(kwargs.items(), key=lambda item: item[0]), sample, sample_rows,
                                assume_missing, include_path_column, meta, syntax.token(), blocksize, partitions,
                                enforce, [(p, repr(s)) for p, s in shown.items()])
    reader = _CSVPartitions(kwargs, text, dtypes, columns_in_file, empty, include_path_column or None,
                            shown, not pandas_kwargs, token, syntax.delimiter, syntax.quote, enforce)
    # from_map, not from_delayed: its reading tasks form one layer that
    # several results computed together share, instead of each result
    # parsing every partition again, and whose columns Dask can narrow.
    return dask.dataframe.from_map(reader, parts, meta=meta, label="quarnel-read-csv",
                                   enforce_metadata=False)  # the reader returns meta's columns and dtypes


def _is_text(dtype):
    """Whether pandas reads a column of this dtype as text: object, or the
    string dtype of pandas 2 and 3."""
    import pandas

    return dtype == object or isinstance(dtype, pandas.StringDtype) or str(dtype) in ("string", "str")


def _sample_of_whole(path, identity, compression, sample, sample_rows, kwargs):
    """The frame's columns and dtypes where no plan follows the rows: pandas
    reading the rows that the first `sample` bytes hold whole (sample_rows
    of them at most, when given), or the whole file when those bytes do not
    parse alone."""
    import pandas

    size = identity[0]
    short = _read_prefix_bytes(path, identity, compression, max(sample, 1 << 16))
    if compression is None and len(short) >= size or len(short) < max(sample, 1 << 16):
        return pandas.read_csv(_io.BytesIO(short), **kwargs).iloc[:0]  # the whole file
    counting = dict(kwargs, dtype=object)
    counting.pop("converters", None)
    counting.pop("nrows", None)
    try:
        rows = len(pandas.read_csv(_io.BytesIO(short), **counting)) - 1  # the last row may be cut
        if rows > 0:
            nrows = rows if sample_rows is None else min(rows, sample_rows)
            return pandas.read_csv(_io.BytesIO(short), **dict(kwargs, nrows=nrows)).iloc[:0]
    except (pandas.errors.ParserError, UnicodeError):
        pass
    return pandas.read_csv(_io.BytesIO(_read_prefix_bytes(path, identity, compression, None)), **kwargs).iloc[:0]


# -- CSV planned by the cluster ----------------------------------------------------
#
# A CSV plan depends on every byte before each target. For a large file on a
# cluster, the client reads only the header sample: a task on a worker reads
# and summarises each block between two targets, one task composes the
# summaries into the plans, and only the plans (ranges) come back to the
# client, which then builds the frame as for its own plan.

_SUMMARY_PIECE = 16 << 20  # a summary task holds at most this much of its block at once


def _distributed_client():
    """The distributed.Client that computes Dask's collections (the default
    client, with no other scheduler set over it), or None."""
    try:
        from distributed import default_client

        client = default_client()
    except (ImportError, ValueError):
        return None
    return client if _dask.config.get("scheduler", "dask.distributed") == "dask.distributed" else None


def _is_loopback(host):
    import ipaddress

    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:  # a name, not an address: it names some machine, perhaps another
        return False


def _workers_elsewhere(client):
    """Whether the scheduler knows a worker whose host is not a loopback
    address (a LocalCluster's workers report 127.0.0.1)."""
    workers = client.scheduler_info().get("workers", {}).values()
    return any(not _is_loopback(worker.get("host", "")) for worker in workers)


def _planned_on_the_cluster(plan, syntax, counts):
    """(client or None, for each file whether the cluster plans it):
    plan="cluster" always, "client" never, "auto" when the distributed
    client computes the frame, its scheduler lists a worker on another host
    and the file gets two or more partitions. The cluster harness measured
    the cluster plan faster in every cell with workers on other hosts
    (64 MiB files too), and slower on one machine, whose workers share the
    client's cores and reads (docs/cluster.md)."""
    if plan not in ("auto", "client", "cluster"):
        raise ValueError(f"plan must be 'auto', 'client' or 'cluster', not {plan!r}")
    able = syntax.exact and "csv_summary" in _quarnel.features()
    if plan == "cluster" and not able:
        raise ValueError("plan='cluster' needs the exact CSV plan with its block summaries, which the loaded "
                         "libquarnel_core lacks ('csv' and 'csv_summary' in quarnel.features()), or a "
                         "dialect it cannot follow (a regex sep, delim_whitespace, another engine)")
    if plan == "client" or not able:
        return None, [False] * len(counts)
    client = _distributed_client()
    if plan == "auto" and (client is None or not _workers_elsewhere(client)):
        return None, [False] * len(counts)
    return client, [plan == "cluster" or count >= 2 for count in counts]


def _data_ranges(ranges, data_start):
    """The ranges of a plan from the file's first data row on: at least one,
    perhaps empty."""
    return [(max(s, data_start), e) for s, e in ranges if e > data_start] or [(data_start, data_start)]


def _summarize_block(path, identity, start, end, dialect):
    """The summaries of the block [start, end) of the file, in pieces of at
    most _SUMMARY_PIECE bytes (finer blocks compose the same plan)."""
    summaries = []
    # A piece of a compressed file is decoded from the checkpoint before it: fewer, larger pieces.
    step = _SUMMARY_PIECE * 4 if isinstance(identity, _dask_compressed.Indexed) else _SUMMARY_PIECE
    for at in range(start, end, step):
        piece = _read_checked(path, at, min(end, at + step), identity)
        summaries.append(_quarnel.csv_block_summary(piece, at, **dialect))
    return summaries


def _compose_plans(files, dialect):
    """The plan of each file, from (total, count, summaries of its blocks in
    order, first data byte): its data ranges, or the refusal's text when no
    cut of it is exact."""
    plans = []
    for total, count, summaries, data_start in files:
        pieces = [s for block in summaries for s in block]
        try:
            plans.append(_data_ranges(_quarnel.plan_csv_from_summaries(total, count, pieces, **dialect),
                                      data_start))
        except _quarnel.Error as e:
            if _refusal(e) is None:
                raise
            plans.append(_refusal(e))
    return plans


def _plans_by_the_cluster(client, planned, dialect):
    """The plans of the files `planned` ((path, identity, count, first data
    byte) each), made by tasks: with a distributed client, summary tasks on
    its workers and one task composing them there, so that only the plans
    travel back; without one, the same tasks on dask's local scheduler."""
    blocks = [[(path, identity, start, end) for start, end in _quarnel.csv_summary_blocks(identity[0], count)]
              for path, identity, count, _ in planned]
    if client is not None:
        summaries = [[client.submit(_summarize_block, *block, dialect, pure=True) for block in file]
                     for file in blocks]
        submit = client.submit
    else:
        summaries = [[_dask.delayed(_summarize_block, pure=True)(*block, dialect) for block in file]
                     for file in blocks]
        submit = None
    files = [[identity[0], count, keys, data_start]
             for (_, identity, count, data_start), keys in zip(planned, summaries)]
    if submit is not None:
        return submit(_compose_plans, files, dialect, pure=True).result()
    return _dask.delayed(_compose_plans, pure=True)(files, dialect).compute()


def _date_columns(parse_dates):
    if isinstance(parse_dates, (list, tuple)):
        return {c for c in parse_dates if not isinstance(c, (list, tuple))}
    if isinstance(parse_dates, dict):
        return set()
    return set()
