// SPDX-License-Identifier: Apache-2.0
// The Linux backend's wake semaphore, on a futex.
//
// A release wakes the kernel only when the owner thread is asleep. The owner
// spins briefly before it sleeps, because a cross-CPU wake of a sleeping
// thread costs tens of microseconds while a spinning one is handed on in well
// under one; the spin is bounded, and skipped when the process may run on one
// CPU only, where spinning just delays the thread being waited for, and where
// it cannot pay off under contention (the thread just lost a race for a lock
// and waits again).
//
// The semaphore tells ThreadSanitizer, when the program runs under it, what
// it hands from thread to thread (platform/sanitizer_hooks.h): a release and
// the acquire that pairs with it. The library's own atomics are invisible to
// the sanitizer unless the library itself is built with it.
#include <time.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/compiler.h"
#include "platform/fault_seam.h"
#include "platform/linux/futex.h"
#include "platform/linux/thread_state.h"
#include "platform/platform.h"
#include "platform/sanitizer_hooks.h"
#include "platform/seam_backend.h"
#include "platform/spin.h"

namespace qz::platform {

// What the calling thread did since its last wake-semaphore wait returned,
// which tells a hand-off from a thread that merely lost a race (see
// WakeSemaphoreWait): whether it released a wake semaphore, and how many
// times it left a recursive lock for good (a count that may wrap).
constinit QZ_TLS bool tReleasedSinceWait = true;
constinit QZ_TLS std::uint32_t tLockLeaves = 0;
constinit QZ_TLS std::uint32_t tLockLeavesAtWait = 0;

using seam::backend::ShouldFail;

// mState: 0 no unit, 1 one unit, 2 no unit and the owner thread is (about to
// be) asleep in the kernel. Only the owner thread waits, so only it stores 0
// or 2; a release stores 1. On its own cache line, because the waiter spins on
// it and the releaser writes it.
//
//   value  means                        set by                   left by
//   0      no unit, the owner awake     the owner's take (from   a release (to 1); the owner
//          (the word starts so)         1), its timed give-up    before it sleeps (to 2)
//                                       (from 2)
//   1      one unit                     a release (exchange,     the owner's take (to 0, an
//                                       from any value)          acquiring compare-exchange)
//   2      no unit, the owner (about    the owner before         a release (to 1; it wakes the
//          to be) asleep in FUTEX_WAIT  FUTEX_WAIT (from 0)      owner); the owner's timed
//                                                                give-up (to 0)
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

// --- Fault seam: what only this backend can read ---------------------------------------

namespace seam {

int Units(WakeSemaphore* semaphore) noexcept {
  // Acquire: pairs with the release in WakeSemaphoreRelease, as a take would.
  return semaphore->mState.load(std::memory_order_acquire) == 1 ? 1 : 0;
}

}  // namespace seam
}  // namespace qz::platform
