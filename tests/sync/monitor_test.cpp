// SPDX-License-Identifier: Apache-2.0
// QzLightThread::Monitor: holder bookkeeping, waits at any depth, the order in
// which Notify releases waiters, notifications that arrive before the waiter
// sleeps, and Wait from threads the library did not start (adoption, and what
// happens when adoption fails).
#include <gtest/gtest.h>
#include <qzthread/sync/monitor.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/fault_seam.h"
#include "support/copy_and_move.h"
#include "support/fault_seam_fixture.h"
#include "support/free_partners_taken.h"
#include "support/light_thread_peer.h"
#include "support/monitor_peer.h"
#include "support/monitor_waiter.h"
#include "support/partner_thread.h"
#include "support/sync_names.h"
#include "support/wait_until.h"

namespace {

using namespace qz_test::sync_names;
namespace seam = qz::platform::seam;

static_assert(!qz_test::kCopyable<Monitor>, "a monitor is not copied");
static_assert(!qz_test::kMovable<Monitor>, "a monitor is not moved");

// Waits until `thread` is on `monitor`'s waiter stack, that is inside Wait and
// not yet released.
[[nodiscard]] bool WaitUntilOnStack(Monitor& monitor, const PartnerThread& thread) {
  const QzLightThread* self = thread.Self();
  return WaitUntil([&] { return MonitorTestPeer::IsWaiting(monitor, self); });
}

using Waiter = qz_test::MonitorWaiter;

// --- Enter and Exit -----------------------------------------------------------------

TEST(MonitorEnterExit, DepthAndOwnerFollowTheHoldersEntries) {
  ASSERT_TRUE(QzLightThread::InitializePartner());
  QzLightThread* const self = &QzLightThread::CurrentThread();
  Monitor monitor;
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 0U);
  EXPECT_EQ(MonitorTestPeer::Owner(monitor), nullptr);
  monitor.Enter();
  monitor.Enter();
  monitor.Exit();
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 1U);
  EXPECT_EQ(MonitorTestPeer::Owner(monitor), self);
  // Another thread cannot get in while one entry is left.
  std::atomic<bool> entered{false};
  std::thread other([&] {
    Synchronize hold(monitor);
    entered.store(true);
  });
  monitor.Exit();
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 0U);
  EXPECT_EQ(MonitorTestPeer::Owner(monitor), nullptr);
}

// --- Wait at any depth ----------------------------------------------------------------

class MonitorWaitAtDepth : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(MonitorWaitAtDepth, ReleasesEveryLevelWhileAsleepAndRestoresThemOnWaking) {
  const std::uint32_t depth = GetParam();
  Monitor monitor;
  std::atomic<bool> released{false};
  std::atomic<std::uint32_t> depthOnReturn{0};
  std::atomic<QzLightThread*> ownerOnReturn{nullptr};
  PartnerThread waiter([&] {
    for (std::uint32_t i = 0; i < depth; ++i) monitor.Enter();
    while (!released.load()) monitor.Wait();
    depthOnReturn.store(MonitorTestPeer::EnterCount(monitor));
    ownerOnReturn.store(MonitorTestPeer::Owner(monitor));
    for (std::uint32_t i = 0; i < depth; ++i) monitor.Exit();
  });
  ASSERT_TRUE(WaitUntilOnStack(monitor, waiter));
  {
    // The sleeper keeps no level: this thread gets in at once.
    Synchronize hold(monitor);
    EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 1U);
    released.store(true);
    monitor.Notify();
  }
  ASSERT_TRUE(WaitUntilDone(waiter));
  EXPECT_EQ(depthOnReturn.load(), depth);
  EXPECT_EQ(ownerOnReturn.load(), waiter.Self());
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 0U);
  EXPECT_EQ(MonitorTestPeer::Owner(monitor), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Depths, MonitorWaitAtDepth, ::testing::Values(1U, 2U, 3U));

// Wait(seconds) is Wait() under another name: its argument is no limit. The
// waiter counts its returns, so that one without a Notify shows instead of
// being waited again; its argument is a microsecond, which a wait that took
// it for a limit would have used up thousands of times over before the
// notifier looks (the look waits for the clock to pass a bound: it never
// measures anything, and a sound Wait has not returned whenever it looks).
TEST(MonitorWait, TimedFormIgnoresItsArgumentAndWaitsForANotification) {
  constexpr double kMicrosecond = 1e-6;
  constexpr std::chrono::milliseconds kArgumentUsedUp{20};
  Monitor monitor;
  std::atomic<bool> released{false};
  std::atomic<int> returns{0};
  PartnerThread waiter([&] {
    Synchronize hold(monitor);
    while (!released.load()) {
      monitor.Wait(kMicrosecond);
      returns.fetch_add(1);
    }
  });
  ASSERT_TRUE(WaitUntilOnStack(monitor, waiter));
  // The monitor stays free meanwhile, so a waiter that came back could take
  // it and count its return.
  const auto seen = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < seen + kArgumentUsedUp) std::this_thread::yield();
  {
    Synchronize hold(monitor);
    EXPECT_EQ(returns.load(), 0) << "Wait(1 us) returned without a Notify";
    EXPECT_TRUE(MonitorTestPeer::IsWaiting(monitor, waiter.Self()));
    released.store(true);
    monitor.Notify();
  }
  ASSERT_TRUE(WaitUntilDone(waiter));
  EXPECT_EQ(returns.load(), 1) << "one Notify, one return";
  EXPECT_EQ(MonitorTestPeer::WaiterCount(monitor), 0U);
  EXPECT_EQ(seam::Units(LightThreadTestPeer::WakeSemaphoreOf(*waiter.Self())), 0);
}

// A monitor whose Exit, the one Wait makes to leave the lock, hands control to
// a notifier before Wait goes to sleep: the notification lands in the window
// between leaving the lock and blocking on the semaphore.
class NotifyInTheGapMonitor : public Monitor {
 public:
  void Exit() override {
    Monitor::Exit();
    if (mArmed.exchange(false)) {
      // The lock is free now; another thread takes it and notifies.
      std::thread([this] {
        Synchronize hold(*this);
        mNotified.store(true);
        Notify();
      }).join();
    }
  }
  std::atomic<bool> mArmed{false};
  std::atomic<bool> mNotified{false};
};

TEST(MonitorWait, NotifyAfterTheWaiterLeftTheLockButBeforeItSleptStillWakesIt) {
  NotifyInTheGapMonitor monitor;
  PartnerThread waiter([&] {
    Synchronize hold(monitor);
    monitor.mArmed.store(true);
    while (!monitor.mNotified.load()) monitor.Wait();
  });
  // If the wake were lost the waiter would sleep for good and this would fail.
  ASSERT_TRUE(WaitUntilDone(waiter));
  EXPECT_EQ(MonitorTestPeer::WaiterCount(monitor), 0U);
  EXPECT_EQ(seam::Units(LightThreadTestPeer::WakeSemaphoreOf(*waiter.Self())), 0);
}

// --- Notify and NotifyAll ----------------------------------------------------------

TEST(MonitorNotify, ReleasesTheMostRecentWaiterFirst) {
  constexpr std::size_t kWaiters = 3;
  Monitor monitor;
  std::atomic<bool> released[kWaiters] = {};
  std::vector<std::unique_ptr<Waiter>> waiters;
  std::vector<QzLightThread*> expectedStack;  // most recent first
  for (std::size_t i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<Waiter>(monitor, released[i]));
    // Each waiter is on the stack before the next one starts.
    ASSERT_TRUE(WaitUntilOnStack(monitor, waiters[i]->mThread));
    expectedStack.insert(expectedStack.begin(),
                         const_cast<QzLightThread*>(waiters[i]->mThread.Self()));
    EXPECT_EQ(MonitorTestPeer::Waiters(monitor), expectedStack);
  }
  for (std::size_t i = kWaiters; i-- > 0;) {
    QzLightThread* const head = expectedStack.front();
    {
      Synchronize hold(monitor);
      released[i].store(true);
      monitor.Notify();
      expectedStack.erase(expectedStack.begin());
      EXPECT_EQ(MonitorTestPeer::Waiters(monitor), expectedStack);
      EXPECT_EQ(LightThreadTestPeer::NextWaiter(*head), nullptr);  // popped, unlinked
    }
    ASSERT_EQ(head, waiters[i]->mThread.Self());
    ASSERT_TRUE(WaitUntilDone(waiters[i]->mThread));
    EXPECT_EQ(waiters[i]->mDepthOnReturn.load(), 1U);
    EXPECT_EQ(waiters[i]->mOwnerOnReturn.load(), head);
    for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(waiters[j]->mThread.Done());
  }
}

// Counts the Notify calls that reach it, so that a test sees NotifyAll going
// through the virtual Notify.
class CountingMonitor : public Monitor {
 public:
  void Notify() override {
    ++mNotifies;
    Monitor::Notify();
  }
  int mNotifies = 0;  // written under the monitor
};

TEST(MonitorNotify, NotifyAllReleasesEveryWaiterThroughNotify) {
  // A few waiters, and more than the notifier keeps to wake after its hold
  // (the rest are woken inside it): every one must still be woken.
  for (const std::size_t waiterCount : {std::size_t{3}, std::size_t{40}}) {
    SCOPED_TRACE(std::to_string(waiterCount) + " waiters");
    CountingMonitor monitor;
    std::atomic<bool> released{false};
    std::vector<std::unique_ptr<Waiter>> waiters;
    waiters.reserve(waiterCount);
    for (std::size_t i = 0; i < waiterCount; ++i) {
      waiters.push_back(std::make_unique<Waiter>(monitor, released));
      ASSERT_TRUE(WaitUntilOnStack(monitor, waiters[i]->mThread));
    }
    {
      Synchronize hold(monitor);
      released.store(true);
      monitor.NotifyAll();
      EXPECT_EQ(monitor.mNotifies, static_cast<int>(waiterCount));
      EXPECT_EQ(MonitorTestPeer::WaiterCount(monitor), 0U);
    }
    for (auto& waiter : waiters) {
      ASSERT_TRUE(WaitUntilDone(waiter->mThread));
      EXPECT_EQ(waiter->mDepthOnReturn.load(), 1U);
      EXPECT_EQ(waiter->mOwnerOnReturn.load(), waiter->mThread.Self());
    }
  }
}

TEST(MonitorNotify, WithoutWaitersChangesNothingAndLeavesNoWakeBehind) {
  ASSERT_TRUE(QzLightThread::InitializePartner());
  QzLightThread& self = QzLightThread::CurrentThread();
  CountingMonitor monitor;
  {
    Synchronize hold(monitor);
    monitor.Notify();
    monitor.NotifyAll();
    EXPECT_EQ(monitor.mNotifies, 1);  // NotifyAll found nobody to notify
    EXPECT_EQ(MonitorTestPeer::WaiterCount(monitor), 0U);
    EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 1U);
    EXPECT_EQ(MonitorTestPeer::Owner(monitor), &self);
  }
  // No unit is left on the caller's semaphore for a later wait to swallow.
  EXPECT_EQ(seam::Units(LightThreadTestPeer::WakeSemaphoreOf(self)), 0);
}

TEST(MonitorNotify, AWokenWaiterMayDestroyTheMonitorAsSoonAsItLeavesIt) {
  // The notifier must not touch the monitor after its own Exit; run under the
  // address sanitizer, a late touch is a use after free.
  for (int round = 0; round < 200; ++round) {
    auto* monitor = new Monitor;
    std::atomic<bool> released{false};
    PartnerThread waiter([&] {
      {
        Synchronize hold(*monitor);
        while (!released.load()) monitor->Wait();
      }
      delete monitor;
    });
    ASSERT_TRUE(WaitUntilOnStack(*monitor, waiter));
    monitor->Enter();
    released.store(true);
    monitor->Notify();
    monitor->Exit();
    waiter.Join();
  }
}

TEST(MonitorNotify, WakesGivenWhileHoldingTwoMonitorsBothArrive) {
  Monitor outer;
  Monitor inner;
  std::atomic<bool> releasedOuter{false};
  std::atomic<bool> releasedInner{false};
  Waiter outerWaiter(outer, releasedOuter);
  ASSERT_TRUE(WaitUntilOnStack(outer, outerWaiter.mThread));
  Waiter innerWaiter(inner, releasedInner);
  ASSERT_TRUE(WaitUntilOnStack(inner, innerWaiter.mThread));
  {
    Synchronize holdOuter(outer);
    releasedOuter.store(true);
    outer.Notify();
    {
      Synchronize holdInner(inner);
      releasedInner.store(true);
      inner.Notify();
    }
    // Leaving the inner monitor let its waiter go, though the outer is held.
    ASSERT_TRUE(WaitUntilDone(innerWaiter.mThread));
    EXPECT_FALSE(outerWaiter.mThread.Done());  // it needs the outer lock back
  }
  ASSERT_TRUE(WaitUntilDone(outerWaiter.mThread));
  EXPECT_EQ(outerWaiter.mDepthOnReturn.load(), 1U);
  EXPECT_EQ(innerWaiter.mDepthOnReturn.load(), 1U);
}

TEST(MonitorNotify, TwoThreadsHandATurnBackAndForth) {
  // Each side notifies and then waits in the same hold, the pattern where
  // the wake and the notifier's own Wait follow each other most closely.
  constexpr int kRounds = 2000;
  Monitor monitor;
  int turn = 0;  // guarded by monitor: 0 this thread's turn, 1 the other's
  int served = 0;
  PartnerThread other([&] {
    Synchronize hold(monitor);
    for (int round = 0; round < kRounds; ++round) {
      while (turn != 1) monitor.Wait();
      ++served;
      turn = 0;
      monitor.Notify();
    }
  });
  ASSERT_TRUE(QzLightThread::InitializePartner());
  {
    Synchronize hold(monitor);
    for (int round = 0; round < kRounds; ++round) {
      turn = 1;
      monitor.Notify();
      while (turn != 0) monitor.Wait();
    }
    EXPECT_EQ(served, kRounds);
  }
  other.Join();
  EXPECT_EQ(MonitorTestPeer::WaiterCount(monitor), 0U);
}

// --- Wait from a thread the library did not start ------------------------------------

TEST(MonitorForeignThread, WaitAdoptsAPartnerAndSleepsOnIt) {
  Monitor monitor;
  std::atomic<bool> released{false};
  std::atomic<bool> done{false};
  std::atomic<bool> ownerNullBeforeWait{false};
  std::atomic<QzLightThread*> ownerOnReturn{nullptr};
  std::atomic<QzLightThread*> slotOnReturn{nullptr};
  std::thread foreign([&] {
    Synchronize hold(monitor);
    ownerNullBeforeWait.store(MonitorTestPeer::Owner(monitor) == nullptr);
    while (!released.load()) monitor.Wait();
    ownerOnReturn.store(MonitorTestPeer::Owner(monitor));
    slotOnReturn.store(LightThreadTestPeer::Slot());
    done.store(true);
  });
  // The thread had no light thread; it can be on the stack only with the
  // partner it was given.
  ASSERT_TRUE(WaitUntil([&] { return MonitorTestPeer::WaiterCount(monitor) == 1; }));
  QzLightThread* const partner = MonitorTestPeer::Waiters(monitor).front();
  EXPECT_TRUE(LightThreadTestPeer::Partner(*partner));
  EXPECT_NE(LightThreadTestPeer::WakeSemaphoreOf(*partner), nullptr);
  EXPECT_FALSE(done.load());
  {
    Synchronize hold(monitor);
    released.store(true);
    monitor.Notify();
  }
  foreign.join();
  EXPECT_TRUE(ownerNullBeforeWait.load());
  EXPECT_EQ(slotOnReturn.load(), partner);
  EXPECT_EQ(ownerOnReturn.load(), partner);
}

struct AdoptionFault {
  const char* mName;
  seam::Fault mFault;
};

std::ostream& operator<<(std::ostream& out, const AdoptionFault& fault) {
  return out << fault.mName;
}

using MonitorAdoptionFails = qz_test::FaultSeamFixture<::testing::TestWithParam<AdoptionFault>>;

TEST_P(MonitorAdoptionFails, WaitReturnsWithoutSleepingAndHoldsAtTheSameDepth) {
  const qz_test::FreePartnersTaken fresh;  // the wait's adoption makes a partner
  Monitor monitor;
  std::atomic<bool> returned{false};
  std::thread foreign([&] {
    const long semaphores = seam::LiveSemaphores();
    const long allocations = seam::LiveAllocations();
    monitor.Enter();
    monitor.Enter();
    seam::FailNth(GetParam().mFault, 1);  // the partner's object or semaphore
    monitor.Wait();                       // nobody will notify: must not sleep
    EXPECT_FALSE(seam::Armed(GetParam().mFault));
    EXPECT_FALSE(QzLightThread::HasPartner());
    EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 2U);
    EXPECT_EQ(MonitorTestPeer::Owner(monitor), nullptr);
    EXPECT_EQ(MonitorTestPeer::WaiterCount(monitor), 0U);
    EXPECT_EQ(seam::LiveSemaphores(), semaphores);
    EXPECT_EQ(seam::LiveAllocations(), allocations);
    monitor.Exit();
    monitor.Exit();
    returned.store(true);
  });
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
  foreign.join();
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MonitorAdoptionFails,
    ::testing::Values(AdoptionFault{"ObjectAllocation", seam::Fault::Allocation},
                      AdoptionFault{"SemaphoreCreation", seam::Fault::SemaphoreCreate}),
    [](const auto& tested) { return std::string(tested.param.mName); });

}  // namespace
