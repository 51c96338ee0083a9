"""Plans by path or URL, and the read of one planned range."""

import csv as _csv
import os

from . import _args, _compressed, _native, _remote
from ._errors import argument_error


def plan_ranges(path, partitions, delimiter=b"\n", *, quote=None, threads=0, mode="pread",
                window_bytes=_args.DEFAULT_WINDOW_BYTES, storage_options=None, compression="infer", index=None):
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
    if _remote.is_url(path):  # -- a URL: planned over range reads (quarnel._remote) --
        compressed = _compressed.url_form(path, compression, index, storage_options) != _native.COMPRESSION_NONE
        partitions = _args.partitions(partitions) if compressed else _args.u64(partitions, "partitions")
        options = _native.record_options(partitions, _args.delimiter(delimiter), _args.quote(quote),
                                         threads=_args.u32(threads, "threads"))
        if compressed:
            return _compressed.plan_url(path, options, compression, index, storage_options)
        return _remote.plan_ranges(path, options, storage_options)[1]
    encoded, partitions = _args.path(path), _args.partitions(partitions)
    d, q, threads = _args.delimiter(delimiter), _args.quote(quote), _args.u32(threads, "threads")
    mode = _args.mode(mode)
    options = _native.record_options(partitions, d, q, mode=mode, window_bytes=_args.window_bytes(window_bytes, mode),
                                     threads=threads)
    return _plan_local(path, encoded, options, compression, index)


def plan_csv(path, partitions, *, sep=",", quotechar='"', quoting=_csv.QUOTE_MINIMAL, doublequote=True,
             escapechar=None, comment=None, lineterminator=None, skipinitialspace=False, skip_blank_lines=True,
             mode="pread", threads=0, window_bytes=_args.DEFAULT_WINDOW_BYTES, storage_options=None,
             compression="infer", index=None):
    """Plans at most `partitions` balanced partitions of the CSV file at
    `path`, each starting where pandas' C parser (engine="c") starts a row
    when it reads the file with the same keywords, so that pandas on each
    range alone (header=None) and the results joined read as the whole file.

    The keywords are pandas' own; a character is a one-character str or one
    byte. Returns a list of (start, end) offsets as plan_ranges does; `mode`,
    `window_bytes` and `threads` as there. Raises ValueError or TypeError
    naming the keyword for a dialect that pandas' C parser cannot take or the
    plan cannot express (a regex or multi-byte sep, sep='\\s+', which is
    delim_whitespace), and Error with the library's text otherwise.

    `path` may be a URL, read with fsspec and `storage_options` as by
    plan_ranges: the file is read front to back in range reads of 1 MiB.
    `compression` and `index` are as for plan_ranges: a gzip or zstd file is
    planned in its decompressed bytes.
    """
    if _remote.is_url(path):  # -- a URL: planned over range reads (quarnel._remote) --
        options = _native.csv_options(_args.u64(partitions, "partitions"), _args.csv_dialect(
            sep, quotechar, quoting, doublequote, escapechar, comment, lineterminator, skipinitialspace,
            skip_blank_lines), threads=_args.u32(threads, "threads"))
        if _compressed.url_form(path, compression, index, storage_options) != _native.COMPRESSION_NONE:
            return _compressed.plan_url(path, options, compression, index, storage_options)
        return _remote.plan(path, storage_options, options)[1]
    encoded, partitions = _args.path(path), _args.partitions(partitions)
    dialect = _args.csv_dialect(sep, quotechar, quoting, doublequote, escapechar, comment, lineterminator,
                                skipinitialspace, skip_blank_lines)
    mode = _args.mode(mode)
    options = _native.csv_options(partitions, dialect, mode=mode, threads=_args.u32(threads, "threads"),
                                  window_bytes=_args.window_bytes(window_bytes, mode))
    return _plan_local(path, encoded, options, compression, index)


def _plan_local(path, encoded, options, compression, index):
    """The plan by `options` of a local file: of its decompressed bytes when
    `index` or its first bytes (or `compression`) say it is compressed."""
    form = _compressed.index_form(index) if index is not None else _compressed.form_of(path, compression)
    if form != _native.COMPRESSION_NONE:
        return _compressed.plan(path, options, compression, index)
    return _native.plan_path(_native.library(), encoded, options, os.fsdecode(path))


def read_range(path, start, end, *, storage_options=None, compression="infer", index=None, zstd_window_limit=0):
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
    `zstd_window_limit` is as for CompressedIndex.build (0: the index's own
    limit, or the default 128 MiB for an index read back from bytes).
    """
    start, end = _args.u64(start, "start"), _args.u64(end, "end")
    zstd_window_limit = _args.u64(zstd_window_limit, "zstd_window_limit")
    if start > end:
        raise argument_error(f"start must not be past end, not start={start}, end={end}")
    if _remote.is_url(path):
        if _compressed.url_form(path, compression, index, storage_options) != _native.COMPRESSION_NONE:
            return _compressed.read_url(path, start, end, compression, index, storage_options, zstd_window_limit)
        return _remote.RemoteFile(path, storage_options).read(start, end)
    if index is not None:
        _compressed.index_form(index, compression, os.fsdecode(path))  # refused as plan_ranges refuses it
        return _compressed.read(path, start, end, compression, index, zstd_window_limit)
    form = _compressed.sniff(path) if compression == "infer" else _compressed.compression_value(compression)
    if form != _native.COMPRESSION_NONE:
        return _compressed.read(path, start, end, compression, index, zstd_window_limit)
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        return read_fd(fd, path, start, end)
    finally:
        os.close(fd)


def read_fd(fd, path, start, end):
    """The bytes [start, end) of the open file `fd` (named `path`); EOFError
    when it ends sooner."""
    parts = []
    offset = start
    while offset < end:
        part = os.pread(fd, min(end - offset, 1 << 30), offset)
        if not part:
            raise EOFError(f"{os.fsdecode(path)!r} ends at {offset}, before the planned end {end}")
        parts.append(part)
        offset += len(part)
    return parts[0] if len(parts) == 1 else b"".join(parts)
