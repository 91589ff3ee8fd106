// QzLightThread::CriticalSection: the recursive lock, straight onto the
// platform layer's critical section.
#include <qzthread/sync/critical_section.h>

#include "platform/platform.h"

QzLightThread::CriticalSection::CriticalSection() noexcept {
  qz::platform::RecursiveLockInit(mSection);
}

QzLightThread::CriticalSection::~CriticalSection() { qz::platform::RecursiveLockDelete(mSection); }

void QzLightThread::CriticalSection::Enter() { qz::platform::RecursiveLockEnter(mSection); }

void QzLightThread::CriticalSection::Exit() { qz::platform::RecursiveLockLeave(mSection); }
