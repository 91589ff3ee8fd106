// SPDX-License-Identifier: Apache-2.0
// Test support: seeing that a thread is really asleep in a recursive lock,
// not merely late. The locks that have no waiter stack to watch (the lock of
// a CriticalSection or Monitor, the Forbid/Permit family's lock) queue a
// contended thread in the platform's lock, where it sleeps until a Leave
// wakes it; the platform layer's test hook counts those sleepers. That is
// the library's own view, the same natively, under an emulator and on
// Windows, so the tests need neither the kernel's view of a thread nor
// time.
//
// Windows' critical section has no timed wait: a timed Enter there polls the
// lock between short sleeps and is never one of its sleepers
// (kTimedWaitsSleepInLock is false). A test of a timed wait can then only
// see that the call has begun and not returned.
#pragma once

#include <qzthread/lightthread/light_thread.h>
#include <qzthread/locks/forbid_permit.h>

#include <cstdint>

#include "platform/fault_seam.h"

class LockTestPeer {
 public:
  static std::uint32_t Sleepers(const QzLightThread::CriticalSection& section) {
    return qz::platform::seam::LockSleepers(section.mSection);
  }
  static std::uint32_t Sleepers(const QzSemaphore& lock) {
    return qz::platform::seam::LockSleepers(lock.mSection);
  }
};

namespace qz_test {

#if defined(_WIN32)
inline constexpr bool kTimedWaitsSleepInLock = false;
#else
inline constexpr bool kTimedWaitsSleepInLock = true;
#endif

// The threads asleep in the lock of a CriticalSection or Monitor, or of a
// QzSemaphore (the Forbid/Permit family, QzSharedList among it), or of a
// platform lock record.
inline std::uint32_t LockSleepers(const QzLightThread::CriticalSection& section) {
  return LockTestPeer::Sleepers(section);
}
inline std::uint32_t LockSleepers(const QzSemaphore& lock) { return LockTestPeer::Sleepers(lock); }
inline std::uint32_t LockSleepers(const qz::platform::RecursiveLockRecord& record) {
  return qz::platform::seam::LockSleepers(record);
}

}  // namespace qz_test
