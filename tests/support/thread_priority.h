// SPDX-License-Identifier: Apache-2.0
// Test support: the calling thread's own scheduling priority, as the system
// reports it, and what the platform layer's one-step lowering makes of it.
//
// Linux keeps a nice value per thread (getpriority on the thread's kernel id);
// lowering adds one, up to the lowest level, 19. Windows keeps a priority per
// thread (GetThreadPriority); lowering sets THREAD_PRIORITY_BELOW_NORMAL, one
// step below the normal level every thread starts at.
#pragma once

#if defined(_WIN32)
#include "support/windows_api.h"
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace qz_test {

// The calling thread's priority in the system's own terms.
inline int PriorityOfThisThread() {
#if defined(_WIN32)
  return GetThreadPriority(GetCurrentThread());
#else
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
#endif
}

// The priority a thread at `before` has after the platform layer lowered it.
inline int LoweredPriority(int before) {
#if defined(_WIN32)
  static_cast<void>(before);
  return THREAD_PRIORITY_BELOW_NORMAL;
#else
  return before < 19 ? before + 1 : 19;
#endif
}

}  // namespace qz_test
