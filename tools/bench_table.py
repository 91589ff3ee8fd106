#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Turns Google Benchmark JSON runs into a table of median ratios.

Benchmark names follow bench/harness.h:  <row>/ours:<label>,  <row>/base:<label>
and  <row>/ref:<label>.  For each row the table gives our median time, the best
baseline's median, every other baseline's median with our ratio to it, the ratio of
ours to the best baseline (lower is better), the spread of that ratio over the
repetitions (min..max of per-repetition ratios; repetitions were interleaved at
random, so repetition i of each variant ran in the same stretch of time), the
process-CPU ratio for rows that measure it, the target the ours variant declared
and the verdict against it. Reference variants (ref:) are shown with the other
baselines but never judged against: the target of such a row names a baseline.

The rows come in a fixed order: the A/A control first, the other rows by name
(numbers in names compared as numbers), and then the thread-scaling rows
(<primitive>_scaling/<n>threads) in a table of their own, grouped by primitive,
in ascending thread count. A row of a tagged run follows its untagged twin.
The A/A control row (the same standard type on both sides) shows how noisy the
run was; a warning is printed when its ratio is off 1.0 by more than 10 %.

Usage: bench_table.py RUN.json[=SUFFIX] ...   (SUFFIX tags the rows of that run,
for instance "1 CPU" for a run under taskset -c 0)
"""

import json
import re
import statistics
import sys
from collections import defaultdict

ROLES = ("ours", "base", "ref")
# What Google Benchmark appends to a name: the time kind, an explicit repetition
# count, the thread count.
GB_SUFFIX = re.compile(r"/(?:repeats:\d+|process_time|real_time|manual_time|threads:\d+|"
                       r"iterations:\d+|min_time:[0-9.]+s?|min_warmup_time:[0-9.]+s?)")
SCALING = re.compile(r"^(?P<primitive>.*)_scaling/(?P<threads>\d+)threads$")
# The scaling primitives in the order of the README and bench_scaling.cpp.
SCALING_ORDER = ("lock", "monitor", "semaphore_mutex", "rwlock_95read")


def split_name(run_name):
    for role in ROLES:
        marker = f"/{role}:"
        if marker in run_name:
            row, label = run_name.split(marker, 1)
            return row, role, GB_SUFFIX.sub("", label)
    return None


def load(path, tag):
    with open(path) as handle:
        data = json.load(handle)
    # variants[(row, role, label)] -> list of (repetition, real_ns, cpu_ns, target)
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


def fmt_ratio(ratio):
    """Two decimals, or two significant digits for a ratio below 0.1."""
    return f"{ratio:.2f}" if ratio >= 0.1 else f"{ratio:.2g}"


def natural(text):
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", text)]


def split_tag(row):
    name, _, tag = row.partition(" [")
    return name, tag.rstrip("]")


def is_scaling(row):
    return SCALING.match(split_tag(row)[0]) is not None


def order_key(row):
    name, tag = split_tag(row)
    match = SCALING.match(name)
    if match:
        primitive = match["primitive"]
        rank = SCALING_ORDER.index(primitive) if primitive in SCALING_ORDER else len(SCALING_ORDER)
        return (2, rank, natural(primitive), int(match["threads"]), tag)
    if name.startswith("aa_control"):
        return (0, 0, natural(name), 0, tag)
    return (1, 0, natural(name), 0, tag)


def judge(row, ours, bases, refs, warnings):
    """One table line for a row, and whether it missed its target."""
    (ours_label, ours_runs), = ours.items()
    ours_median = statistics.median(r[1] for r in ours_runs)
    medians = {label: statistics.median(r[1] for r in runs) for label, runs in bases.items()}
    ref_medians = {label: statistics.median(r[1] for r in runs) for label, runs in refs.items()}
    best_label = min(medians, key=medians.get)
    best_runs = bases[best_label]
    ratio = ours_median / medians[best_label]
    by_rep = {r[0]: r[1] for r in best_runs}
    per_rep = [r[1] / by_rep[r[0]] for r in ours_runs if r[0] in by_rep and by_rep[r[0]] > 0]
    spread = f"{fmt_ratio(min(per_rep))}..{fmt_ratio(max(per_rep))}" if per_rep else "-"
    cpu = "-"
    if ours_runs[0][2] is not None and best_runs[0][2] is not None:
        cpu_ratio = (statistics.median(r[2] for r in ours_runs) /
                     statistics.median(r[2] for r in best_runs))
        cpu = fmt_ratio(cpu_ratio)
    target = ours_runs[0][3]
    missed = False
    if row.startswith("aa_control"):
        verdict = "control"
        if abs(ratio - 1.0) > 0.10:
            warnings.append(f"A/A control {row} is {ratio:.2f}, not 1.0: this run was noisy")
    elif target is None:
        verdict = "-"
    else:
        missed = ratio > target
        verdict = "MISS" if missed else "ok"
    others = [f"{label} {fmt_time(m)} ({fmt_ratio(ours_median / m)})"
              for label, m in medians.items() if label != best_label]
    others += [f"{label} {fmt_time(m)} ({fmt_ratio(ours_median / m)}, ref)"
               for label, m in ref_medians.items()]
    line = (f"| {row} | {ours_label} {fmt_time(ours_median)} | "
            f"{best_label} {fmt_time(medians[best_label])} | {'; '.join(others) or '-'} | "
            f"{fmt_ratio(ratio)} | {spread} | {cpu} | "
            f"{'-' if target is None else f'{target:g}'} | {verdict} |")
    return line, missed


HEADER = ["| row | ours | best baseline | other baselines (ours/that) | ours/base (median) | "
          "spread | CPU ratio | target | verdict |",
          "|---|---|---|---|---|---|---|---|---|"]


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    variants = defaultdict(list)
    debug_library = False
    for arg in argv[1:]:
        path, _, tag = arg.partition("=")
        for key, runs in load(path, tag).items():
            variants[key].extend(runs)
        with open(path) as handle:
            context = json.load(handle).get("context", {})
        debug_library |= context.get("library_build_type") == "debug"
    if debug_library:
        # Google Benchmark prints "***WARNING*** Library was built as DEBUG"
        # about its own library, which Debian builds without NDEBUG.
        print("Google Benchmark's \"Library was built as DEBUG. Timings may be affected\" is about "
              "Debian's benchmark library (libbenchmark, built without NDEBUG), not qzthread: the "
              "library and these rows are built optimised (release preset).\n")

    rows = defaultdict(lambda: {role: {} for role in ROLES})
    for (row, role, label), runs in variants.items():
        rows[row][role][label] = sorted(runs)

    warnings = []
    misses = 0
    main_lines, scaling_lines = [], []
    for row in sorted(rows, key=order_key):
        ours, bases, refs = (rows[row][role] for role in ROLES)
        if not ours or not bases:
            warnings.append(f"row {row}: missing ours or base variant")
            continue
        line, missed = judge(row, ours, bases, refs, warnings)
        misses += missed
        (scaling_lines if is_scaling(row) else main_lines).append(line)

    if main_lines:
        print("\n".join(HEADER + main_lines))
    if scaling_lines:
        if main_lines:
            print()
        print("Thread scaling (time per operation of all threads together; "
              "N = the CPUs of the run's affinity mask):\n")
        print("\n".join(HEADER + scaling_lines))
    for warning in warnings:
        print(f"warning: {warning}")
    print(f"\n{len(main_lines) + len(scaling_lines)} rows, {misses} above target")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
