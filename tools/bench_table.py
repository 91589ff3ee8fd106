#!/usr/bin/env python3
"""Turns Google Benchmark JSON runs into a table of median ratios.

Benchmark names follow bench/harness.h:  <row>/ours:<label>  and  <row>/base:<label>.
For each row the table gives our median time, each baseline's median, the ratio of
ours to the best baseline (lower is better), the spread of that ratio over the
repetitions (min..max of per-repetition ratios; repetitions were interleaved at
random, so repetition i of each variant ran in the same stretch of time), the
process-CPU ratio for rows that measure it, and the target the ours variant
declared. The A/A control row (the same standard type on both sides) shows how
noisy the run was; a warning is printed when its ratio is off 1.0 by more than 10 %.

Usage: bench_table.py RUN.json[=SUFFIX] ...   (SUFFIX tags the rows of that run,
for instance "1 CPU" for a run under taskset -c 0)
"""

import json
import statistics
import sys
from collections import defaultdict

SUFFIXES = ("/process_time", "/real_time", "/manual_time")


def split_name(run_name):
    for role in ("/ours:", "/base:"):
        if role in run_name:
            row, label = run_name.split(role, 1)
            for suffix in SUFFIXES:
                label = label.replace(suffix, "")
            return row, role.strip("/:"), label
    return None


def load(path, tag):
    with open(path) as handle:
        data = json.load(handle)
    # variants[(row, role, label)] -> list of (repetition, real_ns, cpu_ns, counters)
    variants = defaultdict(list)
    for entry in data["benchmarks"]:
        if entry.get("run_type") != "iteration" or entry.get("error_occurred"):
            continue
        parsed = split_name(entry["run_name"])
        if parsed is None:
            continue
        row, role, label = parsed
        if tag:
            row = f"{row} [{tag}]"
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[entry.get("time_unit", "ns")]
        process_cpu = "/process_time" in entry["run_name"]
        variants[(row, role, label)].append(
            (entry.get("repetition_index", 0), entry["real_time"] * scale,
             entry["cpu_time"] * scale if process_cpu else None, entry.get("target")))
    return variants


def fmt_time(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.1f} ns"


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    variants = defaultdict(list)
    for arg in argv[1:]:
        path, _, tag = arg.partition("=")
        for key, runs in load(path, tag).items():
            variants[key].extend(runs)

    rows = defaultdict(lambda: {"ours": {}, "base": {}})
    for (row, role, label), runs in variants.items():
        rows[row][role][label] = sorted(runs)

    lines = ["| row | ours | best baseline | ours/base (median) | spread | CPU ratio | target | verdict |",
             "|---|---|---|---|---|---|---|---|"]
    warnings = []
    misses = 0
    for row in rows:
        ours, bases = rows[row]["ours"], rows[row]["base"]
        if not ours or not bases:
            warnings.append(f"row {row}: missing ours or base variant")
            continue
        (ours_label, ours_runs), = ours.items()
        ours_median = statistics.median(r[1] for r in ours_runs)
        medians = {label: statistics.median(r[1] for r in runs) for label, runs in bases.items()}
        best_label = min(medians, key=medians.get)
        best_runs = bases[best_label]
        ratio = ours_median / medians[best_label]
        by_rep = {r[0]: r[1] for r in best_runs}
        per_rep = [r[1] / by_rep[r[0]] for r in ours_runs if r[0] in by_rep and by_rep[r[0]] > 0]
        spread = f"{min(per_rep):.2f}..{max(per_rep):.2f}" if per_rep else "-"
        cpu = "-"
        if ours_runs[0][2] is not None and best_runs[0][2] is not None:
            cpu_ratio = (statistics.median(r[2] for r in ours_runs) /
                         statistics.median(r[2] for r in best_runs))
            cpu = f"{cpu_ratio:.2f}"
        target = ours_runs[0][3]
        if row.startswith("aa_control"):
            verdict = "control"
            if abs(ratio - 1.0) > 0.10:
                warnings.append(f"A/A control {row} is {ratio:.2f}, not 1.0: this run was noisy")
        elif target is None:
            verdict = "-"
        else:
            verdict = "ok" if ratio <= target else "MISS"
            misses += verdict == "MISS"
        others = ", ".join(f"{label} {fmt_time(m)}" for label, m in medians.items()
                           if label != best_label)
        base_text = f"{best_label} {fmt_time(medians[best_label])}"
        if others:
            base_text += f" (also {others})"
        lines.append(f"| {row} | {ours_label} {fmt_time(ours_median)} | {base_text} | "
                     f"{ratio:.2f} | {spread} | {cpu} | "
                     f"{'-' if target is None else f'{target:g}'} | {verdict} |")
    print("\n".join(lines))
    for warning in warnings:
        print(f"warning: {warning}")
    print(f"\n{len(rows)} rows, {misses} above target")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
