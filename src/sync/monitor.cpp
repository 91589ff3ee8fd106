// QzLightThread::Monitor: enter and exit with holder bookkeeping, and waits
// on a stack of waiters linked through their own light threads.
#include <qzthread/sync/monitor.h>

#include "platform/platform.h"

namespace platform = qz::platform;

void QzLightThread::Monitor::Enter() {
  // Read the slot before taking the lock, so the hold stays as short as it can.
  QzLightThread* const self = CurrentThreadPointer();
  CriticalSection::Enter();
  mOwner = self;
  ++mEnterCount;
}

void QzLightThread::Monitor::Exit() {
  if (--mEnterCount == 0) mOwner = nullptr;
  CriticalSection::Exit();
}

void QzLightThread::Monitor::Wait(double seconds) { WaitInternal(seconds, true); }

void QzLightThread::Monitor::Wait() { WaitInternal(0.0, false); }

void QzLightThread::Monitor::WaitInternal(double /*seconds*/, bool /*timed*/) {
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
  QzLightThread* const waiter = mWaiters;
  if (waiter == nullptr) return;
  mWaiters = waiter->mNextWaiter;
  waiter->mNextWaiter = nullptr;  // (W2)
  // The release hands the waiter on: from here it may run, so its record is
  // not touched again. It cannot leave Wait, and so cannot destroy anything,
  // before it re-enters the lock that our caller still holds.
  platform::WakeSemaphoreRelease(waiter->mWakeSemaphore);
}

void QzLightThread::Monitor::NotifyAll() {
  while (mWaiters != nullptr) Notify();
}
