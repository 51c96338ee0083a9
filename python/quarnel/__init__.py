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

A gzip or zstd file (told by its first bytes) is planned and read in its
decompressed bytes through a CompressedIndex, built once and kept beside the
file (see docs/compression.md). A URL (https://, s3://, any fsspec protocol)
is planned over range reads. quarnel.dask reads files on a Dask cluster, one
planned range per task: read_blocks, read_records, and read_csv with the rows
of pandas.read_csv.

Failures raise quarnel.Error (also the matching OSError or ValueError) with
the library's text and an ErrorKind in `kind`.

The library is found through QUARNEL_CORE_LIB, beside this package, in a
source checkout's build directory, or on the system's loader path.
"""

from . import _native
from ._compressed import CompressedIndex
from ._engine import Engine
from ._errors import Error, ErrorKind
from ._args import DEFAULT_WINDOW_BYTES
from ._plans import plan_csv, plan_ranges, read_range
from ._summaries import csv_block_summary, csv_summary_blocks, plan_csv_from_summaries

__all__ = ["Engine", "Error", "ErrorKind", "plan_ranges", "plan_csv", "read_range", "CompressedIndex", "abi_version",
           "features", "csv_summary_blocks", "csv_block_summary", "plan_csv_from_summaries", "DEFAULT_WINDOW_BYTES"]
__version__ = "1.0.5"  # the project's version, as in CMakeLists.txt


def abi_version():
    """The library's interface version (0x10005 for this interface)."""
    return _native.library().mmap_engine_abi_version()


_FEATURE_NAMES = ("plan_objects", "csv", "read_callback", "csv_summary", "compressed", "error_kind",
                  "zstd_window_limit")


def features():
    """The names of the loaded library's optional features: "plan_objects"
    (plans made once), "csv" (plan_csv and Engine.partition_csv),
    "read_callback" (plans of URLs), "csv_summary" (csv_block_summary and
    plan_csv_from_summaries), "compressed" (gzip and zstd files,
    CompressedIndex), "error_kind" (Error.kind as the library tells it) and
    "zstd_window_limit" (the zstd_window_limit keyword of CompressedIndex.build
    and read_range).
    This package loads only a library that has them all."""
    bits = _native.features(_native.library())
    return frozenset(name for name in _FEATURE_NAMES if bits & _native.FEATURES[name])


for _name in __all__:
    # The public names are the package's, wherever they are written.
    _value = globals()[_name]
    if hasattr(_value, "__module__") and not isinstance(_value, int):
        try:
            _value.__module__ = __name__
        except (AttributeError, TypeError):
            pass
del _name, _value


def __dir__():
    # The public names and the submodules, not the modules this one imports.
    modules = [name for name in ("dask",) if name in globals()]
    return sorted(__all__ + modules + ["__version__", "__doc__", "__file__", "__name__", "__path__"])
