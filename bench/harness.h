// SPDX-License-Identifier: Apache-2.0
// Benchmark conventions shared by every row.
//
// A row compares our primitive with its nearest standard (or POSIX)
// equivalent doing the same work, in the same binary and run. Names:
//
//     <row>/ours:<label>     our implementation
//     <row>/base:<label>     a baseline; a row may have several
//     <row>/ref:<label>      a baseline shown for reference only
//
// The ours variant records its target ratio (our time / the best baseline's,
// lower is better) as the counter "target", so tools/bench_table.py can judge
// each row without a table of its own. A reference variant is printed beside
// the baselines, with our ratio to it, but the target is not judged against
// it: a row whose target names one type keeps that meaning when another
// library's type is added for comparison. Multi-thread and wake-up rows use real
// time and measure whole-process CPU (RegisterWholeProcess), so spinning on
// another thread counts.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <utility>

namespace qz_bench {

inline std::string Ours(const std::string& row, const std::string& label) {
  return row + "/ours:" + label;
}
inline std::string Base(const std::string& row, const std::string& label) {
  return row + "/base:" + label;
}
inline std::string Ref(const std::string& row, const std::string& label) {
  return row + "/ref:" + label;
}

// Records the target ratio on an ours variant. Google Benchmark adds up each
// counter over the threads of a run, so a threaded row whose every thread
// recorded it would report the target times the thread count. Only thread 0
// records it, as a counter that is neither summed, averaged nor a rate, so
// the value is the target however many threads call this.
inline void SetTarget(benchmark::State& state, double target) {
  if (state.thread_index() != 0) return;
  state.counters["target"] = benchmark::Counter(target, benchmark::Counter::kDefaults);
}

// Registers a multi-thread or wake-up variant: timed by real time, charged
// the CPU time of the whole process.
template <typename... Args>
benchmark::internal::Benchmark* RegisterWholeProcess(const std::string& name, Args&&... args) {
  return benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
      ->UseRealTime()
      ->MeasureProcessCPUTime();
}

}  // namespace qz_bench
