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
#include <qzthread/qzthread_export.h>

namespace qz::platform::seam {

enum class Fault { SemaphoreCreate, ThreadStart, Allocation };

// From now, the n-th call (1 is the very next one) of that kind fails, once.
// n of 0 disarms that kind.
QZTHREAD_EXPORT void FailNth(Fault fault, int n) noexcept;

// Disarms every kind.
QZTHREAD_EXPORT void DisarmAll() noexcept;

// Whether the armed failure of that kind has not been used up yet.
QZTHREAD_EXPORT bool Armed(Fault fault) noexcept;

// Wake semaphores created and not yet closed, and blocks allocated and not yet
// freed, by the whole process so far.
QZTHREAD_EXPORT long LiveSemaphores() noexcept;
QZTHREAD_EXPORT long LiveAllocations() noexcept;
// Threads the library started that have not yet left its code for good (a
// light thread can be done while its thread still runs its last steps).
QZTHREAD_EXPORT long LiveThreads() noexcept;

// The units a wake semaphore holds right now (0 or 1), without taking any.
QZTHREAD_EXPORT int Units(WakeSemaphore* semaphore) noexcept;

// RAII form for tests: arms on construction, disarms everything on destruction.
class ScopedFault {
 public:
  ScopedFault(Fault fault, int n) noexcept { FailNth(fault, n); }
  ~ScopedFault() { DisarmAll(); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace qz::platform::seam
