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
  if (--mEnterCount == 0) mOwner = nullptr;
  CriticalSection::Exit();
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
  // The release hands the waiter on: from here it may run, so its record is
  // not touched again. It cannot leave Wait, and so cannot destroy anything,
  // before it re-enters the lock that our caller still holds.
  platform::WakeSemaphoreRelease(waiter->mWakeSemaphore);
}

void QzLightThread::Monitor::NotifyAll() {
  QZ_CONTRACT(ContractAccess::CallerHolds(*this), "Monitor::NotifyAll",
              "the calling thread does not hold this monitor");
  while (mWaiters != nullptr) Notify();
}
