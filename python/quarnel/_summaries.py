"""CSV plans made in pieces: the summaries of blocks, and the plan
composed from them.

A CSV plan needs the parser's state at each target, which depends on every
byte before it. Whoever holds a block of the file (a worker of a cluster)
summarises it; one place composes the summaries in order into the plan
plan_csv would make, without reading the file.
"""

import csv as _csv
import ctypes

from . import _args, _errors, _native


def dialect_of(sep=",", quotechar='"', quoting=_csv.QUOTE_MINIMAL, doublequote=True, escapechar=None,
               comment=None, lineterminator=None, skipinitialspace=False, skip_blank_lines=True):
    """The CsvDialect of pandas' keywords, as plan_csv takes them."""
    return _args.csv_dialect(sep, quotechar, quoting, doublequote, escapechar, comment, lineterminator,
                             skipinitialspace, skip_blank_lines)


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
    total = _args.u64(_args.integer(total, "total"), "total")
    count = min(_args.partitions(partitions), total)
    starts = [total * j // count for j in range(count)]
    return list(zip(starts, starts[1:] + [total]))


def csv_block_summary(data, offset, **dialect):
    """The summary of one block of a CSV file: `data` holds the block's
    bytes, which lie at byte `offset` of the file; `dialect` is pandas'
    keywords as plan_csv takes them (sep, quotechar, quoting, doublequote,
    escapechar, comment, lineterminator, skipinitialspace,
    skip_blank_lines). Returns bytes of a fixed size that any process with
    this library's version can compose (plan_csv_from_summaries), on any
    machine. Raises Error with the library's text."""
    lib = _native.library()
    data = _block_bytes(data)
    offset = _args.u64(_args.integer(offset, "offset"), "offset")
    options = _native.csv_options(1, dialect_of(**dialect))
    size = lib.mmap_engine_csv_summary_size()
    out = ctypes.create_string_buffer(size)
    if lib.mmap_engine_csv_summarize(data, len(data), offset, options, out, size) != 0:
        raise _errors.last_error(lib, None)
    return out.raw


def plan_csv_from_summaries(total, partitions, summaries, **dialect):
    """The plan plan_csv(path, partitions, **dialect) makes of a file of
    `total` bytes, composed from the summaries (csv_block_summary, same
    dialect) of consecutive blocks covering [0, total) in order, among whose
    starts is every partition target (csv_summary_blocks gives such blocks).
    A list of (start, end) offsets. Raises Error with the library's text when
    the summaries do not fit (another dialect, a gap, a target inside a
    block)."""
    lib = _native.library()
    total = _args.u64(_args.integer(total, "total"), "total")
    partitions = _args.partitions(partitions)
    options = _native.csv_options(partitions, dialect_of(**dialect))
    size = lib.mmap_engine_csv_summary_size()
    summaries = [_block_bytes(s) for s in summaries]
    for i, s in enumerate(summaries):
        if len(s) != size:
            raise _errors.argument_error(f"summary {i} holds {len(s)} bytes, not the {size} of a summary of this "
                                  f"library")
    plan = lib.mmap_engine_plan_csv_summaries(total, b"".join(summaries), len(summaries), options)
    if not plan:
        raise _errors.last_error(lib, None)
    return _native.take_plan(lib, plan)


def plan_csv_bytes(data, partitions, dialect):
    """plan_csv of a file holding `data`, planned in memory; `dialect` a
    CsvDialect."""
    lib = _native.library()
    data = _block_bytes(data)
    options = _native.csv_options(partitions, dialect)
    plan = lib.mmap_engine_plan_bytes(data, len(data), options)
    if not plan:
        raise _errors.last_error(lib, None)
    return _native.take_plan(lib, plan)
