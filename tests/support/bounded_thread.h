// SPDX-License-Identifier: Apache-2.0
// Test support: a thread whose end is waited for with a bound, for a test
// whose fault would leave a thread blocked for ever (on a lock that nobody
// will leave, or a wake that never comes). Finish fails the test instead of
// hanging it: when the body has not returned within kPatience it records a
// failure and lets the thread go on alone. The body must therefore own what
// it touches (hold it by a shared_ptr) rather than borrow from the test's
// stack, which is gone by the time a stuck body might move again.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "support/wait_until.h"

namespace qz_test {

class BoundedThread {
 public:
  template <typename Body>
  explicit BoundedThread(Body body) : mDone(std::make_shared<std::atomic<bool>>(false)) {
    mThread = std::thread([done = mDone, work = std::move(body)]() mutable {
      work();
      done->store(true, std::memory_order_release);
    });
  }
  ~BoundedThread() { static_cast<void>(Finish()); }
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;

  // Whether the body has returned (without waiting).
  bool Done() const { return mDone->load(std::memory_order_acquire); }

  // Waits for the body to return and joins the thread: true. If it does not
  // return within kPatience: records a failure, detaches the thread, false.
  // Later calls give the same answer.
  [[nodiscard]] bool Finish() {
    if (mThread.joinable()) {
      mFinished = WaitUntil([this] { return Done(); });
      if (mFinished) {
        mThread.join();
      } else {
        ADD_FAILURE() << "a thread is still blocked; it is left running";
        mThread.detach();
      }
    }
    return mFinished;
  }

 private:
  std::shared_ptr<std::atomic<bool>> mDone;
  bool mFinished = false;
  std::thread mThread;
};

}  // namespace qz_test
