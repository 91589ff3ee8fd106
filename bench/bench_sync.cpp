// SPDX-License-Identifier: Apache-2.0
// Rows of the semaphore, lock, read-write lock and condition family, each
// against the nearest standard or POSIX type doing the same work:
//
//   lock_get_put               Lock Get/Put, one thread, vs std::mutex
//                              (absl::Mutex for reference)
//   semaphore_inc_dec          Increment/Decrement, one thread, vs sem_t and
//                              std::counting_semaphore
//   bounded_buffer/1p1c, 4p4c  64 slots from two semaphores and a lock, vs
//                              two sem_t + std::mutex and std::mutex + two
//                              std::condition_variable
//   rwlock_reader              GetReader/PutReader, one thread, vs
//                              std::shared_mutex (absl::Mutex readers for
//                              reference)
//   pingpong_conditions/...    two threads hand a turn through two exclusive
//                              conditions, vs two std::binary_semaphore and
//                              two sem_t (tools/bench also runs it on one CPU)
//
// The same primitives under many threads are the scaling rows of
// bench_scaling.cpp. The one-thread targets name a standard type, so
// absl::Mutex is a reference variant there (see harness.h).
//
// Multi-thread rows run the same loop on every Google Benchmark thread; the
// shared object is a function-local static of the variant, so each variant
// has its own and the threads of one run share it. They use real time and
// whole-process CPU, so time spent spinning on another CPU counts.
#include <qzthread/sync/conditions.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>

#include "adapters.h"
#include "harness.h"

namespace {

using qz_bench::AbslMutex;
using qz_bench::AbslReaderWriterMutex;
using qz_bench::Base;
using qz_bench::OurLock;
using qz_bench::OurReadWriteLock;
using qz_bench::Ours;
using qz_bench::PosixSemaphore;
using qz_bench::Ref;
using qz_bench::StdMutex;
using qz_bench::StdSharedMutex;
using Semaphore = QzLightThread::Semaphore;
using ExclusiveCondition = QzLightThread::ExclusiveCondition;

// Google Benchmark sums counters over the threads of a run, so a
// multi-thread variant records its target on one thread only.
void SetTarget(benchmark::State& state, double target) {
  if (target > 0 && state.thread_index() == 0) qz_bench::SetTarget(state, target);
}

bool PinnedToOneCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
}

// --- Exclusive locks, one thread ---------------------------------------------------------

template <typename LockType>
void BM_LockGetPut(benchmark::State& state, double target) {
  QzLightThread::InitializePartner();
  SetTarget(state, target);
  LockType lock;
  for (auto _ : state) {
    lock.Acquire();
    lock.Release();
  }
}

// --- Counting semaphores, one thread ----------------------------------------------------

void BM_OurSemaphore(benchmark::State& state) {
  QzLightThread::InitializePartner();
  SetTarget(state, 1.1);
  Semaphore semaphore;
  for (auto _ : state) {
    semaphore.Increment();
    semaphore.Decrement();
  }
}

void BM_PosixSemaphore(benchmark::State& state) {
  PosixSemaphore semaphore(0);
  for (auto _ : state) {
    semaphore.Post();
    semaphore.Wait();
  }
}

void BM_CountingSemaphore(benchmark::State& state) {
  std::counting_semaphore<> semaphore(0);
  for (auto _ : state) {
    semaphore.release();
    semaphore.acquire();
  }
}

// --- Bounded buffer of 64 slots ------------------------------------------------------------

constexpr unsigned kSlots = 64;

// Two counting semaphores (free slots, full slots) and a lock for the ring.
template <typename Counting, typename Exclusive>
class SemaphoreBuffer {
 public:
  void Push(std::uint32_t value) {
    Take(mFree);
    mLock.Acquire();
    mSlots[mTail++ % kSlots] = value;
    mLock.Release();
    Give(mFull);
  }
  std::uint32_t Pop() {
    Take(mFull);
    mLock.Acquire();
    const std::uint32_t value = mSlots[mHead++ % kSlots];
    mLock.Release();
    Give(mFree);
    return value;
  }

 private:
  static void Take(Semaphore& semaphore) { semaphore.Decrement(); }
  static void Give(Semaphore& semaphore) { semaphore.Increment(); }
  static void Take(PosixSemaphore& semaphore) { semaphore.Wait(); }
  static void Give(PosixSemaphore& semaphore) { semaphore.Post(); }

  Counting mFree{kSlots};
  Counting mFull{0};
  Exclusive mLock;
  std::array<std::uint32_t, kSlots> mSlots{};
  unsigned mHead = 0;
  unsigned mTail = 0;
};

using OurBuffer = SemaphoreBuffer<Semaphore, OurLock>;
using PosixBuffer = SemaphoreBuffer<PosixSemaphore, StdMutex>;

// One mutex and two condition variables (not full, not empty).
class CondVarBuffer {
 public:
  void Push(std::uint32_t value) {
    {
      std::unique_lock hold(mMutex);
      mNotFull.wait(hold, [this] { return mCount < kSlots; });
      mSlots[mTail++ % kSlots] = value;
      ++mCount;
    }
    mNotEmpty.notify_one();
  }
  std::uint32_t Pop() {
    std::uint32_t value;
    {
      std::unique_lock hold(mMutex);
      mNotEmpty.wait(hold, [this] { return mCount > 0; });
      value = mSlots[mHead++ % kSlots];
      --mCount;
    }
    mNotFull.notify_one();
    return value;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mNotFull;
  std::condition_variable mNotEmpty;
  std::array<std::uint32_t, kSlots> mSlots{};
  unsigned mHead = 0;
  unsigned mTail = 0;
  unsigned mCount = 0;
};

// The first half of the threads produce one item per iteration, the second
// half consume one. Every thread runs the same number of iterations, so the
// buffer is empty again when the run ends.
template <typename Buffer>
void BM_BoundedBuffer(benchmark::State& state, double target) {
  static Buffer sBuffer;
  QzLightThread::InitializePartner();
  SetTarget(state, target);
  const bool producer = state.thread_index() < state.threads() / 2;
  std::uint32_t item = 0;
  if (producer) {
    for (auto _ : state) sBuffer.Push(item++);
  } else {
    for (auto _ : state) item += sBuffer.Pop();
  }
  benchmark::DoNotOptimize(item);
}

// --- Read-write locks, one reader ---------------------------------------------------------

template <typename LockType>
void BM_ReaderGetPut(benchmark::State& state, double target) {
  QzLightThread::InitializePartner();
  SetTarget(state, target);
  LockType lock;
  for (auto _ : state) {
    lock.AcquireShared();
    lock.ReleaseShared();
  }
}

// --- Ping-pong through two one-shot signals ----------------------------------------------

struct ConditionPair {
  ExclusiveCondition mPing;
  ExclusiveCondition mPong;
  void SignalPing() { mPing.Put(); }
  void AwaitPing() { mPing.Get(); }
  void SignalPong() { mPong.Put(); }
  void AwaitPong() { mPong.Get(); }
};

struct BinarySemaphorePair {
  std::binary_semaphore mPing{0};
  std::binary_semaphore mPong{0};
  void SignalPing() { mPing.release(); }
  void AwaitPing() { mPing.acquire(); }
  void SignalPong() { mPong.release(); }
  void AwaitPong() { mPong.acquire(); }
};

struct PosixSemaphorePair {
  PosixSemaphore mPing{0};
  PosixSemaphore mPong{0};
  void SignalPing() { mPing.Post(); }
  void AwaitPing() { mPing.Wait(); }
  void SignalPong() { mPong.Post(); }
  void AwaitPong() { mPong.Wait(); }
};

// One round trip per iteration: ping the partner, wait for its pong.
template <typename Pair>
void BM_PingPong(benchmark::State& state, double targetAllCpus, double targetOneCpu) {
  const double target = PinnedToOneCpu() ? targetOneCpu : targetAllCpus;
  SetTarget(state, target);
  QzLightThread::InitializePartner();
  Pair pair;
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    QzLightThread::InitializePartner();
    for (;;) {
      pair.AwaitPing();
      if (stop.load(std::memory_order_relaxed)) return;
      pair.SignalPong();
    }
  });
  for (auto _ : state) {
    pair.SignalPing();
    pair.AwaitPong();
  }
  // The ping orders the store before the partner's test.
  stop.store(true, std::memory_order_relaxed);
  pair.SignalPing();
  partner.join();
}

// --- Registration ---------------------------------------------------------------------------

void Register() {
  benchmark::RegisterBenchmark(Ours("lock_get_put", "Lock").c_str(), BM_LockGetPut<OurLock>, 1.1);
  benchmark::RegisterBenchmark(Base("lock_get_put", "std::mutex").c_str(), BM_LockGetPut<StdMutex>,
                               0.0);
  benchmark::RegisterBenchmark(Ref("lock_get_put", "absl::Mutex").c_str(), BM_LockGetPut<AbslMutex>,
                               0.0);

  benchmark::RegisterBenchmark(Ours("semaphore_inc_dec", "Semaphore").c_str(), BM_OurSemaphore);
  benchmark::RegisterBenchmark(Base("semaphore_inc_dec", "sem_t").c_str(), BM_PosixSemaphore);
  benchmark::RegisterBenchmark(Base("semaphore_inc_dec", "std::counting_semaphore").c_str(),
                               BM_CountingSemaphore);

  for (const int pairs : {1, 4}) {
    const std::string row =
        "bounded_buffer/" + std::to_string(pairs) + "p" + std::to_string(pairs) + "c";
    qz_bench::RegisterWholeProcess(Ours(row, "2xSemaphore+Lock"), BM_BoundedBuffer<OurBuffer>, 1.0)
        ->Threads(2 * pairs);
    qz_bench::RegisterWholeProcess(Base(row, "2xsem_t+std::mutex"), BM_BoundedBuffer<PosixBuffer>,
                                   0.0)
        ->Threads(2 * pairs);
    qz_bench::RegisterWholeProcess(Base(row, "std::mutex+2xstd::condition_variable"),
                                   BM_BoundedBuffer<CondVarBuffer>, 0.0)
        ->Threads(2 * pairs);
  }

  benchmark::RegisterBenchmark(Ours("rwlock_reader", "ReadWriteLock").c_str(),
                               BM_ReaderGetPut<OurReadWriteLock>, 1.1);
  benchmark::RegisterBenchmark(Base("rwlock_reader", "std::shared_mutex").c_str(),
                               BM_ReaderGetPut<StdSharedMutex>, 0.0);
  benchmark::RegisterBenchmark(Ref("rwlock_reader", "absl::Mutex(ReaderLock)").c_str(),
                               BM_ReaderGetPut<AbslReaderWriterMutex>, 0.0);

  // Two rows with one baseline each, so that each ratio is against the type
  // its target names: at most 2.0 against either on all CPUs, and at most 1.1
  // against sem_t on one CPU.
  qz_bench::RegisterWholeProcess(
      Ours("pingpong_conditions/vs_binary_semaphore", "2xExclusiveCondition"),
      BM_PingPong<ConditionPair>, 2.0, 0.0);
  qz_bench::RegisterWholeProcess(
      Base("pingpong_conditions/vs_binary_semaphore", "2xstd::binary_semaphore"),
      BM_PingPong<BinarySemaphorePair>, 0.0, 0.0);
  qz_bench::RegisterWholeProcess(Ours("pingpong_conditions/vs_sem_t", "2xExclusiveCondition"),
                                 BM_PingPong<ConditionPair>, 2.0, 1.1);
  qz_bench::RegisterWholeProcess(Base("pingpong_conditions/vs_sem_t", "2xsem_t"),
                                 BM_PingPong<PosixSemaphorePair>, 0.0, 0.0);
}

const int kRegistered = (Register(), 0);

}  // namespace
