// SPDX-License-Identifier: Apache-2.0
// The queued lock's Init, uncontended paths and entry points (see
// queued_lock.h), and the fault seam's count of its sleepers.
#include "platform/linux/queued_lock.h"

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/compiler.h"
#include "platform/fault_seam.h"
#include "platform/linux/thread_state.h"
#include "platform/platform.h"
#include "platform/sanitizer_hooks.h"

namespace qz::platform {
namespace {

// The calling thread's identity as a holder (HolderId in queued_lock.h):
// kNotYetHolder until its first take gives it one. One load (QZ_TLS). A new
// thread starts with kNotYetHolder even where glibc hands it an ended
// thread's stack, since glibc sets every new thread's TLS afresh.
constinit QZ_TLS HolderId tHolderId = kNotYetHolder;

// The next identity to give. Relaxed: only uniqueness matters, which the
// atomic increment gives; the identity publishes nothing.
std::atomic<HolderId> gNextHolderId{kNotYetHolder + 1};

// Gives the calling thread its identity, at its first take.
QZ_COLD_PATH HolderId GiveHolderId() noexcept {
  const HolderId id = gNextHolderId.fetch_add(1, std::memory_order_relaxed);
  tHolderId = id;
  return id;
}

// The identity a take stores: the caller's (as read by the caller), given
// first if it has none yet.
inline HolderId TakerId(HolderId caller) noexcept {
  return QZ_LIKELY(caller != kNotYetHolder) ? caller : GiveHolderId();
}

}  // namespace

void RecursiveLockInit(RecursiveLockRecord& record) noexcept {
  // The free lock is all zeros, the state a constant-initialised record
  // starts in (see queued_lock.h); Init only writes them. Relaxed: other
  // threads reach the new lock only through whatever hands them the record,
  // which orders these stores for them.
  auto* lock = new (record.mBytes + kLockOffset) FutexRecursiveLock;
  lock->mTail = nullptr;
  lock->mSpinner.store(0, std::memory_order_relaxed);
  lock->mOwner.store(kNoHolder, std::memory_order_relaxed);
  lock->mState.store(0, std::memory_order_relaxed);
  lock->mDepth = 0;
}

namespace {

// The lock's steps for a caller that does not hold it yet, and for the
// holder's last Leave. Each entry point below runs its step inline while no
// ThreadSanitizer is in the process, and otherwise in a function of its own
// between the sanitizer's reports, so that the ordinary path has no call to
// prepare for (platform/sanitizer_hooks.h). A holder's further levels hand
// nothing to another thread, so they are counted before any of that, and the
// sanitizer sees each thread's outermost Enter and Leave alone.

// `caller` is the caller's identity as tHolderId holds it, read once by each
// entry point: kNotYetHolder, which no lock records, for a thread that has
// taken nothing yet.
inline bool HolderEnters(FutexRecursiveLock& lock, HolderId caller) noexcept {
  // Relaxed: mOwner equals our identity only through our own store (see the
  // lock), and then mDepth is ours too.
  if (lock.mOwner.load(std::memory_order_relaxed) != caller) return false;
  ++lock.mDepth;
  return true;
}

inline void EnterLock(FutexRecursiveLock& lock, HolderId caller) noexcept {
  const HolderId self = TakerId(caller);
  // One atomic operation that sets the held bit and says whether it was set.
  // Acquire: pairs with the release in LeaveLock.
  if (QZ_UNLIKELY((lock.mState.fetch_or(kHeld, std::memory_order_acquire) & kHeld) != 0)) {
    EnterContended<false>(lock, self, kNoDeadline);
  } else {
    BecomeOwner(lock, self);
  }
}

inline bool TryEnterLock(FutexRecursiveLock& lock, HolderId caller) noexcept {
  std::uint32_t state = lock.mState.load(std::memory_order_relaxed);
  if (!TryTake(lock, state, 0)) return false;
  BecomeOwner(lock, TakerId(caller));
  return true;
}

inline bool EnterLockUntil(FutexRecursiveLock& lock, HolderId caller,
                           std::int64_t deadline) noexcept {
  const HolderId self = TakerId(caller);
  // Acquire: as EnterLock.
  if ((lock.mState.fetch_or(kHeld, std::memory_order_acquire) & kHeld) == 0) {
    BecomeOwner(lock, self);
    return true;
  }
  return EnterContended<true>(lock, self, deadline);
}

inline void LeaveLock(FutexRecursiveLock& lock) noexcept {
  QZ_INVARIANT(lock.mOwner.load(std::memory_order_relaxed) == tHolderId, kQ3, "LeaveLock");
  // mDepth is left at 1: only a holder reads it, and the next one sets it.
  // Relaxed: the release below orders the clear before the next owner's store.
  lock.mOwner.store(kNoHolder, std::memory_order_relaxed);
  // Release: everything the holder did is visible to the next holder, whose
  // acquiring step reads this one. The held bit is set (we hold the lock), so
  // subtracting it clears it alone, in one step that also reports the rest.
  const std::uint32_t before = lock.mState.fetch_sub(kHeld, std::memory_order_release);
  // Keeps Q3: mOwner was cleared while we held kHeld.
  QZ_INVARIANT((before & kHeld) != 0, kQ3, "LeaveLock");
  // Counted after the release, so that this store does not hold it up.
  ++tLockLeaves;
  if (QZ_UNLIKELY((before & (kQueued | kWoken)) == kQueued)) WakeOldest(lock);
}

// The steps as the sanitizer's reentrant mutex, of which each thread takes
// one level: its outermost. The lock is never reported created (a
// constant-initialised one has no Init to report it): the sanitizer makes its
// record of a mutex at the first step reported on it, as for a statically
// initialised pthread mutex, and takes the reentrant flag from the first
// PostLock that carries it, so every PostLock does.
QZ_COLD_PATH void EnterReporting(RecursiveLockRecord& record, HolderId caller) noexcept {
  MutexPreLock(&record, 0);
  EnterLock(AsLock(record), caller);
  MutexPostLock(&record, kMutexWriteReentrant, 0);
}

QZ_COLD_PATH bool TryEnterReporting(RecursiveLockRecord& record, HolderId caller) noexcept {
  MutexPreLock(&record, kMutexTryLock);
  const bool taken = TryEnterLock(AsLock(record), caller);
  MutexPostLock(&record, kMutexWriteReentrant | (taken ? kMutexTryLock : kMutexTryLockFailed), 0);
  return taken;
}

QZ_COLD_PATH bool EnterUntilReporting(RecursiveLockRecord& record, HolderId caller,
                                      std::int64_t deadline) noexcept {
  MutexPreLock(&record, kMutexTryLock);
  const bool taken = EnterLockUntil(AsLock(record), caller, deadline);
  MutexPostLock(&record, kMutexWriteReentrant | (taken ? kMutexTryLock : kMutexTryLockFailed), 0);
  return taken;
}

QZ_COLD_PATH void LeaveReporting(RecursiveLockRecord& record) noexcept {
  MutexPreUnlock(&record, 0);
  LeaveLock(AsLock(record));
  MutexPostUnlock(&record, 0);
}

}  // namespace

void RecursiveLockEnter(RecursiveLockRecord& record) noexcept {
  FutexRecursiveLock& lock = AsLock(record);
  const HolderId caller = tHolderId;
  if (HolderEnters(lock, caller)) return;
  if (SanitizerPresent()) {
    EnterReporting(record, caller);
    return;
  }
  EnterLock(lock, caller);
}

bool RecursiveLockTryEnter(RecursiveLockRecord& record) noexcept {
  FutexRecursiveLock& lock = AsLock(record);
  const HolderId caller = tHolderId;
  if (HolderEnters(lock, caller)) return true;
  if (SanitizerPresent()) return TryEnterReporting(record, caller);
  return TryEnterLock(lock, caller);
}

bool RecursiveLockEnterUntil(RecursiveLockRecord& record, std::int64_t deadline) noexcept {
  FutexRecursiveLock& lock = AsLock(record);
  const HolderId caller = tHolderId;
  if (HolderEnters(lock, caller)) return true;
  if (SanitizerPresent()) return EnterUntilReporting(record, caller, deadline);
  return EnterLockUntil(lock, caller, deadline);
}

void RecursiveLockLeave(RecursiveLockRecord& record) noexcept {
  FutexRecursiveLock& lock = AsLock(record);
  if (lock.mDepth > 1) {
    --lock.mDepth;
    return;
  }
  if (SanitizerPresent()) {
    LeaveReporting(record);
    return;
  }
  LeaveLock(lock);
}

bool RecursiveLockHeldByCaller(const RecursiveLockRecord& record) noexcept {
  // Relaxed: equal to our identity only through our own store (see the lock).
  return AsLock(record).mOwner.load(std::memory_order_relaxed) == tHolderId;
}

void RecursiveLockResetInChild(RecursiveLockRecord& record) noexcept {
  FutexRecursiveLock& lock = AsLock(record);
  QZ_INVARIANT(lock.mOwner.load(std::memory_order_relaxed) == tHolderId, kQ3,
               "RecursiveLockResetInChild");
  // The child's only thread holds the lock: the queue's records belong to
  // threads of the parent (their Parkers are copies on stacks that nobody
  // runs on), a spinner or a woken waiter was one of them, and the queue lock
  // may have been taken by one of them at the fork. What is left is the hold
  // alone: kHeld, with mOwner and mDepth as they are, which keeps Q1 (no
  // queue, no kQueued), Q2 (no kWoken) and Q3. Relaxed: no other thread runs.
  lock.mTail = nullptr;
  lock.mSpinner.store(0, std::memory_order_relaxed);
  lock.mState.store(kHeld, std::memory_order_relaxed);
}

void RecursiveLockDelete(RecursiveLockRecord& record) noexcept {
  // The sanitizer ignores the destruction of a mutex it never saw (a record
  // that no reported step touched).
  MutexDestroy(&record, 0);
  AsLock(record).~FutexRecursiveLock();
}

LockHolder RecursiveLockHolder(const RecursiveLockRecord& record) noexcept {
  const FutexRecursiveLock& lock = AsLock(record);
  // mOwner equals our identity only through our own store (see the lock), so
  // "Caller" is exact. Between a taker's compare-exchange and its owner store,
  // or a leaver's owner clear and its state release, mOwner is kNoHolder while
  // mState is not 0: that lock is in use, by Another. So is a lock whose holder
  // ended: its identity stays, and no live thread has it.
  if (RecursiveLockHeldByCaller(record)) return LockHolder::Caller;
  // A stale woken bit alone does not make the lock anybody's. Relaxed: a
  // snapshot that hands on no data.
  return (lock.mState.load(std::memory_order_relaxed) & (kHeld | kQueued | kQueueLocked)) == 0
             ? LockHolder::Nobody
             : LockHolder::Another;
}

// --- Fault seam: what only this backend can read ---------------------------------------

namespace seam {

std::uint32_t LockSleepers(const RecursiveLockRecord& record) noexcept {
  // A waiter is in the queue from the step that, under the queue lock, saw
  // the lock held and published kQueued, until a Leave takes it out to wake
  // it: counted under the queue lock, each record here is a committed sleeper.
  // The lock's steps write the queue where the sanitizer ignores them (see
  // the mutex protocol), so it would take these ordered reads for races.
  FutexRecursiveLock& lock = const_cast<FutexRecursiveLock&>(AsLock(record));
  IgnoreReadsBegin();
  LockQueue(lock);
  std::uint32_t sleepers = 0;
  if (const Parker* const tail = lock.mTail) {
    const Parker* parker = tail;
    do {
      QZ_INVARIANT(parker->mSignal.load(std::memory_order_relaxed) == 0, kQ4, "LockSleepers");
      ++sleepers;
      parker = parker->mNext;
    } while (parker != tail);
  }
  UnlockQueue(lock, 0, 0);
  IgnoreReadsEnd();
  return sleepers;
}

}  // namespace seam
}  // namespace qz::platform
