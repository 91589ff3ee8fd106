// SPDX-License-Identifier: Apache-2.0
// Entry point of the benchmark binary.
//
// qz_bench::PrepareProcess (adapters.h) runs first, as in the other benchmark
// programs: one thread is started and joined before any benchmark runs. Until a process
// has had a second thread, glibc's pthread mutexes take a single-threaded
// shortcut (plain stores instead of atomic operations); every program that
// needs a lock has threads, so the baselines are measured as such programs
// see them, not flattered by a state no user of a lock is in.
//
// absl::Mutex's deadlock detection is switched off: it is a debugging aid that
// an optimised Abseil leaves out, and a packaged Abseil may not have been built
// that way, which would charge a lock-order graph to every absl::Mutex row.
//
// The JSON output's context records "qz_cpus", the CPUs of the affinity mask
// (N of the scaling rows), for tools/bench_plot.py.
#include <absl/synchronization/mutex.h>
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "adapters.h"

int main(int argc, char** argv) {
  qz_bench::PrepareProcess();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("qz_cpus", std::to_string(qz_bench::AvailableCpus()));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
