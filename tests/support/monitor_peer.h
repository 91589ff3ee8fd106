// SPDX-License-Identifier: Apache-2.0
// Test peer of the monitor family: reads a monitor's holder bookkeeping and
// waiter stack. Each read holds the monitor, so it never races with the
// monitor's own users (the monitor is recursive, so a holder may read too).
#pragma once

#include <qzthread/sync/monitor.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

class MonitorTestPeer {
 public:
  using Monitor = QzLightThread::Monitor;

  static QzLightThread* Owner(Monitor& monitor) {
    monitor.CriticalSection::Enter();
    QzLightThread* owner = monitor.mOwner;
    monitor.CriticalSection::Exit();
    return owner;
  }
  // The millisecond from which a waiter may claim a hand-over again (each
  // claim moves it), and setting it.
  static std::uint32_t NextClaimMs(Monitor& monitor) {
    monitor.CriticalSection::Enter();
    const std::uint32_t ms = monitor.mNextClaimMs;
    monitor.CriticalSection::Exit();
    return ms;
  }
  static void SetNextClaimMs(Monitor& monitor, std::uint32_t ms) {
    monitor.CriticalSection::Enter();
    monitor.mNextClaimMs = ms;
    monitor.CriticalSection::Exit();
  }
  static std::uint32_t EnterCount(Monitor& monitor) {
    monitor.CriticalSection::Enter();
    std::uint32_t count = monitor.mEnterCount;
    monitor.CriticalSection::Exit();
    return count;
  }
  // The waiter stack, most recent waiter first.
  static std::vector<QzLightThread*> Waiters(Monitor& monitor) {
    return WaitersUpTo(monitor, static_cast<std::size_t>(-1));
  }
  // The waiter stack as Waiters reads it, but no further than `limit` entries:
  // for a test whose fault may have bent the stack's links into a cycle.
  //
  // The monitor is taken by trying until the try succeeds, not by Enter: the
  // monitor may be one inside a Lock or ReadWriteLock that the calling test
  // holds, and ThreadSanitizer's lock order counts a take that waits, not a
  // try; an Enter would add the order "the lock, then its own monitor", which
  // the library never makes, and a test that then holds that monitor while it
  // takes the lock would be reported as an inversion. (A try's inner Enter
  // gives the monitor its holder for the look; the Exit takes it back.)
  static std::vector<QzLightThread*> WaitersUpTo(Monitor& monitor, std::size_t limit) {
    while (!monitor.TryEnter()) std::this_thread::yield();
    std::vector<QzLightThread*> waiters;
    for (QzLightThread* w = monitor.mWaiters; w != nullptr && waiters.size() < limit;
         w = NextWaiter(*w)) {
      waiters.push_back(w);
    }
    monitor.Exit();
    return waiters;
  }
  static std::size_t WaiterCount(Monitor& monitor) { return Waiters(monitor).size(); }
  static bool IsWaiting(Monitor& monitor, const QzLightThread* thread) {
    for (QzLightThread* w : Waiters(monitor)) {
      if (w == thread) return true;
    }
    return false;
  }

 private:
  static QzLightThread* NextWaiter(QzLightThread& thread) { return thread.mNextWaiter; }
};

namespace qz_test {

// Holds `monitor` for its scope, as Synchronize does, but takes it by trying
// until the try succeeds (see MonitorTestPeer::WaitersUpTo): for a test that
// holds the monitor inside a Semaphore, Lock, ReadWriteLock or condition to
// stage a step, often while it holds that very lock, which the library never
// does and ThreadSanitizer's lock order would report.
class TriedHold {
 public:
  explicit TriedHold(QzLightThread::Monitor& monitor) : mMonitor(monitor) {
    while (!mMonitor.TryEnter()) std::this_thread::yield();
  }
  ~TriedHold() { mMonitor.Exit(); }
  TriedHold(const TriedHold&) = delete;
  TriedHold& operator=(const TriedHold&) = delete;

 private:
  QzLightThread::Monitor& mMonitor;
};

}  // namespace qz_test
