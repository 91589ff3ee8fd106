// SPDX-License-Identifier: Apache-2.0
// QzLightThread::Monitor: enter and exit with holder bookkeeping, and waits
// on a stack of waiters linked through their own light threads.
#include <qzthread/sync/monitor.h>

#include "checked/contract.h"
#include "platform/compiler.h"
#include "platform/fault_seam.h"
#include "platform/platform.h"

namespace platform = qz::platform;

QzLightThread::Monitor::~Monitor() {
  QZ_CONTRACT(mEnterCount == 0, this, "Monitor::~Monitor", "destroyed while a thread holds it");
  QZ_CONTRACT(mWaiters == nullptr, this, "Monitor::~Monitor",
              "destroyed while a thread waits on it");
}

namespace {

// The semaphores of the waiters that the calling thread's Notify calls
// popped from one monitor and has not woken yet, in the order they were
// popped (most recent waiter first). They are raised when this thread leaves
// that monitor for good, not inside the hold: a woken thread then finds the
// lock free instead of running into the notifier's hold, which on one CPU
// would cost it a sleep and both threads an extra switch, and the waiters of
// a NotifyAll do not all pile up on a lock that the notifier still holds.
// Per thread, so the monitor's record stays as it is.
constexpr int kKeptWakes = 16;
struct PendingWakes {
  const QzLightThread::Monitor* mMonitor;  // null when none is kept
  int mCount;
  platform::WakeSemaphore* mWakes[kKeptWakes];
};
QZ_TLS PendingWakes tPendingWakes{nullptr, 0, {}};

// Raises every kept wake, in the order kept, and forgets them.
void RaiseKeptWakes(PendingWakes& pending) noexcept {
  const int count = pending.mCount;
  pending.mMonitor = nullptr;
  pending.mCount = 0;
  for (int i = 0; i < count; ++i) platform::WakeSemaphoreRelease(pending.mWakes[i]);
}

// Keeps the wake of a waiter just popped from `monitor`. Wakes are kept for
// one monitor at a time: those kept from another monitor the caller still
// holds are given now, inside the hold, and so are the kept ones of this
// monitor when there is no room for one more. Out of line, so that a Notify
// that finds nobody stays a leaf of a few instructions.
QZ_NOINLINE void KeepWake(const QzLightThread::Monitor* monitor,
                          platform::WakeSemaphore* wake) noexcept {
  PendingWakes& pending = tPendingWakes;
  if (pending.mMonitor != monitor || pending.mCount == kKeptWakes) RaiseKeptWakes(pending);
  pending.mMonitor = monitor;
  pending.mWakes[pending.mCount++] = wake;
}

// Leaves the lock, then raises the kept wakes. Out of line, so that the
// common Exit stays a leaf that saves no register.
QZ_NOINLINE void LeaveThenWake(qz::platform::RecursiveLockRecord& lock,
                               PendingWakes& pending) noexcept {
  platform::RecursiveLockLeave(lock);
  // The monitor is not touched again: a woken thread may destroy it as soon
  // as it has entered and left it. Each semaphore stays alive until it is
  // raised, since its thread sleeps in Wait until then.
  RaiseKeptWakes(pending);
}

}  // namespace

void QzLightThread::Monitor::Enter() {
  // Read the slot before taking the lock, so the hold stays as short as it can.
  QzLightThread* const self = CurrentThreadPointer();
  // The lock itself, as CriticalSection::Enter takes it; the checked build
  // records the take as the monitor's, and follows its order and its wait.
#if defined(QZ_CHECKED)
  qz::checked::EnterRecorded(this, mSection, "Monitor", "Monitor::Enter", QZ_CALLER_ADDRESS());
#else
  platform::RecursiveLockEnter(mSection);
#endif
  mOwner = self;
  ++mEnterCount;
}

void QzLightThread::Monitor::Exit() {
  QZ_CONTRACT(ContractAccess::CallerHolds(*this), this, "Monitor::Exit",
              "the calling thread does not hold this monitor");
  // An Exit by a thread that does not hold the monitor would corrupt the
  // holder's depth and free the lock under it; it is refused instead. The
  // lock is left here directly, since the test has been made.
  if (QZ_UNLIKELY(!platform::RecursiveLockHeldByCaller(mSection))) return;
  QZ_CHECKED_ONLY(qz::checked::NoteLeaving(this));
  if (--mEnterCount != 0) {
    platform::RecursiveLockLeave(mSection);
    return;
  }
  mOwner = nullptr;
  PendingWakes& pending = tPendingWakes;
  if (QZ_LIKELY(pending.mMonitor != this)) {
    platform::RecursiveLockLeave(mSection);
    return;
  }
  LeaveThenWake(mSection, pending);
}

// The checked build tests the caller's hold here, in the operation the
// program called (so that a report names it and its caller), and records
// the wait for the wait-for picture of a hang.
void QzLightThread::Monitor::Wait(double /*seconds*/) {
  QZ_CONTRACT(ContractAccess::CallerHolds(*this), this, "Monitor::Wait",
              "the calling thread does not hold this monitor");
  QZ_CHECKED_ONLY(const qz::checked::WaitingOn waiting(this, "Monitor", "Monitor::Wait",
                                                       QZ_CALLER_ADDRESS(), false));
  WaitInternal();
}

void QzLightThread::Monitor::Wait() {
  QZ_CONTRACT(ContractAccess::CallerHolds(*this), this, "Monitor::Wait",
              "the calling thread does not hold this monitor");
  QZ_CHECKED_ONLY(const qz::checked::WaitingOn waiting(this, "Monitor", "Monitor::Wait",
                                                       QZ_CALLER_ADDRESS(), false));
  WaitInternal();
}

namespace {

// The light thread the caller waits with: its own, or a partner made for it
// now. Null when none can be made.
QzLightThread* WaitingSelf(QzLightThread* self) {
  if (self == nullptr && QzLightThread::InitializePartner()) return &QzLightThread::CurrentThread();
  return self;
}

}  // namespace

// The start of every wait: the caller's light thread, pushed on the stack
// before the lock is left, so that a Notify that runs between the Exit and the
// sleep pops it and raises its semaphore, and the sleep returns at once: no
// notification is lost. Null when no partner could be made: there is nothing
// to sleep on then, so the caller has already let others in for a moment and
// returns as if woken; every caller re-tests its state.
//
// The waits leave and re-take the caller's `depth` levels in loops, which
// the thread-safety analysis cannot count: it takes the first Exit for the
// last and then reports every further one. PushForWait, WaitInternal and
// WaitTimed are therefore unchecked inside; each gives the monitor back at
// the depth it found, so their callers are checked against QZ_REQUIRES.
QZ_NO_THREAD_SAFETY_ANALYSIS QzLightThread* QzLightThread::Monitor::PushForWait(
    std::uint32_t depth) {
  QzLightThread* const self = WaitingSelf(CurrentThreadPointer());
  if (self == nullptr) {
    for (std::uint32_t i = 0; i < depth; ++i) Exit();
    platform::YieldTimeSlice();
    for (std::uint32_t i = 0; i < depth; ++i) Enter();
    return nullptr;
  }
  self->mNextWaiter = mWaiters;
  mWaiters = self;
  return self;
}

// Unchecked inside: see PushForWait.
QZ_NO_THREAD_SAFETY_ANALYSIS void QzLightThread::Monitor::WaitInternal() {
  // The checked build keeps where the caller took the monitor, across the
  // Exits and Enters of the wait.
  QZ_CHECKED_ONLY(const qz::checked::KeepTakenAt keep(this));
  const std::uint32_t depth = mEnterCount;
  QzLightThread* const self = PushForWait(depth);
  if (self == nullptr) return;
  // Leave every level the caller holds, so nobody waits on a sleeping holder,
  // and take the same depth back on waking.
  for (std::uint32_t i = 0; i < depth; ++i) Exit();
#if defined(QZ_CHECKED)
  // Watched: a wait for a lock (a Lock's, on its monitor) that lasts too long
  // reports the wait-for picture.
  static_cast<void>(qz::checked::SleepWatched(self->mWakeSemaphore, platform::kNoDeadline));
#else
  platform::WakeSemaphoreWait(self->mWakeSemaphore);
#endif
  for (std::uint32_t i = 0; i < depth; ++i) Enter();
}

bool QzLightThread::Monitor::WaitFor(double seconds) {
  QZ_CONTRACT(ContractAccess::CallerHolds(*this), this, "Monitor::WaitFor",
              "the calling thread does not hold this monitor");
  QZ_CHECKED_ONLY(const qz::checked::WaitingOn waiting(this, "Monitor", "Monitor::WaitFor",
                                                       QZ_CALLER_ADDRESS(), false));
  return WaitTimed(platform::DeadlineAfter(seconds), 0, nullptr, nullptr) == WaitEnd::Notified;
}

// Unchecked inside: see PushForWait.
QZ_NO_THREAD_SAFETY_ANALYSIS QzLightThread::Monitor::WaitEnd QzLightThread::Monitor::WaitTimed(
    std::int64_t deadline, std::uint32_t firstTestMs, OvertakenTest overtaken, void* context) {
  QZ_CHECKED_ONLY(const qz::checked::KeepTakenAt keep(this));  // as WaitInternal
  const std::uint32_t depth = mEnterCount;
  QzLightThread* const self = PushForWait(depth);
  if (self == nullptr) {
    // Nothing to sleep on: as Wait, return as if woken, while the time lasts.
    return platform::MonotonicNanoseconds() < deadline ? WaitEnd::Notified : WaitEnd::TimedOut;
  }
  // The next moment to wake without a Notify: the next overtaken test, or the
  // deadline if that comes first.
  auto nextLook = [deadline](std::uint32_t sleepMs) {
    const std::int64_t look = platform::MonotonicNanoseconds() + std::int64_t{sleepMs} * 1000000;
    return look < deadline ? look : deadline;
  };
  std::int64_t until = overtaken != nullptr ? nextLook(firstTestMs) : deadline;
  for (;;) {
    for (std::uint32_t i = 0; i < depth; ++i) Exit();
#if defined(QZ_CHECKED)
    const bool released = qz::checked::SleepWatched(self->mWakeSemaphore, until);
#else
    const bool released = platform::WakeSemaphoreWaitUntil(self->mWakeSemaphore, until);
#endif
    // The testing library's stop (platform/fault_seam.h); false elsewhere.
    if (!released) static_cast<void>(QZ_TEST_STOP(TimedSleepRanOut));
    for (std::uint32_t i = 0; i < depth; ++i) Enter();
    if (released) return WaitEnd::Notified;
    // The time ran out. We are still on the stack unless a Notify popped us
    // after that; only the monitor's holder pops, and we hold it now.
    QzLightThread** link = &mWaiters;
    while (*link != nullptr && *link != self) link = &(*link)->mNextWaiter;
    if (*link == nullptr) {
      // Popped: the notifier raises our semaphore no later than just after
      // its last Exit of this monitor, which has happened (we hold it), and it
      // needs no lock for that. Take that unit, so the semaphore stays at 0
      // for the next wait, and count this as the wake it is.
      platform::WakeSemaphoreWait(self->mWakeSemaphore);
      return WaitEnd::Notified;
    }
    WaitEnd end;
    if (deadline != platform::kNoDeadline && platform::MonotonicNanoseconds() >= deadline) {
      end = WaitEnd::TimedOut;
    } else if (overtaken != nullptr && until != deadline) {
      const std::uint32_t sleepMs = overtaken(context);
      if (sleepMs != 0) {
        until = nextLook(sleepMs);
        continue;
      }
      end = WaitEnd::Overtaken;
    } else {
      continue;  // woke a little early: sleep the rest
    }
    // Leave the stack; nobody will raise our semaphore for this wait. (W2)
    *link = self->mNextWaiter;
    self->mNextWaiter = nullptr;
    return end;
  }
}

namespace {

// A Notify or NotifyAll by a thread that does not hold the monitor: made with
// the monitor held for the call, so that it pops under the lock (a pop beside
// a Wait's push would break the stack) and the wake it keeps is raised by this
// Exit (kept for a monitor the caller never leaves, it would never be
// raised). Out of line, off the path of a Notify by the holder.
QZ_NOINLINE void NotifyHeld(QzLightThread::Monitor& monitor, bool all) {
  QzLightThread::Synchronize guard(monitor);
  if (all) {
    monitor.NotifyAll();
  } else {
    monitor.Notify();
  }
}

}  // namespace

// A Notify or NotifyAll by a thread that does not hold the monitor is correct
// use (it holds the monitor for the call, NotifyHeld), so the checked build
// accepts it as the normal library does.
void QzLightThread::Monitor::Notify() {
  if (QZ_UNLIKELY(!platform::RecursiveLockHeldByCaller(mSection))) {
    NotifyHeld(*this, false);
    return;
  }
  QzLightThread* const waiter = mWaiters;
  if (waiter == nullptr) return;
  mWaiters = waiter->mNextWaiter;
  waiter->mNextWaiter = nullptr;  // (W2)
  // The wake is given at the end of our caller's hold (see PendingWakes). Once
  // raised, a waiter may run, so its record is not touched after this; it
  // cannot leave Wait before it re-enters a lock that our caller holds.
  KeepWake(this, waiter->mWakeSemaphore);
}

void QzLightThread::Monitor::NotifyAll() {
  if (QZ_UNLIKELY(!platform::RecursiveLockHeldByCaller(mSection))) {
    NotifyHeld(*this, true);
    return;
  }
  while (mWaiters != nullptr) Notify();
}
