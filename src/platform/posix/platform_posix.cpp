// The POSIX (Linux) backend of the platform layer.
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
// Both are annotated for ThreadSanitizer: the lock as a reentrant mutex, the
// semaphore through its acquire/release atomics, which it understands as is.
#include "platform/fault_seam.h"
#include "platform/platform.h"
#include "platform/seam_backend.h"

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

#if defined(__SANITIZE_THREAD__)
#define QZ_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QZ_TSAN 1
#endif
#endif

#if defined(QZ_TSAN)
#include <sanitizer/tsan_interface.h>
#define QZ_TSAN_MUTEX(call) call
#else
#define QZ_TSAN_MUTEX(call) static_cast<void>(0)
#endif

namespace qz::platform {
namespace {

// --- Shared helpers -------------------------------------------------------------

// Thread-local data of this backend. Initial-exec keeps each access one
// %fs-relative load, also in a library opened with dlopen (glibc reserves
// static TLS room for such small needs).
#define QZ_TLS __attribute__((tls_model("initial-exec"))) thread_local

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

// How long a thread spins before it sleeps, in pause instructions (about
// 20 ns each on the x86 machines measured). The lock is held only for a
// monitor's bookkeeping, so a short spin covers a running holder's hold;
// its loads come at 1, 2, 4, ... 32 pauses apart (63 in all, about 1.3 us),
// so a spinner pulls the lock's line from a holder that is busy in a loop of
// its own only a few times. A wake from a busy partner takes longer to
// arrive (it leaves its own hold first).
constexpr int kLockSpinPauses = 32;
constexpr int kWakeSpins = 200;

}  // namespace

bool SpinningHelps() noexcept {
  // Spinning helps only when the thread we wait for can run at the same time,
  // which needs a second CPU in the process's affinity mask.
  static const bool helps = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    return CPU_COUNT(&set) > 1;
  }();
  return helps;
}

namespace {

inline void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  // Returns at once if the word no longer holds `expected`; a spurious return
  // is harmless because every caller re-tests the word.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
          nullptr, nullptr, 0);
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

// A futex mutex in Drepper's three-state form plus an owner and a depth.
// mState: 0 free, 1 held, 2 held and somebody may sleep in the kernel.
// mOwner is read by any thread (to test "do I hold it?") and written only by
// the holder, so a relaxed load that equals the caller's identity is always
// the caller's own store. mDepth is touched only by the holder. mSpinner is 1
// while a thread spins for the lock: one spinner is enough to catch a
// release, and more would only keep taking the lock's line from the holder
// and from each other, so the others sleep at once. mTakes counts the times
// the lock was taken (wrapping), so that a spinner sees when another thread
// took it meanwhile. mSpinner and mTakes are hints with no data behind them:
// relaxed accesses are enough.
//
// The lock sits at the end of the record, with the fields every Enter and
// Exit touch (state, depth, owner) last: a Monitor's own holder fields follow
// the record directly, so an uncontended Enter/Exit of a monitor writes one
// run of 36 bytes, which shares one cache line with the rest far more often
// than the record's whole length would. mSpinner, touched only under
// contention, comes first.
struct FutexRecursiveLock {
  std::atomic<std::uint32_t> mSpinner;
  std::atomic<std::uint32_t> mTakes;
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

inline FutexRecursiveLock& AsLock(RecursiveLockRecord& record) noexcept {
  return *std::launder(reinterpret_cast<FutexRecursiveLock*>(record.mBytes + kLockOffset));
}
inline const FutexRecursiveLock& AsLock(const RecursiveLockRecord& record) noexcept {
  return *std::launder(reinterpret_cast<const FutexRecursiveLock*>(record.mBytes + kLockOffset));
}

// Takes the lock for `self` once its state word has been set from 0.
inline void BecomeOwner(FutexRecursiveLock& lock, const void* self) noexcept {
  lock.mOwner.store(self, std::memory_order_relaxed);
  lock.mDepth = 1;
  lock.mTakes.store(lock.mTakes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The spin of a contended Enter: true once the lock is taken. Spins on plain
// loads, and only while the lock is held with nobody asleep (1): its holder is
// then most likely running and about to leave. At 2 others already sleep, and
// their holder's Leave will wake one of them, so queue behind them at once
// instead of racing them for the line.
bool SpinForLock(FutexRecursiveLock& lock, const void* self) noexcept {
  std::uint32_t state = lock.mState.load(std::memory_order_relaxed);
  const std::uint32_t takes = lock.mTakes.load(std::memory_order_relaxed);
  int pauses = 1;
  while (state != 2) {
    // Taken by someone else since we began: its holder runs a loop of its
    // own and takes the lock back at once, so spinning only races it for the
    // line. Sleep instead; its Leave wakes us once it is done with the lock.
    if (lock.mTakes.load(std::memory_order_relaxed) != takes) return false;
    if (state == 0) {
      if (lock.mState.compare_exchange_weak(state, 1, std::memory_order_acquire,
                                            std::memory_order_relaxed)) {
        BecomeOwner(lock, self);
        return true;
      }
      continue;  // `state` holds what the failed compare-exchange saw
    }
    if (pauses > kLockSpinPauses) return false;
    CpuPause(pauses);
    pauses *= 2;
    state = lock.mState.load(std::memory_order_relaxed);
  }
  return false;
}

// The contended half of Enter, out of line so that the uncontended path stays
// a leaf function with nothing to save.
[[gnu::noinline]] void EnterContended(FutexRecursiveLock& lock, const void* self) noexcept {
  if (SpinningHelps() && lock.mSpinner.load(std::memory_order_relaxed) == 0 &&
      lock.mSpinner.exchange(1, std::memory_order_relaxed) == 0) {
    const bool taken = SpinForLock(lock, self);
    lock.mSpinner.store(0, std::memory_order_relaxed);
    if (taken) return;
  }
  // Mark the lock contended before sleeping, so the holder's Leave wakes us.
  while (lock.mState.exchange(2, std::memory_order_acquire) != 0) FutexWait(lock.mState, 2);
  BecomeOwner(lock, self);
}

}  // namespace

void RecursiveLockInit(RecursiveLockRecord& record) noexcept {
  auto* lock = new (record.mBytes + kLockOffset) FutexRecursiveLock;
  lock->mState.store(0, std::memory_order_relaxed);
  lock->mDepth = 0;
  lock->mOwner.store(nullptr, std::memory_order_relaxed);
  lock->mSpinner.store(0, std::memory_order_relaxed);
  lock->mTakes.store(0, std::memory_order_relaxed);
  QZ_TSAN_MUTEX(__tsan_mutex_create(&record, __tsan_mutex_write_reentrant));
}

void RecursiveLockEnter(RecursiveLockRecord& record) noexcept {
  FutexRecursiveLock& lock = AsLock(record);
  const void* self = ThreadIdentity();
  QZ_TSAN_MUTEX(__tsan_mutex_pre_lock(&record, 0));
  if (lock.mOwner.load(std::memory_order_relaxed) == self) {
    ++lock.mDepth;
    // One level more: the sanitizer counts the levels of a reentrant mutex
    // itself. (Its "recursive" flags are for dropping and retaking every
    // level at once, which this lock never does.)
    QZ_TSAN_MUTEX(__tsan_mutex_post_lock(&record, 0, 0));
    return;
  }
  std::uint32_t expected = 0;
  if (__builtin_expect(lock.mState.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                           std::memory_order_relaxed),
                       1)) {
    BecomeOwner(lock, self);
  } else {
    EnterContended(lock, self);
  }
  QZ_TSAN_MUTEX(__tsan_mutex_post_lock(&record, 0, 0));
}

void RecursiveLockLeave(RecursiveLockRecord& record) noexcept {
  FutexRecursiveLock& lock = AsLock(record);
  if (lock.mDepth > 1) {
    QZ_TSAN_MUTEX(__tsan_mutex_pre_unlock(&record, 0));
    --lock.mDepth;
    QZ_TSAN_MUTEX(__tsan_mutex_post_unlock(&record, 0));
    return;
  }
  QZ_TSAN_MUTEX(__tsan_mutex_pre_unlock(&record, 0));
  ++tLockLeaves;
  // mDepth is left at 1: only a holder reads it, and the next one sets it.
  lock.mOwner.store(nullptr, std::memory_order_relaxed);
  // Release: everything the holder did is visible to the next holder, whose
  // acquiring compare-exchange or exchange reads this store. A decrement is
  // cheaper than an exchange here; from 2 (contended) it leaves 1, so store 0
  // and wake one sleeper.
  if (lock.mState.fetch_sub(1, std::memory_order_release) != 1) {
    lock.mState.store(0, std::memory_order_release);
    FutexWakeOne(lock.mState);
  }
  QZ_TSAN_MUTEX(__tsan_mutex_post_unlock(&record, 0));
}

void RecursiveLockDelete(RecursiveLockRecord& record) noexcept {
  QZ_TSAN_MUTEX(__tsan_mutex_destroy(&record, 0));
  AsLock(record).~FutexRecursiveLock();
}

LockHolder RecursiveLockHolder(const RecursiveLockRecord& record) noexcept {
  const FutexRecursiveLock& lock = AsLock(record);
  // mOwner equals our identity only through our own store (see the lock), so
  // "Caller" is exact. Between a taker's compare-exchange and its owner store,
  // or a leaver's owner clear and its state release, mOwner is null while
  // mState is not 0: that lock is in use, by Another.
  if (lock.mOwner.load(std::memory_order_relaxed) == ThreadIdentity()) return LockHolder::Caller;
  return lock.mState.load(std::memory_order_relaxed) == 0 ? LockHolder::Nobody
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

void WakeSemaphoreWait(WakeSemaphore* semaphore) noexcept {
  auto& state = semaphore->mState;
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
    for (int i = 0; i < kWakeSpins && seen != 1; ++i) {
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
    if (seen == 0 &&
        !state.compare_exchange_weak(seen, 2, std::memory_order_relaxed,
                                     std::memory_order_relaxed)) {
      continue;  // a release came in between; `seen` now holds 1
    }
    FutexWait(state, 2);
    seen = state.load(std::memory_order_relaxed);
  }
}

bool WakeSemaphoreWaitFor(WakeSemaphore* semaphore, std::uint32_t milliseconds) noexcept {
  // The same protocol as WakeSemaphoreWait, without its spin (a timed wait is
  // a long one), sleeping until an absolute deadline on the monotonic clock so
  // that spurious returns do not stretch the time.
  auto& state = semaphore->mState;
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    ++deadline.tv_sec;
  }
  tReleasedSinceWait = false;
  std::uint32_t seen = state.load(std::memory_order_relaxed);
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
      if (state.compare_exchange_strong(seen, 0, std::memory_order_relaxed,
                                        std::memory_order_relaxed)) {
        return false;
      }
      continue;
    }
    if (seen == 0 &&
        !state.compare_exchange_weak(seen, 2, std::memory_order_relaxed,
                                     std::memory_order_relaxed)) {
      continue;  // a release came in between; `seen` now holds 1
    }
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline.
    const long slept = syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state),
                               FUTEX_WAIT_BITSET_PRIVATE, 2, &deadline, nullptr,
                               FUTEX_BITSET_MATCH_ANY);
    if (slept != 0 && errno == ETIMEDOUT) late = true;
    seen = state.load(std::memory_order_relaxed);
  }
}

void WakeSemaphoreRelease(WakeSemaphore* semaphore) noexcept {
  // After this exchange the waiter may return and close the semaphore, so the
  // wake below must not read or write it; FutexWakeOne only names its address.
  tReleasedSinceWait = true;
  if (semaphore->mState.exchange(1, std::memory_order_release) == 2) {
    FutexWakeOne(semaphore->mState);
  }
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

void* ThreadTrampoline(void* raw) {
  ThreadLaunch launch = *static_cast<ThreadLaunch*>(raw);
  delete static_cast<ThreadLaunch*>(raw);
  launch.mProcedure(launch.mArgument);
  return nullptr;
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
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, &ThreadTrampoline, launch);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    delete launch;
    return false;
  }
  return true;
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

unsigned long ProcessorCount() noexcept {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned long>(count) : 1UL;
}

// --- Fault seam: what only this backend can read ---------------------------------------

namespace seam {

int Units(WakeSemaphore* semaphore) noexcept {
  return semaphore->mState.load(std::memory_order_acquire) == 1 ? 1 : 0;
}

}  // namespace seam
}  // namespace qz::platform
