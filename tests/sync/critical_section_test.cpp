// SPDX-License-Identifier: Apache-2.0
// QzLightThread::CriticalSection and the Synchronize guard: recursion,
// exclusion, leaving on every way out of a scope, and virtual dispatch to a
// Monitor's own Enter and Exit.
#include <gtest/gtest.h>
#include <qzthread/sync/critical_section.h>
#include <qzthread/sync/monitor.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "support/monitor_peer.h"
#include "support/sync_names.h"
#include "support/wait_until.h"

namespace {

using namespace qz_test::sync_names;

// Copying a live lock would share its OS record, so it does not compile.
static_assert(!std::is_copy_constructible_v<CriticalSection>, "a critical section is not copied");
static_assert(!std::is_copy_assignable_v<CriticalSection>, "a critical section is not assigned");
static_assert(!std::is_move_constructible_v<CriticalSection>, "a critical section is not moved");
static_assert(!std::is_copy_constructible_v<Synchronize>, "a guard is not copied");

// A critical section that counts the calls reaching it, so a test can see
// that a thread has arrived in Enter and that a guard ran Exit.
class CountingSection : public CriticalSection {
 public:
  void Enter() override {
    mEnters.fetch_add(1);
    CriticalSection::Enter();
  }
  void Exit() override {
    mExits.fetch_add(1);
    CriticalSection::Exit();
  }

  std::atomic<int> mEnters{0};
  std::atomic<int> mExits{0};
};

// Another thread takes and leaves the section; if it is still held, this
// never returns and the test's timeout reports it.
void TakeOnAnotherThread(CriticalSection& section) {
  std::thread([&] { Synchronize guard(section); }).join();
}

TEST(Synchronize, NestedGuardsDoNotBlockAndHoldOthersOutUntilBothEnd) {
  CountingSection section;
  std::atomic<bool> entered{false};
  std::thread other;
  {
    Synchronize outer(section);
    {
      Synchronize inner(section);  // the holder enters again at once
      other = std::thread([&] {
        Synchronize guard(section);
        entered.store(true);
      });
      // The other thread is inside Enter: it can get no further while we hold.
      EXPECT_TRUE(WaitUntil([&] { return section.mEnters.load() == 3; }));
      EXPECT_FALSE(entered.load());
    }
    EXPECT_EQ(section.mExits.load(), 1);
    EXPECT_FALSE(entered.load());  // the outer guard still holds the section
  }
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(section.mExits.load(), 3);
}

int GuardedLookup(CriticalSection& section, bool early) {
  Synchronize guard(section);
  if (early) return 1;
  return 2;
}

void GuardedThrow(CriticalSection& section) {
  Synchronize guard(section);
  throw std::runtime_error("leaves the scope");
}

TEST(Synchronize, EveryWayOutOfTheScopeExitsTheSection) {
  CountingSection section;
  EXPECT_EQ(GuardedLookup(section, true), 1);
  EXPECT_EQ(section.mExits.load(), 1);
  EXPECT_EQ(GuardedLookup(section, false), 2);
  EXPECT_EQ(section.mExits.load(), 2);
  EXPECT_THROW(GuardedThrow(section), std::runtime_error);
  EXPECT_EQ(section.mExits.load(), 3);
  EXPECT_EQ(section.mEnters.load(), 3);
  TakeOnAnotherThread(section);
}

TEST(Synchronize, OverAMonitorRunsTheMonitorsEnterAndExit) {
  ASSERT_TRUE(QzLightThread::InitializePartner());
  QzLightThread* const self = &QzLightThread::CurrentThread();
  Monitor monitor;
  // Through the base type too: the guard calls the virtual operations.
  CriticalSection& section = monitor;
  {
    Synchronize outer(section);
    EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 1U);
    EXPECT_EQ(MonitorTestPeer::Owner(monitor), self);
    {
      Synchronize inner(monitor);
      EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 2U);
      EXPECT_EQ(MonitorTestPeer::Owner(monitor), self);
    }
    EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 1U);
    EXPECT_EQ(MonitorTestPeer::Owner(monitor), self);
  }
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 0U);
  EXPECT_EQ(MonitorTestPeer::Owner(monitor), nullptr);
}

TEST(Synchronize, OverAMonitorFromAThreadWithoutLightThreadLeavesTheOwnerNull) {
  Monitor monitor;
  std::thread([&] {
    ASSERT_FALSE(QzLightThread::HasPartner());
    {
      Synchronize guard(monitor);
      EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 1U);
      EXPECT_EQ(MonitorTestPeer::Owner(monitor), nullptr);
    }
    EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 0U);
    EXPECT_FALSE(QzLightThread::HasPartner());  // entering adopts nothing
  }).join();
}

TEST(Synchronize, EarlyReturnFromAGuardedScopeLeavesTheMonitorFree) {
  Monitor monitor;
  EXPECT_EQ(GuardedLookup(monitor, true), 1);
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 0U);
  EXPECT_EQ(MonitorTestPeer::Owner(monitor), nullptr);
  TakeOnAnotherThread(monitor);
}

}  // namespace
