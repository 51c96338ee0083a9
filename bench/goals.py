#!/usr/bin/env python3
"""Reads Google Benchmark JSON files and prints each goal with its measured
value: medians of the repetitions (or the single run), CPU time for the
in-memory searches, real time for everything that waits on the kernel."""
import json
import sys


def load(paths):
    runs = {}
    for path in paths:
        try:
            with open(path) as f:
                data = json.load(f)
        except FileNotFoundError:
            continue
        for b in data["benchmarks"]:
            if b.get("aggregate_name", "median") != "median":
                continue
            runs[b.get("run_name", b["name"])] = b
    return runs


def main(paths):
    runs = load(paths)
    rows = []

    def get(name):
        return runs.get(name)

    def goal(text, ok, measured):
        rows.append((("met" if ok else "MISSED") if ok is not None else "info", text, measured))

    for align in (0, 3):
        q = get(f"BM_FindByte_quarnel/bytes:67108864/align:{align}")
        m = get(f"BM_FindByte_memchr/bytes:67108864/align:{align}")
        n = get(f"BM_FindByte_naive/bytes:67108864/align:{align}")
        if q and m and n:
            gq, gm, gn = (r["bytes_per_second"] / 1e9 for r in (q, m, n))
            goal(f"byte search, 64 MiB, align {align}: >= 0.5x memchr", gq >= 0.5 * gm,
                 f"{gq:.1f} GB/s = {gq / gm:.2f}x memchr ({gm:.1f} GB/s)")
            goal(f"byte search, 64 MiB, align {align}: >= 4x naive", gq >= 4 * gn,
                 f"{gq / gn:.1f}x naive ({gn:.1f} GB/s)")
    for which, label in ((0, '"\\r\\n"'), (1, "8-byte")):
        q = get(f"BM_FindPattern_quarnel/bytes:67108864/delim8:{which}")
        m = get(f"BM_FindPattern_memmem/bytes:67108864/delim8:{which}")
        p = get(f"BM_FindPattern_previous/bytes:67108864/delim8:{which}")
        if q and m:
            goal(f"pattern search {label}, 64 MiB, vs memmem", None,
                 f"{q['bytes_per_second'] / 1e9:.1f} vs {m['bytes_per_second'] / 1e9:.1f} GB/s")
        if q and p:
            gq, gp = q["bytes_per_second"] / 1e9, p["bytes_per_second"] / 1e9
            goal(f"pattern search {label}, 64 MiB of 'a': >= the previous search", gq >= gp,
                 f"{gq:.1f} vs {gp:.1f} GB/s")

    for which, label in enumerate(('"\\r\\n"', '"\\n\\n"', '"},\\n{"', "16-byte marker")):
        q, p, m = (get(f"BM_Common_{who}/delim:{which}") for who in ("quarnel", "previous", "memmem"))
        if q and p and m:
            gq, gp, gm = (r["bytes_per_second"] / 1e9 for r in (q, p, m))
            goal(f"pattern search {label} over 64 MiB of records: >= the previous search", gq >= gp,
                 f"{gq:.1f} GB/s = {gq / gp:.1f}x the previous search ({gp:.1f} GB/s), memmem {gm:.1f} GB/s")
    worst = None
    for which in range(64):
        for kind in ("quarnel", "chunks1"):
            r = get(f"BM_Hostile_{kind}/case:{which}")
            if r and (worst is None or r["bytes_per_second"] < worst[0]["bytes_per_second"]):
                worst = (r, kind)
    if worst:
        r, kind = worst
        g = r["bytes_per_second"] / 1e9
        goal("pattern search, worst hostile input of 16 MB: >= 1 GB/s", g >= 1.0,
             f"{g:.2f} GB/s ({r.get('label', '')}, {kind})")
    prev = get("BM_Hostile_previous/case:0/iterations:1")
    if prev:
        goal("the previous search on 16 MB of a with a^8191 b", None,
             f"{prev['bytes_per_second'] / 1e6:.0f} MB/s ({prev['real_time']:.0f} ms)")

    road, floor1, floor2 = get("BM_HandleRoad"), get("BM_HandleFloor_64pages"), get("BM_HandleFloor_planpages")
    if road and floor1 and floor2:
        r, f1, f2 = road["real_time"], floor1["real_time"], floor2["real_time"]
        goal("handle road (open, 64 partitions, free) <= 1.3x its floor", r <= 1.3 * f2,
             f"{r:.0f} us = {r / f2:.2f}x the floor of the pages a plan must read ({f2:.0f} us), "
             f"{r / f1:.2f}x one page per target ({f1:.0f} us)")

    for mode in ("mode0_mmap", "mode1_windowed", "mode2_pread"):
        p = get(f"BM_PathRoad_{mode}")
        if p:
            limit = p["read_limit"]
            ok = p["bytes_read"] <= limit if mode == "mode2_pread" else None
            goal(f"path road {mode}: bytes read <= 64 x (L + 4096)" if ok is not None else f"path road {mode}",
                 ok, f"{p['real_time']:.0f} us, {p['bytes_read']:.0f} bytes read in {p['reads']:.0f} reads "
                     f"(needed {p['bytes_needed']:.0f}, limit {limit:.0f})")

    for mode in ("mode1_windowed", "mode2_pread"):
        g, t = get(f"BM_Scale_{mode}_1GiB"), get(f"BM_Scale_{mode}_1TiB")
        if g and t:
            goal(f"scale {mode}: 1 TiB plan <= 1.5x the 1 GiB plan", t["real_time"] <= 1.5 * g["real_time"],
                 f"{g['real_time']:.0f} us -> {t['real_time']:.0f} us = {t['real_time'] / g['real_time']:.2f}x")
            for size, r in (("1GiB", g), ("1TiB", t)):
                if "plan_peak_rss_KiB" in r:
                    peak = r["plan_peak_rss_KiB"]
                    window = 1024 if mode == "mode1_windowed" else 0
                    goal(f"scale {mode} {size}: peak memory < 4 MiB + window", peak < 4096 + window,
                         f"{peak:.0f} KiB added by one plan")
    fg, ft = get("BM_Scale_floor_pread_1GiB"), get("BM_Scale_floor_pread_1TiB")
    if fg and ft:
        goal("scale: the kernel's own 1023 one-byte preads, 1 GiB -> 1 TiB", None,
             f"{fg['real_time']:.0f} us -> {ft['real_time']:.0f} us = {ft['real_time'] / fg['real_time']:.2f}x")

    q, m = get("BM_Chunks64_quarnel"), get("BM_Chunks64_memchr")
    if q and m:
        goal("size-driven chunks of 64 over 1 GiB vs a memchr loop", None,
             f"{q['real_time']:.0f} ms vs {m['real_time']:.0f} ms = {m['real_time'] / q['real_time']:.2f}x memchr's speed")

    # Quote-aware plans of 64 partitions with 2 threads, against the 2-thread
    # record count through the same kind of reading, measured side by side.
    for road, label in enumerate(("handle", "mode 0", "mode 1", "mode 2")):
        for cold in (0, 1):
            r = get(f"BM_QuotedVsCount/road:{road}/cold:{cold}/manual_time")
            if r:
                ratio = r["plan_per_count"]
                goal(f"quoted plan, {label}, {'cold' if cold else 'warm'}: <= 1.5x the 2-thread record count",
                     ratio <= 1.5 if not cold else None,
                     f"{r['plan_ms']:.0f} ms vs {r['count_ms']:.0f} ms = {ratio:.2f}x")

    for status, text, measured in rows:
        print(f"{status:7} {text}\n        {measured}")


if __name__ == "__main__":
    main(sys.argv[1:])
