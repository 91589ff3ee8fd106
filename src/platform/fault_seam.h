// SPDX-License-Identifier: Apache-2.0
// Internal header, not installed; for tests.
//
// The fault seam of the platform layer. A test arms it to make the n-th
// semaphore creation, thread start or allocation from now fail the way a real
// failure does (a null handle, a false, a null block), so that the library's
// own failure paths run. The faults are consulted only inside those three
// calls, never on the lock, wait or release paths. The seam also counts the
// live wake semaphores and allocations, so a test can see that a failure left
// nothing behind.
//
// In the testing library alone (QZ_EXPORT_TEST_HOOKS) it has stops besides:
// named points of the library's code where a test holds one thread, so that
// an interleaving which would otherwise need the scheduler's luck happens on
// every run (see Stop below). The library marks each with QZ_TEST_STOP, which
// every other build compiles to false: they have no stop and pay nothing.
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

#if defined(QZ_EXPORT_TEST_HOOKS)

// The stops. At each, the thread that takes an armed stop calls the test's
// procedure and goes on when it returns; the procedure holds it as long as
// the test needs.
enum class Stop {
  // MonitorSlowPath::Acquire (Semaphore, Lock, ReadWriteLock): a caller with
  // a time limit that a wake released (its woken bit set), outside the
  // monitor, before it tests the word again. It goes on with its time run out.
  WokenCallerRetests,
  // The Linux queued lock's timed enter: a waiter that a Leave took out of
  // the queue (kWoken set), before it tries the lock again. It goes on with
  // its time run out.
  WokenLockWaiterRetries,
  // Monitor's timed wait: a caller whose sleep ran out, off the monitor and
  // still on its waiter stack, before it enters the monitor again to see
  // whether a Notify popped it meanwhile.
  TimedSleepRanOut,
  // ReadWriteLock: a reader that found the lock's readers deferring, before
  // it records its share in its deferred-reader slot.
  DeferredReaderRecords,
  // ReadWriteLock: a reader that has recorded its share in its slot, before
  // it reads the lock's word again to see whether a writer marked it.
  DeferredReaderRecorded,
  // A thread the library started whose procedure has returned (a light
  // thread done, its waiters released), before it leaves the library's code.
  ThreadLeaves,
};

// What a thread that takes a stop calls: procedure(context). Owned by the
// test; read once, by that thread, before the call.
struct StopCall {
  void (*mProcedure)(void* context);
  void* mContext;
};

// From now, the next thread that reaches `stop` makes `call` there, once;
// null disarms the stop. Returns: the call armed before, null when a thread
// has taken it (or none was armed), so that the test knows whether a thread
// may still be reading it.
QZ_TEST_HOOK const StopCall* StopNextAt(Stop stop, const StopCall* call) noexcept;

// The library's side of a stop: makes the armed call if this thread takes
// it. Returns: whether it did.
QZ_TEST_HOOK bool Reached(Stop stop) noexcept;

#define QZ_TEST_STOP(name) (::qz::platform::seam::Reached(::qz::platform::seam::Stop::name))

#else

#define QZ_TEST_STOP(name) false

#endif

// RAII form for tests: arms on construction, disarms everything on destruction.
class ScopedFault {
 public:
  ScopedFault(Fault fault, int n) noexcept { FailNth(fault, n); }
  ~ScopedFault() { DisarmAll(); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace qz::platform::seam
