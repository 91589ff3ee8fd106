// SPDX-License-Identifier: Apache-2.0
// Test peer of the semaphore, lock, read-write lock and condition family: reads
// each object's fields under the object's own monitor, and hands out that
// monitor, so that a test can watch its waiter stack with MonitorTestPeer or
// hold it to keep woken threads from re-entering.
#pragma once

#include <qzthread/sync/conditions.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>

#include <cstddef>
#include <cstdint>

#include "support/monitor_peer.h"
#include "support/partner_thread.h"
#include "support/wait_until.h"
#include "sync/deferred_readers.h"

class SyncTestPeer {
 public:
  using Monitor = QzLightThread::Monitor;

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
  // Whether an overtaken waiter has claimed the next give-back, or been
  // handed it and not yet taken it up.
  static bool ClaimedOrHanded(QzLightThread::Lock& l) {
    return (l.mHeld.load() & (QzLightThread::Lock::kClaimed | QzLightThread::Lock::kHanded)) != 0;
  }
  static bool ClaimedOrHanded(QzLightThread::Semaphore& s) {
    return (s.mCount.load() &
            (QzLightThread::Semaphore::kClaimed | QzLightThread::Semaphore::kHanded)) != 0;
  }
  // The shares out: those of the count and those recorded in the
  // deferred-reader slots.
  static std::int32_t Readers(QzLightThread::ReadWriteLock& l) {
    return CountedReaders(l) + static_cast<std::int32_t>(DeferredReaders(l));
  }
  static std::int32_t CountedReaders(QzLightThread::ReadWriteLock& l) {
    return static_cast<std::int32_t>(l.mReadersAndWriter.load() >>
                                     QzLightThread::ReadWriteLock::kReaderShift);
  }
  static std::uint32_t DeferredReaders(QzLightThread::ReadWriteLock& l) {
    return qz::sync::DeferredShares(&l);
  }
  // Whether readers may defer their shares now.
  static bool Deferring(QzLightThread::ReadWriteLock& l) {
    return (l.mReadersAndWriter.load() & QzLightThread::ReadWriteLock::kMayDefer) != 0;
  }
  // Writers marked and not yet in or given up.
  static std::uint32_t MarkedWriters(QzLightThread::ReadWriteLock& l) {
    return static_cast<std::uint32_t>(
        (l.mReadersAndWriter.load() & QzLightThread::ReadWriteLock::kMarks) >>
        QzLightThread::ReadWriteLock::kMarkShift);
  }
  static bool Writer(QzLightThread::ReadWriteLock& l) {
    return (l.mReadersAndWriter.load() & QzLightThread::ReadWriteLock::kWriter) != 0;
  }
  // Puts the share count where no test could get it by calling GetReader.
  static void SetReaders(QzLightThread::ReadWriteLock& l, std::int32_t readers) {
    const qz_test::TriedHold hold(l.mMonitor);
    std::uint64_t word = l.mReadersAndWriter.load();
    while (!l.mReadersAndWriter.compare_exchange_weak(
        word, (word & ~QzLightThread::ReadWriteLock::kReaders) |
                  (std::uint64_t{static_cast<std::uint32_t>(readers)}
                   << QzLightThread::ReadWriteLock::kReaderShift))) {
    }
  }
  static QzLightThread::Condition::State StateOf(QzLightThread::Condition& c) {
    const qz_test::TriedHold hold(c.mMonitor);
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

// Waits until `thread` is on the waiter stack of `object`'s monitor.
template <typename Object>
[[nodiscard]] bool WaitUntilWaiting(Object& object, const PartnerThread& thread) {
  const QzLightThread* self = thread.Self();
  return WaitUntil([&] { return SyncTestPeer::IsWaiting(object, self); });
}

}  // namespace qz_test
