// SPDX-License-Identifier: Apache-2.0
// Test support: a one-shot latch on a mutex and a condition variable.
//
// Tests use this in place of std::latch. The 32-bit Windows toolchain's C++
// library (mingw-w64, GCC 12) builds std::latch, std::barrier, the std
// semaphores and std::atomic<T>::wait on a waiting scheme that can lose a
// wake-up, so a test using them hangs now and then under Wine; a mutex and a
// condition variable are sound on both targets.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qz_test {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : mCount(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Counts one arrival and returns at once.
  void count_down() {
    std::lock_guard lock(mMutex);
    if (mCount > 0 && --mCount == 0) mZero.notify_all();
  }

  // Blocks until the count has reached zero.
  void wait() {
    std::unique_lock lock(mMutex);
    mZero.wait(lock, [this] { return mCount == 0; });
  }

  // Counts one arrival, then blocks until the count has reached zero.
  void arrive_and_wait() {
    std::unique_lock lock(mMutex);
    if (mCount > 0 && --mCount == 0) {
      mZero.notify_all();
      return;
    }
    mZero.wait(lock, [this] { return mCount == 0; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mZero;
  std::ptrdiff_t mCount;
};

}  // namespace qz_test
