// SPDX-License-Identifier: Apache-2.0
// The locks that the benchmark rows and the fairness program compare, each
// behind one small interface, the work done under them, and the thread counts
// of the scaling rows. Both programs include this header, so a row of the
// benchmark and the same row of qzthread_fairness take the same lock around the
// same work.
//
//   exclusive:  Acquire() / Release()
//   shared:     AcquireShared() / ReleaseShared() for readers,
//               Acquire() / Release() for writers
//
// Every adapter is a thin inline wrapper: the call it makes is the whole cost.
#pragma once

#include <absl/synchronization/mutex.h>
#include <qzthread/sync/monitor.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>
#include <sched.h>
#include <semaphore.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace qz_bench {

// A sem_t with construction and destruction, so it can sit in the same
// templates as the library's types.
class PosixSemaphore {
 public:
  explicit PosixSemaphore(unsigned int count) { sem_init(&mSemaphore, 0, count); }
  ~PosixSemaphore() { sem_destroy(&mSemaphore); }
  PosixSemaphore(const PosixSemaphore&) = delete;
  PosixSemaphore& operator=(const PosixSemaphore&) = delete;
  void Post() { sem_post(&mSemaphore); }
  void Wait() {
    while (sem_wait(&mSemaphore) != 0) {
    }
  }

 private:
  sem_t mSemaphore;
};

// --- Exclusive locks -----------------------------------------------------------------------

struct OurLock {
  QzLightThread::Lock mLock;
  void Acquire() { mLock.Get(); }
  void Release() { mLock.Put(); }
};

// Used through its own class, so the calls reach Monitor::Enter and
// Monitor::Exit, with their holder bookkeeping.
struct OurMonitor {
  QzLightThread::Monitor mMonitor;
  void Acquire() { mMonitor.Enter(); }
  void Release() { mMonitor.Exit(); }
};

// A semaphore of one unit is a mutex: Decrement takes the unit, Increment gives
// it back.
struct OurSemaphoreMutex {
  QzLightThread::Semaphore mSemaphore{1};
  void Acquire() { mSemaphore.Decrement(); }
  void Release() { mSemaphore.Increment(); }
};

struct StdMutex {
  std::mutex mMutex;
  void Acquire() { mMutex.lock(); }
  void Release() { mMutex.unlock(); }
};

struct AbslMutex {
  absl::Mutex mMutex;
  void Acquire() { mMutex.Lock(); }
  void Release() { mMutex.Unlock(); }
};

struct PosixSemaphoreMutex {
  PosixSemaphore mSemaphore{1};
  void Acquire() { mSemaphore.Wait(); }
  void Release() { mSemaphore.Post(); }
};

// --- Read-write locks ----------------------------------------------------------------------

struct OurReadWriteLock {
  QzLightThread::ReadWriteLock mLock;
  void AcquireShared() { mLock.GetReader(); }
  void ReleaseShared() { mLock.PutReader(); }
  void Acquire() { mLock.GetWriter(); }
  void Release() { mLock.PutWriter(); }
};

struct StdSharedMutex {
  std::shared_mutex mMutex;
  void AcquireShared() { mMutex.lock_shared(); }
  void ReleaseShared() { mMutex.unlock_shared(); }
  void Acquire() { mMutex.lock(); }
  void Release() { mMutex.unlock(); }
};

// absl::Mutex is also a reader-writer lock: ReaderLock shares it, Lock takes it
// alone.
struct AbslReaderWriterMutex {
  absl::Mutex mMutex;
  void AcquireShared() { mMutex.ReaderLock(); }
  void ReleaseShared() { mMutex.ReaderUnlock(); }
  void Acquire() { mMutex.Lock(); }
  void Release() { mMutex.Unlock(); }
};

// --- The work under the lock ---------------------------------------------------------------

// Exclusive rows bump one shared counter. Read-mostly rows read or write a
// small table: readers sum its words, writers bump them, and one operation in
// kWriteEvery is a write.
struct Table {
  std::array<std::uint64_t, 8> mWords{};
};

constexpr unsigned kWriteEvery = 20;

inline bool IsWrite(unsigned op) { return op % kWriteEvery == 0; }

inline void WriteTable(Table& table) {
  for (auto& word : table.mWords) ++word;
}

inline std::uint64_t ReadTable(const Table& table) {
  std::uint64_t sum = 0;
  for (const auto word : table.mWords) sum += word;
  return sum;
}

// --- Thread counts -------------------------------------------------------------------------

// What each benchmark program does before it measures: it starts and joins a
// thread, so that glibc's locks take their multi-threaded path from the first
// row on, and switches off absl::Mutex's deadlock detection, which no other
// lock pays for.
inline void PrepareProcess() {
  std::thread([] {}).join();
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

// The CPUs this process may run on: those of its affinity mask, so a run under
// taskset counts only the CPUs it was given (std::thread::hardware_concurrency
// counts every online CPU).
inline int AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// The thread counts of the scaling rows: 1, 2, 4, 8, N, 2N and 4N for N
// available CPUs, sorted, each once. Below N the threads each have a CPU;
// above it they take turns, and a lock holder may be preempted.
inline std::vector<int> ScalingThreadCounts() {
  const int cpus = AvailableCpus();
  std::vector<int> counts{1, 2, 4, 8, cpus, 2 * cpus, 4 * cpus};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

}  // namespace qz_bench
