// QzLightThread::Monitor: enter and exit with holder bookkeeping, and waits
// on a stack of waiters linked through their own light threads.
#include <qzthread/sync/monitor.h>

#include "checked/contract.h"
#include "platform/platform.h"

namespace platform = qz::platform;

QzLightThread::Monitor::~Monitor() {
  QZ_CONTRACT(mEnterCount == 0, "Monitor::~Monitor", "destroyed while a thread holds it");
  QZ_CONTRACT(mWaiters == nullptr, "Monitor::~Monitor", "destroyed while a thread waits on it");
}

namespace {

// The semaphore of the waiter that the calling thread's latest Notify popped
// and has not woken yet, and the monitor it was popped from. It is raised when this
// thread leaves that monitor for good, not inside the hold: a woken thread
// then finds the lock free instead of running into the notifier's hold, which
// on one CPU would cost it a sleep and both threads an extra switch. Per
// thread, so the monitor's record stays as it is.
struct PendingWake {
  const QzLightThread::Monitor* mMonitor;
  platform::WakeSemaphore* mWake;  // the waiter's semaphore
};
__attribute__((tls_model("initial-exec"))) thread_local PendingWake tPendingWake{nullptr, nullptr};

// Keeps the wake of a waiter just popped from `monitor`. Only one is kept per
// thread: a wake kept from before, of this monitor or of another one the
// caller still holds, is given now, inside the hold. Out of line, so that a
// Notify that finds nobody stays a leaf of a few instructions.
[[gnu::noinline]] void KeepWake(const QzLightThread::Monitor* monitor,
                                platform::WakeSemaphore* wake) noexcept {
  PendingWake& pending = tPendingWake;
  if (pending.mWake != nullptr) platform::WakeSemaphoreRelease(pending.mWake);
  pending.mMonitor = monitor;
  pending.mWake = wake;
}

// Leaves the lock, then raises the kept wake. Out of line, so that the
// common Exit stays a leaf that saves no register.
[[gnu::noinline]] void LeaveThenWake(QzLightThread::CriticalSection& section,
                                     platform::WakeSemaphore* wake) noexcept {
  section.QzLightThread::CriticalSection::Exit();
  // The monitor is not touched again: the woken thread may destroy it as soon
  // as it has entered and left it. The semaphore stays alive until it is
  // raised, since its thread sleeps in Wait until then.
  platform::WakeSemaphoreRelease(wake);
}

}  // namespace

void QzLightThread::Monitor::Enter() {
  // Read the slot before taking the lock, so the hold stays as short as it can.
  QzLightThread* const self = CurrentThreadPointer();
  CriticalSection::Enter();
  mOwner = self;
  ++mEnterCount;
}

void QzLightThread::Monitor::Exit() {
  QZ_CONTRACT(ContractAccess::CallerHolds(*this), "Monitor::Exit",
              "the calling thread does not hold this monitor");
  if (--mEnterCount != 0) {
    CriticalSection::Exit();
    return;
  }
  mOwner = nullptr;
  PendingWake& pending = tPendingWake;
  if (__builtin_expect(pending.mMonitor != this, 1)) {
    CriticalSection::Exit();
    return;
  }
  platform::WakeSemaphore* const wake = pending.mWake;
  pending = PendingWake{nullptr, nullptr};
  LeaveThenWake(*this, wake);
}

void QzLightThread::Monitor::Wait(double seconds) { WaitInternal(seconds, true); }

void QzLightThread::Monitor::Wait() { WaitInternal(0.0, false); }

void QzLightThread::Monitor::WaitInternal(double /*seconds*/, bool /*timed*/) {
  QZ_CONTRACT(ContractAccess::CallerHolds(*this), "Monitor::Wait",
              "the calling thread does not hold this monitor");
  QzLightThread* self = CurrentThreadPointer();
  const std::uint32_t depth = mEnterCount;
  if (self == nullptr && InitializePartner()) self = CurrentThreadPointer();
  if (self == nullptr) {
    // No partner could be made, so there is nothing to sleep on. Let others
    // in for a moment and return as if woken; every caller re-tests its state.
    for (std::uint32_t i = 0; i < depth; ++i) Exit();
    platform::YieldTimeSlice();
    for (std::uint32_t i = 0; i < depth; ++i) Enter();
    return;
  }
  // Push before leaving the lock: a Notify that runs between the Exit and the
  // sleep below pops us and raises the semaphore, and the sleep returns at
  // once, so no notification is lost.
  self->mNextWaiter = mWaiters;
  mWaiters = self;
  // Leave every level the caller holds, so nobody waits on a sleeping holder,
  // and take the same depth back on waking.
  for (std::uint32_t i = 0; i < depth; ++i) Exit();
  platform::WakeSemaphoreWait(self->mWakeSemaphore);
  for (std::uint32_t i = 0; i < depth; ++i) Enter();
}

void QzLightThread::Monitor::Notify() {
  QZ_CONTRACT(ContractAccess::CallerHolds(*this), "Monitor::Notify",
              "the calling thread does not hold this monitor");
  QzLightThread* const waiter = mWaiters;
  if (waiter == nullptr) return;
  mWaiters = waiter->mNextWaiter;
  waiter->mNextWaiter = nullptr;  // (W2)
  // The wake is given at the end of our caller's hold (see PendingWake). Once
  // raised, a waiter may run, so its record is not touched after this; it
  // cannot leave Wait before it re-enters a lock that our caller holds.
  KeepWake(this, waiter->mWakeSemaphore);
}

void QzLightThread::Monitor::NotifyAll() {
  QZ_CONTRACT(ContractAccess::CallerHolds(*this), "Monitor::NotifyAll",
              "the calling thread does not hold this monitor");
  while (mWaiters != nullptr) Notify();
}
