// SPDX-License-Identifier: Apache-2.0
// Test peer of the light-thread family: the record's fields, the current-
// thread slot and the partner registry, as the library's own code sees them.
#pragma once

#include <qzthread/lightthread/light_thread.h>

#include <atomic>
#include <cstdint>

#include "lightthread/partner_list.h"
#include "support/monitor_peer.h"

class LightThreadTestPeer {
 public:
  using PartnerList = QzLightThread::PartnerList;
  using PartnerPointer = QzLightThread::PartnerPointer;
  using PartnerEntry = QzLightThread::PartnerEntry;

  // Record fields. mStarted and mDone are read as IsDone reads them.
  static QzLightThread::Monitor& MonitorOf(QzLightThread& t) { return t.mMonitor; }
  static QzLightThread::Runable* RunableOf(const QzLightThread& t) { return t.mRunable; }
  static bool Started(const QzLightThread& t) { return t.mStarted.load(std::memory_order_acquire); }
  static bool Done(const QzLightThread& t) { return t.mDone.load(std::memory_order_acquire); }
  static bool Partner(const QzLightThread& t) { return t.mPartner; }
  static QzLightThread* NextWaiter(const QzLightThread& t) { return t.mNextWaiter; }
  static qz::platform::WakeSemaphore* WakeSemaphoreOf(const QzLightThread& t) {
    return t.mWakeSemaphore;
  }

  // Whether `waiter` sleeps on the monitor of `thread`, that is inside
  // WaitDone, a SafeWaitDone's destructor or the destructor of `thread`.
  static bool IsWaitingFor(QzLightThread& thread, const QzLightThread* waiter) {
    return MonitorTestPeer::IsWaiting(thread.mMonitor, waiter);
  }
  static std::size_t WaiterCount(QzLightThread& thread) {
    return MonitorTestPeer::WaiterCount(thread.mMonitor);
  }

  // The calling thread's slot, null when it has no light thread.
  static QzLightThread* Slot() { return QzLightThread::CurrentThreadPointer(); }

  // A partner object built as InitializePartner builds it, with no semaphore
  // and registered nowhere; for exercising PartnerList directly.
  static QzLightThread* NewPartnerObject() {
    return new (std::nothrow) QzLightThread(QzLightThread::PartnerThread);
  }

  // A light thread that holds a wake semaphore, for tests that watch an
  // owner close it: started once on its default (empty) work and waited for,
  // which gives the calling thread a partner too. Null if it cannot be had.
  static QzLightThread* NewObjectWithSemaphore() {
    auto* object = new (std::nothrow) QzLightThread();
    if (object == nullptr) return nullptr;
    if (!object->Start()) {
      delete object;
      return nullptr;
    }
    object->WaitDone();
    return object;
  }

  // The process-wide registry (built on first use).
  static PartnerList& Registry() { return QzLightThread::GetPartnerList(); }
  static std::int32_t Count(PartnerList& list) {
    QzLightThread::Synchronize hold(list.mLock);
    return list.mArray.mCount;
  }
  // Entries whose thread has ended, free for the next adopter.
  static std::int32_t FreeCount(PartnerList& list) {
    QzLightThread::Synchronize hold(list.mLock);
    return list.mFreeCount;
  }
  static std::int32_t Capacity(PartnerList& list) {
    QzLightThread::Synchronize hold(list.mLock);
    return list.mArray.mCapacity;
  }
  // The entry storage itself (null while the capacity is 0).
  static const PartnerEntry* Storage(PartnerList& list) {
    QzLightThread::Synchronize hold(list.mLock);
    return list.mArray.mEntries;
  }
  static const PartnerEntry& Entry(PartnerList& list, std::int32_t index) {
    QzLightThread::Synchronize hold(list.mLock);
    return list.mArray.mEntries[index];
  }
};
