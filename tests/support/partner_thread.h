// SPDX-License-Identifier: Apache-2.0
// Test support: PartnerThread, a test thread with a light thread of its own,
// on which the tests stage their waiters and timed calls.
#pragma once

#include <qzthread/lightthread/light_thread.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait_until.h"

namespace qz_test {

// A std::thread that gets a light thread (a partner) before it runs its body,
// publishes that light thread, and says when the body has returned.
class PartnerThread {
 public:
  template <typename Body>
  explicit PartnerThread(Body body)
      : mThread([this, work = std::move(body)]() mutable {
          QzLightThread::InitializePartner();
          mSelf.store(&QzLightThread::CurrentThread(), std::memory_order_release);
          work();
          mDone.store(true, std::memory_order_release);
        }) {}
  ~PartnerThread() { Join(); }
  PartnerThread(const PartnerThread&) = delete;
  PartnerThread& operator=(const PartnerThread&) = delete;

  // The thread's light thread, once it has one (waits for it).
  const QzLightThread* Self() const {
    const QzLightThread* self = nullptr;
    static_cast<void>(
        WaitUntil([&] { return (self = mSelf.load(std::memory_order_acquire)) != nullptr; }));
    return self;
  }
  bool Done() const { return mDone.load(std::memory_order_acquire); }
  void Join() {
    if (mThread.joinable()) mThread.join();
  }

 private:
  std::atomic<const QzLightThread*> mSelf{nullptr};
  std::atomic<bool> mDone{false};
  std::thread mThread;  // last: the fields above exist before the body runs
};

// Waits until `thread`'s body has returned.
[[nodiscard]] inline bool WaitUntilDone(const PartnerThread& thread) {
  return WaitUntil([&] { return thread.Done(); });
}

// Whether the body of every one of `threads` has returned.
inline bool AllDone(const std::vector<std::unique_ptr<PartnerThread>>& threads) {
  for (const auto& thread : threads) {
    if (!thread->Done()) return false;
  }
  return true;
}

}  // namespace qz_test
