// SPDX-License-Identifier: Apache-2.0
// Test support: the handle by which the threads library knows the calling
// thread, for the tests that make a new thread take over what an ended one
// left: on Linux pthread_self(), the address of the thread's control block,
// which glibc gives to a new thread again once it reuses an ended thread's
// stack (a thread started right after another was joined gets that one's
// stack, and with it its handle and its thread pointer); on Windows the
// thread id, which the system gives out again once an ended thread is gone.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include "support/windows_api.h"
#else
#include <pthread.h>
#endif

namespace qz_test {

inline std::uintptr_t ThreadHandle() {
#if defined(_WIN32)
  return std::uintptr_t{GetCurrentThreadId()};
#else
  return static_cast<std::uintptr_t>(pthread_self());
#endif
}

// Whether a thread started right after another was joined takes over its
// handle for certain: glibc's cache of stacks gives the one just freed to the
// next thread of the same stack size. Windows gives out an ended thread's id
// again only after a while.
#if defined(_WIN32)
inline constexpr bool kJoinedThreadsHandleIsReused = false;
#else
inline constexpr bool kJoinedThreadsHandleIsReused = true;
#endif

}  // namespace qz_test
