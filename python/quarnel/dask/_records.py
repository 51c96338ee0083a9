"""read_blocks and read_records: a file cut into planned ranges, each read
by one task on its worker."""

import glob
import os as _os

import dask as _dask
import dask.bag as _dask_bag

import quarnel

from .. import _args, _errors, _native, _plans, _remote
from . import _compressed


class Plan:
    """Ranges of one file, bound to its absolute path and to the size and
    modification time it had when the plan was made."""

    def __init__(self, path, partitions, delimiter, storage_options=None, **options):
        if _remote.is_url(path):  # -- a URL: planned over range reads, bound to its version --
            remote, self.ranges = _remote.plan_ranges(path, _native.record_options(
                _args.u64(partitions, "partitions"), _args.delimiter(delimiter), threads=0), storage_options)
            self.path, self.identity = path, _remote.identity(remote)
            return
        self.path = _os.path.abspath(_os.fspath(path))  # the client's folder, not the worker's
        st = _os.stat(self.path)  # before planning: a change while planning is a change too
        self.identity = (st.st_size, st.st_mtime_ns)
        compressed = _compressed.plan(self.path, self.identity, partitions, delimiter, options)
        if compressed is not None:  # gzip, zstd: indexed and planned by a task, each range read through the index
            self.identity, self.ranges = compressed
            return
        self.ranges = quarnel.plan_ranges(self.path, partitions, delimiter, **options)

    def token(self, kind, *parameters):
        """A token naming this plan, this file version and every parameter
        that changes what the tasks return."""
        return _dask.base.tokenize(self.path, self.identity, self.ranges, kind, *parameters)

    def key(self, kind, *parameters):
        return f"quarnel-{kind}-{self.token(kind, *parameters)}"


def read_checked(path, start, end, identity):
    """The bytes [start, end) of `path`, if it is still the file that was planned."""
    if isinstance(identity, _compressed.Indexed):  # -- gzip, zstd: the decompressed bytes --
        return _compressed.read(path, start, end, identity)
    if _remote.is_url(path):  # -- a URL: one range read, checked against the planned version --
        return _remote.read_checked(path, start, end, identity)
    fd = _os.open(path, _os.O_RDONLY | _os.O_CLOEXEC)
    try:
        st = _os.fstat(fd)  # the very file that is read, whatever replaced the name since
        _errors.check_unchanged(st, _os.fsdecode(path), *identity)
        return _plans.read_fd(fd, path, start, end)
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
    records = _split_records(read_checked(path, start, end, identity), delimiter)
    if encoding is not None:
        records = [r.decode(encoding, errors) for r in records]
    return records


def read_blocks(path, partitions, delimiter=b"\n", mode="pread", window_bytes=_args.DEFAULT_WINDOW_BYTES, *,
                storage_options=None):
    """One dask.delayed bytes object per planned range of the file at `path`.

    The plan is made now, on the client (at most `partitions` ranges, each but
    the last ending just after `delimiter`); each block is read when computed,
    on the worker that runs it. The blocks concatenate to the file.
    """
    plan = Plan(path, partitions, delimiter, storage_options, mode=mode, window_bytes=window_bytes)
    key = plan.key("block")
    return [
        _dask.delayed(read_checked, pure=True)(plan.path, start, end, plan.identity, dask_key_name=f"{key}-{i}")
        for i, (start, end) in enumerate(plan.ranges)
    ]


def read_records(path, partitions, delimiter=b"\n", mode="pread", window_bytes=_args.DEFAULT_WINDOW_BYTES,
                 encoding=None, errors="strict", *, storage_options=None):
    """A Dask bag with one partition per planned range, whose elements are the
    records of that range with their delimiter kept (as Dask's read_text keeps
    line ends): bytes, or str when `encoding` is given. An empty file gives
    one empty partition. `path` may be a glob or a list of paths (and
    URLs), as for read_csv: the files in order, `partitions` shared among
    them by size, each file at least one, no partition across two.

    A partition's records are read and split by one task on one worker. With a
    delimiter that can overlap itself (b"aa" in b"aaa") a record is cut where
    the plan's boundary falls, which may differ from splitting the whole file.
    """
    d = _args.delimiter(delimiter)
    if encoding is not None:
        _check_delimiter_in(d, encoding)
    found = paths(path, "read_records")
    counts = [partitions] if len(found) == 1 else shares([identity(p, storage_options)[0] for p in found], partitions)
    parts = []
    for each, count in zip(found, counts):
        plan = Plan(each, count, d, storage_options, mode=mode, window_bytes=window_bytes)
        key = plan.key("records", d, encoding, errors)
        ranges = plan.ranges or [(0, 0)]  # still one task, which checks the file is still empty
        parts += [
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


def paths(urlpath, caller):
    """The absolute local paths and the URLs that `urlpath` (a path, a glob,
    a URL or a list of them) names, in order."""
    items = list(urlpath) if isinstance(urlpath, (list, tuple)) else [urlpath]
    if not items:
        raise ValueError(f"{caller} needs a path, a glob or a list of them, not an empty list")
    found = []
    for item in items:
        item = _os.fsdecode(_os.fspath(item))
        if _remote.is_url(item):
            found.append(item)
        elif glob.has_magic(item) and not _os.path.exists(item):
            found += sorted(glob.glob(item))
        else:
            found.append(item)
    if not found:
        raise OSError(f"{urlpath} resolved to no files")
    for p in found:
        if not _remote.is_url(p) and _os.path.isdir(p):
            import errno

            raise IsADirectoryError(errno.EISDIR, _os.strerror(errno.EISDIR), p)  # as pandas says it
    return [p if _remote.is_url(p) else _os.path.abspath(p) for p in found]


def identity(path, storage_options):
    """The version of the file at `path` that a plan binds its tasks to:
    a URL's size and version tag, a local file's (size, mtime in ns)."""
    if _remote.is_url(path):
        return _remote.identity(_remote.RemoteFile(path, storage_options))
    st = _os.stat(path)  # before planning: a change while planning is a change too
    return st.st_size, st.st_mtime_ns


def shares(sizes, partitions):
    """`partitions` shared among files of `sizes` by size; each file gets
    at least one, and no range spans two files."""
    partitions = _args.integer(partitions, "partitions")
    if partitions <= 0:
        raise ValueError(f"partitions must be a positive integer, not {partitions}")
    total = sum(sizes)
    return [max(1, partitions * size // total) if total else 1 for size in sizes]
