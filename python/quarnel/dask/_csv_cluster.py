"""CSV planned by the cluster.

A CSV plan depends on every byte before each target. For a large file on a
cluster, the client reads only the header sample: a task on a worker reads
and summarises each block between two targets, one task composes the
summaries into the plans, and only the plans (ranges) come back to the
client, which then builds the frame as for its own plan.
"""

import dask as _dask

import quarnel

from . import _compressed, _records, _tasks
from ._csv_syntax import data_ranges, or_refusal

_SUMMARY_PIECE = 16 << 20  # a summary task holds at most this much of its block at once


def _is_loopback(host):
    import ipaddress

    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:  # a name, not an address: it names some machine, perhaps another
        return False


def _workers_elsewhere(client):
    """Whether the scheduler knows a worker whose host is not a loopback
    address (a LocalCluster's workers report 127.0.0.1)."""
    workers = client.scheduler_info().get("workers", {}).values()
    return any(not _is_loopback(worker.get("host", "")) for worker in workers)


def planned_on_the_cluster(plan, syntax, counts):
    """(client or None, for each file whether the cluster plans it):
    plan="cluster" always, "client" never, "auto" when the distributed
    client computes the frame, its scheduler lists a worker on another host
    and the file gets two or more partitions. The cluster harness measured
    the cluster plan faster in every cell with workers on other hosts
    (64 MiB files too), and slower on one machine, whose workers share the
    client's cores and reads (docs/cluster.md)."""
    if plan not in ("auto", "client", "cluster"):
        raise ValueError(f"plan must be 'auto', 'client' or 'cluster', not {plan!r}")
    if plan == "cluster" and not syntax.exact:
        raise ValueError(f"plan='cluster' needs the exact CSV plan, which cannot follow this dialect: "
                         f"{syntax.whole}")
    if plan == "client" or not syntax.exact:
        return None, [False] * len(counts)
    client = _tasks.distributed_client()
    if plan == "auto" and (client is None or not _workers_elsewhere(client)):
        return None, [False] * len(counts)
    return client, [plan == "cluster" or count >= 2 for count in counts]


def _summarize_block(path, identity, start, end, dialect):
    """The summaries of the block [start, end) of the file, in pieces of at
    most _SUMMARY_PIECE bytes (finer blocks compose the same plan)."""
    summaries = []
    # A piece of a compressed file is decoded from the checkpoint before it: fewer, larger pieces.
    step = _SUMMARY_PIECE * 4 if isinstance(identity, _compressed.Indexed) else _SUMMARY_PIECE
    for at in range(start, end, step):
        piece = _records.read_checked(path, at, min(end, at + step), identity)
        summaries.append(quarnel.csv_block_summary(piece, at, **dialect))
    return summaries


def _compose_plans(files, dialect):
    """The plan of each file, from (total, count, summaries of its blocks in
    order, first data byte): its data ranges, or the refusal's text when no
    cut of it is exact."""
    plans = []
    for total, count, summaries, data_start in files:
        pieces = [s for block in summaries for s in block]
        plans.append(or_refusal(lambda: data_ranges(quarnel.plan_csv_from_summaries(total, count, pieces, **dialect),
                                                    data_start)))
    return plans


def plans_by_the_cluster(client, planned, dialect):
    """The plans of the files `planned` ((path, identity, count, first data
    byte) each), made by tasks: with a distributed client, summary tasks on
    its workers and one task composing them there, so that only the plans
    travel back; without one, the same tasks on dask's local scheduler."""
    blocks = [[(path, identity, start, end) for start, end in quarnel.csv_summary_blocks(identity[0], count)]
              for path, identity, count, _ in planned]
    if client is not None:
        summaries = [[client.submit(_summarize_block, *block, dialect, pure=True) for block in file]
                     for file in blocks]
        submit = client.submit
    else:
        summaries = [[_dask.delayed(_summarize_block, pure=True)(*block, dialect) for block in file]
                     for file in blocks]
        submit = None
    files = [[identity[0], count, keys, data_start]
             for (_, identity, count, data_start), keys in zip(planned, summaries)]
    if submit is not None:
        return submit(_compose_plans, files, dialect, pure=True).result()
    return _dask.delayed(_compose_plans, pure=True)(files, dialect).compute()
