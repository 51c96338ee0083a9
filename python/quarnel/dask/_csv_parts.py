"""The partition function of quarnel.dask.read_csv: one planned range of
a file parsed by pandas as it is parsed in the whole file, with the sample's
dtypes, and errors that name the file's lines and rows."""

import contextlib
import contextvars
import dataclasses
import functools
import io as _io
import os as _os
import threading
import typing

from . import _csv_head, _records


# Whether pandas' pyarrow engine, in this thread's current parse, tells
# pyarrow that values may hold line ends; and whether it has pyarrow parse
# its blocks in order, one thread, so that an error names the first bad row
# (with threads pyarrow reports whichever failing block it hears of).
_LINE_ENDS_IN_VALUES = contextvars.ContextVar("quarnel_line_ends_in_values", default=False)
_IN_ORDER = contextvars.ContextVar("quarnel_pyarrow_in_order", default=False)
_HOOK_LOCK = threading.Lock()


def _line_ends_hook():
    """Makes pandas' pyarrow engine pass newlines_in_values=True to pyarrow
    while _LINE_ENDS_IN_VALUES is set (and use_threads=False while
    _IN_ORDER is), and nothing else, so that pandas still types every value
    as its pyarrow engine does. pandas never passes
    it: pyarrow then cuts its 1 MiB blocks at any line end, and a quoted
    one at a block's end splits a row into fragments that raise or that
    on_bad_lines="skip" drops. Raises ValueError where pandas or pyarrow
    cannot be told so."""
    import pyarrow.csv
    from pandas.io.parsers import arrow_parser_wrapper

    with _HOOK_LOCK:
        wrapper = getattr(arrow_parser_wrapper, "ArrowParserWrapper", None)
        options = getattr(wrapper, "_get_pyarrow_options", None)
        if getattr(options, "quarnel_line_ends", False):
            return
        try:
            pyarrow.csv.ParseOptions(newlines_in_values=True)
        except TypeError:
            options = None
        if options is None:
            raise ValueError("quarnel.dask.read_csv with engine=\"pyarrow\" needs a pandas whose pyarrow engine it "
                             "can have pass newlines_in_values=True to pyarrow, which this pandas or pyarrow does "
                             "not take: without it pyarrow loses rows whose quoted fields hold line ends; use the "
                             "default engine")

        @functools.wraps(options)
        def told_of_line_ends(self, *args, **kwargs):
            result = options(self, *args, **kwargs)
            for asked, where, name, value in ((_LINE_ENDS_IN_VALUES, "parse_options", "newlines_in_values", True),
                                              (_IN_ORDER, "read_options", "use_threads", False)):
                if asked.get():
                    if not isinstance(getattr(self, where, None), dict):
                        raise ValueError(f"quarnel.dask.read_csv with engine=\"pyarrow\" cannot have this pandas "
                                         f"pass {name}={value} to pyarrow; use the default engine")
                    getattr(self, where)[name] = value
            return result

        told_of_line_ends.quarnel_line_ends = True
        wrapper._get_pyarrow_options = told_of_line_ends


@contextlib.contextmanager
def _pyarrow_told(line_ends):
    _line_ends_hook()
    token = _LINE_ENDS_IN_VALUES.set(line_ends)
    try:
        yield
    finally:
        _LINE_ENDS_IN_VALUES.reset(token)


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


class Joined(_io.BufferedIOBase):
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


def parse(head, data, kwargs):
    """pandas.read_csv of `head` then `data`, whole records; the pyarrow
    engine told that values may hold line ends."""
    import pandas

    if kwargs.get("engine") == "pyarrow":  # pyarrow reads a buffer, not a stream of pieces
        whole = head + data
        line_ends = _may_hold_line_ends(whole, kwargs)
        if not line_ends and not _IN_ORDER.get():  # pyarrow's own blocks are exact, and faster
            return pandas.read_csv(_io.BytesIO(whole), **kwargs)
        with _pyarrow_told(line_ends):
            return pandas.read_csv(_io.BytesIO(whole), **kwargs)
    return pandas.read_csv(Joined(head, data), **kwargs)


def _may_hold_line_ends(data, kwargs):
    """Whether a value of `data` may hold a line end for pyarrow: unless
    neither the quote nor the escape byte is in it (in an encoding that
    writes them as their ASCII bytes; in any other, it may)."""
    import codecs

    encoding = kwargs.get("encoding")
    if encoding is not None and codecs.lookup(encoding).name not in ("utf-8", "ascii"):
        return True
    marks = [kwargs.get("quotechar") or '"', kwargs.get("escapechar")]
    return any(m is not None and (m.encode() if isinstance(m, str) else bytes(m)) in data for m in marks)


class _Pieces(_io.BufferedIOBase):
    """The bytes [0, end) of a file, read 16 MiB at a time (one range
    request each, for a URL) and handed to pandas in the pieces it asks
    for."""

    _PIECE = 16 << 20

    def __init__(self, path, identity, end):
        super().__init__()
        self._path, self._identity, self._read_to, self._end = path, identity, 0, end
        self._piece, self._at = b"", 0

    def readable(self):
        return True

    def read(self, size=-1):
        if self._at >= len(self._piece):
            start, self._read_to = self._read_to, min(self._end, self._read_to + self._PIECE)
            if self._read_to <= start:
                return b""
            self._piece, self._at = _records.read_checked(self._path, start, self._read_to, self._identity), 0
        at = self._at
        self._at = len(self._piece) if size is None or size < 0 else min(len(self._piece), at + size)
        return self._piece[at:self._at]

    read1 = read


def _check_parses(path, identity, compression, end, footer, kwargs):
    """Has pandas read the file at `path` from its start up to `end` (None:
    all of it, less `footer` rows), raising its ParserError if any. In
    pieces, where pandas takes them: the C and python engines read chunks
    of rows; skipfooter and pyarrow read it whole, as pandas does."""
    import pandas

    if compression is not None:  # read whole, decompressed by its task
        parse(b"", _csv_head.read_prefix_bytes(path, identity, compression, None), dict(kwargs, skipfooter=footer))
        return
    end = identity[0] if end is None else end
    if kwargs.get("engine") == "pyarrow":
        parse(b"", _records.read_checked(path, 0, end, identity), kwargs)
    elif footer:
        pandas.read_csv(_Pieces(path, identity, end), **dict(kwargs, skipfooter=footer))
    else:
        with pandas.read_csv(_Pieces(path, identity, end), chunksize=1 << 16, **kwargs) as chunks:
            for _ in chunks:
                pass


class Part(typing.NamedTuple):
    """One task's share of a file: the range [start, end) of the file at
    `path` (at version `identity`), parsed after `prefix` and `guard`, with
    the last `footer` rows left out. `compression`: the fsspec compression of
    a file read whole (bz2, xz, ...), else None."""
    path: str
    identity: tuple
    start: int
    end: int
    compression: typing.Optional[str] = None
    prefix: bytes = b""
    guard: bytes = b""
    footer: int = 0


@dataclasses.dataclass(eq=False)
class CSVPartitions:
    """Parses one Part into a pandas.DataFrame, on the worker that runs it.
    Dask narrows the columns when a computation needs fewer
    (frame.amount.sum() parses only amount), as its own read_csv does: the
    legacy dask.dataframe through `columns` and project_columns, the
    expression-based one through the keyword `columns` of each call.

    kwargs: pandas' keywords for each range; text: the columns the sample
    shows as text, with their dtypes; dtypes: every column's; empty: the
    frame of no rows; paths: {path: what the path column shows for it, None
    for an empty file}; plain: whether no keyword names columns itself;
    token: names every parameter that changes what a task returns; line_end,
    quote: the plan's bytes, to count lines in messages; files, footer:
    the call's files in order and its skipfooter, so that a parser error
    names the first bad line."""

    kwargs: dict
    text: dict
    dtypes: dict
    columns_in_file: list
    empty: typing.Any
    path_column: typing.Optional[str]
    paths: dict
    plain: bool
    token: str
    line_end: bytes
    quote: typing.Optional[bytes]
    enforce: bool
    files: tuple = ()  # (path, identity, compression) of every file, in order
    footer: int = 0  # skipfooter, of each file
    selected: typing.Optional[list] = None  # the columns asked for, None for all

    def __post_init__(self):
        self.categories = [c for c in dict.fromkeys(self.paths.values()) if c is not None]

    def __dask_tokenize__(self):
        return ("quarnel-csv-partitions", self.token, self.selected)

    @property
    def columns(self):
        full = self.columns_in_file + ([self.path_column] if self.path_column else [])
        return full if self.selected is None else self.selected

    def project_columns(self, columns):
        full = self.columns_in_file + ([self.path_column] if self.path_column else [])
        columns = [c for c in full if c in columns]  # the file's order
        if columns == self.columns:
            return self
        return dataclasses.replace(self, selected=columns)

    def __call__(self, part, columns=None):
        if columns is not None:
            return self.project_columns(columns)(part)[list(columns)]
        import pandas

        kwargs = self.kwargs
        wanted = [c for c in self.columns if c != self.path_column]
        expected = self.columns_in_file
        # Only a plain call may narrow usecols: other keywords (names,
        # dtype, converters, ...) may name columns themselves. With only the
        # path column asked for, one column of the file still counts the rows.
        if self.selected is not None and self.plain:
            expected = wanted or self.columns_in_file[:1]
            kwargs = dict(kwargs, usecols=expected)
        try:
            data = self._bytes(part)
            frame = self._read(part, data, kwargs)
            # A column of text in the sample is text in the whole file:
            # where this range alone reads it as numbers (or nothing),
            # it is read again as text. Asking for text from the start
            # would cost every range (pandas 3 reads a str column given
            # as a dtype 40 % slower than one it infers).
            if frame is not None and any(c in frame.columns and frame.dtypes[c] != d for c, d in self.text.items()):
                given = kwargs.get("dtype") or {}
                frame = self._read(part, data, dict(kwargs, dtype={**self.text, **given}))
        except pandas.errors.ParserError as e:
            raise self._first_parser_error(e, part, kwargs) from None
        guard = part.guard
        if frame is not None and guard:
            # A shallow copy: the slice's blocks, without its link to the
            # whole frame (which would warn on every later change).
            frame = frame.iloc[1:].copy(deep=False)
            if isinstance(frame.index, pandas.RangeIndex):
                frame.index = pandas.RangeIndex(len(frame))  # as reset_index, without copying the rows
        if frame is None or not len(frame.index):
            frame = self.empty[expected]  # no rows: the sample's dtypes, of the columns asked for
        if list(frame.columns) != list(expected):
            if self.enforce or self.selected is not None:
                raise ValueError("Columns do not match", list(frame.columns), list(expected))
            return self._with_path(self._check_dtypes(frame, part, ignored=True), part.path)  # a file of its own header
        if wanted != expected:
            frame = frame[wanted]
        return self._with_path(self._check_dtypes(frame, part), part.path)

    @staticmethod
    def _bytes(part):
        if part.compression is not None:
            return _csv_head.read_prefix_bytes(part.path, part.identity, part.compression, None)
        return _records.read_checked(part.path, part.start, part.end, part.identity)

    @staticmethod
    def _read(part, data, kwargs):
        """pandas' frame of the part's range `data`, parsed after its prefix
        and guard; None for a range of nothing. Raises pandas' ParserError
        as pandas raises it."""
        import pandas

        if part.footer:
            kwargs = dict(kwargs, skipfooter=part.footer)
        if not (part.prefix or part.guard or data):
            return None
        try:
            return parse(part.prefix + part.guard, data, kwargs)
        except pandas.errors.EmptyDataError:
            # Only blank or comment lines in a range without a prefix
            # (the first of a file with header=None): no rows here.
            if part.prefix or part.guard:
                raise
            return None

    def _first_parser_error(self, error, part, kwargs):
        """The error pandas raises for the files in order: that of the first
        bad line of the first file with one. Dask raises the error of
        whichever failing task it hears of first; so a failing part has
        pandas read the files before its own and its own file up to its
        range, in pieces (only then: a run without errors reads each byte
        once), and every failing part raises the same error."""
        import pandas

        in_order = _IN_ORDER.set(kwargs.get("engine") == "pyarrow")
        try:
            for path, identity, compression in self.files:
                own = path == part.path and identity == part.identity
                if own and not part.guard:
                    break  # the file's first range (or the whole file): nothing of it before
                try:
                    _check_parses(path, identity, compression, part.start if own else None,
                                  0 if own else self.footer, kwargs)
                except pandas.errors.ParserError as e:
                    return self._parser_error(e, Part(path, identity, 0, 0))  # parsed from the file's start
                except Exception:  # noqa: BLE001 - not a parser error: the task of that range raises it
                    pass
                if own:
                    break
            if _IN_ORDER.get():  # the range's first bad row, not the one pyarrow's threads reported
                try:
                    self._read(part, self._bytes(part), kwargs)
                except pandas.errors.ParserError as e:
                    error = e
            return self._parser_error(error, part)
        finally:
            _IN_ORDER.reset(in_order)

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
        if not part.guard:
            return 0, 0
        joined = _line_ends(part.prefix + part.guard, self.line_end, self.quote, True)
        before = _line_ends(_records.read_checked(part.path, 0, part.start, part.identity), self.line_end,
                            self.quote, True)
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
        if self.kwargs.get("engine") == "pyarrow":
            # pyarrow in order numbers the rows of the range; pandas' pyarrow
            # engine, on its threads, names none.
            text = re.sub(r"\bRow #\d+: ", "", text)
        return pandas.errors.ParserError(f"{text.rstrip()} (in {_os.fsdecode(part.path)!r})")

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
        error = ValueError(_dask_mismatch_text(frame, {c: self.dtypes[c] for c in bad}, self._advised))
        before = 0
        if part.guard:  # rows of the ranges before this one: counted only now, to name the rows
            blank_lines = not self.kwargs.get("skip_blank_lines", True)
            before = _line_ends(_records.read_checked(part.path, len(part.prefix), part.start, part.identity),
                                self.line_end, self.quote, blank_lines)
        lines = []
        for c in sorted(bad, key=str):
            rows = _mismatch_rows(frame[c], self.dtypes[c])
            shown = ", ".join(str(before + r) for r in rows[:5]) + (", ..." if len(rows) > 5 else "")
            lines.append(f"- {c}: rows {shown}" if len(rows) else f"- {c}")
        error.add_note(f"In {_os.fsdecode(part.path)!r}, the rows (numbered from 0 as pandas numbers the whole "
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
