#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Draws the thread-scaling rows of a Google Benchmark JSON run as a PNG.

One panel per scaling primitive (Lock, Monitor, Semaphore as a mutex,
ReadWriteLock with 95 % reads): x is the thread count, y the time per operation
of all threads together (the median over the repetitions, in ns), both on log
scales; one line for ours and one for each baseline, and a vertical mark at N,
the CPUs of the run's affinity mask (the "qz_cpus" the benchmark binary writes
into the JSON context; the online CPU count when it is missing).

Usage: bench_plot.py RUN.json OUT.png
"""

import json
import re
import statistics
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")  # no display: write the file only
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)
from matplotlib import ticker  # noqa: E402

NAME = re.compile(r"^(?P<primitive>\w+)_scaling/(?P<threads>\d+)threads/"
                  r"(?P<role>ours|base|ref):(?P<label>[^/]+)")
PANELS = (("lock", "Lock (Get/Put)"),
          ("monitor", "Monitor (Enter/Exit)"),
          ("semaphore_mutex", "Semaphore(1) as a mutex"),
          ("rwlock_95read", "ReadWriteLock, 95 % reads"))
SCALE = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def colour(role, label):
    """One colour per kind of lock in every panel: ours, std, Abseil, POSIX."""
    if role == "ours":
        return "C0"
    if label.startswith("absl::"):
        return "C1"
    if label.startswith("std::"):
        return "C2"
    return "C3"


def load(path):
    with open(path) as handle:
        data = json.load(handle)
    # times[primitive][(role, label)][threads] -> [real ns per repetition]
    times = defaultdict(lambda: defaultdict(lambda: defaultdict(list)))
    for entry in data["benchmarks"]:
        if entry.get("run_type") != "iteration" or entry.get("error_occurred"):
            continue
        match = NAME.match(entry["run_name"])
        if match is None:
            continue
        ns = entry["real_time"] * SCALE[entry.get("time_unit", "ns")]
        times[match["primitive"]][(match["role"], match["label"])][int(match["threads"])].append(ns)
    context = data.get("context", {})
    cpus = int(context.get("qz_cpus") or context.get("num_cpus") or 0)
    return times, cpus, context


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    times, cpus, context = load(argv[1])
    if not times:
        print(f"bench_plot: no scaling rows in {argv[1]}", file=sys.stderr)
        return 1

    figure, axes = plt.subplots(2, 2, figsize=(12, 9))
    repetitions = set()
    for axis, (primitive, title) in zip(axes.flat, PANELS):
        variants = times.get(primitive, {})
        # Ours first, then the baselines by name, so colours stay put between runs.
        for (role, label) in sorted(variants, key=lambda key: (key[0] != "ours", key[1])):
            by_threads = variants[(role, label)]
            counts = sorted(by_threads)
            medians = [statistics.median(by_threads[n]) for n in counts]
            repetitions.update(len(by_threads[n]) for n in counts)
            ours = role == "ours"
            axis.plot(counts, medians, marker="o", linewidth=2.5 if ours else 1.5,
                      color=colour(role, label),
                      label=f"{label} (ours)" if ours else label, zorder=3 if ours else 2)
        if cpus:
            axis.axvline(cpus, color="grey", linestyle="--", linewidth=1)
            axis.annotate(f"N = {cpus}", xy=(cpus, 1), xycoords=("data", "axes fraction"),
                          xytext=(3, -12), textcoords="offset points", color="grey")
        axis.set_title(title)
        axis.set_xscale("log", base=2)
        axis.set_yscale("log")
        # Ticks at 1, 2 and 5 of each decade, written as plain numbers: the
        # panels span a decade or two, and 10^1 alone says little.
        axis.yaxis.set_major_locator(ticker.LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
        axis.yaxis.set_major_formatter(ticker.FuncFormatter(lambda value, _: f"{value:g}"))
        axis.yaxis.set_minor_formatter(ticker.NullFormatter())
        all_counts = sorted({n for v in variants.values() for n in v})
        if all_counts:
            axis.set_xticks(all_counts)
            axis.set_xticklabels([str(n) for n in all_counts])
            axis.xaxis.set_minor_locator(ticker.NullLocator())  # the counts only
        axis.set_xlabel("threads")
        axis.set_ylabel("ns per operation (all threads)")
        axis.grid(True, which="both", alpha=0.3)
        if variants:
            axis.legend(fontsize="small")
        else:
            axis.text(0.5, 0.5, "no data", transform=axis.transAxes, ha="center")

    online = context.get("num_cpus")
    machine = f"N = {cpus} CPUs"
    if online and int(online) != cpus:
        machine += f" (affinity mask; {online} online)"
    reps = "/".join(str(r) for r in sorted(repetitions))
    figure.suptitle(f"qzthread thread scaling, {machine}: "
                    f"median of {reps} repetitions, lower is better")
    figure.tight_layout()
    figure.savefig(argv[2], dpi=100)
    print(f"wrote {argv[2]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
