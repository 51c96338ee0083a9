"""Reading one file on a Dask cluster, one planned range per task.

The client plans the ranges with libquarnel_core; each task then opens the
file itself on the worker that runs it and reads exactly its range with
positioned reads. Only (path, start, end) travels to the workers, and the
workers need no native library, only this package and the file under the
same path (a shared file system on a real cluster).

    from distributed import Client
    import quarnel.dask

    client = Client("scheduler:8786")
    bag = quarnel.dask.read_records("/shared/events.jsonl", 64)
    print(bag.count().compute())
"""

import os

import dask
import dask.bag

from . import DEFAULT_WINDOW_BYTES, _delimiter, plan_ranges, read_range

__all__ = ["read_blocks", "read_records"]


def _split_records(block, delimiter):
    """The records of one block, each keeping its delimiter; the block's last
    record may lack one (the end of the file)."""
    pieces = block.split(delimiter)
    records = [piece + delimiter for piece in pieces[:-1]]
    if pieces[-1]:
        records.append(pieces[-1])
    return records


def _read_records(path, start, end, delimiter, encoding, errors):
    records = _split_records(read_range(path, start, end), delimiter)
    if encoding is not None:
        records = [r.decode(encoding, errors) for r in records]
    return records


def _plan(path, partitions, delimiter, mode, window_bytes):
    """The ranges and a token naming this plan of this version of the file."""
    ranges = plan_ranges(path, partitions, delimiter, mode=mode, window_bytes=window_bytes)
    st = os.stat(path)
    token = dask.base.tokenize(os.fsdecode(path), st.st_size, st.st_mtime_ns, ranges)
    return ranges, token


def read_blocks(path, partitions, delimiter=b"\n", mode="pread", window_bytes=DEFAULT_WINDOW_BYTES):
    """One dask.delayed bytes object per planned range of the file at `path`.

    The plan is made now, on the client (at most `partitions` ranges, each but
    the last ending just after `delimiter`); each block is read when computed,
    on the worker that runs it. The blocks concatenate to the file.
    """
    ranges, token = _plan(path, partitions, delimiter, mode, window_bytes)
    return [
        dask.delayed(read_range, pure=True)(path, start, end, dask_key_name=f"quarnel-block-{token}-{i}")
        for i, (start, end) in enumerate(ranges)
    ]


def read_records(path, partitions, delimiter=b"\n", mode="pread", window_bytes=DEFAULT_WINDOW_BYTES,
                 encoding=None, errors="strict"):
    """A Dask bag with one partition per planned range, whose elements are the
    records of that range with their delimiter kept (as Dask's read_text keeps
    line ends): bytes, or str when `encoding` is given.

    A partition's records are read and split by one task on one worker. With a
    delimiter that can overlap itself (b"aa" in b"aaa") a record is cut where
    the plan's boundary falls, which may differ from splitting the whole file.
    """
    d = _delimiter(delimiter)
    ranges, token = _plan(path, partitions, d, mode, window_bytes)
    parts = [
        dask.delayed(_read_records, pure=True)(path, start, end, d, encoding, errors,
                                               dask_key_name=f"quarnel-records-{token}-{i}")
        for i, (start, end) in enumerate(ranges)
    ]
    return dask.bag.from_delayed(parts)
