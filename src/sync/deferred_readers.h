// SPDX-License-Identifier: Apache-2.0
// Internal header, not installed.
//
// The deferred-reader slots of ReadWriteLock (read_write_lock.cpp has the
// protocol, its table and the invariants D1-D4): one process-wide array,
// shared by every lock, each slot on a cache-line pair of its own and either
// empty (0) or holding one read share of the lock whose address it holds.
// Each thread is given one slot, in turn, at its first use; threads beyond
// the array's size share slots, which costs them only the deferring (a
// reader that finds its slot taken keeps its share in the lock's word).
//
// The array is zero-initialised static data of the library: usable before
// main and after the module's static objects are gone, with nothing to build
// or destroy, so the module's load and unload leave it as the threads that
// hold shares have it. A fork keeps it as it was at the fork: a share
// recorded by a thread that the child no longer has stays out, as a share in
// the word would.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/test_hooks.h"

namespace qz::sync {

// The number of slots: a power of two, a slot each for that many threads.
inline constexpr std::uint32_t kDeferredSlots = 64;

// How many shares of one lock a thread takes in the lock's word in a row,
// each beside other shares and with no writer in or marked, before it lets
// the lock's readers defer.
inline constexpr std::uint32_t kMeetingsToDefer = 8;

// How many slots hold a share of `lock` now (a snapshot).
QZ_TEST_HOOK std::uint32_t DeferredShares(const void* lock) noexcept;

}  // namespace qz::sync
