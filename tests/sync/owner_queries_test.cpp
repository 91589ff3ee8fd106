// SPDX-License-Identifier: Apache-2.0
// The owner queries of the recursive locks, IsHeldByCaller and AssertHeld, on
// every class that has them: CriticalSection, Monitor (through its base) and
// the Forbid/Permit family. Each answer is about the calling thread only: the
// holder is told true at every depth, every other thread false, and nobody
// true once the last level is given back.
#include <gtest/gtest.h>
#include <qzthread/locks/forbid_permit.h>
#include <qzthread/locks/shared_list.h>
#include <qzthread/sync/monitor.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/monitor_peer.h"
#include "support/partner_thread.h"
#include "support/sync_names.h"
#include "support/taken_elsewhere.h"
#include "support/wait_until.h"

namespace {

using namespace qz_test::sync_names;

template <typename LockType>
class OwnerQueries : public ::testing::Test {};

using RecursiveLocks =
    ::testing::Types<CriticalSection, Monitor, QzSyncSemaphore, QzMutexSemaphore, QzSharedList>;
TYPED_TEST_SUITE(OwnerQueries, RecursiveLocks);

// The answer of IsHeldByCaller asked on a thread of its own, which holds
// nothing.
template <typename LockType>
bool HeldByAFreshThread(const LockType& lock) {
  bool held = true;
  std::thread other([&] { held = lock.IsHeldByCaller(); });
  other.join();
  return held;
}

TYPED_TEST(OwnerQueries, TrueForTheHolderAtEveryDepthAndFalseOnceFree) {
  TypeParam lock;
  EXPECT_FALSE(lock.IsHeldByCaller());
  lock.lock();
  EXPECT_TRUE(lock.IsHeldByCaller());
  lock.lock();
  lock.lock();
  EXPECT_TRUE(lock.IsHeldByCaller());
  lock.AssertHeld();  // held: returns in every build
  lock.unlock();
  lock.unlock();
  EXPECT_TRUE(lock.IsHeldByCaller()) << "one level is left";
  lock.unlock();
  EXPECT_FALSE(lock.IsHeldByCaller());
  EXPECT_FALSE(HeldByAFreshThread(lock));
}

TYPED_TEST(OwnerQueries, FalseForEveryThreadButTheHolder) {
  TypeParam lock;
  lock.lock();
  EXPECT_FALSE(HeldByAFreshThread(lock)) << "the caller's hold is not another thread's";
  lock.unlock();

  // Held by a thread that the library did not start and that has no light
  // thread: a Monitor records no light thread as its owner then, yet the
  // holder is told true and this thread false.
  std::atomic<bool> holderHasPartner{true};
  std::atomic<bool> holderSawItsHold{false};
  qz_test::HeldElsewhere held(
      [&] {
        lock.lock();
        holderHasPartner.store(QzLightThread::HasPartner());
        holderSawItsHold.store(lock.IsHeldByCaller());
      },
      [&] { lock.unlock(); });
  EXPECT_FALSE(holderHasPartner.load());
  EXPECT_TRUE(holderSawItsHold.load());
  EXPECT_FALSE(lock.IsHeldByCaller());
  held.Release();
  EXPECT_FALSE(lock.IsHeldByCaller());
  EXPECT_FALSE(HeldByAFreshThread(lock));
}

TYPED_TEST(OwnerQueries, TheTryAndTimedTakesCountAsHeld) {
  TypeParam lock;
  ASSERT_TRUE(lock.try_lock());
  EXPECT_TRUE(lock.IsHeldByCaller());
  ASSERT_TRUE(lock.try_lock_for(std::chrono::seconds(0)));
  EXPECT_TRUE(lock.IsHeldByCaller());
  lock.unlock();
  lock.unlock();
  EXPECT_FALSE(lock.IsHeldByCaller());
  // Refused while another thread holds it: still not the caller's.
  qz_test::HeldElsewhere held([&] { lock.lock(); }, [&] { lock.unlock(); });
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(lock.IsHeldByCaller());
}

#if !defined(QZ_CHECKED)
// The normal library tests nothing in AssertHeld: a caller that does not hold
// the lock returns from it, and the lock is as it was. (The checked build
// stops there: tests/checked/contract_test.cpp.)
TYPED_TEST(OwnerQueries, AssertHeldWithoutTheLockReturnsInTheNormalLibrary) {
  TypeParam lock;
  lock.AssertHeld();
  EXPECT_FALSE(lock.IsHeldByCaller());
  EXPECT_TRUE(qz_test::FreeElsewhere(lock));
}
#endif

// A waiter in Monitor::Wait gives the monitor up while asleep and holds it
// again, at its old depth, when Wait returns.
TEST(MonitorOwnerQueries, AWaiterDoesNotHoldTheMonitorWhileAsleep) {
  Monitor monitor;
  std::atomic<bool> released{false};
  std::atomic<bool> heldAfterWait{false};
  PartnerThread waiter([&] {
    Synchronize outer(monitor);
    Synchronize inner(monitor);
    while (!released.load()) monitor.Wait();
    heldAfterWait.store(monitor.IsHeldByCaller());
  });
  const QzLightThread* self = waiter.Self();
  ASSERT_TRUE(WaitUntil([&] { return MonitorTestPeer::IsWaiting(monitor, self); }));
  {
    Synchronize hold(monitor);  // free to take: the sleeper holds nothing
    EXPECT_TRUE(monitor.IsHeldByCaller());
    released.store(true);
    monitor.Notify();
  }
  ASSERT_TRUE(WaitUntilDone(waiter));
  EXPECT_TRUE(heldAfterWait.load());
  EXPECT_FALSE(monitor.IsHeldByCaller());
}

}  // namespace
