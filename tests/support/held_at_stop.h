// SPDX-License-Identifier: Apache-2.0
// Test support: HeldAtStop, which holds the next thread that reaches one of
// the testing library's stops (platform/fault_seam.h) there until the test
// lets it go on, so that what the test does meanwhile comes, on every run,
// between that thread's last step and its next. The hold is a plain mutex and
// condition variable (a Gate), so it never involves the library under test.
// One at a time for each stop.
#pragma once

#include <atomic>
#include <thread>

#include "platform/fault_seam.h"
#include "support/gate.h"
#include "support/wait_until.h"

namespace qz_test {

class HeldAtStop {
 public:
  // Arms `stop` for the next thread that reaches it.
  explicit HeldAtStop(qz::platform::seam::Stop stop) noexcept : mStop(stop) {
    static_cast<void>(qz::platform::seam::StopNextAt(mStop, &mCall));
  }
  // Disarms the stop; a thread that took it is let go on, and has left the
  // hold before the object goes.
  ~HeldAtStop() {
    if (qz::platform::seam::StopNextAt(mStop, nullptr) == &mCall) return;  // never taken
    mGate.Open();
    while (!mLeft.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  HeldAtStop(const HeldAtStop&) = delete;
  HeldAtStop& operator=(const HeldAtStop&) = delete;

  // Whether a thread is held at the stop now, or has been.
  bool Held() const noexcept { return mHeld.load(std::memory_order_acquire); }
  // Waits until a thread is held at the stop.
  [[nodiscard]] bool WaitUntilHeld() const {
    return WaitUntil([this] { return Held(); });
  }
  // Lets the held thread go on (or the one that takes the stop later).
  void Release() { mGate.Open(); }

 private:
  static void Hold(void* context) {
    auto& self = *static_cast<HeldAtStop*>(context);
    self.mHeld.store(true, std::memory_order_release);
    self.mGate.Pass();
    self.mLeft.store(true, std::memory_order_release);
  }

  const qz::platform::seam::Stop mStop;
  const qz::platform::seam::StopCall mCall{&Hold, this};
  Gate mGate;
  std::atomic<bool> mHeld{false};
  std::atomic<bool> mLeft{false};
};

}  // namespace qz_test
