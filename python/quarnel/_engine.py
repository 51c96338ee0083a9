"""Engine: one file mapped whole, and its chunks as read-only views that
own their mapping."""

import csv as _csv
import ctypes
import gc
import os
import threading
import weakref

from . import _args, _errors, _native

# -- read-only views that own their mapping -------------------------------------
# A chunk is a memoryview over the library's read-only mapping. Everything
# reachable from it must be read-only too (a write is a SIGSEGV), and what
# keeps the mapping alive must not be detachable. A memoryview made by
# PyMemoryView_FromMemory is read-only and has no exporter (.obj is None);
# its managed buffer, which every slice and every re-export of the view
# shares and which is freed with the last of them, releases the Py_buffer
# it holds with PyBuffer_Release. Putting a reference to the handle into
# that Py_buffer's obj ties the mapping to the last view, with no Python
# attribute to delete and nothing writable to reach. The two structs are
# CPython's, from Include/cpython/memoryobject.h; the layout is checked on a
# known view before the first use.

class _PyBuffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p), ("strides", ctypes.c_void_p),
                ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p)]


class _ManagedBuffer(ctypes.Structure):
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                ("flags", ctypes.c_int), ("exports", ctypes.c_ssize_t), ("master", _PyBuffer)]


class _MemoryView(ctypes.Structure):
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p), ("ob_size", ctypes.c_ssize_t),
                ("mbuf", ctypes.c_void_p)]


_PyBUF_READ = 0x100
_MBUF_OFFSET = _MemoryView.mbuf.offset
_MASTER_OBJ_OFFSET = _ManagedBuffer.master.offset + _PyBuffer.obj.offset
_pointer_at = ctypes.c_void_p.from_address
_view_api = None
_view_api_lock = threading.Lock()


def _load_view_api():
    api = ctypes.pythonapi
    from_memory = api.PyMemoryView_FromMemory
    from_memory.restype = ctypes.py_object
    from_memory.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t, ctypes.c_int]
    incref = api.Py_IncRef
    incref.restype = None
    incref.argtypes = [ctypes.py_object]

    probe = bytearray(b"quarnel layout probe")
    address = ctypes.addressof((ctypes.c_char * len(probe)).from_buffer(probe))
    view = memoryview(probe)
    managed = gc.get_referents(view)
    layout = _MemoryView.from_address(id(view))
    ok = (len(managed) == 1 and type(managed[0]).__name__ == "managedbuffer" and layout.mbuf == id(managed[0]))
    if ok:
        master = _ManagedBuffer.from_address(layout.mbuf).master
        ok = master.obj == id(probe) and master.buf == address and master.len == len(probe)
    view.release()
    if not ok:
        raise RuntimeError("quarnel cannot make read-only chunk views on this Python: its memoryview "
                           "layout is not CPython's")
    return from_memory, incref


def _view(handle, ref):
    """A read-only memoryview of a chunk whose last user keeps `handle` alive."""
    global _view_api
    if _view_api is None:
        with _view_api_lock:
            if _view_api is None:
                _view_api = _load_view_api()
    from_memory, incref = _view_api
    view = from_memory(ref.ptr, ref.len, _PyBUF_READ)
    managed = _pointer_at(id(view) + _MBUF_OFFSET).value
    incref(handle)  # released by PyBuffer_Release when the managed buffer goes
    _pointer_at(managed + _MASTER_OBJ_OFFSET).value = id(handle)
    return view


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


class Engine:
    """One file mapped whole, read-only, with its current chunk table.

    Use it as a context manager, or call close(). The scans return the size of
    the new table (0 for an empty file) and raise Error, keeping the previous
    table, on failure. Chunks are zero-copy, read-only memoryviews into the
    mapping; each keeps the mapping alive, also after close() and after a
    later scan, and nothing reachable from one is writable.

    Threads: any number may share an engine. Its calls take one lock, so a
    scan waits for chunk fetches and other scans, and they wait for it.
    A closed engine refuses every call but close() with the same Error,
    "engine is closed". An engine cannot be copied or pickled: open another
    on the same path. After os.fork() the child's engines have fresh locks;
    one that another thread was using at the fork refuses every call but
    close() with "engine was in use by another thread when this process
    forked, ...", instead of waiting for ever on the lost thread's lock.
    """

    def __init__(self, path):
        self._handle = None
        self._filename = os.fsdecode(path)
        self._lock = threading.Lock()
        self._busy_at_fork = False
        self._size = 0
        self._generation = 0  # counts the tables, so that an iterator can tell it is stale
        lib = _native.library()
        ptr = lib.mmap_engine_open(_args.path(path))
        if not ptr:
            raise _errors.last_error(lib, self._filename)
        self._lib = lib
        self._handle = _Handle(lib, ptr)
        _engines.add(self)

    def __enter__(self):
        self._open_handle()
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self._handle is None else f"{self._size} chunks"
        return f"<quarnel.Engine {self._filename!r}, {state}>"

    def __reduce_ex__(self, protocol):
        raise TypeError(f"a quarnel.Engine cannot be copied or pickled (it owns a mapping of "
                        f"{self._filename!r}); open another Engine on that path")

    def close(self):
        """Gives up this engine's hold on the mapping; live views keep theirs."""
        with self._lock:
            self._handle = None
            self._size = 0

    @property
    def closed(self):
        return self._handle is None

    @property
    def filename(self):
        return self._filename

    def _open_handle(self):
        handle = self._handle
        if handle is None:
            raise _errors.error("engine is closed", self._filename, kind=_errors.ErrorKind.INVALID_ARGUMENT)
        if self._busy_at_fork:
            raise _errors.error("engine was in use by another thread when this process forked, so its table may be "
                                "half replaced; open another Engine on that path in this process", self._filename,
                                kind=_errors.ErrorKind.LIMIT)
        return handle

    def _after_fork_in_child(self):
        # Only the forking thread lives on in the child: a lock another
        # thread held stays held for ever, and what it guarded may be half
        # done. A fresh lock for every engine; the busy ones refuse use.
        self._busy_at_fork = self._lock.locked()
        self._lock = threading.Lock()

    def __len__(self):
        """The size of the current table."""
        with self._lock:
            self._open_handle()
            return self._size

    def _scan(self, function, *args):
        with self._lock:
            handle = self._open_handle()
            count = function(handle.ptr, *args)
            if count == 0 and _native.error_text(self._lib) is not None:
                raise _errors.last_error(self._lib, self._filename)
            self._size = count
            self._generation += 1
            return count

    def scan_fixed(self, size):
        """Fixed pieces of `size` bytes (0 counts as 1), delimiters ignored."""
        return self._scan(self._lib.mmap_engine_scan_fixed, _args.u64(size, "size"))

    def scan_chunks(self, size, delimiter=b"\n"):
        """Chunks that run at least `size` bytes, then to just after a delimiter."""
        size = _args.u64(size, "size")
        d = _args.delimiter(delimiter)
        if len(d) == 1:
            return self._scan(self._lib.mmap_engine_scan_chunks_ex, size, d[0])
        return self._scan(self._lib.mmap_engine_scan_chunks_pattern, size, d, len(d))

    def partition_records(self, partitions, delimiter=b"\n", *, quote=None, threads=0):
        """At most `partitions` balanced partitions, each ending after a delimiter.

        With `quote` (one byte, such as b'"'), a delimiter counts only where
        the bytes before it hold an even number of quote bytes, so that
        quoted fields of CSV may hold the delimiter. `threads` is how many
        threads the library may start to count the quotes (0 or 1: the
        calling thread alone); it never changes the result, and the
        unquoted scans do not use it.
        """
        partitions = _args.partitions(partitions)
        d = _args.delimiter(delimiter)
        q = _args.quote(quote)
        threads = _args.u32(threads, "threads")
        if q is not None:
                return self._scan(self._lib.mmap_engine_partition_records_quoted, partitions, d, len(d), q, threads)
        if len(d) == 1:
            return self._scan(self._lib.mmap_engine_partition_records, partitions, d[0])
        return self._scan(self._lib.mmap_engine_partition_records_pattern, partitions, d, len(d))

    def partition_csv(self, partitions, *, sep=",", quotechar='"', quoting=_csv.QUOTE_MINIMAL, doublequote=True,
                      escapechar=None, comment=None, lineterminator=None, skipinitialspace=False,
                      skip_blank_lines=True, threads=0):
        """At most `partitions` balanced partitions, each starting where
        pandas' C parser starts a row of this file read with the same
        keywords (see plan_csv). Raises ValueError or TypeError naming the
        keyword for a dialect that cannot be planned, Error for the rest.
        """
        partitions = _args.partitions(partitions)
        dialect = _args.csv_dialect(sep, quotechar, quoting, doublequote, escapechar, comment, lineterminator,
                                    skipinitialspace, skip_blank_lines)
        options = _native.csv_options(partitions, dialect, threads=_args.u32(threads, "threads"))
        return self._scan(self._lib.mmap_engine_partition_with_options, options)

    def _chunk_ref(self, handle, index):
        ref = _native.ChunkRef()
        if self._lib.mmap_engine_get_chunk(handle.ptr, index, ctypes.byref(ref)) != 0:
            raise _errors.last_error(self._lib, self._filename)
        return ref

    def chunk(self, index):
        """Chunk `index` of the current table as a read-only memoryview."""
        index = _args.u64(index, "index")
        with self._lock:
            handle = self._open_handle()
            ref = self._chunk_ref(handle, index)
        return _view(handle, ref)

    def chunks(self):
        """An iterator over the current table's chunks as read-only memoryviews.

        It walks the table that was current when chunks() was called; once a
        later scan has replaced that table, its next step raises RuntimeError
        rather than mix two tables.
        """
        with self._lock:
            self._open_handle()
            return self._walk(self._generation, self._size)

    def _walk(self, generation, size):
        for index in range(size):
            with self._lock:
                handle = self._open_handle()
                if self._generation != generation:
                    raise RuntimeError(f"the chunk table of {self._filename!r} was replaced by a scan "
                                       f"during iteration; call chunks() again")
                ref = self._chunk_ref(handle, index)
            yield _view(handle, ref)

    def ranges(self):
        """The current table as (start, end) file offsets."""
        with self._lock:
            handle = self._open_handle()
            refs = [self._chunk_ref(handle, i) for i in range(self._size)]
        base = refs[0].ptr if refs else 0
        return [(r.ptr - base, r.ptr - base + r.len) for r in refs]


_engines = weakref.WeakSet()  # the open engines, whose locks a fork must renew


def _after_fork_in_child():
    global _view_api_lock
    _view_api_lock = threading.Lock()
    for engine in list(_engines):
        engine._after_fork_in_child()


os.register_at_fork(after_in_child=_after_fork_in_child)
