// SPDX-License-Identifier: Apache-2.0
// Internal header of the platform layer, not installed.
//
// What every backend needs from the fault seam: whether the call it is making
// is the armed one, and the live counts it keeps up to date. The seam itself
// (fault_seam.cpp) knows no operating system, so all backends share it.
#pragma once

#include "platform/fault_seam.h"

namespace qz::platform::seam::backend {

// True when this call of the given kind is the armed one; it then uses the
// armed failure up. Only the cold creation, start and allocation paths ask.
bool ShouldFail(Fault fault) noexcept;

// A wake semaphore was created (+1) or closed (-1); likewise for blocks, and
// for threads the library started (+1 as a thread is started, -1 as it leaves
// the library's code for good).
void CountSemaphores(long change) noexcept;
void CountAllocations(long change) noexcept;
void CountThreads(long change) noexcept;
// In a forked child: the live threads the library started are `threads` (the
// forking thread, if the library started it; the others are the parent's).
void SetThreadsInChild(long threads) noexcept;

}  // namespace qz::platform::seam::backend
