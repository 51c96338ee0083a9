"""Running tasks: on the default distributed.Client's workers, or on Dask's
scheduler without one."""

import os

import dask

def distributed_client():
    """The distributed.Client that computes Dask's collections (the default
    client, with no other scheduler set over it), or None."""
    try:
        from distributed import default_client

        client = default_client()
    except (ImportError, ValueError):
        return None
    return client if dask.config.get("scheduler", "dask.distributed") == "dask.distributed" else None



def run(calls):
    """The results of `calls` ((function, *args) each), run as tasks: on the
    default distributed.Client's workers, or on Dask's scheduler."""
    client = distributed_client()
    if client is not None:
        return client.gather([client.submit(f, *args, pure=False) for f, *args in calls])
    return dask.compute(*[dask.delayed(f, pure=False)(*args) for f, *args in calls])


def threads():
    """The cores this process may run on."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
