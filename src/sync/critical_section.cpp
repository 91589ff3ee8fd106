// QzLightThread::CriticalSection: the recursive lock, straight onto the
// platform layer's critical section.
#include <qzthread/sync/critical_section.h>

#include "checked/contract.h"
#include "platform/platform.h"

QzLightThread::CriticalSection::CriticalSection() noexcept {
  qz::platform::RecursiveLockInit(mSection);
}

QzLightThread::CriticalSection::~CriticalSection() {
  QZ_CONTRACT(ContractAccess::Free(*this), "CriticalSection::~CriticalSection",
              "destroyed while a thread holds it");
  qz::platform::RecursiveLockDelete(mSection);
}

void QzLightThread::CriticalSection::Enter() { qz::platform::RecursiveLockEnter(mSection); }

void QzLightThread::CriticalSection::Exit() {
  QZ_CONTRACT(ContractAccess::CallerHolds(*this), "CriticalSection::Exit",
              "the calling thread does not hold this critical section");
  // An Exit by a thread that does not hold the lock would free it under its
  // holder; it is refused instead.
  if (!qz::platform::RecursiveLockHeldByCaller(mSection)) return;
  qz::platform::RecursiveLockLeave(mSection);
}
