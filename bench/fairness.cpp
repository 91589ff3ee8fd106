// SPDX-License-Identifier: Apache-2.0
// qzthread_fairness: how evenly each lock of the scaling rows shares itself out
// between threads, and how long one thread can wait for it.
//
// For each scaling primitive (bench_scaling.cpp), each of its variants (ours
// and the baselines) and each thread count of the scaling rows, the threads
// run the row's loop for a fixed time: acquire, the row's tiny work, release.
// Each thread counts its operations and reads the steady clock before and
// after every acquire call, keeping its longest wait. Per row the program
// reports
//
//   ops/s         all threads' operations per second of the run
//   per-thread    the fewest and the most operations one thread did, and
//                 their coefficient of variation (standard deviation / mean):
//                 0 is perfectly even, a thread starved to nothing shows as a
//                 minimum of 0
//   longest wait  the longest single acquire of any thread, in ms; a row above
//                 100 ms is marked
//
// The clock reads are part of every operation for every variant, so ops/s here
// is below the scaling rows' figure; the comparison between variants stands.
//
// Usage: qzthread_fairness [--duration=SECONDS] [--json=PATH] [--filter=TEXT]
//   --duration  seconds each row runs (default 0.3, or QZ_FAIRNESS_DURATION)
//   --json      also writes the results as JSON to PATH
//   --filter    runs only rows whose name (row/role:label) contains TEXT
// The markdown table goes to standard output.
#include <absl/synchronization/mutex.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapters.h"
#include "report.h"

namespace {

using qz_bench::Format;
using qz_bench::FormatRate;
using qz_bench::JsonString;

using Clock = std::chrono::steady_clock;

constexpr double kLongWaitMs = 100.0;

// --- The rows' loops, with the acquire timed ------------------------------------------------

// One operation of an exclusive row; returns how long the acquire took.
template <typename LockType>
struct ExclusiveWork {
  LockType mLock;
  long mCounter = 0;

  Clock::duration Step(unsigned /*op*/, std::uint64_t& /*seen*/) {
    const auto before = Clock::now();
    mLock.Acquire();
    const auto after = Clock::now();
    ++mCounter;
    mLock.Release();
    return after - before;
  }
};

// One operation of a read-mostly row, one in qz_bench::kWriteEvery a write.
template <typename LockType>
struct ReadMostlyWork {
  LockType mLock;
  qz_bench::Table mTable;

  Clock::duration Step(unsigned op, std::uint64_t& seen) {
    if (qz_bench::IsWrite(op)) {
      const auto before = Clock::now();
      mLock.Acquire();
      const auto after = Clock::now();
      qz_bench::WriteTable(mTable);
      mLock.Release();
      return after - before;
    }
    const auto before = Clock::now();
    mLock.AcquireShared();
    const auto after = Clock::now();
    seen += qz_bench::ReadTable(mTable);
    mLock.ReleaseShared();
    return after - before;
  }
};

// --- One run of one row ---------------------------------------------------------------------

// Written by its thread once, when it stops; a cache line each, so that the
// threads' final stores do not share one.
struct alignas(64) ThreadResult {
  std::uint64_t mOps = 0;
  Clock::duration mLongestWait{};
};

struct RowResult {
  double mOpsPerSecond = 0;
  std::uint64_t mMinOps = 0;
  std::uint64_t mMaxOps = 0;
  double mCv = 0;
  double mLongestWaitMs = 0;
};

// Every thread gets its light thread and reports ready; the clock starts when
// all are ready and the start flag is raised, so all begin together. The stop
// flag is relaxed: a thread sees it within an operation or so, and the count
// it has by then is its count.
template <typename Work>
RowResult RunRow(int threads, double seconds) {
  auto work = std::make_unique<Work>();
  std::vector<ThreadResult> results(static_cast<std::size_t>(threads));
  std::atomic<int> ready{0};
  std::atomic<bool> start{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sink{0};

  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(threads));
  for (int index = 0; index < threads; ++index) {
    pool.emplace_back([&, index] {
      QzLightThread::InitializePartner();
      ready.fetch_add(1, std::memory_order_relaxed);
      while (!start.load(std::memory_order_acquire)) std::this_thread::yield();
      // Each thread starts its count of operations at its own index, so the
      // writes of the read-mostly rows are spread out, as in the benchmark.
      unsigned op = static_cast<unsigned>(index);
      std::uint64_t ops = 0;
      std::uint64_t seen = 0;
      Clock::duration longest{};
      while (!stop.load(std::memory_order_relaxed)) {
        longest = std::max(longest, work->Step(++op, seen));
        ++ops;
      }
      results[static_cast<std::size_t>(index)] = {ops, longest};
      sink.fetch_add(seen, std::memory_order_relaxed);
    });
  }
  while (ready.load(std::memory_order_relaxed) < threads) std::this_thread::yield();
  const auto began = Clock::now();
  start.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true, std::memory_order_relaxed);
  const auto ended = Clock::now();
  for (auto& thread : pool) thread.join();

  RowResult row;
  std::uint64_t total = 0;
  row.mMinOps = results.front().mOps;
  Clock::duration longest{};
  for (const auto& result : results) {
    total += result.mOps;
    row.mMinOps = std::min(row.mMinOps, result.mOps);
    row.mMaxOps = std::max(row.mMaxOps, result.mOps);
    longest = std::max(longest, result.mLongestWait);
  }
  const double mean = static_cast<double>(total) / threads;
  double squares = 0;
  for (const auto& result : results) {
    const double off = static_cast<double>(result.mOps) - mean;
    squares += off * off;
  }
  row.mCv = mean > 0 ? std::sqrt(squares / threads) / mean : 0.0;
  row.mOpsPerSecond =
      static_cast<double>(total) / std::chrono::duration<double>(ended - began).count();
  row.mLongestWaitMs = std::chrono::duration<double, std::milli>(longest).count();
  return row;
}

// --- The rows -------------------------------------------------------------------------------

struct Variant {
  const char* mRow;    // the scaling row's name, without its thread count
  const char* mRole;   // "ours" or "base", as in bench/harness.h
  const char* mLabel;  // as in bench_scaling.cpp
  RowResult (*mRun)(int threads, double seconds);
};

const Variant kVariants[] = {
    {"lock_scaling", "ours", "Lock", RunRow<ExclusiveWork<qz_bench::OurLock>>},
    {"lock_scaling", "base", "std::mutex", RunRow<ExclusiveWork<qz_bench::StdMutex>>},
    {"lock_scaling", "base", "absl::Mutex", RunRow<ExclusiveWork<qz_bench::AbslMutex>>},
    {"monitor_scaling", "ours", "Monitor", RunRow<ExclusiveWork<qz_bench::OurMonitor>>},
    {"monitor_scaling", "base", "std::mutex", RunRow<ExclusiveWork<qz_bench::StdMutex>>},
    {"monitor_scaling", "base", "absl::Mutex", RunRow<ExclusiveWork<qz_bench::AbslMutex>>},
    {"semaphore_mutex_scaling", "ours", "Semaphore(1)",
     RunRow<ExclusiveWork<qz_bench::OurSemaphoreMutex>>},
    {"semaphore_mutex_scaling", "base", "sem_t(1)",
     RunRow<ExclusiveWork<qz_bench::PosixSemaphoreMutex>>},
    {"rwlock_95read_scaling", "ours", "ReadWriteLock",
     RunRow<ReadMostlyWork<qz_bench::OurReadWriteLock>>},
    {"rwlock_95read_scaling", "base", "std::shared_mutex",
     RunRow<ReadMostlyWork<qz_bench::StdSharedMutex>>},
    {"rwlock_95read_scaling", "base", "absl::Mutex(ReaderLock)",
     RunRow<ReadMostlyWork<qz_bench::AbslReaderWriterMutex>>},
};

struct Measured {
  std::string mRow;  // with the thread count: lock_scaling/8threads
  const Variant* mVariant;
  int mThreads;
  RowResult mResult;
};

// --- Output ---------------------------------------------------------------------------------

void PrintTable(const std::vector<Measured>& rows, int cpus, double seconds) {
  std::cout << "fairness: " << seconds << " s per row, N = " << cpus
            << " CPUs (affinity mask); longest wait above " << kLongWaitMs << " ms is marked\n\n"
            << "| row | variant | ops/s | per-thread ops min | max | CV | longest wait | |\n"
            << "|---|---|---|---|---|---|---|---|\n";
  for (const auto& row : rows) {
    const RowResult& r = row.mResult;
    std::cout << "| " << row.mRow << " | " << row.mVariant->mRole << ":" << row.mVariant->mLabel
              << " | " << FormatRate(r.mOpsPerSecond) << " | " << r.mMinOps << " | " << r.mMaxOps
              << " | " << Format("%.2f", r.mCv) << " | " << Format("%.3f ms", r.mLongestWaitMs)
              << " | " << (r.mLongestWaitMs > kLongWaitMs ? "LONG WAIT" : "") << " |\n";
  }
  int marked = 0;
  for (const auto& row : rows) marked += row.mResult.mLongestWaitMs > kLongWaitMs;
  std::cout << '\n';
  std::cout << rows.size() << " rows, " << marked << " with a wait above " << kLongWaitMs
            << " ms\n";
}

void WriteJson(const std::string& path, const std::vector<Measured>& rows, int cpus,
               double seconds) {
  std::ostringstream out;
  out << "{\n  \"context\": {\"cpus\": " << cpus
      << ", \"online_cpus\": " << std::thread::hardware_concurrency()
      << ", \"duration_s\": " << seconds << ", \"long_wait_ms\": " << kLongWaitMs
      << ", \"thread_counts\": [";
  const auto counts = qz_bench::ScalingThreadCounts();
  for (std::size_t i = 0; i < counts.size(); ++i) out << (i ? ", " : "") << counts[i];
  out << "]},\n  \"rows\": [";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Measured& row = rows[i];
    const RowResult& r = row.mResult;
    out << (i ? "," : "") << "\n    {\"row\": " << JsonString(row.mRow)
        << ", \"primitive\": " << JsonString(row.mVariant->mRow)
        << ", \"role\": " << JsonString(row.mVariant->mRole)
        << ", \"label\": " << JsonString(row.mVariant->mLabel) << ", \"threads\": " << row.mThreads
        << ", \"ops_per_second\": " << Format("%.1f", r.mOpsPerSecond)
        << ", \"ops_min\": " << r.mMinOps << ", \"ops_max\": " << r.mMaxOps
        << ", \"ops_cv\": " << Format("%.4f", r.mCv)
        << ", \"longest_wait_ms\": " << Format("%.4f", r.mLongestWaitMs)
        << ", \"long_wait\": " << (r.mLongestWaitMs > kLongWaitMs ? "true" : "false") << "}";
  }
  out << "\n  ]\n}\n";
  qz_bench::WriteText(path, out.str(), "qzthread_fairness");
}

// --- Flags ----------------------------------------------------------------------------------

struct Options {
  double mSeconds = 0.3;
  std::string mJsonPath;
  std::string mFilter;
};

bool ParseFlags(int argc, char** argv, Options& options) {
  if (const char* text = std::getenv("QZ_FAIRNESS_DURATION")) options.mSeconds = std::atof(text);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&arg](std::string_view flag) {
      return std::string(arg.substr(flag.size()));
    };
    if (arg.starts_with("--duration=")) {
      options.mSeconds = std::atof(value("--duration=").c_str());
    } else if (arg.starts_with("--json=")) {
      options.mJsonPath = value("--json=");
    } else if (arg.starts_with("--filter=")) {
      options.mFilter = value("--filter=");
    } else {
      std::cerr << "usage: qzthread_fairness [--duration=SECONDS] [--json=PATH] [--filter=TEXT]\n";
      return false;
    }
  }
  if (!(options.mSeconds > 0)) {
    std::cerr << "qzthread_fairness: the duration must be a positive number of seconds\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseFlags(argc, argv, options)) return 2;
  qz_bench::PrepareProcess();

  const int cpus = qz_bench::AvailableCpus();
  std::vector<Measured> rows;
  // Grouped by primitive, then ascending thread count, ours before its
  // baselines: the order the table is read in.
  for (std::size_t first = 0; first < std::size(kVariants);) {
    std::size_t last = first;
    while (last < std::size(kVariants) &&
           std::string_view(kVariants[last].mRow) == kVariants[first].mRow) {
      ++last;
    }
    for (const int threads : qz_bench::ScalingThreadCounts()) {
      for (std::size_t i = first; i < last; ++i) {
        const Variant& variant = kVariants[i];
        std::string row = std::string(variant.mRow) + "/" + std::to_string(threads) + "threads";
        const std::string name = row + "/" + variant.mRole + ":" + variant.mLabel;
        if (name.find(options.mFilter) == std::string::npos) continue;
        rows.push_back(
            {std::move(row), &variant, threads, variant.mRun(threads, options.mSeconds)});
      }
    }
    first = last;
  }
  PrintTable(rows, cpus, options.mSeconds);
  if (!options.mJsonPath.empty()) WriteJson(options.mJsonPath, rows, cpus, options.mSeconds);
  return 0;
}
