// SPDX-License-Identifier: Apache-2.0
// Test support: a lock and another thread. Whether another thread could take
// the lock right now, which the holder of a recursive lock cannot ask itself
// (it would be let in again); and a lock held by another thread until the
// test lets it go.
#pragma once

#include <atomic>
#include <thread>

#include "support/wait_until.h"

namespace qz_test {

// The answer of `attempt` made on a thread of its own, which gives back what
// it took through `undo`.
template <typename Attempt, typename Undo>
bool TakenElsewhere(Attempt attempt, Undo undo) {
  bool taken = false;
  std::thread other([&] {
    taken = attempt();
    if (taken) undo();
  });
  other.join();
  return taken;
}

// Whether another thread can take `lock` through try_lock (and gives it back).
template <typename Mutex>
bool FreeElsewhere(Mutex& lock) {
  return TakenElsewhere([&] { return lock.try_lock(); }, [&] { lock.unlock(); });
}

// A lock held by a thread of its own from construction until Release or the
// end of the scope: that thread takes it with `take`, and gives it back with
// `give` when released. The constructor returns once the lock is taken.
class HeldElsewhere {
 public:
  template <typename Take, typename Give>
  HeldElsewhere(Take take, Give give)
      : mThread([this, take, give] {
          take();
          mHeld.store(true);
          static_cast<void>(WaitUntil([this] { return mRelease.load(); }));
          give();
        }) {
    static_cast<void>(WaitUntil([this] { return mHeld.load(); }));
  }
  ~HeldElsewhere() { Release(); }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;

  // Lets the thread give the lock back, and waits until it has.
  void Release() {
    mRelease.store(true);
    if (mThread.joinable()) mThread.join();
  }

 private:
  std::atomic<bool> mHeld{false};
  std::atomic<bool> mRelease{false};
  std::thread mThread;  // last: the flags exist before the thread runs
};

}  // namespace qz_test
