// SPDX-License-Identifier: Apache-2.0
// Test support: the number of processors the system reports, asked of the
// system directly (sysconf on Linux, GetSystemInfo on Windows), to hold the
// library's answer against.
#pragma once

#if defined(_WIN32)
#include "support/windows_api.h"
#else
#include <unistd.h>
#endif

namespace qz_test {

// The processors online, or 0 where the system gives no answer.
inline unsigned long OnlineProcessors() {
#if defined(_WIN32)
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
#else
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned long>(online) : 0UL;
#endif
}

}  // namespace qz_test
