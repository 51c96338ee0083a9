"""Reading one file on a Dask cluster, one planned range per task.

The client plans the ranges with libquarnel_core; each task then opens the
file itself on the worker that runs it and reads exactly its range with
positioned reads. Only the absolute path, the range and the file's size and
modification time travel to the workers; a worker that finds another file
at that path (a different size or modification time) raises instead of
returning its bytes. The workers need no native library, only this package
and the file under the same path (a shared file system on a real cluster).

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

import io
import os

import dask
import dask.bag

from . import DEFAULT_WINDOW_BYTES, _delimiter, _error, _quote, _read_fd, _remote, plan_ranges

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
    plan = _Plan(path, partitions, d, storage_options, mode=mode, window_bytes=window_bytes)
    key = plan.key("records", d, encoding, errors)
    ranges = plan.ranges or [(0, 0)]  # still one task, which checks the file is still empty
    parts = [
        dask.delayed(_read_records, pure=True)(plan.path, start, end, plan.identity, d, encoding, errors,
                                               dask_key_name=f"{key}-{i}")
        for i, (start, end) in enumerate(ranges)
    ]
    return dask.bag.from_delayed(parts)


# -- CSV -------------------------------------------------------------------------

# Keywords that would make a block parse differently from its place in the
# whole file, what to do instead, and the values that change nothing.
_CSV_REFUSED = {
    "index_col": ("set the index afterwards with .set_index()", (None, False)),
    "chunksize": ("partitions are the chunks", (None,)),
    "iterator": ("partitions are the chunks", (False,)),
    "nrows": ("use .head() or .loc on the result", (None,)),
    "skipfooter": ("it needs the end of the whole file", (0,)),
    "skiprows": ("it needs the start of the whole file", (None, 0)),
    "compression": ("planned ranges cut the file's own bytes; decompress it first", (None, "infer")),
}


def _same(value, allowed):
    # Not `in`: index_col=0 is a request, though 0 == False.
    return any(value is a or (type(value) is type(a) and value == a) for a in allowed)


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


def _head(path, identity, size, want, delimiter, quote, skip_blank):
    """The first record (with the blank records before it, when `skip_blank`)
    and then whole records up to about `want` bytes (at least one, when the
    file has one): (header_end, data). Reads more until both are whole or the
    file ends."""
    if _remote.is_url(path):  # -- a URL: range reads of the planned version --
        fd, read = None, lambda n: _remote.read_head(path, identity, n)
    else:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        read = lambda n: _read_fd(fd, path, 0, n)  # noqa: E731
    try:
        st = None if fd is None else os.fstat(fd)
        if st is not None and (st.st_size, st.st_mtime_ns) != identity:
            raise _error("file changed while it was planned", os.fsdecode(path))
        limit = max(2 * want, 1 << 16)
        while True:
            data = read(min(size, limit))
            whole = len(data) == size
            ends = _record_ends(data, 0, delimiter, quote)
            header_end, previous = None, 0
            for end in ends:
                if not skip_blank or data[previous:end].strip(b"\r\n"):
                    header_end = end
                    break
                previous = end
            if header_end is not None:
                last, enough = header_end, False
                for end in ends:  # the same walk on: its quote count runs from 0
                    if end - header_end > want and last > header_end:
                        enough = True
                        break
                    last = end
                if whole and not enough:
                    return header_end, data  # all of it, with a last record that may lack its end
                if last > header_end:
                    return header_end, data[:last]
            elif whole:
                return size, data  # one record, without an end
            limit *= 2
    finally:
        if fd is not None:
            os.close(fd)


class _CSVPartitions:
    """Parses one planned range of the file into a pandas.DataFrame, on the
    worker that runs it. Dask narrows `columns` when a computation needs
    fewer (frame.amount.sum() parses only amount), as its own read_csv does."""

    def __init__(self, path, identity, header, kwargs, meta, plain, columns=None):
        self.path, self.identity, self.header, self.kwargs = path, identity, header, kwargs
        self.meta, self.plain, self._columns = meta, plain, columns

    @property
    def columns(self):
        return list(self.meta.columns) if self._columns is None else self._columns

    def project_columns(self, columns):
        columns = [c for c in self.meta.columns if c in columns]  # the file's order
        if columns == self.columns:
            return self
        return _CSVPartitions(self.path, self.identity, self.header, self.kwargs, self.meta, self.plain, columns)

    def __call__(self, block):
        import pandas  # on the worker that parses

        start, end = block
        kwargs = self.kwargs
        # Only a plain call may narrow usecols: other keywords (names,
        # dtype, converters, ...) may name columns themselves.
        if self._columns is not None and self.plain:
            kwargs = dict(kwargs, usecols=self._columns)
        frame = pandas.read_csv(io.BytesIO(self.header + _read_checked(self.path, start, end, self.identity)),
                                **kwargs)
        # A range of blank lines has no rows to infer dtypes from: it takes the sample's.
        if frame.empty:
            frame = self.meta
        frame = frame[self.columns]
        expected = self.meta.dtypes[self.columns]
        if not frame.dtypes.equals(expected):
            try:
                frame = frame.astype(expected.to_dict())
            except (TypeError, ValueError) as e:
                found = {c: str(t) for c, t in frame.dtypes.items() if t != expected[c]}
                raise ValueError(f"rows {start}..{end} of {os.fsdecode(self.path)!r} have dtypes {found}, unlike "
                                 f"the sample's; give read_csv dtype= for these columns") from e
        return frame


def read_csv(path, partitions, quote='"', *, mode="pread", window_bytes=DEFAULT_WINDOW_BYTES, threads=0,
             sample=256_000, storage_options=None, **pandas_kwargs):
    """A dask.dataframe of the CSV file at `path`, one partition per range of a
    quote-aware plan, each parsed by pandas.read_csv on the worker that reads it.

    With `quote` (one character, '"' by default; None for a file whose fields
    never hold a line end) a line end inside a quoted field does not end a
    record, so no partition starts inside one: the frame has the rows of
    pandas.read_csv of the whole file, whatever `partitions` is. The header
    is read once, here on the client, and put before every partition's bytes;
    the frame's columns and dtypes come from pandas reading the first
    `sample` bytes of rows, as Dask's own read_csv does. Other keywords go to
    pandas.read_csv; those that need the whole file (index_col, nrows,
    skiprows, skipfooter, chunksize, iterator, compression) are refused.
    The file must be in an encoding where a line end is the byte b"\\n" (or
    the `lineterminator` given).
    """
    import dask.dataframe
    import pandas

    for name, (advice, harmless) in _CSV_REFUSED.items():
        if name in pandas_kwargs and not _same(pandas_kwargs[name], harmless):
            raise ValueError(f"quarnel.dask.read_csv does not take {name}={pandas_kwargs[name]!r}: {advice}")
    q = _quote(quote.encode("ascii") if isinstance(quote, str) else quote)
    kwargs = dict(pandas_kwargs)
    if q is not None:
        if kwargs.setdefault("quotechar", chr(q)) != chr(q):
            raise ValueError(f"quotechar {kwargs['quotechar']!r} differs from quote {chr(q)!r}: the plan "
                             f"and pandas must agree on what a quoted field is")
    encoding = kwargs.get("encoding") or "utf-8"
    terminator = kwargs.get("lineterminator") or "\n"
    delimiter = terminator.encode(encoding)
    if len(delimiter) != 1:
        raise ValueError(f"encoding {encoding!r} does not write the line end {terminator!r} as one byte")
    header_row = kwargs.get("header", "infer")
    if header_row not in ("infer", 0, None):
        raise ValueError(f"header must be 0, None or 'infer', not {header_row!r}")
    has_header = header_row == 0 or (header_row == "infer" and kwargs.get("names") is None)

    plan = _Plan(path, partitions, delimiter, storage_options, quote=q, threads=threads, mode=mode,
                 window_bytes=window_bytes)
    size = plan.identity[0]
    if size == 0:
        pandas.read_csv(io.BytesIO(b""), **kwargs)  # raises what pandas raises for an empty file
    quote_byte = None if q is None else bytes([q])
    header_end, head = _head(plan.path, plan.identity, size, sample, delimiter, quote_byte,
                             kwargs.get("skip_blank_lines", True))
    if not has_header:
        header_end = 0
    header = head[:header_end]
    meta = pandas.read_csv(io.BytesIO(head), **kwargs).iloc[:0]

    # The header's end is a record end, so it is where the first range's rows start.
    ranges = [(max(start, header_end), end) for start, end in plan.ranges if end > header_end]
    ranges = ranges or [(header_end, header_end)]
    token = plan.token("read-csv", header, sorted(kwargs.items(), key=lambda item: item[0]))
    # from_map, not from_delayed: its reading tasks form one layer that
    # several results computed together share, instead of each result
    # parsing every partition again, and whose columns Dask can narrow.
    reader = _CSVPartitions(plan.path, plan.identity, header, kwargs, meta, plain=not pandas_kwargs)
    return dask.dataframe.from_map(reader, ranges, meta=meta, label="quarnel-read-csv", token=token,
                                   enforce_metadata=False)  # the reader returns meta's columns and dtypes
