#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Compares the benchmark rows of two builds of qzthread, run in turns.

Runs the "ours" variants of the rows that match FILTER, alternately from
binary A (the build before a change) and binary B (the build after it), ROUNDS
times each, one repetition per row per run, so that both builds see the same
stretches of a noisy machine. For each row it prints the median time of A and
of B, the median of the per-round ratios B/A (lower is better for B), and the
noise: the median of A's round-to-round change (|A[i+1] / A[i] - 1|). A row
whose ratio lies further from 1 than twice its noise is marked: "slower" or
"faster".

Usage: bench_ab.py A_BENCH B_BENCH [--rounds N] [--filter REGEX] [--min-time S]
                   [--json OUT]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile


def run(binary, pattern, min_time):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        path = out.name
    env = dict(os.environ, QZ_BENCH_SCALING_REPETITIONS="1")
    subprocess.run([binary, f"--benchmark_filter={pattern}", "--benchmark_repetitions=1",
                    f"--benchmark_min_time={min_time}", f"--benchmark_out={path}",
                    "--benchmark_out_format=json"],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    with open(path) as handle:
        data = json.load(handle)
    os.unlink(path)
    times = {}
    for entry in data["benchmarks"]:
        if entry.get("run_type") != "iteration" or entry.get("error_occurred"):
            continue
        times[entry["run_name"]] = entry["real_time"]
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--filter", default="/ours:")
    parser.add_argument("--min-time", default="0.1")
    parser.add_argument("--json")
    args = parser.parse_args()

    a_runs, b_runs = [], []
    for index in range(args.rounds):
        # A first in even rounds, B first in odd ones: neither always runs
        # on a machine warmed up by the other.
        order = [("a", args.a), ("b", args.b)]
        if index % 2:
            order.reverse()
        for which, binary in order:
            (a_runs if which == "a" else b_runs).append(run(binary, args.filter, args.min_time))
        print(f"round {index + 1} of {args.rounds} done", file=sys.stderr)

    rows = sorted(set(a_runs[0]) & set(b_runs[0]))
    report = []
    print(f"{'row':70} {'A ns':>10} {'B ns':>10} {'B/A':>6} {'noise':>6}")
    for row in rows:
        a = [run_[row] for run_ in a_runs if row in run_]
        b = [run_[row] for run_ in b_runs if row in run_]
        ratios = [y / x for x, y in zip(a, b)]
        ratio = statistics.median(ratios)
        noise = statistics.median(abs(y / x - 1) for x, y in zip(a, a[1:])) if len(a) > 1 else 0
        verdict = ""
        if abs(ratio - 1) > 2 * noise:
            verdict = "slower" if ratio > 1 else "faster"
        report.append({"row": row, "a_ns": statistics.median(a), "b_ns": statistics.median(b),
                       "ratio": ratio, "noise": noise, "verdict": verdict})
        print(f"{row[:70]:70} {statistics.median(a):10.1f} {statistics.median(b):10.1f} "
              f"{ratio:6.2f} {noise:6.2f} {verdict}")
    if args.json:
        with open(args.json, "w") as handle:
            json.dump(report, handle, indent=1)


if __name__ == "__main__":
    main()
