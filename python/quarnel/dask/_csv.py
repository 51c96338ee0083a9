"""quarnel.dask.read_csv: the call, in stages.

The keywords are checked and normalised for pandas; the files are found,
bound to their versions and (gzip, zstd) indexed; each gets its count of
partitions; the first file's head gives the frame's columns and dtypes;
each file is planned (here, or by the cluster) into Parts; and one
CSVPartitions reads every Part, behind dask.dataframe.from_map.
"""

import io as _io
import typing
import warnings as _warnings

import dask as _dask

from .. import _args
from . import _compressed, _csv_cluster, _csv_head, _records, _tasks
from ._csv_parts import CSVPartitions, Part, parse
from ._csv_syntax import QUOTE_FROM_QUOTECHAR, client_plan, csv_syntax

# Below this blocksize a count of partitions passed where Dask takes the
# blocksize (read_csv(path, 8)) is the likely mistake.
_SMALL_BLOCKSIZE = 1 << 16


def read_csv(urlpath, blocksize="default", lineterminator=None, compression="infer", sample=256_000,
             sample_rows=None, enforce=False, assume_missing=False, storage_options=None, include_path_column=False,
             *, partitions=None, quote=QUOTE_FROM_QUOTECHAR, plan="auto", threads=None, mode="pread",
             window_bytes=_args.DEFAULT_WINDOW_BYTES, **pandas_kwargs):
    """A dask.dataframe of CSV files with the rows of pandas.read_csv of each
    whole file, whatever the partitions: each file is cut where pandas'
    parser starts a row (also inside files whose quoted fields hold line
    ends), and each range is parsed by pandas.read_csv on the worker that
    reads it. The positional parameters are Dask's, in Dask's order.

    urlpath: a path, a glob, a URL (https://..., s3://..., any fsspec
        protocol; the tasks read their ranges with range reads) or a list
        of them; each file is planned alone, no partition spans two.
    blocksize: bytes per partition (an int or "64MB"); "default" is Dask's
        default; None: one partition per file. A file gets Dask's count, the
        whole blocks that fit in it. Below 64 KiB, a blocksize that gives
        more partitions than the sample suggests rows warns: a count of
        partitions goes to partitions=.
    lineterminator: pandas' one-character line terminator; "\\r\\n", which
        pandas' default rules read, is taken as Dask takes it; others as
        pandas says.
    compression: "infer", None, "gzip", "zstd" or another fsspec
        compression. gzip (one member or many, BGZF) and zstd files are cut
        as plain files are, in their decompressed bytes, through an index a
        task builds ("infer" goes by their first bytes); any other (bz2, xz,
        zip: "infer" goes by the extension) is one partition, with Dask's
        warning.
    sample: bytes of whole rows from the start of the first file that give
        the columns and dtypes; sample_rows: only its first rows (None: all).
        A partition whose values need another dtype raises Dask's
        "Mismatched dtypes found" ValueError, naming the columns and the
        dtype= to pass, with the rows of the file as a note in its
        traceback; no value is cast into another (only integers up to 2**53
        into a float64 column).
    enforce: as in Dask, whether a file whose header names other columns than
        the first file's raises "Columns do not match" (True) or gives its own
        columns (False). The dtypes of the columns the sample has are checked
        either way.
    assume_missing: integer columns become float64.
    storage_options: options for fsspec (credentials, headers, ...) of URLs.
    include_path_column: a categorical column ("path", or the name given)
        of each row's file.
    partitions: how many partitions in all, shared among the files by size,
        instead of blocksize.
    quote: the quote byte the plan follows; pandas' quotechar unless given,
        None for a file whose fields never hold a line end.
    plan: where a file's plan is made. "client" plans here, reading the
        file; "cluster" has the workers of the default distributed.Client
        read and summarise a block each (they need libquarnel_core) and one
        of them compose the plan, so that the client reads only the header
        sample and receives only the ranges; "auto" (the default) plans a
        file on the cluster when a distributed.Client is the default
        scheduler, its scheduler_info() lists a worker whose host is not a
        loopback address and the file gets two or more partitions, and here
        otherwise.
    threads: threads a plan made here may use (None: those this process
        may run on). mode, window_bytes: how a plan made here reads the
        file: "pread" (positioned reads, nothing mapped), "windowed" (one
        mapped window of window_bytes) or "mmap" (the whole file mapped),
        as in quarnel.plan_csv.

    Every other keyword goes to pandas.read_csv, engine="pyarrow" and
    dtype_backend among them (engine="pyarrow" gives the rows of pandas' C
    parser: each range is parsed with pyarrow told that values may hold
    line ends, which pandas' own pyarrow engine never tells it); skipfooter
    applies to each file's last partition, as in Dask, and the sample leaves
    its rows out. A parser error names the first bad line of the files in
    order, as pandas does. Refused, as in Dask: index_col (use
    .set_index()), nrows (use .head()), chunksize, iterator, a list of
    header rows; and skiprows as a function. Where no plan
    follows pandas' rows (engine="python", a regular-expression sep,
    delim_whitespace, an encoding that does not write the line end as its
    ASCII byte, such as UTF-16), each file is read whole as one partition,
    with a warning.
    """
    import dask.dataframe

    _refuse(pandas_kwargs)
    if partitions is not None and blocksize != "default":
        raise TypeError("give read_csv partitions= or blocksize=, not both")
    kwargs, footer = _pandas_keywords(pandas_kwargs, lineterminator)
    sample = _args.integer(sample, "sample") if sample is not False else 0
    syntax = csv_syntax(quote, kwargs, mode, window_bytes, _tasks.threads() if threads is None else threads)
    if include_path_column is True:
        include_path_column = "path"

    files = _files(urlpath, storage_options, compression)
    blocksize = _blocksize(blocksize) if partitions is None else None
    counts = _counts(files, partitions, blocksize, syntax, kwargs)
    head = None  # the first file's: where its data rows start, and the sample
    if files.identities[0][0] == 0:
        import pandas

        pandas.read_csv(_io.BytesIO(b""), **kwargs)  # raises what pandas raises for an empty file
    if syntax.whole is None and not isinstance(kwargs.get("skiprows"), list):
        head = _csv_head.head_or_refusal(files.paths[0], files.identities[0], files.identities[0][0],
                                         files.compressions[0], sample, syntax, kwargs, footer)
    frame = _frame(files, head, sample, sample_rows, assume_missing, include_path_column, kwargs, footer)
    if blocksize is not None and blocksize < _SMALL_BLOCKSIZE:
        _warn_of_small_blocks(files, counts, head, frame.rows, blocksize)
    parts = _parts(files, counts, head, syntax, plan, storage_options, sample, frame.kwargs, footer)

    # Every parameter that changes what a task returns is in the token, the
    # sample's size and rows among them: they decide the dtypes.
    token = _dask.base.tokenize(parts, sorted(frame.kwargs.items(), key=lambda item: item[0]), sample, sample_rows,
                                assume_missing, include_path_column, frame.meta, syntax.token(), blocksize, partitions,
                                enforce, [(p, repr(s)) for p, s in frame.shown.items()])
    reader = CSVPartitions(frame.kwargs, frame.text, frame.dtypes, frame.columns_in_file, frame.empty,
                           include_path_column or None, frame.shown, not pandas_kwargs, token, syntax.delimiter,
                           syntax.quote, enforce, tuple(dict.fromkeys((p.path, p.identity, p.compression)
                                                                      for p in parts)), footer)
    # from_map, not from_delayed: its reading tasks form one layer that
    # several results computed together share, instead of each result
    # parsing every partition again, and whose columns Dask can narrow.
    return dask.dataframe.from_map(reader, parts, meta=frame.meta, label="quarnel-read-csv",
                                   enforce_metadata=False)  # the reader returns meta's columns and dtypes


# -- the keywords ----------------------------------------------------------------

# Keywords that would make a range parse differently from its place in the
# whole file, in Dask's words where Dask refuses them too, and the values
# that change nothing.
_CSV_REFUSED = {
    "index_col": (ValueError, "Keywords 'index' and 'index_col' not supported. Use "
                  "quarnel.dask.read_csv(...).set_index('my-index') instead", (None, False)),
    "index": (ValueError, "Keywords 'index' and 'index_col' not supported. Use "
              "quarnel.dask.read_csv(...).set_index('my-index') instead", ()),
    "chunksize": (ValueError, "chunksize not supported for quarnel.dask.read_csv", (None,)),
    "iterator": (ValueError, "iterator not supported for quarnel.dask.read_csv", (False,)),
    "nrows": (ValueError, "The 'nrows' keyword is not supported by `quarnel.dask.read_csv`. To achieve the "
              "same behavior, it's recommended to use `quarnel.dask.read_csv(...).head(n=nrows)`", (None,)),
}


def _same(value, allowed):
    # Not `in`: index_col=0 is a request, though 0 == False.
    return any(value is a or (type(value) is type(a) and value == a) for a in allowed)



def _refuse(pandas_kwargs):
    for name, (kind, advice, harmless) in _CSV_REFUSED.items():
        if name in pandas_kwargs and not _same(pandas_kwargs[name], harmless):
            raise kind(advice)


def _pandas_keywords(pandas_kwargs, lineterminator):
    """(pandas' keywords for each range, the rows to leave out of each
    file's end): the line terminator taken as Dask takes it, the header and
    skiprows checked, skiprows of the first lines as their count."""
    if lineterminator is not None:
        if len(lineterminator) == 1:
            pandas_kwargs["lineterminator"] = lineterminator
        elif lineterminator != "\r\n":
            raise ValueError("Only length-1 line terminators supported")  # pandas' words
    elif pandas_kwargs.get("lineterminator") == "\r\n":
        del pandas_kwargs["lineterminator"]
    header_row = pandas_kwargs.get("header", "infer")
    if isinstance(header_row, (list, tuple)):
        raise TypeError("List of header rows not supported for quarnel.dask.read_csv")
    if header_row not in ("infer", None):
        _args.integer(header_row, "header")
    skiprows = pandas_kwargs.get("skiprows")
    if skiprows is not None:
        if callable(skiprows):
            raise ValueError("skiprows as a function of row numbers is not supported by quarnel.dask.read_csv: "
                             "give the number of lines to skip from the start, or a list of them")
        if isinstance(skiprows, (list, tuple, set, range, frozenset)):
            skiprows = sorted({_args.integer(r, "skiprows") for r in skiprows})
            if skiprows == list(range(len(skiprows))):
                pandas_kwargs["skiprows"] = len(skiprows)  # the first lines: a count
            else:
                pandas_kwargs["skiprows"] = skiprows
        else:
            pandas_kwargs["skiprows"] = _args.integer(skiprows, "skiprows")
    kwargs = dict(pandas_kwargs)
    kwargs.pop("memory_map", None)  # each range is parsed from memory already
    kwargs.pop("compression", None)
    footer = _args.integer(kwargs.pop("skipfooter", 0) or 0, "skipfooter")
    return kwargs, footer


# -- the files and their partition counts ------------------------------------------

class _Files(typing.NamedTuple):
    """The files, each with its version (for gzip and zstd an Indexed one,
    whose first item is the decompressed size) and the compression it is
    read whole with (None: cut)."""
    paths: list
    identities: list
    compressions: list


def _files(urlpath, storage_options, compression):
    paths = _records.paths(urlpath, "read_csv")
    identities = [_records.identity(p, storage_options) for p in paths]
    # gzip and zstd files are indexed by tasks, then cut and planned as plain ones (their
    # identity carries the index and the decompressed size); other compressions are read whole.
    identities, cut = _compressed.index_files(paths, identities, compression)
    compressions = [None if c else _compression_of(p, compression) for p, c in zip(paths, cut)]
    return _Files(paths, identities, compressions)


def _compression_of(path, compression):
    import fsspec.compression
    import fsspec.utils

    if compression == "infer":
        compression = fsspec.utils.infer_compression(path)
    if compression not in fsspec.compression.compr:
        raise NotImplementedError("Compression format %s not installed" % compression)
    return compression


def _blocksize(blocksize):
    """The bytes per partition that `blocksize` asks for, or None (one partition per file)."""
    if blocksize == "default":
        # Dask's own default (64 MB but on small machines), so that the
        # partition count is Dask's; it is no documented name, hence the
        # fallback.
        try:
            from dask.dataframe.io.csv import AUTO_BLOCKSIZE as blocksize
        except ImportError:
            blocksize = 64_000_000
    if isinstance(blocksize, str):
        blocksize = _dask.utils.parse_bytes(blocksize)
    if blocksize is not None:
        blocksize = int(blocksize)
        if blocksize <= 0:
            raise ValueError(f"blocksize must be a positive number of bytes or None, not {blocksize}")
    return blocksize


def _counts(files, partitions, blocksize, syntax, kwargs):
    """The partitions of each file, with Dask's warning for files read whole."""
    compressed = next((c for c in files.compressions if c is not None), None)
    if compressed is not None and partitions is None and blocksize is not None:
        _warnings.warn(f"{compressed} compression does not support breaking apart files: each is read whole as "
                       f"one partition; use blocksize=None to remove this message", stacklevel=3)
    sizes = [identity[0] for identity in files.identities]
    if partitions is not None:
        counts = _records.shares(sizes, partitions)
    else:
        # As Dask cuts: the whole blocks that fit, the rest spread among
        # them, so a file just over a block is one partition, not two.
        counts = [1 if not blocksize else max(1, size // blocksize) for size in sizes]
    counts = [1 if c is not None else n for n, c in zip(counts, files.compressions)]
    if syntax.whole is not None or isinstance(kwargs.get("skiprows"), list):
        if any(c > 1 for c in counts):
            why = syntax.whole or "skiprows as a list of lines beyond the first"
            _warnings.warn(f"quarnel.dask.read_csv reads each file whole as one partition: {why}, so no "
                           f"partition plan follows pandas' rows", stacklevel=3)
        counts = [1] * len(counts)
    return counts


def _warn_of_small_blocks(files, counts, head, rows, blocksize):
    """Warns when a blocksize below 64 KiB gives more partitions than the
    head sample suggests rows: likely a count of partitions, given where
    Dask takes the blocksize."""
    if not isinstance(head, _csv_head.Head) or not rows:
        return
    sampled = len(head.sample) - len(head.prefix)
    if sampled <= 0:
        return
    data = sum(identity[0] for identity in files.identities) - len(head.prefix)
    expected = max(rows, rows * data // sampled)
    total = sum(counts)
    if total > expected:
        _warnings.warn(f"quarnel.dask.read_csv: blocksize={blocksize} bytes gives {total} partitions, more than the "
                       f"about {expected} rows the sample suggests; blocksize (the second positional argument, as "
                       f"in Dask) is bytes per partition: for {blocksize} partitions pass partitions={blocksize}",
                       UserWarning, stacklevel=3)


# -- the frame's columns and dtypes -------------------------------------------------

class _Frame(typing.NamedTuple):
    """What the first file's sample says of the frame: `meta` (no rows),
    each column's dtype, the text columns, the frame of no rows in the
    file's dtypes, the file's columns, what the path column shows for each
    path, the rows the sample holds (None where they were not counted), and
    pandas' keywords for each range."""
    meta: typing.Any
    dtypes: dict
    text: dict
    empty: typing.Any
    columns_in_file: list
    shown: dict
    rows: typing.Optional[int]
    kwargs: dict


def _frame(files, head, sample, sample_rows, assume_missing, include_path_column, kwargs, footer):
    import pandas
    from dask.dataframe.utils import clear_known_categories

    meta_kwargs = dict(kwargs, nrows=sample_rows) if sample_rows is not None else kwargs
    rows = None
    if not isinstance(head, _csv_head.Head):
        meta = _csv_head.sample_of_whole(files.paths[0], files.identities[0], files.compressions[0], sample,
                                         sample_rows, meta_kwargs, footer)
    else:
        if sample and head.guard and len(head.prefix) >= sample:
            # As Dask: the sample, up to the line end after `sample` bytes,
            # must hold the lines before the first data row and that row.
            raise ValueError("Sample is not large enough to include at least one row of data. Please increase "
                             "the number of bytes in `sample` in the call to `read_csv`/`read_table`")
        sampled = parse(b"", head.sample, meta_kwargs)
        meta, rows = sampled.iloc[:0], len(sampled)
    if include_path_column and include_path_column in meta.columns:
        raise ValueError("Files already contain the column name: %s, so the path column cannot use this name. "
                         "Please set `include_path_column` to a unique name." % include_path_column)

    specified = kwargs.get("dtype")
    text = {}
    if isinstance(specified, dict) or specified is None:
        specified = dict(specified or {})
        # A column that the sample shows as text is text in the whole file:
        # pandas keeps its numbers as strings there, and must in every range.
        shaped = set(kwargs.get("converters") or {}) | _date_columns(kwargs.get("parse_dates"))
        text = {c: meta.dtypes[c] for c in meta.columns if _is_text(meta.dtypes[c])
                and c not in specified and c not in shaped}
        if assume_missing:
            meta = meta.astype({c: "float64" for c in meta.columns
                                if pandas.api.types.is_integer_dtype(meta.dtypes[c]) and c not in specified})
    dtypes = meta.dtypes.to_dict()
    unknown = [c for c in meta.columns if isinstance(meta.dtypes[c], pandas.CategoricalDtype)
               and not (isinstance(specified, dict) and isinstance(specified.get(c), pandas.CategoricalDtype)
                        and specified[c].categories is not None)]
    for c in unknown:
        dtypes[c] = "category"  # each partition has its own categories
    empty = meta.astype({c: pandas.CategoricalDtype([]) for c in unknown})
    columns_in_file = list(meta.columns)
    if unknown:
        meta = clear_known_categories(meta, cols=unknown)
    # The path column shows each file's path as the converter given for it
    # makes it, as in Dask; an empty file, which has no rows, is none of its categories.
    converter = (kwargs.get("converters") or {}).get(include_path_column) if include_path_column else None
    if converter is not None:
        kwargs = dict(kwargs, converters={c: f for c, f in kwargs["converters"].items() if c != include_path_column})
    shown = {p: (converter(p) if converter else p) if identity[0] else None
             for p, identity in zip(files.paths, files.identities)}
    if include_path_column:
        categories = [c for c in dict.fromkeys(shown.values()) if c is not None]
        meta = meta.assign(**{include_path_column: pandas.Categorical.from_codes([], categories)})
    return _Frame(meta, dtypes, text, empty, columns_in_file, shown, rows, kwargs)


def _is_text(dtype):
    """Whether pandas reads a column of this dtype as text: object, or the
    string dtype of pandas 2 and 3."""
    import pandas

    return dtype == object or isinstance(dtype, pandas.StringDtype) or str(dtype) in ("string", "str")


def _date_columns(parse_dates):
    if isinstance(parse_dates, (list, tuple)):
        return {c for c in parse_dates if not isinstance(c, (list, tuple))}
    return set()


# -- the plans: each file's Parts ---------------------------------------------------

def _parts(files, counts, head, syntax, plan, storage_options, sample, kwargs, footer):
    """The Parts of every file in order: a file read whole is one; a cut
    file's ranges, planned here or by the cluster, each with the file's
    prefix and (after its first) its guard row; skipfooter on its last."""
    client, on_cluster = _csv_cluster.planned_on_the_cluster(plan, syntax, counts)
    # An indexed file is planned by tasks: here, all of it would be decompressed.
    if plan != "client" and syntax.exact:
        on_cluster = [c or isinstance(i, _compressed.Indexed) for c, i in zip(on_cluster, files.identities)]
    heads, planned = [], []  # the files the cluster plans: (path, identity, count, first data byte)
    for i, (path, identity, compression, count) in enumerate(zip(*files, counts)):
        if compression is not None or count == 1:
            heads.append(None)
            continue
        heads.append(head if i == 0 else _csv_head.head_or_refusal(path, identity, identity[0], None, sample, syntax,
                                                                   kwargs))
        if isinstance(heads[-1], str):
            continue
        if on_cluster[i]:
            planned.append((path, identity, count, len(heads[-1].prefix)))
    plans = iter(_csv_cluster.plans_by_the_cluster(client, planned, syntax.dialect) if planned else ())
    parts = []
    for i, (path, identity, compression, count) in enumerate(zip(*files, counts)):
        file_head = heads[i]
        if file_head is None:
            parts.append(Part(path, identity, 0, identity[0], compression, footer=footer))
            continue
        if isinstance(file_head, str):
            ranges = file_head
        elif on_cluster[i]:
            ranges = next(plans)
        else:
            ranges = client_plan(path, count, syntax, storage_options, len(file_head.prefix))
        if isinstance(ranges, str):  # no cut is exact for this file: read whole, as pandas reads it
            _warnings.warn(f"quarnel.dask.read_csv reads {path} whole as one partition: {ranges}", stacklevel=3)
            parts.append(Part(path, identity, 0, identity[0], footer=footer))
            continue
        for j, (start, end) in enumerate(ranges):
            parts.append(Part(path, identity, start, end, None, file_head.prefix, file_head.guard if j > 0 else b"",
                              footer if j == len(ranges) - 1 else 0))
    return parts
