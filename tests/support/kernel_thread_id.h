// SPDX-License-Identifier: Apache-2.0
// Test support: the calling thread's id as the operating system knows it
// (gettid on Linux, GetCurrentThreadId on Windows), asked of the system
// directly to hold the library's identifiers against.
#pragma once

#if defined(_WIN32)
#include "support/windows_api.h"
#else
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace qz_test {

// A thread's id as the kernel knows it; 0 is never a thread's.
#if defined(_WIN32)
using KernelTid = DWORD;
#else
using KernelTid = pid_t;
#endif

inline KernelTid KernelThreadId() {
#if defined(_WIN32)
  return GetCurrentThreadId();
#else
  return static_cast<pid_t>(::syscall(SYS_gettid));
#endif
}

}  // namespace qz_test
