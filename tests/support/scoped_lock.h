// SPDX-License-Identifier: Apache-2.0
// A platform recursive lock that lives for one test. For the platform tests,
// which compile the backend into their own executable.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace qz_test {

class ScopedLock {
 public:
  ScopedLock() noexcept { qz::platform::RecursiveLockInit(mRecord); }
  ~ScopedLock() { qz::platform::RecursiveLockDelete(mRecord); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  void Enter() noexcept { qz::platform::RecursiveLockEnter(mRecord); }
  bool TryEnter() noexcept { return qz::platform::RecursiveLockTryEnter(mRecord); }
  bool EnterUntil(std::int64_t deadline) noexcept {
    return qz::platform::RecursiveLockEnterUntil(mRecord, deadline);
  }
  void Leave() noexcept { qz::platform::RecursiveLockLeave(mRecord); }
  const qz::platform::RecursiveLockRecord& Record() const noexcept { return mRecord; }
  qz::platform::LockHolder Holder() const noexcept {
    return qz::platform::RecursiveLockHolder(mRecord);
  }

 private:
  qz::platform::RecursiveLockRecord mRecord;
};

}  // namespace qz_test
