"""What of a CSV file's pandas keywords decides where its rows end, and
the plans that follow them.

A CSV file is cut where the plan says a record ends; each range is parsed by
pandas on its own, with the file's prefix (the lines before the first data
row: skipped rows, comment and blank lines, the header) put before it, and
the file's first data row after that prefix as a guard, whose parsed row is
dropped again. With both, pandas meets every range as it meets it in the
whole file: it skips and names the same lines, and it judges the range's
first row by the same first data row (an implicit index column, a row with a
field too many) instead of inferring anew from the range alone.
"""

import csv as _csv

import quarnel

from .. import _args, _errors

QUOTE_FROM_QUOTECHAR = object()  # read_csv's default quote: pandas' quotechar, '"' unless given


class CSVSyntax:
    """What the plan and the header search need to know of the file's CSV.

    dialect: pandas' keywords that decide where a row ends, for plan_csv;
    delimiter and quote: the line end and quote bytes. whole: why no plan
    follows pandas' rows (each file is then read whole), or None."""

    def __init__(self, delimiter, quote, encoding, comment, skip_blank_lines, mode, window_bytes, threads,
                 pandas_kwargs, dialect=None, whole=None):
        self.delimiter, self.quote, self.encoding = delimiter, quote, encoding
        self.pandas_kwargs = pandas_kwargs  # sep, quoting, escapechar, ...: for a plan that follows them all
        self.comment, self.skip_blank_lines = comment, skip_blank_lines
        self.mode, self.window_bytes, self.threads = mode, window_bytes, threads
        self.dialect, self.whole = dialect, whole

    @property
    def exact(self):
        return self.dialect is not None

    def token(self):
        """What of the syntax decides the ranges."""
        return (self.delimiter, self.quote, sorted((self.dialect or {}).items()), self.whole)


class _NoPlan(ValueError):
    """No plan follows the dialect: each file is read whole."""


def _encoded_char(char, encoding, what):
    """`char` as the bytes `encoding` writes for it inside a text (not at its
    start, where some encodings put a byte order mark); _NoPlan when that is
    not the one ASCII byte that the plan looks for."""
    import codecs

    try:
        codecs.lookup(encoding)
    except LookupError:
        raise LookupError(f"unknown encoding: {encoding}") from None  # pandas' words
    lead = "a"
    written = (lead + char).encode(encoding)[len(lead.encode(encoding)):]
    if len(char) != 1 or written != char.encode("latin-1", "replace") or not char.isascii():
        raise _NoPlan(f"encoding {encoding!r} writes the {what} {char!r} as {written!r}, not as the one ASCII "
                      f"byte a partition plan looks for")
    return written


# pandas' keywords that decide where a row ends, with their defaults.
_DIALECT_DEFAULTS = dict(sep=",", quotechar='"', quoting=_csv.QUOTE_MINIMAL, doublequote=True, escapechar=None,
                         comment=None, lineterminator=None, skipinitialspace=False, skip_blank_lines=True)


def csv_syntax(quote, kwargs, mode, window_bytes, threads):
    encoding = kwargs.get("encoding") or "utf-8"
    quotechar = kwargs.get("quotechar")
    if quote is QUOTE_FROM_QUOTECHAR:
        quote = quotechar if quotechar is not None else '"'
        if kwargs.get("quoting") == _csv.QUOTE_NONE:
            quote = None
    q = None if quote is None else _quote_byte(quote)
    if q is not None and kwargs.setdefault("quotechar", chr(q)) != chr(q):
        raise ValueError(f"quotechar {kwargs['quotechar']!r} differs from quote {chr(q)!r}: the plan "
                         f"and pandas must agree on what a quoted field is")
    comment = kwargs.get("comment")
    comment = comment.encode(encoding) if isinstance(comment, str) else comment
    whole = _unplannable(kwargs)
    delimiter, dialect = b"\n", None
    if whole is None:
        try:
            delimiter = _encoded_char(kwargs.get("lineterminator") or "\n", encoding, "line end")
            if q is not None:
                _encoded_char(chr(q), encoding, "quote")
            dialect = _plan_dialect(kwargs, q, encoding)
        except _NoPlan as e:
            whole = str(e)
    return CSVSyntax(delimiter, None if q is None else bytes([q]), encoding, comment,
                      kwargs.get("skip_blank_lines", True), mode, window_bytes, threads, dict(kwargs), dialect,
                      whole)


def _quote_byte(quote):
    """The quote byte's value of read_csv's `quote`: a one-character ASCII
    str, as pandas' quotechar, or one byte as plan_ranges takes it."""
    if isinstance(quote, str):
        if len(quote) == 1 and quote.isascii():
            return ord(quote)
        raise ValueError(f"quote must be one byte (a one-character ASCII str or one byte), not {quote!r}")
    return _args.quote(quote)


def _unplannable(kwargs):
    """Why no plan follows the row ends of the pandas keywords given, or
    None: the plans follow the C parser's rules, which engine="pyarrow"
    shares for a one-byte separator; not a regular expression or a run of
    blanks as the separator, nor the python engine, whose rows may end
    elsewhere."""
    sep = kwargs.get("sep", kwargs.get("delimiter"))
    engine = kwargs.get("engine")
    if engine not in (None, "c", "pyarrow"):
        return f"engine={engine!r} ends rows by its own rules"
    if kwargs.get("delim_whitespace") or sep is not None and not (isinstance(sep, str) and len(sep) == 1):
        return f"a separator of {sep!r} is a regular expression" if not kwargs.get("delim_whitespace") else \
            "delim_whitespace=True separates by runs of blanks"
    return None


def _plan_dialect(kwargs, quote, encoding):
    """plan_csv's keywords for the pandas keywords given: each character as
    the byte the encoding writes for it. quote=None (no field holds a line
    end) plans without quoting; pandas still reads the quotes."""
    dialect = {name: kwargs.get(name, default) for name, default in _DIALECT_DEFAULTS.items()}
    if kwargs.get("sep") is None and kwargs.get("delimiter") is not None:
        dialect["sep"] = kwargs["delimiter"]  # pandas' other name for sep
    elif "sep" in kwargs and kwargs["sep"] is None:
        dialect["sep"] = ","  # read_csv's sep=None with a delimiter of None is its default
    if quote is None:
        dialect["quoting"] = _csv.QUOTE_NONE
    else:
        dialect["quotechar"] = bytes([quote])
    for name in ("sep", "escapechar", "comment", "lineterminator"):
        value = dialect[name]
        if isinstance(value, str) and len(value) == 1:
            dialect[name] = _encoded_char(value, encoding, name)
    return dialect




def plan_csv_ranges(path, partitions, syntax, storage_options=None):
    """At most `partitions` ranges of the CSV file at `path`, each ending just
    after a row of pandas' C parser. The one place that chooses how a CSV
    file is cut."""
    return quarnel.plan_csv(path, partitions, **syntax.dialect, threads=syntax.threads, mode=syntax.mode,
                            window_bytes=syntax.window_bytes, storage_options=storage_options)


def or_refusal(call, *args):
    """call(*args), or the library's text when it refuses to cut the file
    where no cut is exact (after a lone \\r line end); any other failure
    is raised."""
    try:
        return call(*args)
    except quarnel.Error as e:
        if e.kind != _errors.ErrorKind.NO_EXACT_CSV_CUT:
            raise
        return e.text


def data_ranges(ranges, data_start):
    """The ranges of a plan from the file's first data row on: at least one,
    perhaps empty."""
    return [(max(s, data_start), e) for s, e in ranges if e > data_start] or [(data_start, data_start)]


def client_plan(path, count, syntax, storage_options, data_start):
    """The data ranges of the file planned on the client, or the refusal's
    text when no cut of it is exact."""
    return or_refusal(lambda: data_ranges(plan_csv_ranges(path, count, syntax, storage_options), data_start))
