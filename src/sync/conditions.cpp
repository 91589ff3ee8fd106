// The conditions and HoldConditionClear: one hold of the monitor per
// operation; Get re-tests the state after every wake, and each Put stores
// Ready and wakes within the same hold.
#include <qzthread/sync/conditions.h>

#include "checked/contract.h"

// --- Condition ---------------------------------------------------------------------

QzLightThread::Condition::Condition() noexcept : mState(NotReady) {}

QzLightThread::Condition::Condition(State state) noexcept : mState(state) {}

QzLightThread::Condition::~Condition() {
  QZ_CONTRACT(!ContractAccess::HasWaiters(mMonitor), "Condition::~Condition",
              "destroyed while a thread waits in Get");
}

void QzLightThread::Condition::Clear() {
  Synchronize hold(mMonitor);
  mState = NotReady;
}

bool QzLightThread::Condition::IsReady() {
  State state;
  {
    Synchronize hold(mMonitor);
    state = mState;
  }
  return state == Ready;
}

// --- SharedCondition -----------------------------------------------------------------

QzLightThread::SharedCondition::SharedCondition() noexcept = default;

QzLightThread::SharedCondition::SharedCondition(State state) noexcept : Condition(state) {}

QzLightThread::SharedCondition::~SharedCondition() = default;

void QzLightThread::SharedCondition::Put() {
  Synchronize hold(mMonitor);
  mState = Ready;
  // Each waiter re-tests once it has the monitor back, after we leave it.
  mMonitor.NotifyAll();
}

void QzLightThread::SharedCondition::Get() {
  Synchronize hold(mMonitor);
  // Any state but NotReady lets the caller through.
  while (mState == NotReady) mMonitor.Wait();
}

// --- ExclusiveCondition --------------------------------------------------------------

QzLightThread::ExclusiveCondition::ExclusiveCondition() noexcept = default;

QzLightThread::ExclusiveCondition::ExclusiveCondition(State state) noexcept : Condition(state) {}

QzLightThread::ExclusiveCondition::~ExclusiveCondition() = default;

void QzLightThread::ExclusiveCondition::Put() {
  Synchronize hold(mMonitor);
  mState = Ready;
  // One Ready lets one Get through, so one wake is enough: the newest waiter.
  mMonitor.Notify();
}

void QzLightThread::ExclusiveCondition::Get() {
  Synchronize hold(mMonitor);
  while (mState == NotReady) mMonitor.Wait();
  // Consumed in the same hold as the test, so no second Get sees this Ready.
  mState = NotReady;
}

// --- HoldConditionClear --------------------------------------------------------------

QzLightThread::HoldConditionClear::HoldConditionClear(Condition& condition)
    : mCondition(condition) {
  mCondition.Clear();
}

// Virtual: the condition's own kind decides what the Put does.
QzLightThread::HoldConditionClear::~HoldConditionClear() { mCondition.Put(); }
