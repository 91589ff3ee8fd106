// SPDX-License-Identifier: Apache-2.0
// The locks of the other libraries that qzthread_workload compares with ours,
// behind the interface of adapters.h:
//
//   exclusive:  Acquire() / Release()
//   shared:     AcquireShared() / ReleaseShared() for readers,
//               Acquire() / Release() for writers
//
// plus, where a lock keeps state per thread, ThreadStart() and ThreadStop(),
// which the program calls in every thread before its first and after its last
// operation on the lock.
//
// They live beside adapters.h, not in it, so that the Google Benchmark rows
// and qzthread_fairness, which include adapters.h, build without oneTBB and
// Concurrency Kit. Blocking locks put a waiter to sleep in the kernel after a
// short spin (tbb::mutex, tbb::rw_mutex); spinning locks never sleep (the
// tbb spin and queuing locks, every Concurrency Kit lock, TtasSpinLock).
#pragma once

#include <ck_brlock.h>
#include <ck_rwlock.h>
#include <oneapi/tbb/mutex.h>
#include <oneapi/tbb/queuing_mutex.h>
#include <oneapi/tbb/queuing_rw_mutex.h>
#include <oneapi/tbb/rw_mutex.h>
#include <oneapi/tbb/spin_mutex.h>
#include <oneapi/tbb/spin_rw_mutex.h>
#include <spinlock/ticket.h>

#include <atomic>

#include "adapters.h"
#include "ck_mcs.h"

namespace qz_bench {

// The processor's hint that the caller is spinning: lets a sibling hardware
// thread run and keeps the spin from flooding the memory system.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// --- Exclusive locks, blocking -------------------------------------------------------------

struct TbbMutex {
  tbb::mutex mMutex;
  void Acquire() { mMutex.lock(); }
  void Release() { mMutex.unlock(); }
};

// --- Exclusive locks, spinning -------------------------------------------------------------

// The simplest spinlock worth having: a waiter reads the flag until it is clear
// (the line stays shared in its cache meanwhile) and only then tries the
// exchange, so waiters do not steal the line from the holder on every turn.
class TtasSpinLock {
 public:
  void Acquire() {
    while (mLocked.exchange(true, std::memory_order_acquire)) {
      while (mLocked.load(std::memory_order_relaxed)) SpinPause();
    }
  }
  void Release() { mLocked.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> mLocked{false};
};

struct TbbSpinMutex {
  tbb::spin_mutex mMutex;
  void Acquire() { mMutex.lock(); }
  void Release() { mMutex.unlock(); }
};

// The queue node of a waiter is its scoped_lock, which must live from the
// acquire to the release: one per thread, since a thread holds one lock at a
// time here.
struct TbbQueuingMutex {
  tbb::queuing_mutex mMutex;
  static inline thread_local tbb::queuing_mutex::scoped_lock sHold;
  void Acquire() { sHold.acquire(mMutex); }
  void Release() { sHold.release(); }
};

// Through ck_mcs.c, which keeps the queue node of each thread, like the
// scoped_lock above.
struct CkMcsSpinLock {
  ck_spinlock_mcs* mQueue = nullptr;
  void Acquire() { qz_bench_ck_mcs_lock(&mQueue); }
  void Release() { qz_bench_ck_mcs_unlock(&mQueue); }
};

struct CkTicketSpinLock {
  ck_spinlock_ticket_t mLock;
  CkTicketSpinLock() { ck_spinlock_ticket_init(&mLock); }
  void Acquire() { ck_spinlock_ticket_lock(&mLock); }
  void Release() { ck_spinlock_ticket_unlock(&mLock); }
};

// --- Read-write locks, blocking ------------------------------------------------------------

struct TbbRwMutex {
  tbb::rw_mutex mMutex;
  void AcquireShared() { mMutex.lock_shared(); }
  void ReleaseShared() { mMutex.unlock_shared(); }
  void Acquire() { mMutex.lock(); }
  void Release() { mMutex.unlock(); }
};

// --- Read-write locks, spinning ------------------------------------------------------------

struct TbbSpinRwMutex {
  tbb::spin_rw_mutex mMutex;
  void AcquireShared() { mMutex.lock_shared(); }
  void ReleaseShared() { mMutex.unlock_shared(); }
  void Acquire() { mMutex.lock(); }
  void Release() { mMutex.unlock(); }
};

struct TbbQueuingRwMutex {
  tbb::queuing_rw_mutex mMutex;
  static inline thread_local tbb::queuing_rw_mutex::scoped_lock sHold;
  void AcquireShared() { sHold.acquire(mMutex, /*write=*/false); }
  void ReleaseShared() { sHold.release(); }
  void Acquire() { sHold.acquire(mMutex, /*write=*/true); }
  void Release() { sHold.release(); }
};

struct CkRwLock {
  ck_rwlock_t mLock;
  CkRwLock() { ck_rwlock_init(&mLock); }
  void AcquireShared() { ck_rwlock_read_lock(&mLock); }
  void ReleaseShared() { ck_rwlock_read_unlock(&mLock); }
  void Acquire() { ck_rwlock_write_lock(&mLock); }
  void Release() { ck_rwlock_write_unlock(&mLock); }
};

// The big-reader lock: every reading thread has a slot of its own, which a
// reader marks and a writer waits on, so readers never write a shared line and
// a writer visits every registered reader. A thread registers its slot (a cache
// line of its own) before its first operation and takes it out after its last;
// both hold the write side, so they are safe while other threads run.
struct CkBigReaderLock {
  ck_brlock_t mLock;
  struct alignas(64) Slot {
    ck_brlock_reader_t mReader;
  };
  static inline thread_local Slot sSlot;
  CkBigReaderLock() { ck_brlock_init(&mLock); }
  void ThreadStart() { ck_brlock_read_register(&mLock, &sSlot.mReader); }
  void ThreadStop() { ck_brlock_read_unregister(&mLock, &sSlot.mReader); }
  void AcquireShared() { ck_brlock_read_lock(&mLock, &sSlot.mReader); }
  void ReleaseShared() { ck_brlock_read_unlock(&sSlot.mReader); }
  void Acquire() { ck_brlock_write_lock(&mLock); }
  void Release() { ck_brlock_write_unlock(&mLock); }
};

}  // namespace qz_bench
