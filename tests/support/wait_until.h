// SPDX-License-Identifier: Apache-2.0
// Test support: waiting for a state instead of sleeping and hoping.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qz_test {

// Generous bound for "this must happen": hitting it fails the test, it is
// never a timing assertion.
inline constexpr std::chrono::seconds kPatience{60};

// Polls `condition` (yielding between polls) until it holds. Returns false,
// after recording a failure, if it does not hold within kPatience.
template <typename Condition>
[[nodiscard]] bool WaitUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "condition not reached within " << kPatience.count() << " s";
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

}  // namespace qz_test
