// Forbid/Permit locks: one recursive lock of the platform layer per object.
#include <qzthread/locks/forbid_permit.h>

#include "platform/platform.h"

namespace platform = qz::platform;

QzSemaphore::QzSemaphore() noexcept { platform::RecursiveLockInit(mSection); }

QzSemaphore::~QzSemaphore() { platform::RecursiveLockDelete(mSection); }

void QzSemaphore::Forbid() { platform::RecursiveLockEnter(mSection); }

void QzSemaphore::Permit() { platform::RecursiveLockLeave(mSection); }

bool QzSyncSemaphore::Init(int /*count*/) { return true; }

bool QzMutexSemaphore::Init(int /*count*/) { return QzSyncSemaphore::Init(1); }
