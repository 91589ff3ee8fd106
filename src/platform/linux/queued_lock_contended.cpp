// SPDX-License-Identifier: Apache-2.0
// The queued lock's contended half (see queued_lock.h): the spin, the queue
// and the sleep of Enter and EnterUntil, and the wake of a Leave.
#include <time.h>

#include <atomic>
#include <cstdint>

#include "platform/compiler.h"
#include "platform/fault_seam.h"
#include "platform/linux/futex.h"
#include "platform/linux/queued_lock.h"
#include "platform/platform.h"
#include "platform/spin.h"

namespace qz::platform {
namespace {

QZ_TLS Parker tParker;

// Spins for the lock: true once taken. A fresh waiter spins briefly, and only
// while nobody is queued (others queued means the lock is in demand: queue
// behind them); a woken waiter spins longer, and also while others are queued.
bool SpinForLock(FutexRecursiveLock& lock, HolderId self, bool woken) noexcept {
  // Relaxed loads: they only watch the word; TryTake's step takes, acquiring.
  std::uint32_t state = lock.mState.load(std::memory_order_relaxed);
  const int most = woken ? spin::kLockWokenPauses : spin::kLockPauses;
  for (int pauses = 1;; pauses *= 2) {
    if (TryTake(lock, state, woken ? kWoken : 0)) {
      BecomeOwner(lock, self);
      return true;
    }
    if (!woken && (state & kQueued) != 0) return false;
    if (pauses > most) return false;
    CpuPause(pauses);
    state = lock.mState.load(std::memory_order_relaxed);
  }
}

// What a queued sleep ended with.
enum class Sleep { Free, Woken, TimedOut };

// Whether `self` is in the queue. Requires: the queue lock.
bool IsQueued(const FutexRecursiveLock& lock, const Parker& self) noexcept {
  if (lock.mTail == nullptr) return false;
  const Parker* record = lock.mTail;
  do {
    if (record == &self) return true;
    record = record->mNext;
  } while (record != lock.mTail);
  return false;
}

// Takes the caller's record out of the queue, wherever it is, with the queue
// lock held; returns the bits to clear with the queue lock.
std::uint32_t Unqueue(FutexRecursiveLock& lock, Parker& self) noexcept {
  Parker* before = &self;
  while (before->mNext != &self) before = before->mNext;
  if (before == &self) {
    lock.mTail = nullptr;
    return kQueued;
  }
  before->mNext = self.mNext;
  if (lock.mTail == &self) lock.mTail = before;
  return 0;
}

// Queues the calling thread and sleeps until a Leave wakes it (Woken); Free,
// without sleeping, when the lock turned out to be free before the caller was
// queued for good; TimedOut when `deadline` passed first, the caller taken
// out of the queue again. `woken` says whether the caller holds kWoken, which
// queueing clears (another waiter may be woken from then on).
// kTimed: whether `deadline` may be other than kNoDeadline; Enter's own
// instance has no deadline code at all.
template <bool kTimed>
Sleep QueueAndSleep(FutexRecursiveLock& lock, bool woken, std::int64_t deadline) noexcept {
  Parker& self = tParker;
  LockQueue(lock);
  // Relaxed: a waker finds the record only in the queue, after our release
  // of the queue lock below, so its store of 1 comes after this one.
  self.mSignal.store(0, std::memory_order_relaxed);
  if (lock.mTail == nullptr) {
    self.mNext = &self;
  } else {
    self.mNext = lock.mTail->mNext;
    lock.mTail->mNext = &self;
  }
  lock.mTail = &self;
  // Publish the queue in the same step that sees the lock still held: a Leave
  // that frees it later reads kQueued in its own step and wakes the oldest
  // waiter (after taking the queue lock, which we still hold). If it was
  // freed first, take the record out again and go for the lock instead.
  std::uint32_t state = lock.mState.load(std::memory_order_relaxed);
  const std::uint32_t clear = woken ? kWoken : 0;
  QZ_INVARIANT(self.mSignal.load(std::memory_order_relaxed) == 0, kQ4, "QueueAndSleep");
  QZ_INVARIANT((state & kQueueLocked) != 0, kQ5, "QueueAndSleep");
  QZ_INVARIANT((state & clear) == clear, kQ2, "QueueAndSleep");
  for (;;) {
    if ((state & kHeld) == 0) {
      // Free: undo the queueing, and go for the lock instead. Unqueue's
      // kQueued, if the queue is empty again, keeps Q1.
      UnlockQueue(lock, 0, Unqueue(lock, self) | clear);
      return Sleep::Free;
    }
    // Release: this step lets the queue lock go, as UnlockQueue does. Keeps
    // Q1 (the queue holds our record), Q2 (a woken waiter that queues again
    // clears its kWoken) and Q4 (our mSignal is 0).
    if (lock.mState.compare_exchange_weak(state, ((state | kQueued) & ~clear) & ~kQueueLocked,
                                          std::memory_order_release, std::memory_order_relaxed)) {
      break;
    }
  }
  // Acquire: pairs with the waker's release of mSignal, after which it no
  // longer touches our record.
  if (!kTimed || deadline == kNoDeadline) {
    while (self.mSignal.load(std::memory_order_acquire) == 0) FutexWait(self.mSignal, 0);
    return Sleep::Woken;
  }
  const timespec until = AsTimespec(deadline);
  while (self.mSignal.load(std::memory_order_acquire) == 0) {
    if (!FutexWaitUntil(self.mSignal, 0, until) && MonotonicNanoseconds() < deadline) continue;
    // Time is up. Under the queue lock, either we are still queued and leave
    // the queue ourselves (nobody will signal us then), or a Leave has taken
    // us out already and given us kWoken: that counts as a wake, and its
    // signal comes as soon as the waker has let the queue lock go.
    LockQueue(lock);
    if (IsQueued(lock, self)) {
      // Nobody took us out, so nobody signalled us (Q4).
      QZ_INVARIANT(self.mSignal.load(std::memory_order_relaxed) == 0, kQ4,
                   "QueueAndSleep (time-out)");
      UnlockQueue(lock, 0, Unqueue(lock, self));
      return Sleep::TimedOut;
    }
    UnlockQueue(lock, 0, 0);
    while (self.mSignal.load(std::memory_order_acquire) == 0) FutexWait(self.mSignal, 0);
    return Sleep::Woken;
  }
  return Sleep::Woken;
}

}  // namespace

// Wakes the oldest queued waiter, unless a woken one is on its way, nobody is
// queued, or the lock has been taken again meanwhile (its holder's Leave wakes
// instead).
QZ_NOINLINE void WakeOldest(FutexRecursiveLock& lock) noexcept {
  std::uint32_t state = lock.mState.load(std::memory_order_relaxed);
  for (;;) {
    if ((state & (kQueued | kWoken | kHeld)) != kQueued) return;
    if ((state & kQueueLocked) != 0) {
      CpuPause(1);
      state = lock.mState.load(std::memory_order_relaxed);
      continue;
    }
    // Acquire: takes the queue lock, as LockQueue.
    if (lock.mState.compare_exchange_weak(state, state | kQueueLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
      break;
    }
  }
  // The step saw kQueued, so the queue holds a record (Q1), whose mSignal is
  // still 0 (Q4).
  QZ_INVARIANT(lock.mTail != nullptr, kQ1, "WakeOldest");
  Parker* const oldest = lock.mTail->mNext;
  QZ_INVARIANT(oldest->mSignal.load(std::memory_order_relaxed) == 0, kQ4, "WakeOldest");
  if (oldest == lock.mTail) {
    lock.mTail = nullptr;
  } else {
    lock.mTail->mNext = oldest->mNext;
  }
  // Keeps Q2: kWoken is set, while it is clear, for the waiter just taken out
  // of the queue; and Q1: kQueued goes with the last record.
  QZ_INVARIANT(!IsQueued(lock, *oldest), kQ2, "WakeOldest");
  UnlockQueue(lock, kWoken, lock.mTail == nullptr ? kQueued : 0);
  // Keeps Q4: the record is out of the queue before its signal.
  // After this store the woken thread may return, and its thread may end, so
  // the wake below must not touch the record; FutexWakeOne only names its
  // address. Release: pairs with the waiter's acquire loads of mSignal in
  // QueueAndSleep; our reads of its record come before it.
  oldest->mSignal.store(1, std::memory_order_release);
  FutexWakeOne(oldest->mSignal);
}

namespace {

// A woken waiter that gives up (its time ran out) hands its kWoken back and
// wakes the next waiter if the lock is free, since Leaves skipped the wake
// while it was on its way.
QZ_NOINLINE void GiveUpWake(FutexRecursiveLock& lock) noexcept {
  // Keeps Q2: the woken waiter clears the kWoken it holds.
  QZ_INVARIANT((lock.mState.load(std::memory_order_relaxed) & kWoken) != 0, kQ2, "GiveUpWake");
  // Relaxed: kWoken hands on no data, and as a read-modify-write the step
  // leaves the last Leave's release in force for the next taker.
  lock.mState.fetch_and(~kWoken, std::memory_order_relaxed);
  WakeOldest(lock);
}

}  // namespace

// The contended half of Enter and EnterUntil, out of line so that the
// uncontended path stays a leaf function with nothing to save. False when
// `deadline` passed first, the lock not taken. Enter's instance (kTimed
// false) has no deadline code, so the untimed path is as it was.
template <bool kTimed>
QZ_NOINLINE bool EnterContended(FutexRecursiveLock& lock, HolderId self,
                                std::int64_t deadline) noexcept {
  // mSpinner is a hint (see the lock): relaxed.
  if (SpinningHelps() && lock.mSpinner.load(std::memory_order_relaxed) == 0 &&
      lock.mSpinner.exchange(1, std::memory_order_relaxed) == 0) {
    const bool taken = SpinForLock(lock, self, false);
    lock.mSpinner.store(0, std::memory_order_relaxed);
    if (taken) return true;
  }
  bool woken = false;
  for (;;) {
    std::uint32_t state = lock.mState.load(std::memory_order_relaxed);
    if (TryTake(lock, state, woken ? kWoken : 0)) break;
    if (kTimed && deadline != kNoDeadline && MonotonicNanoseconds() >= deadline) {
      if (woken) GiveUpWake(lock);
      return false;
    }
    switch (QueueAndSleep<kTimed>(lock, woken, deadline)) {
      case Sleep::Woken:
        woken = true;
        // The testing library's stop (platform/fault_seam.h); false elsewhere.
        if (kTimed && deadline != kNoDeadline && QZ_TEST_STOP(WokenLockWaiterRetries)) {
          deadline = MonotonicNanoseconds();
        }
        if (SpinningHelps() && SpinForLock(lock, self, true)) return true;
        break;
      case Sleep::Free:
        woken = false;
        break;
      case Sleep::TimedOut:
        return false;  // queueing gave up kWoken, if we held it
    }
  }
  BecomeOwner(lock, self);
  return true;
}

template bool EnterContended<false>(FutexRecursiveLock& lock, HolderId self,
                                    std::int64_t deadline) noexcept;
template bool EnterContended<true>(FutexRecursiveLock& lock, HolderId self,
                                   std::int64_t deadline) noexcept;

}  // namespace qz::platform
