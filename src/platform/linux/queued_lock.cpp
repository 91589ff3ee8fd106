// The Linux backend's recursive lock: a queued lock on futexes.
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
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/compiler.h"
#include "platform/fault_seam.h"
#include "platform/linux/futex.h"
#include "platform/linux/thread_state.h"
#include "platform/platform.h"
#include "platform/sanitizer_hooks.h"
#include "platform/spin.h"

namespace qz::platform {
namespace {

// Identifies the calling thread among live threads: the address of its
// thread control block, which the thread pointer register holds, so reading
// it is one load and needs no TLS offset from the GOT.
inline const void* ThreadIdentity() noexcept {
#if defined(__x86_64__) || defined(__aarch64__) || defined(__i386__)
  return __builtin_thread_pointer();
#else
  static QZ_TLS char identity;
  return &identity;
#endif
}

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

QZ_TLS Parker tParker;

// The recursive lock: a state word with the held flag and what the contended
// path needs beside it, the queue of sleeping waiters, an owner and a depth.
//
// mState bits:
//   kHeld         the lock is taken
//   kQueued       the queue is not empty
//   kWoken        a waiter that a Leave took out of the queue has not yet come
//                 back to re-test: further Leaves wake nobody else meanwhile
//                 (it takes the lock, or queues again and whoever took the
//                 lock wakes the next in turn)
//   kQueueLocked  a thread is changing the queue (mTail and the links)
// kQueued, kWoken and kQueueLocked change by atomic steps that touch only
// those bits, while kHeld changes by itself in the uncontended paths; each
// thread changes only the bits its step owns.
//
// mOwner is read by any thread (to test "do I hold it?") and written only by
// the holder, so a relaxed load that equals the caller's identity is always
// the caller's own store. mDepth is touched only by the holder. mSpinner is 1
// while a thread spins for the lock: one spinner is enough to catch a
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
struct FutexRecursiveLock {
  Parker* mTail;
  std::atomic<std::uint32_t> mSpinner;
  std::atomic<const void*> mOwner;
  std::atomic<std::uint32_t> mState;
  std::uint32_t mDepth;
};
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

inline FutexRecursiveLock& AsLock(RecursiveLockRecord& record) noexcept {
  return *std::launder(reinterpret_cast<FutexRecursiveLock*>(record.mBytes + kLockOffset));
}
inline const FutexRecursiveLock& AsLock(const RecursiveLockRecord& record) noexcept {
  return *std::launder(reinterpret_cast<const FutexRecursiveLock*>(record.mBytes + kLockOffset));
}

// Takes the lock for `self` once the held bit has been set by this thread.
inline void BecomeOwner(FutexRecursiveLock& lock, const void* self) noexcept {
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
      return true;
    }
  }
  return false;
}

// Spins for the lock: true once taken. A fresh waiter spins briefly, and only
// while nobody is queued (others queued means the lock is in demand: queue
// behind them); a woken waiter spins longer, and also while others are queued.
bool SpinForLock(FutexRecursiveLock& lock, const void* self, bool woken) noexcept {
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

// Takes the queue lock bit, spinning: its holders change a few pointers only.
// Yields now and then, in case the holder was preempted there. Acquire: pairs
// with the release of the step that last let the queue lock go (UnlockQueue,
// or QueueAndSleep's publishing step), so the queue is as it was left. Every
// change of mState is a read-modify-write, so the steps of others in between
// (takes, leaves) keep that release in force.
inline std::uint32_t LockQueue(FutexRecursiveLock& lock) noexcept {
  std::uint32_t state = lock.mState.load(std::memory_order_relaxed);
  for (int tries = 1;; ++tries) {
    if ((state & kQueueLocked) == 0 &&
        lock.mState.compare_exchange_weak(state, state | kQueueLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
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
inline void UnlockQueue(FutexRecursiveLock& lock, std::uint32_t set, std::uint32_t clear) noexcept {
  std::uint32_t state = lock.mState.load(std::memory_order_relaxed);
  while (!lock.mState.compare_exchange_weak(state, ((state | set) & ~clear) & ~kQueueLocked,
                                            std::memory_order_release, std::memory_order_relaxed)) {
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
  for (;;) {
    if ((state & kHeld) == 0) {
      // Free: undo the queueing, and go for the lock instead.
      UnlockQueue(lock, 0, Unqueue(lock, self) | clear);
      return Sleep::Free;
    }
    // Release: this step lets the queue lock go, as UnlockQueue does.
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
      UnlockQueue(lock, 0, Unqueue(lock, self));
      return Sleep::TimedOut;
    }
    UnlockQueue(lock, 0, 0);
    while (self.mSignal.load(std::memory_order_acquire) == 0) FutexWait(self.mSignal, 0);
    return Sleep::Woken;
  }
  return Sleep::Woken;
}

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
  Parker* const oldest = lock.mTail->mNext;
  if (oldest == lock.mTail) {
    lock.mTail = nullptr;
  } else {
    lock.mTail->mNext = oldest->mNext;
  }
  UnlockQueue(lock, kWoken, lock.mTail == nullptr ? kQueued : 0);
  // After this store the woken thread may return, and its thread may end, so
  // the wake below must not touch the record; FutexWakeOne only names its
  // address. Release: pairs with the waiter's acquire loads of mSignal in
  // QueueAndSleep; our reads of its record come before it.
  oldest->mSignal.store(1, std::memory_order_release);
  FutexWakeOne(oldest->mSignal);
}

// A woken waiter that gives up (its time ran out) hands its kWoken back and
// wakes the next waiter if the lock is free, since Leaves skipped the wake
// while it was on its way.
QZ_NOINLINE void GiveUpWake(FutexRecursiveLock& lock) noexcept {
  // Relaxed: kWoken hands on no data, and as a read-modify-write the step
  // leaves the last Leave's release in force for the next taker.
  lock.mState.fetch_and(~kWoken, std::memory_order_relaxed);
  WakeOldest(lock);
}

// The contended half of Enter and EnterUntil, out of line so that the
// uncontended path stays a leaf function with nothing to save. False when
// `deadline` passed first, the lock not taken. Enter's instance (kTimed
// false) has no deadline code, so the untimed path is as it was.
template <bool kTimed>
QZ_NOINLINE bool EnterContended(FutexRecursiveLock& lock, const void* self,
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

}  // namespace

void RecursiveLockInit(RecursiveLockRecord& record) noexcept {
  auto* lock = new (record.mBytes + kLockOffset) FutexRecursiveLock;
  // Relaxed: other threads reach the new lock only through whatever hands
  // them the record, which orders these stores for them.
  lock->mTail = nullptr;
  lock->mSpinner.store(0, std::memory_order_relaxed);
  lock->mOwner.store(nullptr, std::memory_order_relaxed);
  lock->mState.store(0, std::memory_order_relaxed);
  lock->mDepth = 0;
  MutexCreate(&record, kMutexWriteReentrant);
}

namespace {

// The lock's steps for a caller that does not hold it yet, and for the
// holder's last Leave. Each entry point below runs its step inline while no
// ThreadSanitizer is in the process, and otherwise in a function of its own
// between the sanitizer's reports, so that the ordinary path has no call to
// prepare for (platform/sanitizer_hooks.h). A holder's further levels hand
// nothing to another thread, so they are counted before any of that, and the
// sanitizer sees each thread's outermost Enter and Leave alone.

inline bool HolderEnters(FutexRecursiveLock& lock) noexcept {
  // Relaxed: mOwner equals our identity only through our own store (see the
  // lock), and then mDepth is ours too.
  if (lock.mOwner.load(std::memory_order_relaxed) != ThreadIdentity()) return false;
  ++lock.mDepth;
  return true;
}

inline void EnterLock(FutexRecursiveLock& lock) noexcept {
  const void* self = ThreadIdentity();
  // One atomic operation that sets the held bit and says whether it was set.
  // Acquire: pairs with the release in LeaveLock.
  if (QZ_UNLIKELY((lock.mState.fetch_or(kHeld, std::memory_order_acquire) & kHeld) != 0)) {
    EnterContended<false>(lock, self, kNoDeadline);
  } else {
    BecomeOwner(lock, self);
  }
}

inline bool TryEnterLock(FutexRecursiveLock& lock) noexcept {
  std::uint32_t state = lock.mState.load(std::memory_order_relaxed);
  if (!TryTake(lock, state, 0)) return false;
  BecomeOwner(lock, ThreadIdentity());
  return true;
}

inline bool EnterLockUntil(FutexRecursiveLock& lock, std::int64_t deadline) noexcept {
  const void* self = ThreadIdentity();
  // Acquire: as EnterLock.
  if ((lock.mState.fetch_or(kHeld, std::memory_order_acquire) & kHeld) == 0) {
    BecomeOwner(lock, self);
    return true;
  }
  return EnterContended<true>(lock, self, deadline);
}

inline void LeaveLock(FutexRecursiveLock& lock) noexcept {
  // mDepth is left at 1: only a holder reads it, and the next one sets it.
  // Relaxed: the release below orders the clear before the next owner's store.
  lock.mOwner.store(nullptr, std::memory_order_relaxed);
  // Release: everything the holder did is visible to the next holder, whose
  // acquiring step reads this one. The held bit is set (we hold the lock), so
  // subtracting it clears it alone, in one step that also reports the rest.
  const std::uint32_t before = lock.mState.fetch_sub(kHeld, std::memory_order_release);
  // Counted after the release, so that this store does not hold it up.
  ++tLockLeaves;
  if (QZ_UNLIKELY((before & (kQueued | kWoken)) == kQueued)) WakeOldest(lock);
}

// The steps as the sanitizer's reentrant mutex, of which each thread takes
// one level: its outermost.
QZ_COLD_PATH void EnterReporting(RecursiveLockRecord& record) noexcept {
  MutexPreLock(&record, 0);
  EnterLock(AsLock(record));
  MutexPostLock(&record, 0, 0);
}

QZ_COLD_PATH bool TryEnterReporting(RecursiveLockRecord& record) noexcept {
  MutexPreLock(&record, kMutexTryLock);
  const bool taken = TryEnterLock(AsLock(record));
  MutexPostLock(&record, taken ? kMutexTryLock : kMutexTryLockFailed, 0);
  return taken;
}

QZ_COLD_PATH bool EnterUntilReporting(RecursiveLockRecord& record, std::int64_t deadline) noexcept {
  MutexPreLock(&record, kMutexTryLock);
  const bool taken = EnterLockUntil(AsLock(record), deadline);
  MutexPostLock(&record, taken ? kMutexTryLock : kMutexTryLockFailed, 0);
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
  if (HolderEnters(lock)) return;
  if (SanitizerPresent()) {
    EnterReporting(record);
    return;
  }
  EnterLock(lock);
}

bool RecursiveLockTryEnter(RecursiveLockRecord& record) noexcept {
  FutexRecursiveLock& lock = AsLock(record);
  if (HolderEnters(lock)) return true;
  if (SanitizerPresent()) return TryEnterReporting(record);
  return TryEnterLock(lock);
}

bool RecursiveLockEnterUntil(RecursiveLockRecord& record, std::int64_t deadline) noexcept {
  FutexRecursiveLock& lock = AsLock(record);
  if (HolderEnters(lock)) return true;
  if (SanitizerPresent()) return EnterUntilReporting(record, deadline);
  return EnterLockUntil(lock, deadline);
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
  return AsLock(record).mOwner.load(std::memory_order_relaxed) == ThreadIdentity();
}

void RecursiveLockDelete(RecursiveLockRecord& record) noexcept {
  MutexDestroy(&record, 0);
  AsLock(record).~FutexRecursiveLock();
}

LockHolder RecursiveLockHolder(const RecursiveLockRecord& record) noexcept {
  const FutexRecursiveLock& lock = AsLock(record);
  // mOwner equals our identity only through our own store (see the lock), so
  // "Caller" is exact. Between a taker's compare-exchange and its owner store,
  // or a leaver's owner clear and its state release, mOwner is null while
  // mState is not 0: that lock is in use, by Another.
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
