"""quarnel: cut large files into byte ranges that end just after a record delimiter.

A thin ctypes layer over libquarnel_core's C interface; every rule about
boundaries and arguments is the library's, and so is every error text.

    import quarnel

    with quarnel.Engine("events.jsonl") as engine:
        engine.partition_records(8)               # at most 8, each ending after b"\\n"
        for chunk in engine.chunks():
            ...                                   # chunk: read-only memoryview, no copy

    for start, end in quarnel.plan_ranges("events.jsonl", 64):
        data = quarnel.read_range("events.jsonl", start, end)

    rows = quarnel.plan_csv("sales.csv", 64, sep=";")   # where pandas starts a row

The library is found through QUARNEL_CORE_LIB, beside this package, in a
source checkout's build directory, or on the system's loader path.
"""

import csv as _csv
import ctypes
import errno as _errno
import gc
import operator
import os
import stat as _stat
import sys
import threading
import weakref

from . import _compressed, _native, _remote
from ._compressed import CompressedIndex

__all__ = ["Engine", "Error", "plan_ranges", "plan_csv", "read_range", "CompressedIndex", "abi_version", "features",
           "csv_summary_blocks", "csv_block_summary", "plan_csv_from_summaries", "DEFAULT_WINDOW_BYTES"]
__version__ = "1.0.5"  # the project's version, as in CMakeLists.txt

DEFAULT_WINDOW_BYTES = 1 << 20  # window of mode "windowed"; the library needs at least 64 KiB

_MODES = {"mmap": 0, "windowed": 1, "pread": 2}
_MIN_WINDOW_BYTES = 1 << 16
_U64_LIMIT = 1 << 64
_U32_LIMIT = 1 << 32


# -- errors --------------------------------------------------------------------

class Error(Exception):
    """A failure reported by libquarnel_core, or refused by this package.

    `text` is the library's own text, `filename` the file the failure
    concerns (or None); str(error) adds the reason and the file to the text.
    A failure behind which the library found an operating-system error is
    also the matching OSError (FileNotFoundError, PermissionError, ... or
    OSError itself), with `errno`, `strerror` and `filename` set, so
    `except FileNotFoundError` catches a missing file. Those classes are
    Error.FileNotFoundError, Error.PermissionError, and so on.
    """

    def __str__(self):
        message = self.__dict__.get("message")
        return message if message is not None else super().__str__()


def _os_error_bases():
    """OSError and every subclass that Python itself picks for some errno."""
    bases = {OSError}
    for number in _errno.errorcode:
        bases.add(type(OSError(number, "")))
    return sorted(bases, key=lambda base: base.__name__)


for _base in _os_error_bases():
    # Nested under Error so that they pickle by name without shadowing the
    # built-in names in this module.
    setattr(Error, _base.__name__, type(_base.__name__, (Error, _base), {
        "__module__": __name__, "__qualname__": f"Error.{_base.__name__}",
        "__doc__": f"quarnel.Error that is also a {_base.__name__}."}))
del _base
Error.ValueError = type("ValueError", (Error, ValueError), {
    "__module__": __name__, "__qualname__": "Error.ValueError",
    "__doc__": "quarnel.Error that is also a ValueError: an argument refused before any call."})

_OPEN_FAILED = "failed to open or map file"
_NO_OFFSETS = "file is a FIFO or socket, which has no size and cannot be mapped or read at an offset"


def _error(text, filename=None, os_error=0, detail=None):
    """The Error for `text` about `filename`, with the reason behind it."""
    message = text if detail is None else f"{text}: {detail}"
    if os_error and f"(os error {os_error})" not in text:
        message += f": {os.strerror(os_error)} (os error {os_error})"
    if filename is not None:
        message += f": {filename!r}"
    if os_error:
        error = getattr(Error, type(OSError(os_error, "")).__name__)(os_error, os.strerror(os_error), filename)
    else:
        error = Error(message)
        error.filename = filename
    error.text = text
    error.message = message
    return error


def _last_error(lib, filename):
    """This thread's last failure in the library as an Error.

    "failed to open or map file" is one text for every cause; a FIFO or a
    socket behind it is named as the positioned-read road names it.
    """
    os_error = _native.last_os_error(lib)  # read first: it is per thread, like the text
    text = _native.last_error(lib) or "libquarnel_core reported a failure without a text"
    detail = None
    if os_error in (_errno.ESPIPE, _errno.ENXIO) and filename is not None and text.endswith(_OPEN_FAILED):
        try:
            mode = os.stat(filename).st_mode
        except (OSError, ValueError):
            mode = 0
        if _stat.S_ISFIFO(mode) or _stat.S_ISSOCK(mode):
            detail = _NO_OFFSETS
    return _error(text, filename, os_error, detail)


def abi_version():
    """The library's interface version (0x10005 for this interface)."""
    return _native.library().mmap_engine_abi_version()


_FEATURE_NAMES = {"plan_objects": _native.FEATURE_PLAN_OBJECTS, "csv": _native.FEATURE_CSV,
                  "read_callback": _native.FEATURE_READ_CALLBACK, "csv_summary": _native.FEATURE_CSV_SUMMARY,
                  "compressed": _native.FEATURE_COMPRESSED}


def features():
    """The names of the loaded library's optional features: "plan_objects"
    (plans made once, which plan_ranges uses when it can), "csv" (plan_csv
    and Engine.partition_csv), "read_callback", "csv_summary"
    (csv_block_summary and plan_csv_from_summaries) and "compressed" (gzip
    and zstd files, CompressedIndex). Empty from a library that predates
    them."""
    bits = _native.features(_native.library())
    return frozenset(name for name, bit in _FEATURE_NAMES.items() if bits & bit)


# -- conversions at the ctypes edge --------------------------------------------
# These only make Python values representable in C; the library judges them.
# bool is an int to Python, but True as a delimiter, mode or count is a
# mistake, never a request for byte 1 or mode 1.

def _is_bool(value):
    """True for Python's bool and numpy's, which operator.index would take as 0 or 1."""
    if isinstance(value, bool):
        return True
    numpy = sys.modules.get("numpy")  # a numpy bool can only exist once numpy is imported
    return numpy is not None and isinstance(value, numpy.bool_)


def _integer(value, name):
    """An int from an int or an integral numpy scalar; bools of either kind refused."""
    if _is_bool(value):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def _argument_error(message):
    """A refused argument: ValueError, and quarnel.Error like the library's own refusals."""
    error = Error.ValueError(message)
    error.text, error.message, error.filename = message, message, None
    return error


def _partitions(value):
    value = _integer(value, "partitions")
    if value <= 0:
        raise _argument_error(f"partitions must be a positive integer, not {value}")
    return _u64(value, "partitions")


def _u64(value, name):
    value = _integer(value, name)
    if not 0 <= value < _U64_LIMIT:
        raise OverflowError(f"{name} must fit in an unsigned 64-bit integer, got {value}")
    return value


def _u32(value, name):
    value = _integer(value, name)
    if not 0 <= value < _U32_LIMIT:
        raise OverflowError(f"{name} must fit in an unsigned 32-bit integer, got {value}")
    return value


def _path(path):
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError(f"embedded null byte in path {os.fsdecode(encoded)!r}")  # C would see a shorter path
    return encoded


def _byte_string(value, name):
    """Bytes from bytes-like or an int byte value (a numpy integer too)."""
    if _is_bool(value):
        raise TypeError(f"{name} must be bytes or an int byte value, not bool")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be bytes or an int byte value, not {type(value).__name__}") from None
    if not 0 <= number <= 255:
        raise ValueError(f"{name} must be a byte value in 0..255, got {number}")
    return bytes([number])


def _delimiter(delimiter):
    d = _byte_string(delimiter, "delimiter")
    if not d:
        raise _argument_error("delimiter must not be empty")
    return d


def _quote(quote):
    """None (no quote rule) or the quote byte's value."""
    if quote is None:
        return None
    q = _byte_string(quote, "quote")
    if len(q) != 1:
        raise ValueError(f"quote must be one byte, got {len(q)}")
    return q[0]


def _csv_byte(value, name):
    """A character pandas takes, as the one byte it stands for: a str of one
    ASCII character or one-byte bytes."""
    if isinstance(value, str):
        encoded = value.encode("utf-8")
        if len(value) == 1 and len(encoded) == 1:
            return encoded[0]
        if len(value) == 1:
            raise _argument_error(f"{name}={value!r} is {len(encoded)} bytes in UTF-8; pandas' C parser and "
                                  f"quarnel's CSV plans take a {name} of one byte")
        raise _argument_error(f"{name} must be one character, got {value!r}")
    if isinstance(value, (bytes, bytearray)):
        if len(value) == 1:
            return value[0]
        raise _argument_error(f"{name} must be one byte, got {bytes(value)!r}")
    raise TypeError(f"{name} must be a one-character str or one byte, not {type(value).__name__}")


def _csv_optional_byte(value, name):
    return -1 if value is None else _csv_byte(value, name)


def _csv_dialect(sep, quotechar, quoting, doublequote, escapechar, comment, lineterminator,
                 skipinitialspace, skip_blank_lines):
    """The C dialect for pandas' keywords, refusing (with the keyword and the
    reason) what pandas' C parser cannot take or the CSV machine cannot
    express. The library judges the rest."""
    if sep is None:
        raise _argument_error("sep=None asks pandas to sniff the separator with its python engine; quarnel's CSV "
                              "plans follow the C parser and need the separator")
    if sep == "\\s+" or sep == b"\\s+":
        raise _argument_error("sep='\\s+' is delim_whitespace (a run of blanks separates fields), which "
                              "quarnel's CSV plans cannot express")
    if isinstance(sep, (str, bytes, bytearray)) and len(sep) > 1:
        raise _argument_error(f"sep={sep!r} is a regular expression to pandas (more than one character), which "
                              f"the C parser cannot take and quarnel's CSV plans cannot express")
    if isinstance(quoting, bool):
        quoting = int(quoting)  # as pandas takes it: True is csv.QUOTE_ALL
    elif not isinstance(quoting, int):
        raise TypeError(f"quoting must be one of the csv.QUOTE_* values, not {type(quoting).__name__}")
    if quoting not in (_csv.QUOTE_MINIMAL, _csv.QUOTE_ALL, _csv.QUOTE_NONNUMERIC, _csv.QUOTE_NONE):
        raise _argument_error(f"quoting must be one of csv.QUOTE_MINIMAL, QUOTE_ALL, QUOTE_NONNUMERIC or "
                              f"QUOTE_NONE, got {quoting!r}")
    quoted = quoting != _csv.QUOTE_NONE
    if quotechar is None or quotechar in ("", b""):
        if quoted:
            raise _argument_error("quotechar must be set unless quoting is csv.QUOTE_NONE")
        quotechar = '"'
    return _native.CsvDialect(
        sep=_csv_byte(sep, "sep"), quotechar=_csv_byte(quotechar, "quotechar"), quoting=int(quoted),
        doublequote=int(bool(doublequote)), escapechar=_csv_optional_byte(escapechar, "escapechar"),
        comment=_csv_optional_byte(comment, "comment"),
        lineterminator=_csv_optional_byte(lineterminator, "lineterminator"),
        skipinitialspace=int(bool(skipinitialspace)), skip_blank_lines=int(bool(skip_blank_lines)))


_CSV_MISSING = "rule 2 (csv) is not in this library"


def _csv_options(lib, filename, partitions, dialect, threads, mode=2, window_bytes=DEFAULT_WINDOW_BYTES):
    """Options of rule 2, or the library's refusal when it has no CSV plans
    (one that predates them says the same)."""
    if not _native.features(lib) & _native.FEATURE_CSV:
        raise _error(_CSV_MISSING, filename)
    return _native.plan_options(_native.RULE_CSV, partitions, b"\n", mode=mode, window_bytes=window_bytes,
                                threads=threads, dialect=dialect)


def _mode(mode):
    """The library's number for a mode given by name ("pread") or number (2)."""
    if isinstance(mode, str):
        if mode in _MODES:
            return _MODES[mode]
    elif _integer(mode, "mode") in _MODES.values():
        return operator.index(mode)
    raise _argument_error(f"mode must be 'mmap', 'windowed' or 'pread', not {mode!r}")


def _window_bytes(window_bytes, mode):
    window_bytes = _u64(window_bytes, "window_bytes")
    if mode == _MODES["windowed"] and window_bytes < _MIN_WINDOW_BYTES:
        raise _argument_error(f"window_bytes must be at least {_MIN_WINDOW_BYTES} (64 KiB) with "
                              f"mode='windowed', not {window_bytes}")
    return window_bytes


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
        ptr = lib.mmap_engine_open(_path(path))
        if not ptr:
            raise _last_error(lib, self._filename)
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
            raise _error("engine is closed", self._filename)
        if self._busy_at_fork:
            raise _error("engine was in use by another thread when this process forked, so its table may be "
                         "half replaced; open another Engine on that path in this process", self._filename)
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
            if count == 0 and _native.last_error(self._lib) is not None:
                raise _last_error(self._lib, self._filename)
            self._size = count
            self._generation += 1
            return count

    def scan_fixed(self, size):
        """Fixed pieces of `size` bytes (0 counts as 1), delimiters ignored."""
        return self._scan(self._lib.mmap_engine_scan_fixed, _u64(size, "size"))

    def scan_chunks(self, size, delimiter=b"\n"):
        """Chunks that run at least `size` bytes, then to just after a delimiter."""
        size = _u64(size, "size")
        d = _delimiter(delimiter)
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
        partitions = _partitions(partitions)
        d = _delimiter(delimiter)
        q = _quote(quote)
        threads = _u32(threads, "threads")
        if q is not None:
            function = _native.later_export(self._lib, "mmap_engine_partition_records_quoted")
            return self._scan(function, partitions, d, len(d), q, threads)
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
        partitions = _partitions(partitions)
        dialect = _csv_dialect(sep, quotechar, quoting, doublequote, escapechar, comment, lineterminator,
                               skipinitialspace, skip_blank_lines)
        options = _csv_options(self._lib, self._filename, partitions, dialect, _u32(threads, "threads"))
        return self._scan(self._lib.mmap_engine_partition_with_options, options)

    def _chunk_ref(self, handle, index):
        ref = _native.ChunkRef()
        if self._lib.mmap_engine_get_chunk(handle.ptr, index, ctypes.byref(ref)) != 0:
            raise _last_error(self._lib, self._filename)
        return ref

    def chunk(self, index):
        """Chunk `index` of the current table as a read-only memoryview."""
        index = _u64(index, "index")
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


# -- planning by path ----------------------------------------------------------

def plan_ranges(path, partitions, delimiter=b"\n", *, quote=None, threads=0, mode="pread",
                window_bytes=DEFAULT_WINDOW_BYTES, storage_options=None, compression="infer", index=None):
    """Plans at most `partitions` balanced partitions of the file at `path`.

    Returns a list of (start, end) offsets: contiguous, from 0 to the file's
    length, each but the last ending just after a delimiter. With `quote`
    (one byte, such as b'"'), only a delimiter after an even number of quote
    bytes ends a record, so CSV fields in quotes may hold the delimiter;
    `threads` is how many threads the library may start to count the quotes
    (0 or 1: the calling thread alone). `mode` is how the file is read:
    "pread" (positioned reads, nothing mapped), "windowed" (one mapped window
    of `window_bytes`) or "mmap" (the whole file mapped). Nothing stays open
    afterwards. Raises Error with the library's text, the reason and the path.

    `path` may be a URL (http://, https://, memory://, file://, or any
    protocol fsspec knows), opened with fsspec and `storage_options`: then
    the plan is made over range reads of the object as it was when opened
    (`mode` and `window_bytes` do not apply), and an exception raised while
    reading reaches the caller as itself.

    A gzip or zstd file (told by its first bytes: `compression="infer"`; or
    "gzip", "zstd", None for bytes as they are) is planned in its
    decompressed bytes, through `index` (a CompressedIndex) or one this
    process builds and keeps (see docs/compression.md). Behind a URL,
    "infer" looks at the first bytes of objects named .gz, .zst, .bgz and
    the like; name the compression for others.
    """
    # -- URLs: planned over range reads (quarnel._remote) --
    if _remote.is_url(path):
        if _compressed.url_form(path, compression, index, storage_options) != _native.COMPRESSION_NONE:
            rule = _native.RULE_DELIMITER if _quote(quote) is None else _native.RULE_QUOTE_PARITY
            options = _native.plan_options(rule, _partitions(partitions), _delimiter(delimiter),
                                           threads=_u32(threads, "threads"))
            if _quote(quote) is not None:
                options.csv.quotechar = _quote(quote)
            return _compressed.plan_url(path, options, compression, index, storage_options)
        return _remote.plan_ranges(path, _u64(partitions, "partitions"), _delimiter(delimiter), _quote(quote),
                                   _u32(threads, "threads"), storage_options)[1]
    filename = os.fsdecode(path)
    lib = _native.library()
    encoded, partitions = _path(path), _partitions(partitions)
    d = _delimiter(delimiter)
    q = _quote(quote)
    threads = _u32(threads, "threads")
    mode = _mode(mode)
    window_bytes = _window_bytes(window_bytes, mode)
    if _compressed_form(path, compression, index) != _native.COMPRESSION_NONE:
        rule = _native.RULE_DELIMITER if q is None else _native.RULE_QUOTE_PARITY
        options = _native.plan_options(rule, partitions, d, mode=mode, window_bytes=window_bytes, threads=threads)
        if q is not None:
            options.csv.quotechar = q
        return _compressed.plan(path, options, compression, index)
    if _native.features(lib) & _native.FEATURE_PLAN_OBJECTS:
        rule = _native.RULE_DELIMITER if q is None else _native.RULE_QUOTE_PARITY
        options = _native.plan_options(rule, partitions, d, mode=mode, window_bytes=window_bytes, threads=threads)
        if q is not None:
            options.csv.quotechar = q
        return _plan_once(lib, encoded, options, filename)
    if q is None:
        function = lib.mmap_engine_plan_partition_ranges
        args = (encoded, partitions, d, len(d), mode, window_bytes)
    else:
        function = _native.later_export(lib, "mmap_engine_plan_partition_ranges_quoted")
        args = (encoded, partitions, d, len(d), q, mode, window_bytes, threads)
    return _plan_into_buffer(lib, function, args, partitions, filename)


def plan_csv(path, partitions, *, sep=",", quotechar='"', quoting=_csv.QUOTE_MINIMAL, doublequote=True,
             escapechar=None, comment=None, lineterminator=None, skipinitialspace=False, skip_blank_lines=True,
             mode="pread", threads=0, window_bytes=DEFAULT_WINDOW_BYTES, storage_options=None, compression="infer",
             index=None):
    """Plans at most `partitions` balanced partitions of the CSV file at
    `path`, each starting where pandas' C parser (engine="c") starts a row
    when it reads the file with the same keywords, so that pandas on each
    range alone (header=None) and the results joined read as the whole file.

    The keywords are pandas' own; a character is a one-character str or one
    byte. Returns a list of (start, end) offsets as plan_ranges does; `mode`,
    `window_bytes` and `threads` as there. Raises ValueError or TypeError
    naming the keyword for a dialect that pandas' C parser cannot take or the
    plan cannot express (a regex or multi-byte sep, sep='\\s+', which is
    delim_whitespace), and Error with the library's text otherwise, also
    "rule 2 (csv) is not in this library" from a library without CSV plans
    (see features()).

    `path` may be a URL, read with fsspec and `storage_options` as by
    plan_ranges: the file is read front to back in range reads of 1 MiB.
    `compression` and `index` are as for plan_ranges: a gzip or zstd file is
    planned in its decompressed bytes.
    """
    # -- URLs: planned over range reads (quarnel._remote) --
    if _remote.is_url(path):
        dialect = _csv_dialect(sep, quotechar, quoting, doublequote, escapechar, comment, lineterminator,
                               skipinitialspace, skip_blank_lines)
        options = _csv_options(_native.library(), path, _u64(partitions, "partitions"), dialect,
                               _u32(threads, "threads"))
        if _compressed.url_form(path, compression, index, storage_options) != _native.COMPRESSION_NONE:
            return _compressed.plan_url(path, options, compression, index, storage_options)
        return _remote.plan(path, storage_options, options)[1]
    filename = os.fsdecode(path)
    lib = _native.library()
    encoded, partitions = _path(path), _partitions(partitions)
    dialect = _csv_dialect(sep, quotechar, quoting, doublequote, escapechar, comment, lineterminator,
                           skipinitialspace, skip_blank_lines)
    mode = _mode(mode)
    options = _csv_options(lib, filename, partitions, dialect, _u32(threads, "threads"), mode,
                           _window_bytes(window_bytes, mode))
    if _compressed_form(path, compression, index) != _native.COMPRESSION_NONE:
        return _compressed.plan(path, options, compression, index)
    return _plan_once(lib, encoded, options, filename)


def _compressed_form(path, compression, index):
    """How to plan `path`: the index's form, or the one its first bytes (or
    `compression`) name."""
    if index is not None:
        if not isinstance(index, CompressedIndex):
            raise TypeError(f"index must be a quarnel.CompressedIndex, not {type(index).__name__}")
        return _native.COMPRESSION_GZIP if index.compression == "gzip" else _native.COMPRESSION_ZSTD
    return _compressed.form_of(path, compression)


# -- CSV plans made in pieces -----------------------------------------------------
# A CSV plan needs the parser's state at each target, which depends on every
# byte before it. Whoever holds a block of the file (a worker of a cluster)
# summarises it; one place composes the summaries in order into the plan
# plan_csv would make, without reading the file.

_CSV_SUMMARY_MISSING = "CSV summaries are not in this library"


def _dialect_keywords(sep=",", quotechar='"', quoting=_csv.QUOTE_MINIMAL, doublequote=True, escapechar=None,
                      comment=None, lineterminator=None, skipinitialspace=False, skip_blank_lines=True):
    return _csv_dialect(sep, quotechar, quoting, doublequote, escapechar, comment, lineterminator,
                        skipinitialspace, skip_blank_lines)


def _summary_library():
    lib = _native.library()
    if not _native.features(lib) & _native.FEATURE_CSV_SUMMARY:
        raise _error(_CSV_SUMMARY_MISSING)
    return lib


def _block_bytes(data):
    if isinstance(data, bytes):
        return data
    if isinstance(data, (bytearray, memoryview)):
        return bytes(data)
    raise TypeError(f"data must be bytes, bytearray or memoryview, not {type(data).__name__}")


def csv_summary_blocks(total, partitions):
    """The blocks [start, end) whose summaries plan_csv_from_summaries needs
    for a plan of `partitions` over a file of `total` bytes: one from each
    partition target to the next, the last to the end; none for an empty
    file. Each block may be summarised by another process."""
    total = _u64(_integer(total, "total"), "total")
    count = min(_partitions(partitions), total)
    starts = [total * j // count for j in range(count)]
    return list(zip(starts, starts[1:] + [total]))


def csv_block_summary(data, offset, **dialect):
    """The summary of one block of a CSV file: `data` holds the block's
    bytes, which lie at byte `offset` of the file; `dialect` is pandas'
    keywords as plan_csv takes them (sep, quotechar, quoting, doublequote,
    escapechar, comment, lineterminator, skipinitialspace,
    skip_blank_lines). Returns bytes of a fixed size that any process with
    this library's version can compose (plan_csv_from_summaries), on any
    machine. Raises Error with the library's text, also "CSV summaries are
    not in this library" (see features())."""
    lib = _summary_library()
    data = _block_bytes(data)
    offset = _u64(_integer(offset, "offset"), "offset")
    options = _native.plan_options(_native.RULE_CSV, 1, dialect=_dialect_keywords(**dialect))
    size = lib.mmap_engine_csv_summary_size()
    out = ctypes.create_string_buffer(size)
    if lib.mmap_engine_csv_summarize(data, len(data), offset, options, out, size) != 0:
        raise _last_error(lib, None)
    return out.raw


def plan_csv_from_summaries(total, partitions, summaries, **dialect):
    """The plan plan_csv(path, partitions, **dialect) makes of a file of
    `total` bytes, composed from the summaries (csv_block_summary, same
    dialect) of consecutive blocks covering [0, total) in order, among whose
    starts is every partition target (csv_summary_blocks gives such blocks).
    A list of (start, end) offsets. Raises Error with the library's text when
    the summaries do not fit (another dialect, a gap, a target inside a
    block)."""
    lib = _summary_library()
    total = _u64(_integer(total, "total"), "total")
    partitions = _partitions(partitions)
    options = _native.plan_options(_native.RULE_CSV, partitions, dialect=_dialect_keywords(**dialect))
    size = lib.mmap_engine_csv_summary_size()
    summaries = [_block_bytes(s) for s in summaries]
    for i, s in enumerate(summaries):
        if len(s) != size:
            raise _argument_error(f"summary {i} holds {len(s)} bytes, not the {size} of a summary of this "
                                  f"library")
    plan = lib.mmap_engine_plan_csv_summaries(total, b"".join(summaries), len(summaries), options)
    if not plan:
        raise _last_error(lib, None)
    return _native.take_plan(lib, plan)


def _plan_csv_bytes(data, partitions, dialect):
    """plan_csv of a file holding `data`, planned in memory; `dialect` from
    _csv_dialect. None from a library without plans of bytes."""
    lib = _native.library()
    if not _native.features(lib) & _native.FEATURE_CSV_SUMMARY:
        return None
    data = _block_bytes(data)
    options = _native.plan_options(_native.RULE_CSV, partitions, dialect=dialect)
    plan = lib.mmap_engine_plan_bytes(data, len(data), options)
    if not plan:
        raise _last_error(lib, None)
    return _native.take_plan(lib, plan)


def _plan_once(lib, encoded_path, options, filename):
    """One plan into a plan object, read out and freed."""
    plan = lib.mmap_engine_plan_path(encoded_path, options)
    if not plan:
        raise _last_error(lib, filename)
    return _native.take_plan(lib, plan)


# A library that predates plan objects: room for this many ranges makes one
# call enough (a plan never holds more ranges than requested); a larger
# request asks for the count first, at most _COUNTED_CALLS calls while the
# file grows.
_ONE_CALL_ROOM = 1 << 16
_COUNTED_CALLS = 8


def _plan_into_buffer(lib, function, args, partitions, filename):
    count = ctypes.c_uint64(0)
    capacity = partitions if partitions <= _ONE_CALL_ROOM else 0
    for _ in range(_COUNTED_CALLS):
        flat = (ctypes.c_uint64 * (2 * capacity))() if capacity else None
        status = function(*args, flat, capacity, ctypes.byref(count))
        if status == 0:
            n = count.value
            values = flat[: 2 * n] if n else []
            return list(zip(values[0::2], values[1::2]))
        if status != -2:
            raise _last_error(lib, filename)
        capacity = count.value
    raise _error(f"range planning failed: the file kept growing; no whole plan in {_COUNTED_CALLS} calls",
                 filename)


def read_range(path, start, end, *, storage_options=None, compression="infer", index=None):
    """The bytes [start, end) of the file at `path`, read with positioned reads.

    This is what a worker runs for one planned range: it opens the file
    itself, reads exactly its range and needs nothing from the library.
    Raises EOFError when the file ends before `end` (it shrank since the
    plan was made). A URL is read with one range read through fsspec and
    `storage_options`.

    A gzip or zstd file (by its first bytes, or as `compression` says) is
    read in its decompressed bytes, from the checkpoint of `index` (a
    CompressedIndex; without one, the process builds one and keeps it) at or
    before `start`: the library is loaded for those. Raises Error when the
    file changed since it was indexed or does not decompress.
    """
    start, end = _u64(start, "start"), _u64(end, "end")
    if start > end:
        raise _argument_error(f"start must not be past end, not start={start}, end={end}")
    if _remote.is_url(path):
        if _compressed.url_form(path, compression, index, storage_options) != _native.COMPRESSION_NONE:
            return _compressed.read_url(path, start, end, compression, index, storage_options)
        return _remote.RemoteFile(path, storage_options).read(start, end)
    if index is not None:
        _compressed_form(path, compression, index)  # the type check
        return _compressed.read(path, start, end, compression, index)
    form = _compressed.sniff(path) if compression == "infer" else _compressed.compression_value(compression)
    if form != _native.COMPRESSION_NONE:
        return _compressed.read(path, start, end, compression, index)
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        return _read_fd(fd, path, start, end)
    finally:
        os.close(fd)


def _read_fd(fd, path, start, end):
    parts = []
    offset = start
    while offset < end:
        part = os.pread(fd, min(end - offset, 1 << 30), offset)
        if not part:
            raise EOFError(f"{os.fsdecode(path)!r} ends at {offset}, before the planned end {end}")
        parts.append(part)
        offset += len(part)
    return parts[0] if len(parts) == 1 else b"".join(parts)


def __dir__():
    # The public names and the submodules, not the modules this one imports.
    modules = [name for name in ("dask",) if name in globals()]
    return sorted(__all__ + modules + ["__version__", "__doc__", "__file__", "__name__", "__path__"])


# -- planning over a read callback (URLs) ---------------------------------------

def _plan_reader(lib, size, read, name, options):
    """Ranges planned by the library by `options` over read(offset, length)
    -> bytes, the `size` bytes of `name`.

    The library calls back into Python (from its own threads too, when
    options.threads > 1); an exception raised by `read` ends the plan and is
    raised here again as itself, with its traceback.
    """
    function = _native.later_export(lib, "mmap_engine_plan_reader")
    reader, failures = _native.read_callback(read)
    plan = function(_u64(size, "size"), reader, None, ctypes.byref(options))
    if failures:
        _native.take_plan(lib, plan)  # frees it; NULL after a failed read
        raise failures[0]
    if not plan:
        raise _last_error(lib, name)
    return _native.take_plan(lib, plan)
