"""What the Python Engine's lock costs on chunk(), the call a reader makes
most often: chunk() as it is, against the same call with the lock replaced
by a context manager that does nothing, in the same run, round-robin.

    PYTHONPATH=python QUARNEL_CORE_LIB=build/release/libquarnel_core.so \\
        python3 bench/python_chunk_lock.py [--rounds 15] [--calls 20000]

Prints the median time per call of each and their difference. A second part
shows the lock at work: one thread fetching chunks while another rescans.
"""

import argparse
import contextlib
import os
import statistics
import tempfile
import threading
import time

import quarnel


class NoLock:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def per_call(engine, calls, count):
    chunk = engine.chunk
    start = time.perf_counter()
    for i in range(calls):
        chunk(i % count)
    return (time.perf_counter() - start) / calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=20000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "lines")
        with open(path, "wb") as f:
            f.write(b"".join(b"record %d\n" % i for i in range(200000)))
        with quarnel.Engine(path) as locked, quarnel.Engine(path) as unlocked:
            count = locked.partition_records(64)
            unlocked.partition_records(64)
            unlocked._lock = NoLock()
            per_call(locked, 2000, count)  # warm-up: loads the view helpers
            per_call(unlocked, 2000, count)
            times = {"locked": [], "no lock": []}
            for _ in range(args.rounds):
                times["locked"].append(per_call(locked, args.calls, count))
                times["no lock"].append(per_call(unlocked, args.calls, count))
            medians = {name: statistics.median(values) for name, values in times.items()}
            for name, value in medians.items():
                print(f"chunk(), {name:8}: {value * 1e9:8.0f} ns per call (median of {args.rounds} x {args.calls})")
            difference = medians["locked"] - medians["no lock"]
            print(f"the lock costs {difference * 1e9:.0f} ns per call "
                  f"({difference / medians['no lock'] * 100:+.1f} %)")

            # Contention: a reader while another thread rescans the same engine.
            stop = threading.Event()

            def rescan():
                while not stop.is_set():
                    locked.partition_records(64)

            rescanner = threading.Thread(target=rescan)
            rescanner.start()
            with contextlib.ExitStack() as stack:
                stack.callback(rescanner.join)
                stack.callback(stop.set)
                contended = statistics.median(per_call(locked, args.calls, count) for _ in range(5))
            print(f"chunk() while another thread rescans: {contended * 1e9:.0f} ns per call")


if __name__ == "__main__":
    main()
