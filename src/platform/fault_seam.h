// Internal header, not installed; for tests.
//
// The fault seam of the platform layer. A test arms it to make the n-th
// semaphore creation, thread start or allocation from now fail the way a real
// failure does (a null handle, a false, a null block), so that the library's
// own failure paths run. The seam is consulted only inside those three calls,
// never on the lock, wait or release paths. It also counts the live wake
// semaphores and allocations, so a test can see that a failure left nothing
// behind.
#pragma once

#include <qzthread/platform_types.h>

#include <cstdint>

#include "platform/test_hooks.h"

namespace qz::platform::seam {

enum class Fault { SemaphoreCreate, ThreadStart, Allocation };

// From now, the n-th call (1 is the very next one) of that kind fails, once.
// n of 0 disarms that kind.
QZ_TEST_HOOK void FailNth(Fault fault, int n) noexcept;

// Disarms every kind.
QZ_TEST_HOOK void DisarmAll() noexcept;

// Whether the armed failure of that kind has not been used up yet.
QZ_TEST_HOOK bool Armed(Fault fault) noexcept;

// Wake semaphores created and not yet closed, and blocks allocated and not yet
// freed, by the whole process so far.
QZ_TEST_HOOK long LiveSemaphores() noexcept;
QZ_TEST_HOOK long LiveAllocations() noexcept;
// Threads the library started that have not yet left its code for good (a
// light thread can be done while its thread still runs its last steps).
QZ_TEST_HOOK long LiveThreads() noexcept;

// The units a wake semaphore holds right now (0 or 1), without taking any;
// -1 where the system does not tell (Windows without ntdll's semaphore query).
QZ_TEST_HOOK int Units(WakeSemaphore* semaphore) noexcept;

// The threads that sleep in the recursive lock's queue right now, or have
// committed to sleeping there: a Leave has to wake each of them. A test that
// must see a thread really blocked in a lock, not merely late, waits for it
// here. Windows: the threads inside EnterCriticalSection's wait; a timed
// wait there polls the lock instead of queueing, and is never counted.
QZ_TEST_HOOK std::uint32_t LockSleepers(const RecursiveLockRecord& lock) noexcept;

// RAII form for tests: arms on construction, disarms everything on destruction.
class ScopedFault {
 public:
  ScopedFault(Fault fault, int n) noexcept { FailNth(fault, n); }
  ~ScopedFault() { DisarmAll(); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace qz::platform::seam
