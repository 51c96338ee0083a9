"""Plans made once against the count-then-plan protocol they replaced, in C++
and Python side by side in one run: a quote-aware plan of the 1 GiB sample,
64 partitions, mode 2 (positioned reads), 2 threads, warm.

    python3 bench/plan_once.py --cpp build-bench/bench/quarnel_plan_once \\
        --lib build-bench/libquarnel_core.so [--reps 7]

Each repetition runs, one after another on the same warm file: the C++ face's
old protocol (the count with no buffer, then the plan again into a buffer),
its plan now (one plan object), one C call with room for 64 ranges (the
floor); then Python's old plan_ranges protocol (rebuilt here from the buffer
export, as plan_ranges ran it) and plan_ranges now. Prints the medians in
milliseconds and each one's ratio to the floor.
"""

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

PARTITIONS, THREADS, PREAD = 64, 2, 2


def python_count_then_plan(lib, path):
    """plan_ranges(path, 64, quote=b'"', threads=2) as it ran before plan objects."""
    count = ctypes.c_uint64(0)
    flat, capacity = None, 0
    while True:
        status = lib.mmap_engine_plan_partition_ranges_quoted(path, PARTITIONS, b"\n", 1, ord('"'), PREAD, 0,
                                                             THREADS, flat, capacity, ctypes.byref(count))
        if status == 0:
            values = flat[: 2 * count.value]
            return list(zip(values[0::2], values[1::2]))
        if status != -2:
            raise RuntimeError(lib.mmap_engine_last_error())
        capacity = count.value
        flat = (ctypes.c_uint64 * (2 * capacity))()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpp", required=True, help="the quarnel_plan_once program")
    parser.add_argument("--lib", required=True, help="the libquarnel_core.so both measure")
    parser.add_argument("--reps", type=int, default=7)
    args = parser.parse_args()
    os.environ["QUARNEL_CORE_LIB"] = str(Path(args.lib).resolve())
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
    import quarnel
    from quarnel import _native

    sample = subprocess.run([args.cpp, "--path"], check=True, capture_output=True, text=True).stdout.strip()
    path = os.fsencode(sample)
    lib = _native.library()
    times = {name: [] for name in ("cpp old", "cpp now", "cpp floor", "python old", "python now")}
    for _ in range(args.reps):
        line = subprocess.run([args.cpp, "1"], check=True, capture_output=True, text=True).stdout.split()
        for name, value in zip(("cpp old", "cpp now", "cpp floor"), line[1:]):
            times[name].append(float(value))
        for name, plan in (("python old", lambda: python_count_then_plan(lib, path)),
                           ("python now", lambda: quarnel.plan_ranges(sample, PARTITIONS, quote=b'"',
                                                                      threads=THREADS, mode="pread"))):
            start = time.perf_counter()
            ranges = plan()
            times[name].append((time.perf_counter() - start) * 1000)
            assert len(ranges) == PARTITIONS, len(ranges)
    floor = statistics.median(times["cpp floor"])
    print(f"{sample}: {os.path.getsize(sample)} bytes, {PARTITIONS} partitions, quote-aware, mode 2, "
          f"{THREADS} threads, warm; medians of {args.reps}")
    for name, values in times.items():
        median = statistics.median(values)
        print(f"  {name:<11} {median:8.1f} ms  {median / floor:5.2f}x the floor   "
              f"(min {min(values):.1f}, max {max(values):.1f})")


if __name__ == "__main__":
    main()
