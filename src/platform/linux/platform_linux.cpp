// The Linux backend of the platform layer (futexes, gettid, pthreads).
//
// The recursive lock and the wake semaphore are built on futexes: an
// uncontended Enter/Leave is one atomic read-modify-write each and no system
// call, and a release wakes the kernel only when the other side is asleep.
// Both spin briefly before sleeping, because a cross-CPU wake of a sleeping
// thread costs tens of microseconds while a spinning one is handed on in well
// under one; the spin is bounded, and skipped when the process may run on one
// CPU only, where spinning just delays the thread being waited for, and where
// it cannot pay off under contention (the lock already has sleepers; the
// semaphore's thread just lost a race for a lock and waits again).
//
// Both tell ThreadSanitizer, when the program runs under it, what they hand
// from thread to thread (platform/sanitizer_hooks.h): the lock as a reentrant
// mutex, the semaphore as a release and the acquire that pairs with it. The
// library's own atomics are invisible to the sanitizer unless the library
// itself is built with it.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "platform/compiler.h"
#include "platform/fault_seam.h"
#include "platform/platform.h"
#include "platform/sanitizer_hooks.h"
#include "platform/seam_backend.h"
#include "platform/spin.h"

namespace qz::platform {
namespace {

// --- Shared helpers -------------------------------------------------------------

// Thread-local data of this backend (QZ_TLS: one load each, see compiler.h).
QZ_TLS std::uint32_t tThreadId;

// What the calling thread did since its last wake-semaphore wait returned,
// which tells a hand-off from a thread that merely lost a race (see
// WakeSemaphoreWait): whether it released a wake semaphore, and how many
// times it left a recursive lock for good (a count that may wrap).
QZ_TLS bool tReleasedSinceWait = true;
QZ_TLS std::uint32_t tLockLeaves;
QZ_TLS std::uint32_t tLockLeavesAtWait;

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

}  // namespace

bool SpinningHelps() noexcept {
  // Spinning helps only when the thread we wait for can run at the same time,
  // which needs a second CPU in the process's affinity mask.
  static const bool sHelps = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    return CPU_COUNT(&set) > 1;
  }();
  return sHelps;
}

namespace {

inline void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  // Returns at once if the word no longer holds `expected`; a spurious return
  // is harmless because every caller re-tests the word.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

// Sleeps while `word` holds `expected`, until the absolute monotonic time
// `until`. True when the time is up; false on a wake, a changed word or a
// signal (the caller re-tests the word either way).
inline bool FutexWaitUntil(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                           const timespec& until) noexcept {
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline.
  const long slept =
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE,
              expected, &until, nullptr, FUTEX_BITSET_MATCH_ANY);
  return slept != 0 && errno == ETIMEDOUT;
}

inline timespec AsTimespec(std::int64_t nanoseconds) noexcept {
  timespec time;
  time.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
  time.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  return time;
}

inline void FutexWakeOne(std::atomic<std::uint32_t>& word) noexcept {
  // Private futexes are keyed by address only: the kernel does not read the
  // word, so a wake that races with the word's owner freeing it is harmless
  // (at worst a spurious return for whoever sleeps there next).
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

// --- Fault seam ------------------------------------------------------------------

using seam::backend::ShouldFail;

// --- Recursive lock ---------------------------------------------------------------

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

// --- Wake semaphore -----------------------------------------------------------------

// mState: 0 no unit, 1 one unit, 2 no unit and the owner thread is (about to
// be) asleep in the kernel. Only the owner thread waits, so only it stores 0
// or 2; a release stores 1. On its own cache line, because the waiter spins on
// it and the releaser writes it.
struct alignas(64) WakeSemaphore {
  std::atomic<std::uint32_t> mState{0};
};

WakeSemaphore* WakeSemaphoreCreate() noexcept {
  if (ShouldFail(seam::Fault::SemaphoreCreate)) return nullptr;
  auto* semaphore = new (std::nothrow) WakeSemaphore;
  if (semaphore != nullptr) seam::backend::CountSemaphores(+1);
  return semaphore;
}

namespace {

// The waits themselves; the entry points below report their takes.
inline void TakeUnit(WakeSemaphore* semaphore) noexcept {
  auto& state = semaphore->mState;
  // Relaxed loads and marks: they only watch the word and tell the releaser
  // that we sleep (it reads the mark in its own exchange); the unit is taken
  // by the acquiring compare-exchange below.
  std::uint32_t seen = state.load(std::memory_order_relaxed);
  // Spin only where the unit is likely to come soon: when this thread has
  // handed work on since its last wait (it released a wake, or it left a
  // lock more than once: its own hold and the one its wait leaves), so the
  // partner it serves is running and will hand back. A thread that was woken,
  // found its state still unmet and waits again without having done either
  // lost a race to others taking the same lock; it sleeps at once, which
  // takes it out of the contention instead of burning a CPU the winners need.
  const bool handedOn = tReleasedSinceWait || tLockLeaves - tLockLeavesAtWait >= 2;
  tReleasedSinceWait = false;
  if (seen != 1 && handedOn && SpinningHelps()) {
    for (int i = 0; i < spin::kWakeSemaphorePauses && seen != 1; ++i) {
      CpuPause(1);
      seen = state.load(std::memory_order_relaxed);
    }
  }
  for (;;) {
    if (seen == 1) {
      // Acquire: pairs with the release in WakeSemaphoreRelease, so what the
      // releasing thread did before the release is visible here.
      if (state.compare_exchange_weak(seen, 0, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        tLockLeavesAtWait = tLockLeaves;
        return;
      }
      continue;
    }
    if (seen == 0 && !state.compare_exchange_weak(seen, 2, std::memory_order_relaxed,
                                                  std::memory_order_relaxed)) {
      continue;  // a release came in between; `seen` now holds 1
    }
    FutexWait(state, 2);
    seen = state.load(std::memory_order_relaxed);
  }
}

inline bool TakeUnitUntil(WakeSemaphore* semaphore, std::int64_t deadline) noexcept {
  if (deadline == kNoDeadline) {
    TakeUnit(semaphore);
    return true;
  }
  // The same protocol as WakeSemaphoreWait, without its spin (a timed wait is
  // a long one), sleeping until the absolute deadline on the monotonic clock
  // so that spurious returns do not stretch the time. Relaxed loads and marks
  // as there; the unit is taken by the acquiring compare-exchange.
  auto& state = semaphore->mState;
  const timespec until = AsTimespec(deadline);
  tReleasedSinceWait = false;
  std::uint32_t seen = state.load(std::memory_order_relaxed);
  // A deadline already past makes the first futex wait return at once.
  bool late = false;
  for (;;) {
    if (seen == 1) {
      // Acquire: pairs with the release in WakeSemaphoreRelease.
      if (state.compare_exchange_weak(seen, 0, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        tLockLeavesAtWait = tLockLeaves;
        return true;
      }
      continue;
    }
    if (late) {
      // Time is up: go back from "asleep" (2) to "no unit" (0), unless a
      // release got in first, in which case `seen` is 1 and we take it above.
      if (seen == 0 || state.compare_exchange_strong(seen, 0, std::memory_order_relaxed,
                                                     std::memory_order_relaxed)) {
        return false;
      }
      continue;
    }
    if (seen == 0 && !state.compare_exchange_weak(seen, 2, std::memory_order_relaxed,
                                                  std::memory_order_relaxed)) {
      continue;  // a release came in between; `seen` now holds 1
    }
    if (FutexWaitUntil(state, 2, until)) late = true;
    seen = state.load(std::memory_order_relaxed);
  }
}

}  // namespace

void WakeSemaphoreWait(WakeSemaphore* semaphore) noexcept {
  Acquired(semaphore, [semaphore] {
    TakeUnit(semaphore);
    return true;
  });
}

bool WakeSemaphoreWaitUntil(WakeSemaphore* semaphore, std::int64_t deadline) noexcept {
  return Acquired(semaphore, [semaphore, deadline] { return TakeUnitUntil(semaphore, deadline); });
}

void WakeSemaphoreRelease(WakeSemaphore* semaphore) noexcept {
  // After this exchange the waiter may return and close the semaphore, so the
  // wake below must not read or write it; FutexWakeOne only names its address.
  // Release: pairs with the acquire of the waiter's take in TakeUnit and
  // TakeUnitUntil.
  tReleasedSinceWait = true;
  Released(semaphore, [semaphore] {
    if (semaphore->mState.exchange(1, std::memory_order_release) == 2) {
      FutexWakeOne(semaphore->mState);
    }
  });
}

void WakeSemaphoreClose(WakeSemaphore* semaphore) noexcept {
  if (semaphore == nullptr) return;
  seam::backend::CountSemaphores(-1);
  delete semaphore;
}

// --- Threads --------------------------------------------------------------------------

namespace {

struct ThreadLaunch {
  ThreadProcedure mProcedure;
  void* mArgument;
};

// Keeps this library loaded while a thread it started may still run its
// code. Every thread the library starts makes one of these first: a
// thread-local object whose destructor the library registers, and glibc does
// not unload a module while such a destructor is pending. The destructor runs
// after the thread's procedure has returned out of ThreadTrampoline, among
// the thread's last steps in the C runtime, when none of the library's code is
// left on its stack; only then may a dlclose that came in the meantime unmap
// the library (at the next dlclose in the process: glibc unloads an unused
// module when it next closes one).
struct ModuleHold {
  ModuleHold() noexcept = default;
  ~ModuleHold() { seam::backend::CountThreads(-1); }
  ModuleHold(const ModuleHold&) = delete;
  ModuleHold& operator=(const ModuleHold&) = delete;
};

void* ThreadTrampoline(void* raw) {
  static thread_local ModuleHold sHold;
  static_cast<void>(sHold);
  ThreadLaunch launch = *static_cast<ThreadLaunch*>(raw);
  delete static_cast<ThreadLaunch*>(raw);
  launch.mProcedure(launch.mArgument);
  return nullptr;
}

// Calls the thread-end procedure of a watched thread, with its argument: the
// destructor of gThreadEndKey. The key's value is cleared before the call, so
// a procedure that watches the thread again is called again (glibc repeats
// key destructors while values are set, up to its limit).
std::atomic<ThreadEndProcedure> gThreadEndProcedure{nullptr};
pthread_key_t gThreadEndKey;
pthread_once_t gThreadEndKeyOnce = PTHREAD_ONCE_INIT;
std::atomic<bool> gThreadEndKeyReady{false};
std::atomic<bool> gThreadEndStopped{false};

// The procedure's release and acquire pair the store in WatchThreadEnd with
// the call here; the stop flag hands on no data of its own, and a call that
// reads it clear is one already past it (see StopWatchingThreadEnds).
void CallThreadEnd(void* argument) {
  const ThreadEndProcedure procedure = gThreadEndProcedure.load(std::memory_order_acquire);
  if (procedure != nullptr && !gThreadEndStopped.load(std::memory_order_acquire)) {
    procedure(argument);
  }
}

void CreateThreadEndKey() {
  if (pthread_key_create(&gThreadEndKey, &CallThreadEnd) == 0) {
    // Release: pairs with the acquire in StopWatchingThreadEnds, which reads
    // gThreadEndKey without going through pthread_once.
    gThreadEndKeyReady.store(true, std::memory_order_release);
  }
}

}  // namespace

bool StartDetachedThread(ThreadProcedure procedure, void* argument) noexcept {
  if (ShouldFail(seam::Fault::ThreadStart)) return false;
  auto* launch = new (std::nothrow) ThreadLaunch{procedure, argument};
  if (launch == nullptr) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete launch;
    return false;
  }
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Counted before it exists, so that the count never misses a thread that
  // runs; the thread's ModuleHold takes it off again.
  seam::backend::CountThreads(+1);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, &ThreadTrampoline, launch);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    seam::backend::CountThreads(-1);
    delete launch;
    return false;
  }
  return true;
}

bool WatchThreadEnd(ThreadEndProcedure procedure, void* argument) noexcept {
  // The flag and the procedure: see CallThreadEnd. The key reaches us through
  // pthread_once, which orders its creation before our use.
  if (gThreadEndStopped.load(std::memory_order_acquire)) return false;
  pthread_once(&gThreadEndKeyOnce, &CreateThreadEndKey);
  if (!gThreadEndKeyReady.load(std::memory_order_acquire)) return false;
  gThreadEndProcedure.store(procedure, std::memory_order_release);
  return pthread_setspecific(gThreadEndKey, argument) == 0;
}

void StopWatchingThreadEnds() noexcept {
  // No thread-end procedure starts after this: the flag stops the calls that
  // glibc has already begun for threads ending right now, and deleting the
  // key stops the rest. (A call already past the flag finishes; its thread
  // ends at the very moment of the unload, which its owner must not let
  // happen, as with any code of the library a thread still runs.)
  gThreadEndStopped.store(true, std::memory_order_release);
  if (gThreadEndKeyReady.load(std::memory_order_acquire)) pthread_key_delete(gThreadEndKey);
}

std::uint32_t CurrentThreadId() noexcept {
  if (tThreadId == 0) tThreadId = static_cast<std::uint32_t>(syscall(SYS_gettid));
  return tThreadId;
}

void LowerThreadPriority() noexcept {
  // On Linux each thread has its own nice value, addressed by its thread id.
  const auto tid = static_cast<id_t>(CurrentThreadId());
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, tid);
  if (nice == -1 && errno != 0) return;
  if (nice < 19) setpriority(PRIO_PROCESS, tid, nice + 1);
}

void YieldTimeSlice() noexcept { sched_yield(); }

std::int64_t MonotonicNanoseconds() noexcept {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

unsigned long ProcessorCount() noexcept {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned long>(count) : 1UL;
}

// --- Fault seam: what only this backend can read ---------------------------------------

namespace seam {

int Units(WakeSemaphore* semaphore) noexcept {
  // Acquire: pairs with the release in WakeSemaphoreRelease, as a take would.
  return semaphore->mState.load(std::memory_order_acquire) == 1 ? 1 : 0;
}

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
