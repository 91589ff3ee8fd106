// SPDX-License-Identifier: Apache-2.0
// The conditions and HoldConditionClear: one hold of the monitor per
// operation; Get re-tests the state after every wake, and each Put stores
// Ready and wakes within the same hold.
#include <qzthread/sync/conditions.h>

#include "checked/contract.h"
#include "platform/platform.h"
#include "sync/slow_path.h"

namespace {

// Waits on `monitor`, held by the caller, while `state` is NotReady, until
// `deadline` at most. Returns: whether the condition is ready (not NotReady),
// tested once more in the hold where the time ran out.
bool WaitReady(QzLightThread::Monitor& monitor, const QzLightThread::Condition::State& state,
               std::int64_t deadline) QZ_REQUIRES(monitor) {
  while (state == QzLightThread::Condition::NotReady) {
    if (!MonitorSlowPath::WaitUntil(monitor, deadline)) {
      return state != QzLightThread::Condition::NotReady;
    }
  }
  return true;
}

}  // namespace

// --- Condition ---------------------------------------------------------------------

QzLightThread::Condition::~Condition() {
  QZ_CONTRACT(!ContractAccess::HasWaiters(mMonitor), this, "Condition::~Condition",
              "destroyed while a thread waits in Get");
}

void QzLightThread::Condition::Clear() {
  qz::checked::InnerHold hold(mMonitor);
  mState = NotReady;
}

bool QzLightThread::Condition::IsReady() {
  State state;
  {
    qz::checked::InnerHold hold(mMonitor);
    state = mState;
  }
  return state == Ready;
}

// --- SharedCondition -----------------------------------------------------------------

QzLightThread::SharedCondition::~SharedCondition() = default;

void QzLightThread::SharedCondition::Put() {
  qz::checked::InnerHold hold(mMonitor);
  mState = Ready;
  // Each waiter re-tests once it has the monitor back, after we leave it.
  mMonitor.NotifyAll();
}

void QzLightThread::SharedCondition::Get() {
  qz::checked::InnerHold hold(mMonitor);
  // Any state but NotReady lets the caller through.
  while (mState == NotReady) mMonitor.Wait();
}

bool QzLightThread::SharedCondition::TryGet() {
  qz::checked::InnerHold hold(mMonitor);
  return mState != NotReady;
}

bool QzLightThread::SharedCondition::GetFor(double seconds) {
  qz::checked::InnerHold hold(mMonitor);
  return WaitReady(mMonitor, mState, qz::platform::DeadlineAfter(seconds));
}

// --- ExclusiveCondition --------------------------------------------------------------

QzLightThread::ExclusiveCondition::~ExclusiveCondition() = default;

void QzLightThread::ExclusiveCondition::Put() {
  qz::checked::InnerHold hold(mMonitor);
  mState = Ready;
  // One Ready lets one Get through, so one wake is enough: the newest waiter.
  mMonitor.Notify();
}

void QzLightThread::ExclusiveCondition::Get() {
  qz::checked::InnerHold hold(mMonitor);
  while (mState == NotReady) mMonitor.Wait();
  // Consumed in the same hold as the test, so no second Get sees this Ready.
  mState = NotReady;
}

bool QzLightThread::ExclusiveCondition::TryGet() {
  qz::checked::InnerHold hold(mMonitor);
  if (mState == NotReady) return false;
  mState = NotReady;
  return true;
}

bool QzLightThread::ExclusiveCondition::GetFor(double seconds) {
  qz::checked::InnerHold hold(mMonitor);
  // A waiter that a Put popped just as its time ran out counts as woken
  // (WaitFor returns true) and takes that Put here. One whose time ran out
  // first has left the stack, so the Put's wake went to another waiter.
  if (!WaitReady(mMonitor, mState, qz::platform::DeadlineAfter(seconds))) return false;
  mState = NotReady;
  return true;
}

// --- HoldConditionClear --------------------------------------------------------------

QzLightThread::HoldConditionClear::HoldConditionClear(Condition& condition)
    : mCondition(condition) {
  mCondition.Clear();
}

// Virtual: the condition's own kind decides what the Put does.
QzLightThread::HoldConditionClear::~HoldConditionClear() { mCondition.Put(); }
