// SPDX-License-Identifier: Apache-2.0
// Records the order in which staged threads returned from a blocking call, so
// a test can compare it with the waking order it expects.
#pragma once

#include <mutex>
#include <vector>

namespace qz_test {

class ReturnOrder {
 public:
  void Record(int who) {
    std::lock_guard hold(mMutex);
    mOrder.push_back(who);
  }
  std::vector<int> Get() {
    std::lock_guard hold(mMutex);
    return mOrder;
  }

 private:
  std::mutex mMutex;
  std::vector<int> mOrder;
};

}  // namespace qz_test
