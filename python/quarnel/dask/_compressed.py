"""gzip and zstd files in quarnel.dask: cut into several partitions, each
read through the file's index.

A compressed file is indexed once, by a task (on a worker of the default
distributed.Client, or wherever Dask's scheduler runs it without one), never
on the client: the index build decompresses and checks the whole file. Only
the index's bytes come back (about 0.5 % of a one-member gzip, 40 bytes a
checkpoint for BGZF and zstd), together with the decompressed size; the
file's plan is then made by tasks as well (quarnel.dask's block summaries
for CSV, one plan task for records), and every reading task gets the index
with its range and reads it with quarnel.read_range(..., index=).

The index travels as the file's identity, an Indexed tuple: (decompressed
size, modification time, compressed size, CRC of the index). The readers of
quarnel.dask take its first item as the size of the bytes they cut, as for
a plain file, and hand it back to the two readers below, which check the
file against it (its compressed size and modification time, as a plain
range is checked) before the library checks it against the index.
"""

import collections
import os
import threading
import zlib

import quarnel

from .. import _compressed, _errors, _native, _remote
from . import _tasks


class Indexed(tuple):
    """A compressed file's identity: (decompressed size, modification time
    in ns, compressed size, CRC-32 of the index), carrying the index's bytes."""

    def __new__(cls, decompressed, mtime_ns, compressed, data):
        self = super().__new__(cls, (decompressed, mtime_ns, compressed, zlib.crc32(data)))
        self.data = data
        return self

    def __reduce__(self):
        return (Indexed, (self[0], self[1], self[2], self.data))

    def __dask_tokenize__(self):
        return ("quarnel-indexed", tuple(self))

    def index(self):
        """The CompressedIndex, deserialised once in each process."""
        with _indexes_lock:
            index = _indexes.get(self)
            if index is not None:
                _indexes.move_to_end(self)
                return index
        index = quarnel.CompressedIndex.from_bytes(self.data)
        with _indexes_lock:
            _indexes[tuple(self)] = index
            while len(_indexes) > _KEPT:
                _indexes.popitem(last=False)
        return index


_KEPT = 8  # the indexes a worker keeps deserialised, by the file's identity
_indexes = collections.OrderedDict()
_indexes_lock = threading.Lock()


def _check(fd, path, size, mtime_ns):
    st = os.fstat(fd)  # the very file that is read, whatever replaced the name since
    _errors.check_unchanged(st, os.fsdecode(path), size, mtime_ns)


def read(path, start, end, identity):
    """The decompressed bytes [start, end) of the file at `path` (end None or
    past the end: to the end), if it is still the file that was indexed."""
    end = identity[0] if end is None else min(end, identity[0])
    start = min(start, end)
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        _check(fd, path, identity[2], identity[1])
    finally:
        os.close(fd)
    return quarnel.read_range(path, start, end, index=identity.index())


def _form(path, compression):
    """The library's compression value for `path` if quarnel cuts it, else
    None: any other compression (bz2, xz, zip) is read whole."""
    if _remote.is_url(path):
        return None
    if compression == "infer":
        form = _compressed.sniff(path)  # the first bytes, whatever the name says
    else:
        form = _compressed.compression_value(compression) if compression in ("gzip", "zstd") else None
    return form if form not in (None, _native.COMPRESSION_NONE) else None


def _build(path, form, stat, threads=0):
    """On a worker: (index bytes, decompressed size) of the file, if it still
    has the size and modification time `stat` that the client saw. BGZF
    blocks and zstd frames are decompressed on `threads` threads (0: the
    cores this worker may run on); a one-member gzip in one pass."""
    threads = threads or _tasks.threads()
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        _check(fd, path, *stat)
    finally:
        os.close(fd)
    index = _compressed.index_for(path, form, threads)  # a worker that indexed this version keeps it
    return index.to_bytes(), index.decompressed_size


def index_files(paths, identities, compression):
    """The identities of `paths`, those of the gzip and zstd files that the
    library cuts replaced by an Indexed one (their indexes built by tasks,
    all files at once), and the paths' forms ("gzip", "zstd" or None)."""
    forms = [_form(p, compression) for p in paths]
    todo = [i for i, f in enumerate(forms) if f is not None]
    if not todo:
        return identities, [None] * len(paths)
    built = _tasks.run([(_build, paths[i], _compressed.name_of(forms[i]), identities[i]) for i in todo])
    identities = list(identities)
    for i, (data, size) in zip(todo, built):
        identities[i] = _cached(paths[i], Indexed(size, identities[i][1], identities[i][0], data))
    return identities, [_compressed.name_of(f) for f in forms]


def _cached(path, identity):
    """Hands the index to this process's cache too, so that a plan made here
    (plan="client") does not index the file again."""
    st = os.stat(path)
    if (st.st_size, st.st_mtime_ns) == (identity[2], identity[1]):
        _compressed.keep(_compressed.file_key(path, "infer"), identity.index())
    return identity


# -- records and blocks ------------------------------------------------------------

def _index_and_plan(path, form, stat, partitions, delimiter, options):
    threads = options.get("threads") or _tasks.threads()
    data, size = _build(path, form, stat, threads)
    options = dict(options, threads=threads)
    index = _compressed.index_for(path, form, threads)  # the one _build kept
    return data, size, quarnel.plan_ranges(path, partitions, delimiter, index=index, **options)


def plan(path, stat, partitions, delimiter, options):
    """(Indexed identity, ranges) of a gzip or zstd file at `path`, both made
    by one task; None for a file quarnel does not cut."""
    form = _form(path, "infer")
    if form is None:
        return None
    [(data, size, ranges)] = _tasks.run([(_index_and_plan, path, _compressed.name_of(form), stat, partitions,
                                          delimiter, options)])
    return Indexed(size, stat[1], stat[0], data), ranges
