// SPDX-License-Identifier: Apache-2.0
// Test support: making sure that the next thread to adopt a partner makes a
// new one. Partners of ended threads go back to the registry and are given to
// the next adopter, so a test of the steps of making one (the allocation, the
// semaphore, the registry's growth) would depend on what ran before it in the
// same process. FreePartnersTaken takes every free partner onto threads of
// its own, which keep them until it is destroyed.
#pragma once

#include <qzthread/lightthread/light_thread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/light_thread_peer.h"

namespace qz_test {

class FreePartnersTaken {
 public:
  FreePartnersTaken() {
    auto& registry = LightThreadTestPeer::Registry();
    while (LightThreadTestPeer::FreeCount(registry) > 0) {
      std::atomic<bool> adopted{false};
      mHolders.emplace_back([this, &adopted] {
        const bool ok = QzLightThread::InitializePartner();
        adopted.store(true);
        if (!ok) return;
        std::unique_lock lock(mMutex);
        mReleased.wait(lock, [this] { return mRelease; });
      });
      while (!adopted.load()) std::this_thread::yield();
    }
  }
  ~FreePartnersTaken() {
    {
      std::lock_guard lock(mMutex);
      mRelease = true;
    }
    mReleased.notify_all();
    for (auto& holder : mHolders) holder.join();
  }
  FreePartnersTaken(const FreePartnersTaken&) = delete;
  FreePartnersTaken& operator=(const FreePartnersTaken&) = delete;

 private:
  std::mutex mMutex;
  std::condition_variable mReleased;
  bool mRelease = false;
  std::vector<std::thread> mHolders;
};

}  // namespace qz_test
