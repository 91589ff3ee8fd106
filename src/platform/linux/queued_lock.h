// SPDX-License-Identifier: Apache-2.0
// Internal header of the Linux backend, not installed.
//
// The Linux backend's recursive lock: a queued lock on futexes. Its record,
// its protocol and the steps that both halves take are here; queued_lock.cpp
// has Init, the uncontended paths and the entry points, and
// queued_lock_contended.cpp the spinning, queueing, sleeping and waking.
//
// An uncontended Enter/Leave is one atomic read-modify-write each and no
// system call, and a Leave wakes the kernel only when a waiter is asleep. A
// waiter spins briefly before it sleeps, because a cross-CPU wake of a
// sleeping thread costs tens of microseconds while a spinning one is handed
// on in well under one; the spin is bounded, and skipped when the process may
// run on one CPU only, where spinning just delays the thread being waited
// for, and where it cannot pay off under contention (the lock already has
// sleepers).
//
// The lock tells ThreadSanitizer, when the program runs under it, what it
// hands from thread to thread (platform/sanitizer_hooks.h): it is described
// as a reentrant mutex. The library's own atomics are invisible to the
// sanitizer unless the library itself is built with it.
//
// The protocol. mState holds four bits. kHeld changes alone, by a take or by
// the holder's last Leave; the other three change by steps that touch only
// them. "Q" marks a step made under the queue lock (kQueueLocked), or the
// step that lets it go.
//
//   bit           means                        set by                 cleared by
//   kHeld         the lock is taken            a taker: fetch_or or   the holder's last Leave
//                                              TryTake                (LeaveLock)
//   kQueued       the queue is not empty       the step that          the step that empties the
//                                              publishes a waiter     queue: WakeOldest, Unqueue
//                                              (QueueAndSleep), Q     (a waiter leaving it), Q
//   kWoken        a waiter that a Leave took   that Leave             that waiter: its take, its
//                 out of the queue has not     (WakeOldest), Q        queueing again (Q), or its
//                 yet re-tested                                       give-up (GiveUpWake)
//   kQueueLocked  the queue lock: its holder   LockQueue, or          its holder: UnlockQueue, or
//                 alone reads and changes      WakeOldest's own       QueueAndSleep's publishing
//                 mTail and the links          compare-exchange       step
//
// What the combinations mean with kQueueLocked clear (while it is set, the
// queue and kQueued may disagree until its holder lets it go):
//   0                  free, and nobody waits
//   kHeld              taken; nobody sleeps in the queue
//   kHeld | kQueued    taken, waiters asleep: the holder's last Leave wakes the oldest
//   kQueued            free, waiters asleep: the Leave that freed it (or a woken waiter that
//                      gives up) wakes the oldest, unless a taker gets in first, whose
//                      Leave then wakes
//   kWoken | any       a woken waiter is on its way: Leaves wake nobody else meanwhile
//                      (it takes the lock, or queues again and whoever took the lock
//                      wakes the next in turn)
//
// The invariants, checked where the code keeps them (QZ_INVARIANT,
// platform/invariant.h) and cited there by name:
//   Q1  With the queue lock free, kQueued is set exactly when the queue is not empty.
//   Q2  kWoken set means one waiter that a Leave took out of the queue has not yet
//       re-tested: only that Leave sets it (kWoken clear, the queue lock held), and only
//       that waiter clears it (its take, its queueing again or its give-up).
//   Q3  mOwner is not kNoHolder only while its thread holds kHeld: a new owner finds it
//       kNoHolder.
//   Q4  A record in the queue has mSignal 0: its thread resets it before it links it, and
//       a waker stores 1 only once it has taken the record out.
//   Q5  One thread at a time holds the queue lock; only it clears kQueueLocked.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "platform/compiler.h"
#include "platform/invariant.h"
#include "platform/platform.h"

namespace qz::platform {

// A thread's parking spot for the recursive lock: a thread that must wait for
// a lock queues this record on the lock and sleeps on its own futex word, so
// that sleepers of one lock never share a futex (the kernel would serialise
// them on one hash bucket, and every change of a shared word would send them
// back in and out of the kernel). A thread is in a queue only while it is
// inside Enter, so the record lives as long as it is needed. mSignal is 1 once
// a waker has taken the record out of the queue; only its own thread resets it.
struct Parker {
  std::atomic<std::uint32_t> mSignal;
  Parker* mNext;  // the queue link, guarded by the queue lock bit
};

// The recursive lock: a state word with the held flag and what the contended
// path needs beside it, the queue of sleeping waiters, an owner and a depth.
//
// mState: the protocol at the top of this file.
//
// mOwner is the holder's identity (HolderId below), read by any thread (to
// test "do I hold it?") and written only by the holder, so a relaxed load
// that equals the caller's identity is always the caller's own store. mDepth is touched only by the
// holder. mSpinner is 1 while a thread spins for the lock: one spinner is enough to catch a
// release, and more would only keep taking the lock's line from the holder
// and from each other, so the others queue at once. mSpinner is a hint with
// no data behind it: relaxed accesses are enough. mTail is the queue: a circular list through
// Parker::mNext, mTail the newest waiter and mTail->mNext the oldest, the one
// a Leave wakes; null when empty. Waiters are woken oldest first.
//
// The lock sits at the end of the record, with the fields every Enter and
// Exit touch (owner, state, depth) last: a Monitor's own holder fields follow
// the record directly, so an uncontended Enter/Exit of a monitor writes one
// run of 36 bytes, which shares one cache line with the rest far more often
// than the record's whole length would.
// A thread's identity as a lock's holder: a number that the thread is given
// at its first take of any lock and that no other thread is ever given, not
// even once the thread has ended. A thread that ends holding a lock (a misuse
// the checked variant reports) leaves its identity in mOwner for good, so the
// lock stays held for good, as a std::mutex whose owner ended does; a later
// thread is never taken for its holder, whatever it shares with the ended one
// (glibc gives a new thread the stack, the control block and so the thread
// pointer of one that ended, and the kernel reuses thread ids). 64 bits are
// never used up: a thousand new threads a second would need half a billion
// years. Each copy of the library (a module that links the static library)
// counts for its own locks.
using HolderId = std::uintptr_t;
// mOwner of a lock that nobody holds.
constexpr HolderId kNoHolder = 0;
// The identity of a thread that has taken no lock yet: no lock records it.
constexpr HolderId kNotYetHolder = 1;

struct FutexRecursiveLock {
  Parker* mTail;
  std::atomic<std::uint32_t> mSpinner;
  std::atomic<HolderId> mOwner;
  std::atomic<std::uint32_t> mState;
  std::uint32_t mDepth;
};
// All zeros is the free lock: no queue, no spinner, no owner, state 0, depth
// 0. A record that no Init ever touched (a constant-initialised
// CriticalSection's, which its constexpr constructor zero-fills) is therefore
// a free lock as it stands, and so is the Init of one. No object needs
// constructing there: the lock is an aggregate, so the record's bytes provide
// it without Init, and its destructor does nothing.
static_assert(std::is_aggregate_v<FutexRecursiveLock> &&
                  std::is_trivially_destructible_v<FutexRecursiveLock>,
              "the lock lives in zero-filled bytes with no construction and no destruction");
static_assert(sizeof(FutexRecursiveLock) <= sizeof(RecursiveLockRecord),
              "the POSIX lock must fit the opaque record of the public headers");
static_assert(alignof(FutexRecursiveLock) <= alignof(RecursiveLockRecord),
              "the POSIX lock must be no more aligned than the opaque record");
constexpr std::size_t kLockOffset = sizeof(RecursiveLockRecord) - sizeof(FutexRecursiveLock);
static_assert(kLockOffset % alignof(FutexRecursiveLock) == 0,
              "the POSIX lock ends the record and keeps its alignment");

constexpr std::uint32_t kHeld = 1;
constexpr std::uint32_t kQueued = 2;
constexpr std::uint32_t kWoken = 4;
constexpr std::uint32_t kQueueLocked = 8;

// The invariants' names and statements, as a broken check reports them.
constexpr const char* kQ1 =
    "Q1 (with the queue lock free, kQueued is set exactly when the queue is not empty)";
constexpr const char* kQ2 =
    "Q2 (kWoken is set only by a Leave that took a waiter out of the queue, while it was "
    "clear, and cleared only by that waiter)";
constexpr const char* kQ3 = "Q3 (mOwner names a thread only while that thread holds kHeld)";
constexpr const char* kQ4 = "Q4 (a record in the queue has mSignal 0)";
constexpr const char* kQ5 = "Q5 (only the thread that holds the queue lock clears kQueueLocked)";

inline FutexRecursiveLock& AsLock(RecursiveLockRecord& record) noexcept {
  return *std::launder(reinterpret_cast<FutexRecursiveLock*>(record.mBytes + kLockOffset));
}
inline const FutexRecursiveLock& AsLock(const RecursiveLockRecord& record) noexcept {
  return *std::launder(reinterpret_cast<const FutexRecursiveLock*>(record.mBytes + kLockOffset));
}

// Takes the lock for `self` (an identity given, never kNotYetHolder) once the
// held bit has been set by this thread.
inline void BecomeOwner(FutexRecursiveLock& lock, HolderId self) noexcept {
  // Keeps Q3: the last holder cleared mOwner before the release that our take
  // read, and nobody else writes it while we hold kHeld.
  QZ_INVARIANT((lock.mState.load(std::memory_order_relaxed) & kHeld) != 0 &&
                   lock.mOwner.load(std::memory_order_relaxed) == kNoHolder &&
                   self != kNotYetHolder,
               kQ3, "BecomeOwner");
  // Relaxed: only the holder writes mOwner, after its acquiring step, and the
  // last holder's clear came before its release (see the lock).
  lock.mOwner.store(self, std::memory_order_relaxed);
  lock.mDepth = 1;
}

// Sets the held bit if it is clear, also clearing `clear` (a woken waiter's
// kWoken) in the same step. Acquire: pairs with the release in Leave.
inline bool TryTake(FutexRecursiveLock& lock, std::uint32_t& state, std::uint32_t clear) noexcept {
  while ((state & kHeld) == 0) {
    if (lock.mState.compare_exchange_weak(state, (state | kHeld) & ~clear,
                                          std::memory_order_acquire, std::memory_order_relaxed)) {
      // Keeps Q2: a woken waiter's take clears the kWoken it holds.
      QZ_INVARIANT((state & clear) == clear, kQ2, "TryTake");
      return true;
    }
  }
  return false;
}

// Takes the queue lock bit, spinning: its holders change a few pointers only.
// Yields now and then, in case the holder was preempted there. Acquire: pairs
// with the release of the step that last let the queue lock go (UnlockQueue,
// or QueueAndSleep's publishing step), so the queue is as it was left. Every
// change of mState is a read-modify-write, so the steps of others in between
// (takes, leaves) keep that release in force.
inline std::uint32_t LockQueue(FutexRecursiveLock& lock) noexcept {
  std::uint32_t state = lock.mState.load(std::memory_order_relaxed);
  for (int tries = 1;; ++tries) {
    // Keeps Q5: the bit is set only where it was clear.
    if ((state & kQueueLocked) == 0 &&
        lock.mState.compare_exchange_weak(state, state | kQueueLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
      QZ_INVARIANT(((state & kQueued) != 0) == (lock.mTail != nullptr), kQ1, "LockQueue");
      return state | kQueueLocked;
    }
    if (tries % 64 == 0) {
      sched_yield();
    } else {
      CpuPause(1);
    }
    state = lock.mState.load(std::memory_order_relaxed);
  }
}

// Clears the queue lock bit and sets and clears the given bits in one step.
// Release: what was done to the queue is visible to the next queue locker.
// The caller's set and clear keep Q1 and Q2; only the queue lock's holder
// changes kQueued and sets kWoken, and only the woken waiter clears kWoken,
// so the checks may read those bits from a load before the step.
inline void UnlockQueue(FutexRecursiveLock& lock, std::uint32_t set, std::uint32_t clear) noexcept {
  std::uint32_t state = lock.mState.load(std::memory_order_relaxed);
  QZ_INVARIANT((state & kQueueLocked) != 0, kQ5, "UnlockQueue");
  QZ_INVARIANT((((state | set) & ~clear & kQueued) != 0) == (lock.mTail != nullptr), kQ1,
               "UnlockQueue");
  QZ_INVARIANT((set & kWoken) == 0 || (state & kWoken) == 0, kQ2, "UnlockQueue");
  QZ_INVARIANT((clear & kWoken) == 0 || (state & kWoken) != 0, kQ2, "UnlockQueue");
  while (!lock.mState.compare_exchange_weak(state, ((state | set) & ~clear) & ~kQueueLocked,
                                            std::memory_order_release, std::memory_order_relaxed)) {
  }
}

// The contended half of Enter and EnterUntil (kTimed true) and the wake of a
// Leave that finds waiters queued (queued_lock_contended.cpp).
template <bool kTimed>
QZ_NOINLINE bool EnterContended(FutexRecursiveLock& lock, HolderId self,
                                std::int64_t deadline) noexcept;
QZ_NOINLINE void WakeOldest(FutexRecursiveLock& lock) noexcept;

}  // namespace qz::platform
