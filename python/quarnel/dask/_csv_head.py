"""The head of a CSV file: where its data rows start, what a range needs
before it (the prefix and the guard row), and the sample that gives the
frame's columns and dtypes."""

import io as _io
import os as _os

from .. import _errors, _plans, _remote, _summaries
from . import _compressed
from ._csv_syntax import or_refusal

_MIN_HEAD_BYTES = 1 << 20  # the least the header search may read, whatever `sample` is


def read_prefix_bytes(path, identity, compression, limit):
    """The file's first `limit` bytes (decompressed), checked against the plan."""
    if isinstance(identity, _compressed.Indexed):  # -- gzip, zstd: through the index --
        return _compressed.read(path, 0, limit, identity)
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
            raise _errors.error("file changed while it was planned", _os.fsdecode(path),
                                kind=_errors.ErrorKind.CHANGED)
        if compression is None:
            return _plans.read_fd(fd, path, 0, min(limit, st.st_size))
        import fsspec.compression

        with _os.fdopen(_os.dup(fd), "rb") as raw, fsspec.compression.compr[compression](raw, mode="rb") as f:
            return f.read() if limit is None else f.read(limit)
    finally:
        _os.close(fd)




def _csv_records(data, syntax, complete):
    """(start, end) of each record in data, in order, found with the exact
    CSV machine; the last one without its end when the data is the whole
    file and ends without one. Without the whole file, a record end in the
    last 3 bytes is left out: a byte order mark after it would make it
    none."""
    ranges = _summaries.plan_csv_bytes(data, max(len(data), 1), _summaries.dialect_of(**syntax.dialect))
    if not complete:
        ranges = [(start, end) for start, end in ranges if end <= len(data) - 3]
    return iter(ranges)


class Head:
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


def read_head(path, identity, size, compression, sample, syntax, kwargs, footer=0):
    """The Head of the file at `path`: found by walking its first records as
    pandas does (skiprows, then comment and blank lines, then header rows),
    then confirmed with pandas itself. Reads at most max(4 * sample, 1 MiB)
    bytes, and says so when the header or the first data row does not end
    within them (a quote that never closes makes the rest one field).
    footer: the records skipfooter leaves out of the file's end, which the
    sample leaves out too."""
    skiprows = kwargs.get("skiprows") or 0
    header = kwargs.get("header", "infer")
    if header == "infer":
        header = 0 if kwargs.get("names") is None else None
    budget = max(4 * sample, _MIN_HEAD_BYTES)
    limit = min(max(2 * sample, 1 << 16), budget)
    while True:
        data = read_prefix_bytes(path, identity, compression, limit)
        complete = len(data) < limit or (compression is None and len(data) == size)
        records = _csv_records(data, syntax, complete)
        found = _layout(data, records, skiprows, header, syntax, kwargs, complete)
        if found is not None:
            prefix_end, guard, sample_end = found
            ends = [sample_end] if guard else []  # of the sampled records after the prefix
            after = 0  # whole records read after the sample
            for _, end in records:  # on from the guard: whole records up to `sample` bytes
                if end > sample or after:
                    after += 1
                    if after >= footer:
                        break
                    continue
                sample_end = end
                ends.append(end)
            if footer > after and not complete:
                after = _records_after(path, identity, compression, sample_end, syntax)
            # pandas leaves out the file's last `footer` records (blank and
            # comment lines among them) before it infers a dtype: so does the
            # sample, where they reach into it.
            dropped = min(max(footer - after, 0), len(ends))
            if dropped:
                sample_end = ends[-1 - dropped] if dropped < len(ends) else prefix_end
            return Head(data[:prefix_end], guard, data[:sample_end])
        if complete or limit >= budget:
            break
        limit = min(2 * limit, budget)
    what = "the header row" if header is not None else "the first data row"
    raise ValueError(f"no end of {what} found in the first {len(data)} bytes of {_os.fsdecode(path)!r}: a "
                     f"quote that never closes would make the rest of the file one field. Give a larger "
                     f"sample= (it searches up to max(4 * sample, 1 MiB) bytes) if the header is that long")


def _records_after(path, identity, compression, start, syntax):
    """The records of the whole file that start at or after `start`."""
    data = read_prefix_bytes(path, identity, compression, None)
    return sum(1 for first, _ in _csv_records(data, syntax, True) if first >= start)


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




def head_or_refusal(path, identity, size, compression, sample, syntax, kwargs, footer=0):
    """The Head of the file, or the refusal's text when its first records
    already have no exact cut."""
    return or_refusal(read_head, path, identity, size, compression, sample, syntax, kwargs, footer)


def sample_of_whole(path, identity, compression, sample, sample_rows, kwargs, footer=0):
    """The frame's columns and dtypes where no plan follows the rows: pandas
    reading the rows that the first `sample` bytes hold whole (sample_rows
    of them at most, when given), or the whole file when those bytes do not
    parse alone; without the `footer` rows skipfooter leaves out of the
    file's end."""
    import pandas

    size = identity[0]
    kwargs = dict(kwargs)
    kwargs.pop("nrows", None)
    whole_kwargs = dict(kwargs, skipfooter=footer) if footer else kwargs
    if sample_rows is not None:
        whole_kwargs = dict(kwargs, nrows=sample_rows)  # pandas takes no skipfooter with nrows
    short = read_prefix_bytes(path, identity, compression, max(sample, 1 << 16))
    if compression is None and len(short) >= size or len(short) < max(sample, 1 << 16):
        if footer and sample_rows is not None:
            whole_kwargs = dict(kwargs, nrows=min(sample_rows, _rows_without_footer(short, kwargs, footer)))
        return _parse(short, whole_kwargs).iloc[:0]  # the whole file
    counting = dict(kwargs, dtype=object)
    counting.pop("converters", None)
    try:
        rows = len(pandas.read_csv(_io.BytesIO(short), **counting)) - 1  # the last row may be cut
        if footer and rows > 0:  # the rows of the file that skipfooter leaves, counted once, here
            rows = min(rows, _rows_without_footer(read_prefix_bytes(path, identity, compression, None), kwargs,
                                                  footer))
        if rows > 0:
            nrows = rows if sample_rows is None else min(rows, sample_rows)
            return _parse(short, dict(kwargs, nrows=nrows)).iloc[:0]
    except (pandas.errors.ParserError, UnicodeError):
        pass
    whole = read_prefix_bytes(path, identity, compression, None)
    if footer and sample_rows is not None:
        whole_kwargs = dict(kwargs, nrows=min(sample_rows, _rows_without_footer(whole, kwargs, footer)))
    return _parse(whole, whole_kwargs).iloc[:0]


def _rows_without_footer(data, kwargs, footer):
    """The rows pandas gives of the whole file `data` with skipfooter."""
    import pandas

    counting = dict(kwargs, dtype=object, skipfooter=footer)
    counting.pop("converters", None)
    return len(pandas.read_csv(_io.BytesIO(data), **counting))


def _parse(data, kwargs):
    from ._csv_parts import parse  # which reads this module's heads

    return parse(b"", data, kwargs)
