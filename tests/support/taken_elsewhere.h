// Test support: whether another thread could take a lock right now, which the
// holder of a recursive lock cannot ask itself (it would be let in again).
#pragma once

#include <thread>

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

}  // namespace qz_test
