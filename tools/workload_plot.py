#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Draws the workload matrix of a qzthread_workload JSON run as a PNG.

One panel per shape (K shared lines under the lock, W ns of private work, and
for the read rows the share of reads): x is the thread count, y the time per
operation of all threads together (ns, the median over the rounds), both on
log scales; one line per variant. Ours are thick; a colour per library (ours,
std, Abseil, oneTBB, Concurrency Kit, the bench's own spinlock); blocking locks
solid, spinning ones dashed, and a marker of its own for each lock of one
colour. A vertical mark sits at N, the CPUs of the run's
affinity mask.

Usage: workload_plot.py RUN.json OUT.png
"""

import json
import math
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")  # no display: write the file only
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)
from matplotlib import ticker  # noqa: E402


def colour(kind, label):
    if kind == "ours":
        return "C0"
    if label.startswith("absl::"):
        return "C1"
    if label.startswith("std::"):
        return "C2"
    if label.startswith("tbb::"):
        return "C4"
    if label.startswith("ck_"):
        return "C3"
    return "C7"


def title(row):
    work = row["work_ns"]
    work = f"{work / 1000:g} µs" if work >= 1000 else f"{work:g} ns"
    reads = {0: "exclusive", 50: "50 % reads", 95: "95 % reads",
             100: "100 % reads"}[row["read_percent"]]
    return f"{reads}: K = {row['lines']}, W = {work}"


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    with open(argv[1]) as handle:
        data = json.load(handle)
    # shapes[shape][(kind, label)][threads] -> ns per operation
    shapes = defaultdict(lambda: defaultdict(dict))
    titles = {}
    for row in data["rows"]:
        if row["ops_per_second"] <= 0:
            continue
        shapes[row["shape"]][(row["kind"], row["label"])][row["threads"]] = \
            1e9 / row["ops_per_second"]
        titles[row["shape"]] = title(row)
    if not shapes:
        print(f"workload_plot: no rows in {argv[1]}", file=sys.stderr)
        return 1

    context = data.get("context", {})
    cpus = int(context.get("cpus") or 0)
    columns = 3
    rows = math.ceil(len(shapes) / columns)
    figure, axes = plt.subplots(rows, columns, figsize=(6 * columns, 4.6 * rows), squeeze=False)
    for axis in axes.flat[len(shapes):]:
        axis.set_visible(False)
    for axis, (shape, variants) in zip(axes.flat, shapes.items()):
        order = {"ours": 0, "blocking": 1, "spinning": 2}
        markers = defaultdict(lambda: iter("osD^vP"))
        for (kind, label) in sorted(variants, key=lambda key: (order[key[0]], key[1])):
            by_threads = variants[(kind, label)]
            counts = sorted(by_threads)
            ours = kind == "ours"
            axis.plot(counts, [by_threads[n] for n in counts],
                      marker=next(markers[colour(kind, label)]), markersize=4,
                      linewidth=2.5 if ours else 1.2,
                      linestyle="--" if kind == "spinning" else "-",
                      color=colour(kind, label), alpha=1.0 if ours else 0.8,
                      label=f"{label} (ours)" if ours else label, zorder=3 if ours else 2)
        if cpus:
            axis.axvline(cpus, color="grey", linestyle=":", linewidth=1)
        axis.set_title(titles[shape], fontsize="medium")
        axis.set_xscale("log", base=2)
        axis.set_yscale("log")
        axis.yaxis.set_major_formatter(ticker.FuncFormatter(lambda value, _: f"{value:g}"))
        all_counts = sorted({n for v in variants.values() for n in v})
        axis.set_xticks(all_counts)
        axis.set_xticklabels([str(n) for n in all_counts])
        axis.xaxis.set_minor_locator(ticker.NullLocator())
        axis.set_xlabel("threads")
        axis.set_ylabel("ns per operation (all threads)")
        axis.grid(True, which="both", alpha=0.3)
        axis.legend(fontsize="x-small", ncol=2)

    figure.suptitle(f"qzthread workload matrix, N = {cpus} CPUs: median of "
                    f"{context.get('rounds', '?')} rounds of {context.get('duration_s', '?')} s, "
                    "lower is better")
    figure.tight_layout()
    figure.savefig(argv[2], dpi=90)
    print(f"wrote {argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
