// SPDX-License-Identifier: Apache-2.0
// Test support: a gate that holds threads back until the test opens it. A
// plain mutex and condition variable, so that the gate itself never involves
// the library under test.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qz_test {

class Gate {
 public:
  void Open() {
    {
      std::lock_guard hold(mMutex);
      mOpen = true;
    }
    mOpened.notify_all();
  }
  void Pass() {
    std::unique_lock hold(mMutex);
    mOpened.wait(hold, [this] { return mOpen; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mOpened;
  bool mOpen = false;
};

}  // namespace qz_test
