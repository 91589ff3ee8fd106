// SPDX-License-Identifier: Apache-2.0
// Thread-scaling rows: every thread loops acquire, a tiny piece of work,
// release, on one object shared by all threads, at 1, 2, 4, 8, N, 2N and 4N
// threads for N available CPUs (adapters.h):
//
//   lock_scaling/<n>threads             Lock Get/Put, vs std::mutex and absl::Mutex
//   monitor_scaling/<n>threads          Monitor Enter/Exit, vs std::mutex and absl::Mutex
//   semaphore_mutex_scaling/<n>threads  Semaphore(1) Decrement/Increment as a
//                                       mutex, vs sem_t (initial 1) wait/post
//   rwlock_95read_scaling/<n>threads    ReadWriteLock, one operation in 20 a
//                                       write, vs std::shared_mutex and
//                                       absl::Mutex reader and writer locks
//
// The work is the same for every variant of a row: the exclusive rows bump one
// shared counter, the read-write rows read or write a small table. Each
// variant's object is a function-local static, so the threads of one run share
// it and every variant has its own. The rows use real time and whole-process
// CPU, so a thread spinning on another CPU counts, and the time of a row is the
// wall time per operation of all its threads together.
//
// The rows are many (seven thread counts each), so the environment variable
// QZ_BENCH_SCALING_REPETITIONS, when set to a positive number, gives their
// repetition count in place of --benchmark_repetitions; tools/bench uses it to
// keep the whole run short.
#include <cstdlib>
#include <string>

#include "adapters.h"
#include "harness.h"

namespace {

using qz_bench::Base;
using qz_bench::Ours;

// The shared objects start cache lines of their own, so that where the linker
// happens to put them (beside what, across which line boundary) is the same
// in every build: a lock that is constant-initialised lands in another
// section than one built at run time, and unaligned it moved these rows by
// 40-60 %.
template <typename LockType>
void BM_ExclusiveScaling(benchmark::State& state, double target) {
  alignas(64) static LockType sLock;
  alignas(64) static long sCounter = 0;
  QzLightThread::InitializePartner();
  if (target > 0) qz_bench::SetTarget(state, target);
  for (auto _ : state) {
    sLock.Acquire();
    ++sCounter;
    sLock.Release();
  }
  benchmark::DoNotOptimize(sCounter);
}

// The threads' writes are spread out: each thread starts its count of
// operations at its own index.
template <typename LockType>
void BM_ReadMostlyScaling(benchmark::State& state, double target) {
  alignas(64) static LockType sLock;
  alignas(64) static qz_bench::Table sTable;
  QzLightThread::InitializePartner();
  if (target > 0) qz_bench::SetTarget(state, target);
  unsigned op = static_cast<unsigned>(state.thread_index());
  std::uint64_t seen = 0;
  for (auto _ : state) {
    if (qz_bench::IsWrite(++op)) {
      sLock.Acquire();
      qz_bench::WriteTable(sTable);
      sLock.Release();
    } else {
      sLock.AcquireShared();
      seen += qz_bench::ReadTable(sTable);
      sLock.ReleaseShared();
    }
  }
  benchmark::DoNotOptimize(seen);
}

int ScalingRepetitions() {
  const char* text = std::getenv("QZ_BENCH_SCALING_REPETITIONS");
  return text == nullptr ? 0 : std::atoi(text);
}

using BenchmarkFunction = void (*)(benchmark::State&, double);

void RegisterScaling(const std::string& name, BenchmarkFunction function, double target,
                     int threads) {
  benchmark::internal::Benchmark* benchmark =
      qz_bench::RegisterWholeProcess(name, function, target)->Threads(threads);
  if (const int repetitions = ScalingRepetitions(); repetitions > 0) {
    benchmark->Repetitions(repetitions);
  }
}

void Register() {
  for (const int threads : qz_bench::ScalingThreadCounts()) {
    const std::string suffix = "/" + std::to_string(threads) + "threads";

    const std::string lock = "lock_scaling" + suffix;
    RegisterScaling(Ours(lock, "Lock"), BM_ExclusiveScaling<qz_bench::OurLock>, 1.0, threads);
    RegisterScaling(Base(lock, "std::mutex"), BM_ExclusiveScaling<qz_bench::StdMutex>, 0.0,
                    threads);
    RegisterScaling(Base(lock, "absl::Mutex"), BM_ExclusiveScaling<qz_bench::AbslMutex>, 0.0,
                    threads);

    // The same baselines as the lock row (and so the same static objects; the
    // runs never overlap): a monitor is judged as a lock here.
    const std::string monitor = "monitor_scaling" + suffix;
    RegisterScaling(Ours(monitor, "Monitor"), BM_ExclusiveScaling<qz_bench::OurMonitor>, 1.0,
                    threads);
    RegisterScaling(Base(monitor, "std::mutex"), BM_ExclusiveScaling<qz_bench::StdMutex>, 0.0,
                    threads);
    RegisterScaling(Base(monitor, "absl::Mutex"), BM_ExclusiveScaling<qz_bench::AbslMutex>, 0.0,
                    threads);

    const std::string semaphore = "semaphore_mutex_scaling" + suffix;
    RegisterScaling(Ours(semaphore, "Semaphore(1)"),
                    BM_ExclusiveScaling<qz_bench::OurSemaphoreMutex>, 1.0, threads);
    RegisterScaling(Base(semaphore, "sem_t(1)"), BM_ExclusiveScaling<qz_bench::PosixSemaphoreMutex>,
                    0.0, threads);

    const std::string rwlock = "rwlock_95read_scaling" + suffix;
    RegisterScaling(Ours(rwlock, "ReadWriteLock"), BM_ReadMostlyScaling<qz_bench::OurReadWriteLock>,
                    1.0, threads);
    RegisterScaling(Base(rwlock, "std::shared_mutex"),
                    BM_ReadMostlyScaling<qz_bench::StdSharedMutex>, 0.0, threads);
    RegisterScaling(Base(rwlock, "absl::Mutex(ReaderLock)"),
                    BM_ReadMostlyScaling<qz_bench::AbslReaderWriterMutex>, 0.0, threads);
  }
}

const int kRegistered = (Register(), 0);

}  // namespace
