// SPDX-License-Identifier: Apache-2.0
// Test support: pinning a test's threads to one CPU, so that a test can run
// what happens when every thread shares one processor.
#pragma once

#if defined(_WIN32)
#include "support/windows_api.h"
#else
#include <sched.h>
#endif

#include <cstddef>

namespace qz_test {

// Pins the calling thread (and the threads it starts from now on) to one CPU
// for its scope, and restores the previous mask at the end. On Linux a new
// thread inherits its creator's mask; on Windows it inherits the process's,
// so there the whole process is pinned.
class PinToOneCpu {
 public:
#if defined(_WIN32)
  PinToOneCpu() {
    DWORD_PTR system = 0;
    mPinned = GetProcessAffinityMask(GetCurrentProcess(), &mSaved, &system) != FALSE && mSaved != 0;
    if (!mPinned) return;
    const DWORD_PTR one = mSaved & (~mSaved + 1);  // the lowest CPU of the mask
    mPinned = SetProcessAffinityMask(GetCurrentProcess(), one) != FALSE;
  }
  ~PinToOneCpu() {
    if (mPinned) SetProcessAffinityMask(GetCurrentProcess(), mSaved);
  }
#else
  PinToOneCpu() {
    CPU_ZERO(&mSaved);
    mPinned = sched_getaffinity(0, sizeof mSaved, &mSaved) == 0;
    if (!mPinned) return;
    std::size_t cpu = 0;
    while (cpu < static_cast<std::size_t>(CPU_SETSIZE) && !CPU_ISSET(cpu, &mSaved)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    mPinned = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinToOneCpu() {
    if (mPinned) sched_setaffinity(0, sizeof mSaved, &mSaved);
  }
#endif
  PinToOneCpu(const PinToOneCpu&) = delete;
  PinToOneCpu& operator=(const PinToOneCpu&) = delete;
  bool Pinned() const { return mPinned; }

 private:
#if defined(_WIN32)
  DWORD_PTR mSaved = 0;
#else
  cpu_set_t mSaved;
#endif
  bool mPinned = false;
};

}  // namespace qz_test
