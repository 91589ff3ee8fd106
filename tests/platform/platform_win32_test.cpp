// What only the Win32 backend has: its records and handles are the kernel's
// own objects, seen here through the Windows API itself.
#include "platform/fault_seam.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <thread>

namespace {

namespace platform = qz::platform;
namespace seam = qz::platform::seam;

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
