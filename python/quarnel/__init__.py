"""quarnel: cut large files into byte ranges that end just after a record delimiter.

A thin ctypes layer over libquarnel_core's C interface; every rule about
boundaries and arguments is the library's, and so is every error text.

    import quarnel

    with quarnel.Engine("events.jsonl") as engine:
        engine.partition_records(8)               # at most 8, each ending after b"\n"
        for chunk in engine.chunks():
            ...                                   # chunk: read-only memoryview, no copy

    for start, end in quarnel.plan_ranges("events.jsonl", 64):
        data = quarnel.read_range("events.jsonl", start, end)

The library is found through QUARNEL_CORE_LIB, beside this package, in a
source checkout's build directory, or on the system's loader path.
"""

import ctypes
import operator
import os

from . import _native

__all__ = ["Engine", "Error", "plan_ranges", "read_range", "abi_version", "DEFAULT_WINDOW_BYTES"]

DEFAULT_WINDOW_BYTES = 1 << 20  # window of mode "windowed"; the library needs at least 64 KiB

_MODES = {"mmap": 0, "windowed": 1, "pread": 2}
_U64_LIMIT = 1 << 64


class Error(Exception):
    """A failure reported by libquarnel_core; str(error) is the library's text."""


def abi_version():
    """The library's interface version (0x10005 for this interface)."""
    return _native.library().mmap_engine_abi_version()


# -- conversions at the ctypes edge --------------------------------------------
# These only make Python values representable in C; the library judges them.

def _u64(value, name):
    value = operator.index(value)
    if not 0 <= value < _U64_LIMIT:
        raise OverflowError(f"{name} must fit in an unsigned 64-bit integer, got {value}")
    return value


def _path(path):
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("embedded null byte")  # C would see a shorter path
    return encoded


def _delimiter(delimiter):
    """Delimiter bytes from bytes-like or an int byte value."""
    if isinstance(delimiter, int):
        return bytes([delimiter])  # ValueError outside 0..255
    if isinstance(delimiter, (bytes, bytearray, memoryview)):
        return bytes(delimiter)
    raise TypeError(f"delimiter must be bytes or an int byte value, not {type(delimiter).__name__}")


def _mode(mode):
    # An unknown mode goes to the library as -1, which names the valid ones.
    if isinstance(mode, str):
        return _MODES.get(mode, -1)
    mode = operator.index(mode)
    return mode if -(1 << 31) <= mode < (1 << 31) else -1


def _raise_last_error(lib):
    raise Error(_native.last_error(lib) or "libquarnel_core reported a failure without a text")


# -- the handle ----------------------------------------------------------------

class _Handle:
    """Owns one CEngineHandle and frees it when the last reference goes.

    References are held by the open Engine and by every chunk view, so the
    mapping outlives the `with` block for as long as a view of it is alive.
    """

    __slots__ = ("lib", "ptr")

    def __init__(self, lib, ptr):
        self.lib = lib
        self.ptr = ptr

    def __del__(self):
        ptr, self.ptr = self.ptr, None
        if ptr:
            self.lib.mmap_engine_free(ptr)


def _view(handle, ref):
    """A read-only memoryview of a chunk that keeps `handle` alive."""
    array = (ctypes.c_char * ref.len).from_address(ref.ptr)
    array._quarnel_handle = handle
    return memoryview(array).cast("B").toreadonly()


class Engine:
    """One file mapped whole, read-only, with its current chunk table.

    Use it as a context manager, or call close(). The scans return the size of
    the new table (0 for an empty file) and raise Error, keeping the previous
    table, on failure. Chunks are zero-copy, read-only memoryviews into the
    mapping; each keeps the mapping alive, also after close() and after a
    later scan. A closed engine passes a null handle, which the library
    refuses with "handle is null".

    Threads: chunk() and chunks() may run on several threads at once; a scan
    or close() must not overlap any other call on the same engine.
    """

    def __init__(self, path):
        lib = _native.library()
        ptr = lib.mmap_engine_open(_path(path))
        if not ptr:
            _raise_last_error(lib)
        self._lib = lib
        self._handle = _Handle(lib, ptr)
        self._size = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Gives up this engine's hold on the mapping; live views keep theirs."""
        self._handle = None
        self._size = 0

    @property
    def closed(self):
        return self._handle is None

    def __len__(self):
        """The size of the current table."""
        return self._size

    def _call(self, function, *args):
        handle = self._handle  # held for the call, whatever close() does meanwhile
        count = function(handle.ptr if handle is not None else None, *args)
        if count == 0 and _native.last_error(self._lib) is not None:
            _raise_last_error(self._lib)
        self._size = count
        return count

    def scan_fixed(self, size):
        """Fixed pieces of `size` bytes (0 counts as 1), delimiters ignored."""
        return self._call(self._lib.mmap_engine_scan_fixed, _u64(size, "size"))

    def scan_chunks(self, size, delimiter=b"\n"):
        """Chunks that run at least `size` bytes, then to just after a delimiter."""
        size = _u64(size, "size")
        d = _delimiter(delimiter)
        if len(d) == 1:
            return self._call(self._lib.mmap_engine_scan_chunks_ex, size, d[0])
        return self._call(self._lib.mmap_engine_scan_chunks_pattern, size, d, len(d))

    def partition_records(self, partitions, delimiter=b"\n"):
        """At most `partitions` balanced partitions, each ending after a delimiter."""
        partitions = _u64(partitions, "partitions")
        d = _delimiter(delimiter)
        if len(d) == 1:
            return self._call(self._lib.mmap_engine_partition_records, partitions, d[0])
        return self._call(self._lib.mmap_engine_partition_records_pattern, partitions, d, len(d))

    def _chunk_ref(self, handle, index):
        ref = _native.ChunkRef()
        ptr = handle.ptr if handle is not None else None
        if self._lib.mmap_engine_get_chunk(ptr, _u64(index, "index"), ctypes.byref(ref)) != 0:
            _raise_last_error(self._lib)
        return ref

    def chunk(self, index):
        """Chunk `index` of the current table as a read-only memoryview."""
        handle = self._handle
        return _view(handle, self._chunk_ref(handle, index))

    def chunks(self):
        """Iterates over the current table's chunks as read-only memoryviews."""
        handle = self._handle
        for index in range(self._size):
            yield _view(handle, self._chunk_ref(handle, index))

    def ranges(self):
        """The current table as (start, end) file offsets."""
        handle = self._handle
        refs = [self._chunk_ref(handle, i) for i in range(self._size)]
        base = refs[0].ptr if refs else 0
        return [(r.ptr - base, r.ptr - base + r.len) for r in refs]


# -- planning by path ----------------------------------------------------------

def plan_ranges(path, partitions, delimiter=b"\n", mode="pread", window_bytes=DEFAULT_WINDOW_BYTES):
    """Plans at most `partitions` balanced partitions of the file at `path`.

    Returns a list of (start, end) offsets: contiguous, from 0 to the file's
    length, each but the last ending just after a delimiter. `mode` is how
    the file is read: "pread" (positioned reads, nothing mapped), "windowed"
    (one mapped window of `window_bytes`) or "mmap" (the whole file mapped).
    Nothing stays open afterwards. Raises Error with the library's text.
    """
    lib = _native.library()
    args = (_path(path), _u64(partitions, "partitions"))
    d = _delimiter(delimiter)
    tail = (d, len(d), _mode(mode), _u64(window_bytes, "window_bytes"))
    count = ctypes.c_uint64(0)
    flat, capacity = None, 0
    while True:  # asks again for as long as the file grows between calls
        status = lib.mmap_engine_plan_partition_ranges(*args, *tail, flat, capacity, ctypes.byref(count))
        if status == 0:
            n = count.value
            values = flat[: 2 * n] if n else []
            return list(zip(values[0::2], values[1::2]))
        if status != -2:
            _raise_last_error(lib)
        capacity = count.value
        flat = (ctypes.c_uint64 * (2 * capacity))()


def read_range(path, start, end):
    """The bytes [start, end) of the file at `path`, read with positioned reads.

    This is what a worker runs for one planned range: it opens the file
    itself, reads exactly its range and needs nothing from the library.
    Raises EOFError when the file ends before `end` (it shrank since the
    plan was made).
    """
    if not 0 <= start <= end:
        raise ValueError(f"bad range [{start}, {end})")
    parts = []
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        offset = start
        while offset < end:
            part = os.pread(fd, min(end - offset, 1 << 30), offset)
            if not part:
                raise EOFError(f"{os.fsdecode(path)} ends at {offset}, before the planned end {end}")
            parts.append(part)
            offset += len(part)
    finally:
        os.close(fd)
    return parts[0] if len(parts) == 1 else b"".join(parts)
