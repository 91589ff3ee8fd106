// SPDX-License-Identifier: Apache-2.0
// What only the Win32 backend has: its records and handles are the kernel's
// own objects, seen here through the Windows API itself.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/fault_seam.h"
#include "platform/platform.h"
#include "support/wait_until.h"
#include "support/windows_api.h"

namespace {

namespace platform = qz::platform;
namespace seam = qz::platform::seam;
using qz_test::WaitUntil;

CRITICAL_SECTION& SectionIn(platform::RecursiveLockRecord& record) {
  return *reinterpret_cast<CRITICAL_SECTION*>(&record);
}

HANDLE HandleOf(platform::WakeSemaphore* semaphore) { return static_cast<HANDLE>(semaphore); }

// The record holds a real CRITICAL_SECTION: the kernel's owner and recursion
// count follow Enter and Leave, and another thread's TryEnter fails until the
// last Leave.
TEST(Win32RecursiveLock, RecordIsACriticalSectionOwnedByTheEnteringThread) {
  platform::RecursiveLockRecord record;
  platform::RecursiveLockInit(record);
  CRITICAL_SECTION& section = SectionIn(record);

  platform::RecursiveLockEnter(record);
  platform::RecursiveLockEnter(record);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(section.OwningThread),
            std::uintptr_t{GetCurrentThreadId()});
  EXPECT_EQ(section.RecursionCount, 2);

  const auto otherTryEnter = [&] {
    bool entered = false;
    std::thread([&] {
      entered = TryEnterCriticalSection(&section) != FALSE;
      if (entered) LeaveCriticalSection(&section);
    }).join();
    return entered;
  };
  EXPECT_FALSE(otherTryEnter());
  platform::RecursiveLockLeave(record);
  EXPECT_EQ(section.RecursionCount, 1);
  EXPECT_FALSE(otherTryEnter());
  platform::RecursiveLockLeave(record);
  EXPECT_TRUE(otherTryEnter());

  platform::RecursiveLockDelete(record);
}

// A lock handed to a queued waiter is that waiter's from the holder's last
// Leave on, before the waiter has run and stored itself as the owner: the
// holder query says Another, never Nobody, all the way. The waiter is
// suspended across the hand-off so that the gap is there to be seen.
TEST(Win32RecursiveLock, HolderIsAnotherWhileTheLockPassesToASuspendedWaiter) {
  platform::RecursiveLockRecord record;
  platform::RecursiveLockInit(record);
  CRITICAL_SECTION& section = SectionIn(record);
  const auto lockCount = [&] { return static_cast<volatile CRITICAL_SECTION&>(section).LockCount; };

  platform::RecursiveLockEnter(record);
  const LONG heldAlone = lockCount();
  std::atomic<HANDLE> waiter{nullptr};
  std::atomic<bool> entered{false};
  std::thread other([&] {
    waiter.store(OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetCurrentThreadId()));
    platform::RecursiveLockEnter(record);
    entered.store(true);
    platform::RecursiveLockLeave(record);
  });
  // The other thread has registered as a waiter on the section.
  ASSERT_TRUE(WaitUntil([&] { return waiter.load() != nullptr && lockCount() != heldAlone; }));
  ASSERT_NE(SuspendThread(waiter.load()), static_cast<DWORD>(-1));
  platform::RecursiveLockLeave(record);
  EXPECT_EQ(platform::RecursiveLockHolder(record), platform::LockHolder::Another);
  EXPECT_FALSE(entered.load()) << "a suspended thread does not run";
  ASSERT_NE(ResumeThread(waiter.load()), static_cast<DWORD>(-1));
  other.join();
  CloseHandle(waiter.load());
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(platform::RecursiveLockHolder(record), platform::LockHolder::Nobody);

  platform::RecursiveLockDelete(record);
}

// A wake semaphore is a kernel semaphore of maximum count 1: a second release
// is refused by the kernel, and closing it closes the handle.
TEST(Win32WakeSemaphore, IsAKernelSemaphoreOfMaximumOneThatCloseCloses) {
  const long live = seam::LiveSemaphores();
  platform::WakeSemaphore* semaphore = platform::WakeSemaphoreCreate();
  ASSERT_NE(semaphore, nullptr);
  const HANDLE handle = HandleOf(semaphore);
  DWORD flags = 0;
  EXPECT_NE(GetHandleInformation(handle, &flags), FALSE);
  EXPECT_EQ(WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // starts empty

  platform::WakeSemaphoreRelease(semaphore);
  EXPECT_EQ(seam::Units(semaphore), 1);
  LONG previous = -1;
  EXPECT_EQ(ReleaseSemaphore(handle, 1, &previous), FALSE);  // already at its maximum
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  platform::WakeSemaphoreWait(semaphore);
  EXPECT_EQ(seam::Units(semaphore), 0);

  platform::WakeSemaphoreClose(semaphore);
  EXPECT_EQ(seam::LiveSemaphores(), live);
  SetLastError(0);
  EXPECT_EQ(GetHandleInformation(handle, &flags), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Win32Threads, IdentifierIsTheKernelThreadId) {
  EXPECT_EQ(platform::CurrentThreadId(), std::uint32_t{GetCurrentThreadId()});
  std::uint32_t seen = 0;
  DWORD kernel = 0;
  std::thread([&] {
    seen = platform::CurrentThreadId();
    kernel = GetCurrentThreadId();
  }).join();
  EXPECT_EQ(seen, std::uint32_t{kernel});
}

TEST(Win32Threads, LowerPrioritySetsBelowNormalOnTheCallingThreadOnly) {
  const int mainBefore = GetThreadPriority(GetCurrentThread());
  int before = 0;
  int after = 0;
  std::thread([&] {
    before = GetThreadPriority(GetCurrentThread());
    platform::LowerThreadPriority();
    after = GetThreadPriority(GetCurrentThread());
  }).join();
  EXPECT_EQ(before, THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(after, THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(GetThreadPriority(GetCurrentThread()), mainBefore);
}

}  // namespace
