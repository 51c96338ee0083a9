"""Arguments at the ctypes edge: Python values made representable in C.

The library judges them; these only refuse what C could not hold or would
read otherwise (a bool as a byte, a str path with a NUL in it, a dialect
pandas' C parser cannot take), naming the argument.
"""

import csv as _csv
import operator
import os
import sys

from . import _native
from ._errors import argument_error

DEFAULT_WINDOW_BYTES = 1 << 20  # window of mode "windowed"; the library needs at least 64 KiB
MODES = {"mmap": 0, "windowed": 1, "pread": 2}
MIN_WINDOW_BYTES = 1 << 16
_U64_LIMIT = 1 << 64
_U32_LIMIT = 1 << 32


# bool is an int to Python, but True as a delimiter, mode or count is a
# mistake, never a request for byte 1 or mode 1.
def is_bool(value):
    """True for Python's bool and numpy's, which operator.index would take as 0 or 1."""
    if isinstance(value, bool):
        return True
    numpy = sys.modules.get("numpy")  # a numpy bool can only exist once numpy is imported
    return numpy is not None and isinstance(value, numpy.bool_)


def integer(value, name):
    """An int from an int or an integral numpy scalar; bools of either kind refused."""
    if is_bool(value):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def partitions(value):
    value = integer(value, "partitions")
    if value <= 0:
        raise argument_error(f"partitions must be a positive integer, not {value}")
    return u64(value, "partitions")


def u64(value, name):
    value = integer(value, name)
    if not 0 <= value < _U64_LIMIT:
        raise OverflowError(f"{name} must fit in an unsigned 64-bit integer, got {value}")
    return value


def u32(value, name):
    value = integer(value, name)
    if not 0 <= value < _U32_LIMIT:
        raise OverflowError(f"{name} must fit in an unsigned 32-bit integer, got {value}")
    return value


def path(path):
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError(f"embedded null byte in path {os.fsdecode(encoded)!r}")  # C would see a shorter path
    return encoded


def byte_string(value, name):
    """Bytes from bytes-like or an int byte value (a numpy integer too)."""
    if is_bool(value):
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


def delimiter(delimiter):
    d = byte_string(delimiter, "delimiter")
    if not d:
        raise argument_error("delimiter must not be empty")
    return d


def quote(quote):
    """None (no quote rule) or the quote byte's value."""
    if quote is None:
        return None
    q = byte_string(quote, "quote")
    if len(q) != 1:
        raise ValueError(f"quote must be one byte, got {len(q)}")
    return q[0]


def csv_byte(value, name):
    """A character pandas takes, as the one byte it stands for: a str of one
    ASCII character or one-byte bytes."""
    if isinstance(value, str):
        encoded = value.encode("utf-8")
        if len(value) == 1 and len(encoded) == 1:
            return encoded[0]
        if len(value) == 1:
            raise argument_error(f"{name}={value!r} is {len(encoded)} bytes in UTF-8; pandas' C parser and "
                                  f"quarnel's CSV plans take a {name} of one byte")
        raise argument_error(f"{name} must be one character, got {value!r}")
    if isinstance(value, (bytes, bytearray)):
        if len(value) == 1:
            return value[0]
        raise argument_error(f"{name} must be one byte, got {bytes(value)!r}")
    raise TypeError(f"{name} must be a one-character str or one byte, not {type(value).__name__}")


def csv_optional_byte(value, name):
    return -1 if value is None else csv_byte(value, name)


def csv_dialect(sep, quotechar, quoting, doublequote, escapechar, comment, lineterminator,
                 skipinitialspace, skip_blank_lines):
    """The C dialect for pandas' keywords, refusing (with the keyword and the
    reason) what pandas' C parser cannot take or the CSV machine cannot
    express. The library judges the rest."""
    if sep is None:
        raise argument_error("sep=None asks pandas to sniff the separator with its python engine; quarnel's CSV "
                              "plans follow the C parser and need the separator")
    if sep == "\\s+" or sep == b"\\s+":
        raise argument_error("sep='\\s+' is delim_whitespace (a run of blanks separates fields), which "
                              "quarnel's CSV plans cannot express")
    if isinstance(sep, (str, bytes, bytearray)) and len(sep) > 1:
        raise argument_error(f"sep={sep!r} is a regular expression to pandas (more than one character), which "
                              f"the C parser cannot take and quarnel's CSV plans cannot express")
    if isinstance(quoting, bool):
        quoting = int(quoting)  # as pandas takes it: True is csv.QUOTE_ALL
    elif not isinstance(quoting, int):
        raise TypeError(f"quoting must be one of the csv.QUOTE_* values, not {type(quoting).__name__}")
    if quoting not in (_csv.QUOTE_MINIMAL, _csv.QUOTE_ALL, _csv.QUOTE_NONNUMERIC, _csv.QUOTE_NONE):
        raise argument_error(f"quoting must be one of csv.QUOTE_MINIMAL, QUOTE_ALL, QUOTE_NONNUMERIC or "
                              f"QUOTE_NONE, got {quoting!r}")
    quoted = quoting != _csv.QUOTE_NONE
    if quotechar is None or quotechar in ("", b""):
        if quoted:
            raise argument_error("quotechar must be set unless quoting is csv.QUOTE_NONE")
        quotechar = '"'
    return _native.CsvDialect(
        sep=csv_byte(sep, "sep"), quotechar=csv_byte(quotechar, "quotechar"), quoting=int(quoted),
        doublequote=int(bool(doublequote)), escapechar=csv_optional_byte(escapechar, "escapechar"),
        comment=csv_optional_byte(comment, "comment"),
        lineterminator=csv_optional_byte(lineterminator, "lineterminator"),
        skipinitialspace=int(bool(skipinitialspace)), skip_blank_lines=int(bool(skip_blank_lines)))


def mode(mode):
    """The library's number for a mode given by name ("pread") or number (2)."""
    if isinstance(mode, str):
        if mode in MODES:
            return MODES[mode]
    elif integer(mode, "mode") in MODES.values():
        return operator.index(mode)
    raise argument_error(f"mode must be 'mmap', 'windowed' or 'pread', not {mode!r}")


def window_bytes(window_bytes, mode):
    window_bytes = u64(window_bytes, "window_bytes")
    if mode == MODES["windowed"] and window_bytes < MIN_WINDOW_BYTES:
        raise argument_error(f"window_bytes must be at least {MIN_WINDOW_BYTES} (64 KiB) with "
                              f"mode='windowed', not {window_bytes}")
    return window_bytes
