// SPDX-License-Identifier: Apache-2.0
// Internal header of the Linux backend, not installed.
//
// The futex calls that the queued lock and the wake semaphore sleep and wake
// with. All are private futexes: keyed by the word's address in this process.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace qz::platform {

inline void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  // Returns at once if the word no longer holds `expected`; a spurious return
  // is harmless because every caller re-tests the word.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

// Sleeps while `word` holds `expected`, until the absolute monotonic time
// `until`. True when the time is up; false on a wake, a changed word or a
// signal (the caller re-tests the word either way).
inline bool FutexWaitUntil(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                           const timespec& until) noexcept {
  // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline.
  const long slept =
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE,
              expected, &until, nullptr, FUTEX_BITSET_MATCH_ANY);
  return slept != 0 && errno == ETIMEDOUT;
}

inline timespec AsTimespec(std::int64_t nanoseconds) noexcept {
  timespec time;
  time.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
  time.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  return time;
}

inline void FutexWakeOne(std::atomic<std::uint32_t>& word) noexcept {
  // Private futexes are keyed by address only: the kernel does not read the
  // word, so a wake that races with the word's owner freeing it is harmless
  // (at worst a spurious return for whoever sleeps there next).
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

}  // namespace qz::platform
