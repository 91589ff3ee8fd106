// SPDX-License-Identifier: Apache-2.0
// Internal header of the Linux backend, not installed.
//
// What the queued lock and the wake semaphore keep about the calling thread,
// in thread-local data (QZ_TLS: one load each, see compiler.h). The lock
// counts its leaves; the semaphore reads them (wake_semaphore.cpp defines them).
// constinit tells the other files that no dynamic initialiser comes with
// them, so that a use is the one load and no call of a C++ TLS wrapper.
#pragma once

#include <cstdint>

#include "platform/compiler.h"

namespace qz::platform {

// What the calling thread did since its last wake-semaphore wait returned,
// which tells a hand-off from a thread that merely lost a race (see
// WakeSemaphoreWait): whether it released a wake semaphore, and how many
// times it left a recursive lock for good (a count that may wrap).
extern constinit QZ_TLS bool tReleasedSinceWait;
extern constinit QZ_TLS std::uint32_t tLockLeaves;
extern constinit QZ_TLS std::uint32_t tLockLeavesAtWait;

}  // namespace qz::platform
