// Test peer of the monitor family: reads a monitor's holder bookkeeping and
// waiter stack. Each read enters the monitor, so it never races with the
// monitor's own users (the monitor is recursive, so a holder may read too).
#pragma once

#include <qzthread/sync/monitor.h>

#include <cstdint>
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
  static std::uint32_t EnterCount(Monitor& monitor) {
    monitor.CriticalSection::Enter();
    std::uint32_t count = monitor.mEnterCount;
    monitor.CriticalSection::Exit();
    return count;
  }
  // The waiter stack, most recent waiter first.
  static std::vector<QzLightThread*> Waiters(Monitor& monitor) {
    monitor.CriticalSection::Enter();
    std::vector<QzLightThread*> waiters;
    for (QzLightThread* w = monitor.mWaiters; w != nullptr; w = NextWaiter(*w)) {
      waiters.push_back(w);
    }
    monitor.CriticalSection::Exit();
    return waiters;
  }
  // The waiter stack as Waiters reads it, but no further than `limit` entries:
  // for a test whose fault may have bent the stack's links into a cycle.
  static std::vector<QzLightThread*> WaitersUpTo(Monitor& monitor, std::size_t limit) {
    monitor.CriticalSection::Enter();
    std::vector<QzLightThread*> waiters;
    for (QzLightThread* w = monitor.mWaiters; w != nullptr && waiters.size() < limit;
         w = NextWaiter(*w)) {
      waiters.push_back(w);
    }
    monitor.CriticalSection::Exit();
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
