"""The harness's JSON lines as a markdown table, and a plot of time against
the client's bandwidth, one line per reader (needs matplotlib).

    report.py runs.jsonl [more.jsonl ...] [--plot docs/cluster.png] [--title TEXT]

A cell with several runs shows their median. Rows are grouped by file,
protocol and worker count; "bound" is the file's size over the workers'
links together (or the store's, if slower): the time the workers need to
fetch the file once.
"""

import argparse
import json
import statistics
from collections import defaultdict

READERS = ["read-once", "quarnel-cluster", "quarnel-client", "quarnel-auto", "dask", "pandas"]
COLOURS = dict(zip(READERS, ["#777777", "#d95f02", "#1b9e77", "#7570b3", "#e7298a", "#66a61e"]))
STYLES = {"quarnel-auto": ":"}  # auto lies on one of the two plans: dotted, so both show


def rate_text(bits):
    if bits is None:
        return "unlimited"
    for unit, size in (("Gbit/s", 10**9), ("Mbit/s", 10**6), ("kbit/s", 10**3)):
        if bits >= size:
            return f"{bits / size:g} {unit}"
    return f"{bits} bit/s"


def mib(n):
    return f"{n / (1 << 20):,.1f}"


def load(paths):
    cells = defaultdict(list)
    for path in paths:
        with open(path) as f:
            for line in f:
                r = json.loads(line)
                key = (r["file"], r["protocol"], r["workers"], r["rates"]["client"], r["reader"])
                cells[key].append(r)
    return cells


def summary(runs):
    """One row's values from its runs: the median time, the last run's bytes."""
    done = [r for r in runs if "seconds" in r and "error" not in r]
    last = runs[-1]
    if not done:
        return {"text": last.get("skipped") or last.get("error", "?"), "seconds": None, "last": last}
    return {"seconds": statistics.median(r["seconds"] for r in done), "runs": len(done), "last": done[-1]}


def table(cells):
    lines = ["| File | Protocol | Workers | Client link | Reader | Time to result | Client received (MiB) "
             "| Workers received (MiB) | Store sent (MiB) | Largest worker's peak memory (MiB) | Plan | Rows, sum |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    order = sorted(cells, key=lambda k: (k[0], k[1], k[2], -(k[3] or 0), READERS.index(k[4])))
    for key in order:
        file, protocol, workers, client, reader = key
        s = summary(cells[key])
        r = s["last"]
        if s["seconds"] is None:
            lines.append(f"| {file} | {protocol} | {workers} | {rate_text(client)} | {reader} | {s['text']} "
                         "| | | | | | |")
            continue
        hosts = r["bytes"]
        workers_rx = sum(v["rx"] for h, v in hosts.items() if h.startswith("w"))
        runs = f" ({s['runs']} runs)" if s["runs"] > 1 else ""
        result = "bytes fetched" if r.get("rows") is None else f"{r['rows']:,}, {r['sum']:,}"
        lines.append(f"| {file} | {protocol} | {workers} | {rate_text(client)} | {reader} "
                     f"| {s['seconds']:.2f} s{runs} (bound {r['bound']:.2f} s) | {mib(r['client_rx'])} "
                     f"| {mib(workers_rx)} | {mib(hosts['store']['tx'])} | {mib(r['worker_peak'] or 0)} "
                     f"| {r.get('plan', '')} | {result} |")
    return "\n".join(lines)


def pivot(cells):
    """Time to the result, one row per file, protocol, worker count and
    reader, one column per client link (fastest first)."""
    rates = sorted({k[3] for k in cells}, key=lambda r: -(r or float("inf")))
    head = "| File | Protocol | Workers | Reader | " + " | ".join(f"client {rate_text(r)}" for r in rates) + " |"
    lines = [head, "|---" * (4 + len(rates)) + "|"]
    rows = sorted({(k[0], k[1], k[2], k[4]) for k in cells}, key=lambda k: (k[0], k[1], k[2], READERS.index(k[3])))
    for file, protocol, workers, reader in rows:
        shown = []
        for rate in rates:
            runs = cells.get((file, protocol, workers, rate, reader))
            if not runs:
                shown.append("")
                continue
            s = summary(runs)
            if s["seconds"] is not None:
                shown.append(f"{s['seconds']:.1f} s")
            elif "skipped" in s["last"]:
                shown.append(f"≥ {s['last']['skipped'].rsplit('at least ', 1)[1]} (not run)")
            else:
                shown.append(s["text"][:40])
        lines.append(f"| {file} | {protocol} | {workers} | {reader} | " + " | ".join(shown) + " |")
    return "\n".join(lines)


def plot(cells, path, title):
    import matplotlib
    import matplotlib.ticker

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    groups = sorted({(k[2], k[1], k[0]) for k in cells})
    columns = min(3, len(groups))
    rows = -(-len(groups) // columns)
    fig, axes = plt.subplots(rows, columns, figsize=(5 * columns, 3.8 * rows), squeeze=False)
    for ax in axes.flat[len(groups):]:
        ax.set_visible(False)
    for ax, (workers, protocol, file) in zip(axes.flat, groups):
        for reader in READERS:
            points, floors = [], []  # measured; and the lower bounds of reads not run
            for (f, p, w, client, rd), runs in cells.items():
                if (f, p, w, rd) == (file, protocol, workers, reader) and client:
                    s = summary(runs)
                    if s["seconds"] is not None:
                        points.append((client / 1e6, s["seconds"]))
                    elif "skipped" in s["last"]:
                        floors.append((client / 1e6, float(s["last"]["skipped"].rsplit("at least ", 1)[1][:-2])))
            if points:
                points.sort()
                ax.plot([x for x, _ in points], [y for _, y in points], marker="o", label=reader,
                        color=COLOURS[reader], linestyle=STYLES.get(reader, "-"))
            if floors:
                floors.sort()
                joined = sorted(floors + points[:1]) if points and points[0][0] > floors[-1][0] else floors
                ax.plot([x for x, _ in joined], [y for _, y in joined], marker="^", markerfacecolor="none",
                        color=COLOURS[reader], linestyle="--", linewidth=0.8)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}"))
        ax.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.set_xlabel("client link (Mbit/s)")
        ax.set_ylabel("time to rows and sum (s)")
        ax.set_title(f"{file}, {protocol}, {workers} workers", fontsize=10)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    if title:
        fig.suptitle(title + "\n(hollow triangles, dashed: reads not run, at their lower bound, the file over the "
                     "client's link)", fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("runs", nargs="+")
    parser.add_argument("--plot")
    parser.add_argument("--pivot", action="store_true", help="times only: a column per client link")
    parser.add_argument("--title")
    args = parser.parse_args()
    cells = load(args.runs)
    print(pivot(cells) if args.pivot else table(cells))
    if args.plot:
        plot(cells, args.plot, args.title)


if __name__ == "__main__":
    main()
