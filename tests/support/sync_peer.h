// Test peer of the semaphore, lock, read-write lock and condition family: reads
// each object's fields under the object's own monitor, and hands out that
// monitor, so that a test can watch its waiter stack with MonitorTestPeer or
// hold it to keep woken threads from re-entering.
//
// Also here: PartnerThread, the test thread with a light thread that these
// tests stage their waiters on.
#pragma once

#include <qzthread/sync/conditions.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include "support/monitor_peer.h"
#include "support/wait_until.h"

class SyncTestPeer {
 public:
  using Monitor = QzLightThread::Monitor;
  using Synchronize = QzLightThread::Synchronize;

  static Monitor& MonitorOf(QzLightThread::Semaphore& s) { return s.mMonitor; }
  static Monitor& MonitorOf(QzLightThread::Lock& l) { return l.mMonitor; }
  static Monitor& MonitorOf(QzLightThread::ReadWriteLock& l) { return l.mMonitor; }
  static Monitor& MonitorOf(QzLightThread::Condition& c) { return c.mMonitor; }

  // The fields' values, read from their atomic words: the count is the low
  // half of the semaphore's word; the share count and the writer flag share
  // one word of the read-write lock.
  static std::uint32_t Count(QzLightThread::Semaphore& s) {
    return static_cast<std::uint32_t>(s.mCount.load() & QzLightThread::Semaphore::kUnits);
  }
  static bool Held(QzLightThread::Lock& l) {
    return (l.mHeld.load() & QzLightThread::Lock::kHeld) != 0;
  }
  static std::int32_t Readers(QzLightThread::ReadWriteLock& l) {
    return static_cast<std::int32_t>(l.mReadersAndWriter.load() >>
                                     QzLightThread::ReadWriteLock::kReaderShift);
  }
  static bool Writer(QzLightThread::ReadWriteLock& l) {
    return (l.mReadersAndWriter.load() & QzLightThread::ReadWriteLock::kWriter) != 0;
  }
  // Puts the share count where no test could get it by calling GetReader.
  static void SetReaders(QzLightThread::ReadWriteLock& l, std::int32_t readers) {
    Synchronize hold(l.mMonitor);
    std::uint64_t word = l.mReadersAndWriter.load();
    while (!l.mReadersAndWriter.compare_exchange_weak(
        word, (word & ~QzLightThread::ReadWriteLock::kReaders) |
                  (std::uint64_t{static_cast<std::uint32_t>(readers)}
                   << QzLightThread::ReadWriteLock::kReaderShift))) {
    }
  }
  static QzLightThread::Condition::State StateOf(QzLightThread::Condition& c) {
    Synchronize hold(c.mMonitor);
    return c.mState;
  }

  template <typename Object>
  static std::size_t WaiterCount(Object& object) {
    return MonitorTestPeer::WaiterCount(MonitorOf(object));
  }
  template <typename Object>
  static bool IsWaiting(Object& object, const QzLightThread* thread) {
    return MonitorTestPeer::IsWaiting(MonitorOf(object), thread);
  }
};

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

// Waits until `thread` is on the waiter stack of `object`'s monitor.
template <typename Object>
[[nodiscard]] bool WaitUntilWaiting(Object& object, const PartnerThread& thread) {
  const QzLightThread* self = thread.Self();
  return WaitUntil([&] { return SyncTestPeer::IsWaiting(object, self); });
}

// Waits until `thread`'s body has returned.
[[nodiscard]] inline bool WaitUntilDone(const PartnerThread& thread) {
  return WaitUntil([&] { return thread.Done(); });
}

}  // namespace qz_test
