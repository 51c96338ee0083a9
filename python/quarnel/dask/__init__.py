"""Reading files on a Dask cluster, one planned range per task, with
documented Dask only (dask.dataframe.from_map, dask.delayed, dask.bag, and
distributed's client and futures).

The client plans the ranges with libquarnel_core; each task then opens the
file itself on the worker that runs it and reads exactly its range with
positioned reads. Only the absolute path, the range and the file's size and
modification time travel to the workers; a worker that finds another file
at that path (a different size or modification time) raises instead of
returning its bytes. The workers need no native library, only this package
and the file under the same path (a shared file system on a real cluster),
except for CSV planned by the cluster (read_csv's plan=), whose tasks
summarise the blocks of a file on the workers.

    from distributed import Client
    import quarnel.dask

    client = Client("scheduler:8786")
    bag = quarnel.dask.read_records("/shared/events.jsonl", partitions=64)
    print(bag.count().compute())
    frame = quarnel.dask.read_csv("/shared/orders.csv", blocksize="64MB")   # quoted newlines stay in their row

A URL (https://..., s3://..., any fsspec protocol; storage_options= goes to
fsspec) needs no shared file system: the client plans through range reads,
and each task reads its range with one range read on its worker, checked
against the object's size and ETag or modification time at planning.
"""

from ._csv import read_csv
from ._records import read_blocks, read_records

__all__ = ["read_blocks", "read_records", "read_csv"]
for _function in (read_blocks, read_records, read_csv):
    _function.__module__ = __name__
del _function
