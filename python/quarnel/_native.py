"""Finding libquarnel_core and declaring its C interface for ctypes.

The library is loaded on first use, not on import, so that processes which
only read planned ranges (cluster workers, pool workers) never need it.
"""

import ctypes
import os
import threading
from pathlib import Path

from . import _errors

SONAME = "libquarnel_core.so.1"
ABI_MAJOR = 1  # the high half of mmap_engine_abi_version()

# Build directories of a source checkout, relative to the repository root, in
# the order scripts/main.sh and scripts/test.sh create them. The sanitizer
# build is left out: its library only loads under the sanitizer runtime.
_BUILD_DIRS = ("build/release", "build/gcc", "build")


class ByteRange(ctypes.Structure):
    _fields_ = [("start", ctypes.c_uint64), ("end", ctypes.c_uint64)]


class ChunkRef(ctypes.Structure):
    _fields_ = [("ptr", ctypes.c_void_p), ("len", ctypes.c_uint64)]


class CsvDialect(ctypes.Structure):
    """MmapEngineCsvDialect: optional bytes are -1 when unset."""
    _fields_ = [("sep", ctypes.c_uint8), ("quotechar", ctypes.c_uint8), ("quoting", ctypes.c_uint8),
                ("doublequote", ctypes.c_uint8), ("escapechar", ctypes.c_int16), ("comment", ctypes.c_int16),
                ("lineterminator", ctypes.c_int16), ("skipinitialspace", ctypes.c_uint8),
                ("skip_blank_lines", ctypes.c_uint8)]


class PlanOptions(ctypes.Structure):
    """MmapEnginePlanOptions, whose first member is its own size."""
    _fields_ = [("struct_size", ctypes.c_uint64), ("requested_partitions", ctypes.c_uint64),
                ("delimiter", ctypes.c_char_p), ("delimiter_len", ctypes.c_uint64),
                ("window_bytes", ctypes.c_uint64), ("source_mode", ctypes.c_int32), ("threads", ctypes.c_uint32),
                ("rule", ctypes.c_uint32), ("csv", CsvDialect)]


assert ctypes.sizeof(ByteRange) == 16 and ctypes.sizeof(ChunkRef) == 16
assert ctypes.sizeof(CsvDialect) == 12 and ctypes.sizeof(PlanOptions) == 64

# Values of PlanOptions.rule and the bits of mmap_engine_features().
RULE_DELIMITER, RULE_QUOTE_PARITY, RULE_CSV = 0, 1, 2
FEATURE_PLAN_OBJECTS, FEATURE_CSV, FEATURE_READ_CALLBACK = 1 << 0, 1 << 1, 1 << 2
FEATURE_CSV_SUMMARY = 1 << 3
# ---- QUARNEL_1.2: options filled by the library ----
FEATURE_OPTIONS_INIT = 1 << 4

# mmap_engine_read_fn; a Python callback that raised returns READ_FAILED.
READ_FN = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64,
                           ctypes.POINTER(ctypes.c_uint8), ctypes.POINTER(ctypes.c_uint64))
READ_FAILED = -1


def read_callback(read):
    """(a READ_FN over read(offset, length) -> bytes, the list of the
    exceptions it caught): a read that raises ends the library's call with
    READ_FAILED, and the caller raises the exception again as itself. The
    library may call it from its own threads."""
    failures = []

    def callback(context, offset, length, buffer, bytes_read):
        try:
            data = read(offset, length)
            ctypes.memmove(buffer, data, min(len(data), length))  # never past the buffer; the library
            bytes_read[0] = len(data)                              # refuses an overlong count
            return 0
        except BaseException as e:  # noqa: B902 - carried to the caller, whatever it is
            failures.append(e)
            return READ_FAILED

    return READ_FN(callback), failures

_u64 = ctypes.c_uint64
_handle = ctypes.c_void_p
_bytes = ctypes.c_char_p
_plan = ctypes.c_void_p
_options = ctypes.POINTER(PlanOptions)
_index = ctypes.c_void_p

# Every export this package calls. The ones after the first interface came
# with the feature bits below, which a library loaded here must all have.
_PROTOTYPES = {
    "mmap_engine_abi_version": (ctypes.c_uint32, []),
    "mmap_engine_capabilities": (ctypes.c_uint32, []),
    "mmap_engine_last_error": (ctypes.c_char_p, []),
    "mmap_engine_last_os_error": (ctypes.c_int32, []),
    "mmap_engine_open": (_handle, [_bytes]),
    "mmap_engine_free": (None, [_handle]),
    "mmap_engine_scan_fixed": (_u64, [_handle, _u64]),
    "mmap_engine_get_chunk": (ctypes.c_int32, [_handle, _u64, ctypes.POINTER(ChunkRef)]),
    "mmap_engine_scan_chunks_ex": (_u64, [_handle, _u64, ctypes.c_uint8]),
    "mmap_engine_scan_chunks_pattern": (_u64, [_handle, _u64, _bytes, _u64]),
    "mmap_engine_partition_records": (_u64, [_handle, _u64, ctypes.c_uint8]),
    "mmap_engine_partition_records_pattern": (_u64, [_handle, _u64, _bytes, _u64]),
    "mmap_engine_partition_records_quoted": (
        _u64, [_handle, _u64, _bytes, _u64, ctypes.c_uint8, ctypes.c_uint32]),
    # Plan objects (QUARNEL_1.1)
    "mmap_engine_interface_version": (ctypes.c_uint32, []),
    "mmap_engine_features": (ctypes.c_uint64, []),
    "mmap_engine_plan_path": (_plan, [_bytes, _options]),
    "mmap_engine_partition_with_options": (_u64, [_handle, _options]),
    "mmap_engine_plan_count": (_u64, [_plan]),
    "mmap_engine_plan_ranges": (ctypes.c_void_p, [_plan]),
    "mmap_engine_plan_free": (None, [_plan]),
    "mmap_engine_plan_reader": (_plan, [_u64, READ_FN, ctypes.c_void_p, _options]),
    "mmap_engine_csv_summary_size": (_u64, []),
    "mmap_engine_csv_summarize": (ctypes.c_int32, [_bytes, _u64, _u64, _options, ctypes.c_char_p, _u64]),
    "mmap_engine_plan_csv_summaries": (_plan, [_u64, _bytes, _u64, _options]),
    "mmap_engine_plan_bytes": (_plan, [_bytes, _u64, _options]),
    # Options filled by the library (QUARNEL_1.2)
    "mmap_engine_plan_options_init": (ctypes.c_int32, [_options, _u64]),
    # Compressed files (QUARNEL_1.3)
    "mmap_engine_detect_compression": (ctypes.c_int32, [_bytes]),
    "mmap_engine_index_build": (_index, [_bytes, ctypes.c_int32, _u64, ctypes.c_uint32]),
    "mmap_engine_index_free": (None, [_index]),
    "mmap_engine_index_compression": (ctypes.c_int32, [_index]),
    "mmap_engine_index_decompressed_size": (_u64, [_index]),
    "mmap_engine_index_compressed_size": (_u64, [_index]),
    "mmap_engine_index_checkpoints": (_u64, [_index]),
    "mmap_engine_index_serialize": (ctypes.c_int32, [_index, ctypes.c_void_p, _u64, ctypes.POINTER(_u64)]),
    "mmap_engine_index_deserialize": (_index, [_bytes, _u64]),
    "mmap_engine_plan_compressed": (_plan, [_bytes, ctypes.c_int32, _index, _options]),
    "mmap_engine_read_compressed": (ctypes.c_int32, [_bytes, _index, _u64, _u64, ctypes.c_void_p, _u64]),
    "mmap_engine_index_build_reader": (_index, [_u64, READ_FN, ctypes.c_void_p, ctypes.c_int32, _u64,
                                                ctypes.c_uint32]),
    "mmap_engine_plan_compressed_reader": (_plan, [_u64, READ_FN, ctypes.c_void_p, _index, _options]),
    "mmap_engine_read_compressed_reader": (ctypes.c_int32, [_u64, READ_FN, ctypes.c_void_p, _index, _u64, _u64,
                                                            ctypes.c_void_p, _u64]),
    # Error kinds (QUARNEL_1.4)
    "mmap_engine_last_error_kind": (ctypes.c_int32, []),
    # The zstd window limit (QUARNEL_1.5)
    "mmap_engine_index_build_limited": (_index, [_bytes, ctypes.c_int32, _u64, ctypes.c_uint32, _u64]),
    "mmap_engine_read_compressed_limited": (ctypes.c_int32, [_bytes, _index, _u64, _u64, ctypes.c_void_p, _u64,
                                                             _u64]),
    "mmap_engine_index_build_reader_limited": (_index, [_u64, READ_FN, ctypes.c_void_p, ctypes.c_int32, _u64,
                                                        ctypes.c_uint32, _u64]),
    "mmap_engine_read_compressed_reader_limited": (ctypes.c_int32, [_u64, READ_FN, ctypes.c_void_p, _index, _u64,
                                                                    _u64, ctypes.c_void_p, _u64, _u64]),
}

FEATURE_COMPRESSED = 1 << 5
FEATURE_ERROR_KIND = 1 << 6
FEATURE_ZSTD_WINDOW_LIMIT = 1 << 7
COMPRESSION_INFER, COMPRESSION_NONE, COMPRESSION_GZIP, COMPRESSION_ZSTD = 0, 1, 2, 3

# The features this package is built on, by the names features() gives them.
FEATURES = {"plan_objects": FEATURE_PLAN_OBJECTS, "csv": FEATURE_CSV, "read_callback": FEATURE_READ_CALLBACK,
            "csv_summary": FEATURE_CSV_SUMMARY, "options_init": FEATURE_OPTIONS_INIT,
            "compressed": FEATURE_COMPRESSED, "error_kind": FEATURE_ERROR_KIND,
            "zstd_window_limit": FEATURE_ZSTD_WINDOW_LIMIT}

_lock = threading.Lock()
_library = None


def _renew_lock():
    # A thread loading the library while another forked would leave the
    # child's first call waiting for ever on a lock nobody holds any more.
    global _lock
    _lock = threading.Lock()


os.register_at_fork(after_in_child=_renew_lock)


def candidates():
    """Where the library is looked for, in order.

    QUARNEL_CORE_LIB, when set, is the only place. Otherwise: beside this
    package, the build directories of a source checkout, and finally the
    system's loader path (an installed library, by its SONAME).
    """
    explicit = os.environ.get("QUARNEL_CORE_LIB")
    if explicit:
        return [explicit]
    here = Path(__file__).resolve().parent
    repo = here.parent.parent
    places = [str(here / SONAME), str(here / "libquarnel_core.so")]
    places += [str(repo / d / SONAME) for d in _BUILD_DIRS]
    places.append(SONAME)
    return places


def _declare(lib):
    abi = lib.mmap_engine_abi_version
    abi.restype, abi.argtypes = ctypes.c_uint32, []
    if abi() >> 16 != ABI_MAJOR:
        raise OSError(f"{lib._name}: interface version {abi():#x}, this package speaks {ABI_MAJOR}.x")
    missing = [name for name in _PROTOTYPES if not hasattr(lib, name)]
    if not missing:
        lib.mmap_engine_features.restype = ctypes.c_uint64
        bits = lib.mmap_engine_features()
        missing = [name for name, bit in FEATURES.items() if not bits & bit]
    if missing:
        raise OSError(f"{lib._name} lacks what this package is built on ({', '.join(missing)}): it is an older "
                      f"libquarnel_core; build the one of this package's version ({ABI_MAJOR}.x with every feature)")
    for name, (restype, argtypes) in _PROTOTYPES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def library():
    """The loaded library, loading it on the first call."""
    global _library
    if _library is not None:
        return _library
    with _lock:
        if _library is None:
            tried = []
            for place in candidates():
                if os.sep in place and not os.path.exists(place):
                    tried.append(f"{place}: not there")
                    continue
                try:
                    _library = _declare(ctypes.CDLL(place))
                    break
                except (OSError, AttributeError) as e:
                    tried.append(f"{place}: {e}")
            else:
                raise OSError("cannot load libquarnel_core (set QUARNEL_CORE_LIB to its path); tried:\n  "
                              + "\n  ".join(tried))
    return _library


def error_text(lib):
    """This thread's error text, or None."""
    text = lib.mmap_engine_last_error()
    return None if text is None else text.decode("utf-8", "replace")


def features(lib):
    """The FEATURE_* bits of the library."""
    return lib.mmap_engine_features()


def default_options(lib=None):
    """PlanOptions at full size with the library's defaults
    (mmap_engine_plan_options_init), which no binding repeats."""
    lib = lib if lib is not None else library()
    options = PlanOptions()
    if lib.mmap_engine_plan_options_init(ctypes.byref(options), ctypes.sizeof(options)) != 0:
        raise _errors.last_error(lib, None)
    return options


def plan_options(rule, partitions, delimiter=b"\n", *, mode=None, window_bytes=None, threads=None, dialect=None):
    """The library's default PlanOptions with these members set (None keeps
    the default). The delimiter bytes stay referenced by the struct."""
    options = default_options()
    options.rule = rule
    options.requested_partitions = partitions
    options.delimiter = delimiter
    options.delimiter_len = len(delimiter)
    for name, value in (("source_mode", mode), ("window_bytes", window_bytes), ("threads", threads),
                        ("csv", dialect)):
        if value is not None:
            setattr(options, name, value)
    return options


def take_plan(lib, plan):
    """The (start, end) pairs of a plan object, which this frees."""
    try:
        n = lib.mmap_engine_plan_count(plan)
        if n == 0:
            return []
        flat = (ctypes.c_uint64 * (2 * n)).from_address(lib.mmap_engine_plan_ranges(plan))[:]
        return list(zip(flat[0::2], flat[1::2]))
    finally:
        lib.mmap_engine_plan_free(plan)


def record_options(partitions, delimiter, quote=None, *, mode=None, window_bytes=None, threads=None):
    """The options of a records plan: the delimiter rule, or with `quote` (a
    byte value) the quote rule, whose quote byte rides in the dialect."""
    rule = RULE_DELIMITER if quote is None else RULE_QUOTE_PARITY
    options = plan_options(rule, partitions, delimiter, mode=mode, window_bytes=window_bytes, threads=threads)
    if quote is not None:
        options.csv.quotechar = quote
    return options


def delimiter_of(options):
    """The delimiter bytes of `options`, NUL bytes and all."""
    address = ctypes.c_void_p.from_buffer(options, PlanOptions.delimiter.offset).value
    return ctypes.string_at(address, options.delimiter_len) if options.delimiter_len else b""


def csv_options(partitions, dialect, *, mode=None, window_bytes=None, threads=None):
    """The options of a CSV plan in `dialect` (a CsvDialect)."""
    return plan_options(RULE_CSV, partitions, mode=mode, window_bytes=window_bytes, threads=threads,
                        dialect=dialect)


def plan_path(lib, encoded_path, options, filename):
    """One plan of the file at `encoded_path`, read out and freed."""
    plan = lib.mmap_engine_plan_path(encoded_path, options)
    if not plan:
        raise _errors.last_error(lib, filename)
    return take_plan(lib, plan)


def plan_reader(lib, size, read, name, options):
    """Ranges planned by the library by `options` over read(offset, length)
    -> bytes, the `size` bytes of `name`.

    The library calls back into Python (from its own threads too, when
    options.threads > 1); an exception raised by `read` ends the plan and is
    raised here again as itself, with its traceback.
    """
    reader, failures = read_callback(read)
    plan = lib.mmap_engine_plan_reader(size, reader, None, ctypes.byref(options))
    if failures:
        take_plan(lib, plan)  # frees it; NULL after a failed read
        raise failures[0]
    if not plan:
        raise _errors.last_error(lib, name)
    return take_plan(lib, plan)
