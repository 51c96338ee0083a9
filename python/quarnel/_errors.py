"""quarnel.Error, its kinds, and the one place a failure of the library
becomes one.

A failure carries a kind (ErrorKind): what a caller can act on, read from
the library beside its text, or set by this package for a failure it finds
itself. Code branches on the kind, never on the words of a text.
"""

import datetime as _datetime
import enum
import errno as _errno
import os
import stat as _stat


class ErrorKind(enum.IntEnum):
    """What a failure is, as mmap_engine_last_error_kind() tells it."""
    NONE = 0
    INVALID_ARGUMENT = 1
    OS = 2  # the number behind it is the error's errno
    INVALID_DATA = 3
    CHANGED = 4  # the file changed since it was planned or indexed
    NO_EXACT_CSV_CUT = 5
    OUT_OF_MEMORY = 6
    INTERNAL = 7
    LIMIT = 8  # a documented limit of the library


ErrorKind.__module__ = "quarnel"


class Error(Exception):
    """A failure reported by libquarnel_core, or refused by this package.

    `text` is the library's own text, `filename` the file the failure
    concerns (or None), `kind` an ErrorKind (what the failure is: an
    argument refused, the operating system, data that does not decode, a
    file that changed, ...); str(error) adds the reason and the file to the
    text. A failure behind which the library found an operating-system error
    is also the matching OSError (FileNotFoundError, PermissionError, ... or
    OSError itself), with `errno`, `strerror` and `filename` set, so
    `except FileNotFoundError` catches a missing file. Those classes are
    Error.FileNotFoundError, Error.PermissionError, and so on.
    """

    kind = ErrorKind.INTERNAL

    def __str__(self):
        message = self.__dict__.get("message")
        return message if message is not None else super().__str__()


Error.__module__ = "quarnel"


def _os_error_bases():
    """OSError and every subclass that Python itself picks for some errno."""
    bases = {OSError}
    for number in _errno.errorcode:
        bases.add(type(OSError(number, "")))
    return sorted(bases, key=lambda base: base.__name__)


for _base in _os_error_bases():
    # Nested under Error so that they pickle by name without shadowing the
    # built-in names in the package.
    setattr(Error, _base.__name__, type(_base.__name__, (Error, _base), {
        "__module__": "quarnel", "__qualname__": f"Error.{_base.__name__}",
        "__doc__": f"quarnel.Error that is also a {_base.__name__}."}))
del _base
Error.ValueError = type("ValueError", (Error, ValueError), {
    "__module__": "quarnel", "__qualname__": "Error.ValueError",
    "__doc__": "quarnel.Error that is also a ValueError: an argument refused before any call."})

_NO_OFFSETS = "file is a FIFO or socket, which has no size and cannot be mapped or read at an offset"


def error(text, filename=None, os_error=0, detail=None, kind=None):
    """The Error for `text` about `filename`, with the reason behind it.

    Its class follows its kind: with an error number (`os_error`) the
    OSError that Python picks for it, for INVALID_ARGUMENT a ValueError,
    else Error itself. The kind is OS with a number, else `kind`; INTERNAL
    when neither says more."""
    message = text if detail is None else f"{text}: {detail}"
    if os_error and f"(os error {os_error})" not in text:
        message += f": {os.strerror(os_error)} (os error {os_error})"
    if filename is not None:
        message += f": {filename!r}"
    kind = _kind(kind if kind is not None else ErrorKind.OS if os_error else ErrorKind.INTERNAL)
    if os_error:
        failure = getattr(Error, type(OSError(os_error, "")).__name__)(os_error, os.strerror(os_error), filename)
    else:
        failure = (Error.ValueError if kind == ErrorKind.INVALID_ARGUMENT else Error)(message)
        failure.filename = filename
    failure.text = text
    failure.message = message
    failure.kind = kind
    return failure


def _kind(value):
    # A kind of a later library than this package knows is, to it, a fault to report.
    try:
        return ErrorKind(value)
    except ValueError:
        return ErrorKind.INTERNAL


def argument_error(message):
    """A refused argument: ValueError, and quarnel.Error like the library's own refusals."""
    return error(message, kind=ErrorKind.INVALID_ARGUMENT)


def last_error(lib, filename):
    """This thread's last failure in the library as an Error.

    The mapping roads' "failed to open or map file" is one text for every
    cause; a FIFO or a socket behind it is named as the positioned-read road
    names it, once.
    """
    # Read first, before anything can call the library again: they are per thread, like the text.
    kind = lib.mmap_engine_last_error_kind()
    os_error = lib.mmap_engine_last_os_error()
    text = lib.mmap_engine_last_error()
    text = "libquarnel_core reported a failure without a text" if text is None else text.decode("utf-8", "replace")
    detail = None
    if os_error in (_errno.ESPIPE, _errno.ENXIO) and filename is not None and _NO_OFFSETS not in text:
        try:
            mode = os.stat(filename).st_mode
        except (OSError, ValueError):
            mode = 0
        if _stat.S_ISFIFO(mode) or _stat.S_ISSOCK(mode):
            detail = _NO_OFFSETS
    return error(text, filename, os_error, detail, kind if kind != ErrorKind.NONE else None)


# -- a file that changed -------------------------------------------------------
# A version is (size, tag): tag (name, value) is what else tells versions
# apart, such as an ETag, or None. A local file's tag is its modification
# time, shown as a date as a URL's Last-Modified is.

def file_version(size, mtime_ns):
    """The version of a local file of `size` bytes modified at `mtime_ns`."""
    return size, ("modified", modified_date(mtime_ns))


def check_unchanged(st, filename, size, mtime_ns):
    """Raises "file changed since it was planned" unless the stat result
    `st` of the open file shows `size` and `mtime_ns`."""
    if (st.st_size, st.st_mtime_ns) != (size, mtime_ns):
        raise changed(filename, file_version(size, mtime_ns), file_version(st.st_size, st.st_mtime_ns))


def modified_date(mtime_ns):
    """A modification time in ns as a date in UTC, to the nanosecond."""
    seconds, ns = divmod(mtime_ns, 1_000_000_000)
    moment = _datetime.datetime.fromtimestamp(seconds, _datetime.timezone.utc)
    return f"{moment:%Y-%m-%d %H:%M:%S}.{ns:09d} UTC"


def describe_version(version):
    size, tag = version
    return f"{size} bytes" + ("" if tag is None else f", {tag[0]} {tag[1]}")


def changed(filename, then, now, since="planned"):
    """The Error of a file found at another version than it had when it was
    planned (or indexed)."""
    return error(f"file changed since it was {since} (then {describe_version(then)}; now {describe_version(now)})",
                 filename, kind=ErrorKind.CHANGED)
