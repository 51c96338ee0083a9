"""Compressed files: the index object, and what plan_ranges, plan_csv and
read_range do with a gzip or zstd file.

A file is told by its first bytes (compression="infer", as pandas infers),
and planned and read in its decompressed bytes through an index: built once
(by the library, which decompresses and checks the whole file), kept as
bytes beside the file, and handed to every read. Without an explicit index a
process keeps the few it built last, keyed by the file's identity, so that a
plan and the reads of its ranges index the file once.
"""

import collections
import ctypes
import os
import threading
import typing

from . import _args, _errors, _native, _remote


class Form(typing.NamedTuple):
    """A compressed form the library reads: its keyword, its C value, and
    whether a file's first bytes are of it."""
    name: str
    value: int
    starts: typing.Callable[[bytes], bool]


def _zstd_frame(head):
    # A zstd frame, or a skippable frame (magic 0x184D2A50 to 0x184D2A5F) before one.
    return head == b"\x28\xb5\x2f\xfd" or (len(head) == 4 and head[0] & 0xF0 == 0x50 and head[1:] == b"\x2a\x4d\x18")


# The forms the library reads, told by their first bytes; anything else is
# read plainly without loading the library (read_range stays library-free
# for plain files). The library has the same table, which plans consult.
FORMS = (Form("gzip", _native.COMPRESSION_GZIP, lambda head: head.startswith(b"\x1f\x8b")),
         Form("zstd", _native.COMPRESSION_ZSTD, _zstd_frame))
_HEAD_BYTES = 4  # the most bytes a form above needs to be told
_BY_NAME = {form.name: form.value for form in FORMS}
_NAMES = {form.value: form.name for form in FORMS}


def compression_value(compression):
    """The C value of a compression keyword: "infer", "gzip", "zstd", or
    None / "none" for plain bytes."""
    if compression == "infer":
        return _native.COMPRESSION_INFER
    if compression is None or compression == "none":
        return _native.COMPRESSION_NONE
    if isinstance(compression, str) and compression in _BY_NAME:
        return _BY_NAME[compression]
    raise ValueError(f'compression must be "infer", "gzip", "zstd", "none" or None, not {compression!r}')


def name_of(value):
    """The keyword of a C compression value: "gzip", "zstd", or None for plain bytes."""
    return _NAMES.get(value)


def head_form(head):
    """The C compression value of bytes that start with `head`: NONE unless
    they are of a form the library reads."""
    return next((form.value for form in FORMS if form.starts(head[:_HEAD_BYTES])), _native.COMPRESSION_NONE)


def sniff(path):
    """The C compression value of the file at `path` by its first bytes, read
    here without the library."""
    with open(path, "rb") as f:
        return head_form(f.read(_HEAD_BYTES))


def index_form(index, compression="infer", filename=None):
    """The C compression value of a CompressedIndex, refusing anything else,
    and refusing it as the library's plans do when `compression` names
    another form (a read and a plan with the same arguments agree)."""
    if not isinstance(index, CompressedIndex):
        raise TypeError(f"index must be a quarnel.CompressedIndex, not {type(index).__name__}")
    form = _BY_NAME[index.compression]
    asked = compression_value(compression)
    if asked not in (_native.COMPRESSION_INFER, form):
        raise _errors.error(f"the index is of a {index.compression} file, but compression asks for "
                            f"{_NAMES.get(asked, 'none')}", filename, kind=_errors.ErrorKind.INVALID_ARGUMENT)
    return form


_error = _errors.last_error


_library = _native.library


class CompressedIndex:
    """The index of one gzip or zstd file: where decoding can start, and what
    the file decompresses to.

    Build it with CompressedIndex.build(path), save it with to_bytes() (or
    save(path)), and hand it to plan_ranges, plan_csv and read_range as
    `index=`. It pickles as its bytes, so a cluster ships it to its workers.
    An index names the file it was built from (its size and its first and
    last bytes): using it with another file raises Error.
    """

    __slots__ = ("_ptr", "_lib", "__weakref__")

    def __init__(self, ptr, lib):
        self._ptr = ptr
        self._lib = lib

    @classmethod
    def build(cls, path, compression="infer", *, spacing=0, threads=0, zstd_window_limit=0):
        """Decompresses and checks the whole file at `path` (every CRC, length
        and checksum), noting a checkpoint about every `spacing` bytes of
        output (0: 8 MiB). BGZF blocks and zstd frames are decompressed on up
        to `threads` threads. Raises Error ("index build failed: ...").

        A zstd frame may ask for up to 2 GiB of window memory; one that asks
        for more than `zstd_window_limit` bytes (0: 128 MiB, as zstd -t
        without --memory; else a power of two from 1 KiB to 2 GiB) is refused
        with an Error of kind LIMIT. Plans and reads with this index keep its
        limit; an index read back from bytes has the default, and read_range
        takes the keyword too."""
        lib = _library()
        filename = os.fsdecode(path)
        ptr = lib.mmap_engine_index_build_limited(_args.path(path), compression_value(compression),
                                                  _args.u64(spacing, "spacing"), _args.u32(threads, "threads"),
                                                  _args.u64(zstd_window_limit, "zstd_window_limit"))
        if not ptr:
            raise _error(lib, filename)
        return cls(ptr, lib)

    @classmethod
    def from_bytes(cls, data):
        """The index whose to_bytes() gave `data`; a corrupt, truncated or
        foreign index raises Error ("index refused: ...")."""
        try:
            view = memoryview(data)
        except TypeError:
            # bytes(12345) would be 12,345 zero bytes, refused for what they are not.
            raise TypeError(f"data must be bytes, not {type(data).__name__}") from None
        lib = _library()
        data = bytes(view)
        ptr = lib.mmap_engine_index_deserialize(data, len(data))
        if not ptr:
            raise _error(lib, None)
        return cls(ptr, lib)

    @classmethod
    def load(cls, path):
        """An index saved with save(path)."""
        with open(path, "rb") as f:
            return cls.from_bytes(f.read())

    def to_bytes(self):
        n = ctypes.c_uint64(0)
        self._lib.mmap_engine_index_serialize(self._ptr, None, 0, ctypes.byref(n))
        out = ctypes.create_string_buffer(n.value)
        if self._lib.mmap_engine_index_serialize(self._ptr, out, n.value, ctypes.byref(n)) != 0:
            raise _error(self._lib, None)
        return out.raw

    def save(self, path):
        """Writes to_bytes() to `path` (say, the data file's name + ".qidx")."""
        with open(path, "wb") as f:
            f.write(self.to_bytes())

    @property
    def compression(self):
        """"gzip" or "zstd"."""
        return _NAMES[self._lib.mmap_engine_index_compression(self._ptr)]

    @property
    def decompressed_size(self):
        return self._lib.mmap_engine_index_decompressed_size(self._ptr)

    @property
    def compressed_size(self):
        return self._lib.mmap_engine_index_compressed_size(self._ptr)

    @property
    def checkpoints(self):
        return self._lib.mmap_engine_index_checkpoints(self._ptr)

    def __len__(self):
        return self.decompressed_size

    def __reduce__(self):
        return (CompressedIndex.from_bytes, (self.to_bytes(),))

    def __repr__(self):
        return (f"<quarnel.CompressedIndex {self.compression}: {self.compressed_size} bytes decompress to "
                f"{self.decompressed_size}, {self.checkpoints} checkpoints>")

    def __del__(self):
        ptr, self._ptr = getattr(self, "_ptr", None), None
        if ptr:
            self._lib.mmap_engine_index_free(ptr)


# The indexes this process built last, by the file's identity: a plan and the
# reads of its ranges then index the file once. A file that changes gets a
# new identity (its size or modification time), so a stale index is never
# picked; the library checks the file against the index on every use anyway.
_CACHED = 4
_cache = collections.OrderedDict()
_cache_lock = threading.Lock()


def _identity(path):
    st = os.stat(path)
    return (os.path.realpath(path), st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _kept(key, build):
    """The index kept under `key`, or build()'s, kept from now on."""
    with _cache_lock:
        if key in _cache:
            _cache.move_to_end(key)
            return _cache[key]
    index = build()
    keep(key, index)
    return index


def keep(key, index):
    with _cache_lock:
        _cache[key] = index
        while len(_cache) > _CACHED:
            _cache.popitem(last=False)


def file_key(path, compression):
    """What the index of the file at `path`, as it is now, is kept under."""
    return _identity(path), compression_value(compression)


def index_for(path, compression, threads, zstd_window_limit=0):
    """The process's index of the file at `path`, built on first use (kept
    apart for a zstd_window_limit other than the default)."""
    key = file_key(path, compression) + ((zstd_window_limit,) if zstd_window_limit else ())
    return _kept(key, lambda: CompressedIndex.build(path, compression, threads=threads,
                                                    zstd_window_limit=zstd_window_limit))


def form_of(path, compression):
    """The C compression value to plan `path` with: NONE for a plain file (or
    compression=None), GZIP or ZSTD. Raises Error for a form the library does
    not read (bzip2, xz, zip, ...)."""
    value = compression_value(compression)
    if value != _native.COMPRESSION_INFER:
        return value
    lib = _native.library()
    form = lib.mmap_engine_detect_compression(_args.path(path))
    if form < 0:
        failure = _error(lib, os.fsdecode(path))
        if failure.kind == _errors.ErrorKind.OS:
            # Not opened or not read: the plain plan reports that in its own words.
            return _native.COMPRESSION_NONE
        raise failure
    return form


def plan(path, options, compression, index):
    """The plan of `options` over the decompressed bytes of `path`."""
    lib = _library()
    if index is None:
        index = index_for(path, compression, options.threads)
    plan = lib.mmap_engine_plan_compressed(_args.path(path), compression_value(compression), index._ptr, options)
    if not plan:
        raise _error(lib, os.fsdecode(path))
    return _native.take_plan(lib, plan)


# -- URLs: the same over range reads of the object (quarnel._remote) ----------

# The names a compressed object behind a URL goes by: with compression="infer"
# only these are looked at, which costs a request; any other name is planned
# as the bytes it is, as before.
_COMPRESSED_SUFFIXES = (".gz", ".gzip", ".bgz", ".zst", ".zstd", ".bz2", ".xz", ".zip", ".lz4")


def url_form(url, compression, index, storage_options):
    """How to plan the object at `url`: NONE, GZIP or ZSTD."""
    if index is not None:
        return index_form(index, compression, url)
    value = compression_value(compression)
    if value != _native.COMPRESSION_INFER:
        return value
    if not url.split("?", 1)[0].lower().endswith(_COMPRESSED_SUFFIXES):
        return _native.COMPRESSION_NONE
    remote = _remote.RemoteFile(url, storage_options)
    form = head_form(remote.read(0, min(_HEAD_BYTES, remote.size)))
    if form == _native.COMPRESSION_NONE:
        raise _errors.error("the object's name says it is compressed, but it does not start as gzip or zstd, the "
                            "forms this library reads: pass compression=None to plan its bytes as they are", url,
                            kind=_errors.ErrorKind.INVALID_DATA)
    return form


def _with_reads(remote, call):
    """call(size, read_fn, context): the library reading `remote` through a
    callback; an exception raised by a read is raised here again as itself."""
    reader, failures = _native.read_callback(lambda offset, length: remote.read(offset, offset + length))
    result = call(remote.size, reader, None)
    if failures:
        raise failures[0]
    return result


def url_index(url, compression, storage_options, threads=0, remote=None, zstd_window_limit=0):
    """The process's index of the object at `url` (by its URL and version),
    built on first use over range reads."""
    lib = _library()
    remote = remote or _remote.RemoteFile(url, storage_options)

    def build():
        ptr = _with_reads(remote, lambda size, read, context: lib.mmap_engine_index_build_reader_limited(
            size, read, context, compression_value(compression), 0, threads, zstd_window_limit))
        if not ptr:
            raise _error(lib, url)
        return CompressedIndex(ptr, lib)
    key = ("url", url, remote.version, compression_value(compression))
    return _kept(key + ((zstd_window_limit,) if zstd_window_limit else ()), build)


def plan_url(url, options, compression, index, storage_options):
    """The plan of `options` over the decompressed bytes of the object at `url`."""
    lib = _library()
    remote = _remote.RemoteFile(url, storage_options)
    if index is None:
        index = url_index(url, compression, storage_options, options.threads, remote)
    plan = _with_reads(remote, lambda size, read, context: lib.mmap_engine_plan_compressed_reader(
        size, read, context, index._ptr, options))
    if not plan:
        raise _error(lib, url)
    return _native.take_plan(lib, plan)


def read_url(url, start, end, compression, index, storage_options, zstd_window_limit=0):
    """The decompressed bytes [start, end) of the object at `url`."""
    lib = _library()
    remote = _remote.RemoteFile(url, storage_options)
    if index is None:
        index = url_index(url, compression, storage_options, 0, remote, zstd_window_limit)
    return _read_into(lib, index, start, end, url, lambda out, capacity: _with_reads(
        remote, lambda size, read, context: lib.mmap_engine_read_compressed_reader_limited(
            size, read, context, index._ptr, start, end, out, capacity, zstd_window_limit)))


def read(path, start, end, compression, index, zstd_window_limit=0):
    """The decompressed bytes [start, end) of the file at `path`."""
    lib = _library()
    filename = os.fsdecode(path)
    encoded = _args.path(path)
    if index is None:
        index = index_for(path, compression, 0, zstd_window_limit)
    return _read_into(lib, index, start, end, filename, lambda out, capacity: (
        lib.mmap_engine_read_compressed_limited(encoded, index._ptr, start, end, out, capacity, zstd_window_limit)))


def _read_into(lib, index, start, end, filename, call):
    """The bytes call(out, capacity) writes, the library's read of [start,
    end) with `index`. The buffer is allocated only for a range the index
    holds: any other the library refuses in its own words given no buffer,
    before a byte (of 8 GiB, say, or more than ctypes can allocate) is
    allocated for it."""
    if end > index.decompressed_size:
        if call(None, 0) != 0:
            raise _error(lib, filename)
        raise _errors.error(f"internal error: a read past the decompressed size {index.decompressed_size} "
                            f"was not refused", filename)
    out = ctypes.create_string_buffer(end - start)
    if call(out, end - start) != 0:
        raise _error(lib, filename)
    return out.raw
