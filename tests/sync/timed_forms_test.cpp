// SPDX-License-Identifier: Apache-2.0
// The try and timed forms one object at a time: what each try does in every
// state (recursion of the recursive locks, all-or-nothing of the semaphore,
// the read-write lock's modes, the conditions' kinds), the monitor's timed
// wait at depth and beside other waiters, and the semaphore's timed take that
// gives back the units it took when its time runs out.
#include <gtest/gtest.h>
#include <qzthread/lightthread/light_thread.h>
#include <qzthread/locks/forbid_permit.h>
#include <qzthread/sync/conditions.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/monitor_peer.h"
#include "support/sync_names.h"
#include "support/sync_peer.h"
#include "support/taken_elsewhere.h"
#include "support/wait_until.h"

namespace {

using namespace qz_test::sync_names;
using qz_test::TakenElsewhere;

// Runs out while nobody lets the caller through; never measured.
constexpr double kShort = 0.002;
// Long enough that the test's own steps come first, as a rule; the tests
// that use it hold for either order.
constexpr double kWhile = 0.3;
// Never runs out while a test goes on.
constexpr double kLong = 60.0;

// Waits until `thread` is on the waiter stack of `monitor` itself.
[[nodiscard]] bool WaitUntilOnStack(Monitor& monitor, const PartnerThread& thread) {
  const QzLightThread* self = thread.Self();
  return WaitUntil([&] { return MonitorTestPeer::IsWaiting(monitor, self); });
}

bool CriticalSectionFree(CriticalSection& section) {
  return TakenElsewhere([&] { return section.TryEnter(); }, [&] { section.Exit(); });
}

// --- CriticalSection and Monitor: TryEnter and EnterFor ------------------------------

template <typename Section>
class RecursiveTryTest : public ::testing::Test {};
using Sections = ::testing::Types<CriticalSection, Monitor>;
TYPED_TEST_SUITE(RecursiveTryTest, Sections);

TYPED_TEST(RecursiveTryTest, HolderTriesOneLevelDeeperAndOthersFail) {
  TypeParam section;
  ASSERT_TRUE(section.TryEnter());
  EXPECT_TRUE(section.TryEnter()) << "the holder enters again";
  EXPECT_TRUE(section.EnterFor(0.0)) << "and again, with a limit that only tries";
  EXPECT_FALSE(CriticalSectionFree(section));
  section.Exit();
  section.Exit();
  EXPECT_FALSE(CriticalSectionFree(section)) << "one level is still held";
  section.Exit();
  EXPECT_TRUE(CriticalSectionFree(section));
}

TYPED_TEST(RecursiveTryTest, TryOfALockHeldElsewhereFailsAndLeavesIt) {
  TypeParam section;
  qz_test::HeldElsewhere holder([&] { section.Enter(); }, [&] { section.Exit(); });
  EXPECT_FALSE(section.TryEnter());
  EXPECT_FALSE(section.EnterFor(kShort));
  EXPECT_FALSE(section.EnterFor(std::chrono::milliseconds(2)));
  holder.Release();
  EXPECT_TRUE(section.TryEnter()) << "the failed tries left nothing behind";
  section.Exit();
}

// The try forms go through the virtual Enter, so a monitor taken by them
// knows its holder and depth as after Enter.
TEST(MonitorTry, TakenByATryRecordsItsHolderAndDepth) {
  ASSERT_TRUE(QzLightThread::InitializePartner());
  QzLightThread* const self = &QzLightThread::CurrentThread();
  Monitor monitor;
  ASSERT_TRUE(monitor.TryEnter());
  EXPECT_EQ(MonitorTestPeer::Owner(monitor), self);
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 1u);
  ASSERT_TRUE(monitor.EnterFor(kShort));
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 2u);
  ASSERT_TRUE(monitor.try_lock());
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 3u);
  monitor.unlock();
  monitor.Exit();
  monitor.Exit();
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 0u);
  EXPECT_EQ(MonitorTestPeer::Owner(monitor), nullptr);
}

TEST(MonitorTry, EnterForReleasedInTimeRecordsTheNewHolder) {
  Monitor monitor;
  monitor.Enter();
  std::atomic<int> entered{-1};
  std::atomic<QzLightThread*> ownerSeen{nullptr};
  PartnerThread waiter([&] {
    entered.store(monitor.EnterFor(kLong) ? 1 : 0);
    ownerSeen.store(MonitorTestPeer::Owner(monitor));
    monitor.Exit();
  });
  const QzLightThread* const self = waiter.Self();
  monitor.Exit();
  ASSERT_TRUE(WaitUntilDone(waiter));
  EXPECT_EQ(entered.load(), 1);
  EXPECT_EQ(ownerSeen.load(), self);
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 0u);
}

// --- Monitor::WaitFor ------------------------------------------------------------------

TEST(MonitorWaitFor, TimesOutAtDepthTwoAndComesBackAtThatDepthOffTheStack) {
  ASSERT_TRUE(QzLightThread::InitializePartner());
  QzLightThread* const self = &QzLightThread::CurrentThread();
  Monitor monitor;
  Synchronize outer(monitor);
  Synchronize inner(monitor);
  EXPECT_FALSE(monitor.WaitFor(kShort));
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 2u);
  EXPECT_EQ(MonitorTestPeer::Owner(monitor), self);
  EXPECT_EQ(MonitorTestPeer::WaiterCount(monitor), 0u) << "a timed-out waiter leaves the stack";
  // A Notify now finds nobody, and leaves nothing for the next wait.
  monitor.Notify();
  EXPECT_FALSE(monitor.WaitFor(std::chrono::milliseconds(2)));
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 2u);
}

TEST(MonitorWaitFor, NotifiedAtDepthTwoReturnsTrueAtThatDepth) {
  Monitor monitor;
  std::atomic<int> notified{-1};
  std::atomic<std::uint32_t> depth{0};
  PartnerThread waiter([&] {
    Synchronize outer(monitor);
    Synchronize inner(monitor);
    notified.store(monitor.WaitFor(kLong) ? 1 : 0);
    depth.store(MonitorTestPeer::EnterCount(monitor));
    // Asleep, it held no level: the notifier got in.
  });
  ASSERT_TRUE(WaitUntilOnStack(monitor, waiter));
  {
    Synchronize hold(monitor);
    monitor.Notify();
    EXPECT_EQ(MonitorTestPeer::WaiterCount(monitor), 0u);
  }
  ASSERT_TRUE(WaitUntilDone(waiter));
  EXPECT_EQ(notified.load(), 1);
  EXPECT_EQ(depth.load(), 2u);
}

// A waiter whose time ran out is off the stack, so the next Notify goes to
// the waiter below it, not to nobody.
TEST(MonitorWaitFor, TimedOutWaiterLeavesTheNextNotifyToTheWaiterBelow) {
  Monitor monitor;
  std::atomic<bool> released{false};
  PartnerThread below([&] {
    Synchronize hold(monitor);
    while (!released.load()) monitor.Wait();
  });
  ASSERT_TRUE(WaitUntilOnStack(monitor, below));
  std::atomic<int> timed{-1};
  PartnerThread above([&] {
    Synchronize hold(monitor);
    timed.store(monitor.WaitFor(kShort) ? 1 : 0);
  });
  ASSERT_TRUE(WaitUntilDone(above));
  EXPECT_EQ(timed.load(), 0);
  const std::vector<QzLightThread*> waiters = MonitorTestPeer::Waiters(monitor);
  ASSERT_EQ(waiters.size(), 1u);
  EXPECT_EQ(waiters[0], below.Self());
  {
    Synchronize hold(monitor);
    released.store(true);
    monitor.Notify();
  }
  ASSERT_TRUE(WaitUntilDone(below));
  EXPECT_EQ(MonitorTestPeer::WaiterCount(monitor), 0u);
}

// --- Semaphore -----------------------------------------------------------------------------

TEST(SemaphoreTry, TakesAllTheUnitsOrNone) {
  Semaphore semaphore(2);
  EXPECT_FALSE(semaphore.TryDecrement(3));
  EXPECT_EQ(Peer::Count(semaphore), 2u) << "too few: nothing taken";
  EXPECT_TRUE(semaphore.TryDecrement(2));
  EXPECT_EQ(Peer::Count(semaphore), 0u);
  EXPECT_FALSE(semaphore.TryDecrement());
  EXPECT_FALSE(semaphore.try_acquire());
  EXPECT_TRUE(semaphore.TryDecrement(0)) << "no units wanted: always there";
  EXPECT_TRUE(semaphore.DecrementFor(0, kShort));
  EXPECT_EQ(Peer::Count(semaphore), 0u);
  semaphore.Increment();
  EXPECT_TRUE(semaphore.TryDecrement());
  EXPECT_EQ(Peer::Count(semaphore), 0u);
  EXPECT_EQ(Peer::WaiterCount(semaphore), 0u);
}

// The time-out after a partial take gives the taken unit back: the count is
// as if the call had not been made, whenever the Increment came.
TEST(SemaphoreDecrementFor, UnitTakenBeforeTheTimeOutIsGivenBack) {
  Semaphore semaphore;
  std::atomic<int> taken{-1};
  PartnerThread taker([&] { taken.store(semaphore.DecrementFor(3, kWhile) ? 1 : 0); });
  ASSERT_TRUE(WaitUntil([&] { return taker.Done() || Peer::IsWaiting(semaphore, taker.Self()); }));
  semaphore.Increment();
  // Normally the taker takes the unit and sleeps on for the two others.
  ASSERT_TRUE(WaitUntilDone(taker));
  EXPECT_EQ(taken.load(), 0);
  EXPECT_EQ(Peer::Count(semaphore), 1u) << "the unit taken meanwhile is back";
  EXPECT_EQ(Peer::WaiterCount(semaphore), 0u);
  EXPECT_TRUE(TakenElsewhere([&] { return semaphore.TryDecrement(); }, [] {}))
      << "and there for another taker";
}

// The unit given back wakes a waiter as an Increment would: a waiter that
// slept while the timed caller held the unit gets it.
TEST(SemaphoreDecrementFor, UnitGivenBackWakesAnotherWaiter) {
  Semaphore semaphore;
  std::atomic<bool> oneTaken{false};
  PartnerThread one([&] {
    semaphore.Decrement();
    oneTaken.store(true);
  });
  ASSERT_TRUE(WaitUntilWaiting(semaphore, one));
  std::atomic<int> taken{-1};
  PartnerThread three([&] { taken.store(semaphore.DecrementFor(3, kWhile) ? 1 : 0); });
  ASSERT_TRUE(WaitUntil([&] { return three.Done() || Peer::IsWaiting(semaphore, three.Self()); }));
  semaphore.Increment();  // goes to the newest waiter, the timed one, as a rule
  ASSERT_TRUE(WaitUntilDone(three));
  EXPECT_EQ(taken.load(), 0);
  ASSERT_TRUE(WaitUntilDone(one)) << "the unit given back reached the other waiter";
  EXPECT_TRUE(oneTaken.load());
  EXPECT_EQ(Peer::Count(semaphore), 0u);
  EXPECT_EQ(Peer::WaiterCount(semaphore), 0u);
}

TEST(SemaphoreDecrementFor, CollectsItsUnitsOneIncrementAtATime) {
  Semaphore semaphore(1);
  std::atomic<int> taken{-1};
  PartnerThread taker([&] { taken.store(semaphore.DecrementFor(3, kLong) ? 1 : 0); });
  for (std::uint32_t given = 0; given < 2; ++given) {
    ASSERT_TRUE(WaitUntilWaiting(semaphore, taker));
    EXPECT_EQ(Peer::Count(semaphore), 0u) << "what there is is taken before each sleep";
    EXPECT_FALSE(taker.Done());
    semaphore.Increment();
  }
  ASSERT_TRUE(WaitUntilDone(taker));
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(Peer::Count(semaphore), 0u);
  EXPECT_EQ(Peer::WaiterCount(semaphore), 0u);
}

// --- Lock --------------------------------------------------------------------------------

TEST(LockTry, TakesAFreeLockOnly) {
  Lock lock;
  ASSERT_TRUE(lock.TryGet());
  EXPECT_TRUE(Peer::Held(lock));
  EXPECT_FALSE(TakenElsewhere([&] { return lock.TryGet(); }, [&] { lock.Put(); }));
  EXPECT_FALSE(TakenElsewhere([&] { return lock.GetFor(kShort); }, [&] { lock.Put(); }));
  EXPECT_TRUE(Peer::Held(lock));
  lock.Put();
  EXPECT_FALSE(Peer::Held(lock));
  EXPECT_TRUE(TakenElsewhere([&] { return lock.TryGet(); }, [&] { lock.Put(); }));
  EXPECT_FALSE(Peer::Held(lock));
}

#if !defined(QZ_CHECKED)
// The lock has no owner: the holder's own try fails like anybody's.
TEST(LockTry, HoldersTryFailsToo) {
  Lock lock;
  lock.Get();
  EXPECT_FALSE(lock.TryGet());
  EXPECT_TRUE(Peer::Held(lock));
  lock.Put();
}
#endif

// --- ReadWriteLock -------------------------------------------------------------------

struct ReadWriteTryCase {
  const char* mName;
  std::int32_t mReadersIn;
  bool mWriterIn;
  bool mReaderGets;
  bool mWriterGets;
};

void PrintTo(const ReadWriteTryCase& c, std::ostream* out) { *out << c.mName; }

class ReadWriteTry : public ::testing::TestWithParam<ReadWriteTryCase> {};

TEST_P(ReadWriteTry, GrantsWhatTheStateAllowsAndNothingElse) {
  const ReadWriteTryCase& c = GetParam();
  ReadWriteLock lock;
  for (std::int32_t i = 0; i < c.mReadersIn; ++i) lock.GetReader();
  // The write lock is taken by another thread: the tries then ask what a
  // thread other than the writer gets (the checked build stops a writer that
  // asks its own lock again).
  if (c.mWriterIn) std::thread([&lock] { lock.GetWriter(); }).join();

  EXPECT_EQ(lock.TryGetReader(), c.mReaderGets);
  EXPECT_EQ(Peer::Readers(lock), c.mReadersIn + (c.mReaderGets ? 1 : 0));
  if (c.mReaderGets) lock.PutReader();
  EXPECT_EQ(lock.GetReaderFor(kShort), c.mReaderGets);
  if (c.mReaderGets) lock.PutReader();

  EXPECT_EQ(lock.TryGetWriter(), c.mWriterGets);
  EXPECT_EQ(Peer::Writer(lock), c.mWriterIn || c.mWriterGets);
  if (c.mWriterGets) lock.PutWriter();
  EXPECT_EQ(lock.GetWriterFor(kShort), c.mWriterGets);
  if (c.mWriterGets) lock.PutWriter();

  EXPECT_EQ(Peer::Readers(lock), c.mReadersIn) << "failed tries leave no share behind";
  EXPECT_EQ(Peer::Writer(lock), c.mWriterIn);
  EXPECT_EQ(Peer::WaiterCount(lock), 0u);
  if (c.mWriterIn) lock.PutWriter();
  for (std::int32_t i = 0; i < c.mReadersIn; ++i) lock.PutReader();
}

INSTANTIATE_TEST_SUITE_P(
    States, ReadWriteTry,
    ::testing::Values(ReadWriteTryCase{"Free", 0, false, true, true},
                      ReadWriteTryCase{"OneReaderIn", 1, false, true, false},
                      ReadWriteTryCase{"ThreeReadersIn", 3, false, true, false},
                      ReadWriteTryCase{"WriterIn", 0, true, false, false}),
    [](const ::testing::TestParamInfo<ReadWriteTryCase>& param) { return param.param.mName; });

// --- Conditions ---------------------------------------------------------------------

TEST(ConditionTry, SharedStaysReadyExclusiveIsConsumed) {
  QzLightThread::SharedCondition shared;
  EXPECT_FALSE(shared.TryGet());
  EXPECT_FALSE(shared.GetFor(kShort));
  shared.Put();
  EXPECT_TRUE(shared.TryGet());
  EXPECT_TRUE(shared.TryGet()) << "a shared condition stays ready";
  EXPECT_TRUE(shared.GetFor(kShort));
  EXPECT_EQ(Peer::StateOf(shared), Condition::Ready);

  QzLightThread::ExclusiveCondition exclusive(Condition::Ready);
  EXPECT_TRUE(exclusive.TryGet());
  EXPECT_EQ(Peer::StateOf(exclusive), Condition::NotReady);
  EXPECT_FALSE(exclusive.TryGet()) << "one Ready lets one Get through";
  EXPECT_FALSE(exclusive.GetFor(kShort));
  exclusive.Put();
  exclusive.Put();  // Puts are not counted
  EXPECT_TRUE(exclusive.GetFor(kShort));
  EXPECT_FALSE(exclusive.TryGet());
  EXPECT_EQ(Peer::WaiterCount(exclusive), 0u);
}

// --- The Forbid/Permit locks -----------------------------------------------------------

TEST(ForbidTry, HolderTriesOneLevelDeeperAndOthersFail) {
  QzMutexSemaphore lock;
  auto freeElsewhere = [&] {
    return TakenElsewhere([&] { return lock.TryForbid(); }, [&] { lock.Permit(); });
  };
  ASSERT_TRUE(lock.TryForbid());
  EXPECT_TRUE(lock.TryForbid());
  EXPECT_TRUE(lock.ForbidFor(0.0));
  EXPECT_FALSE(freeElsewhere());
  EXPECT_FALSE(TakenElsewhere([&] { return lock.ForbidFor(kShort); }, [&] { lock.Permit(); }));
  lock.Permit();
  lock.Permit();
  EXPECT_FALSE(freeElsewhere()) << "one level is still held";
  lock.Permit();
  EXPECT_TRUE(freeElsewhere());
}

// The try forms reach an overridden Forbid, as their comment says.
TEST(ForbidTry, TryFormsGoThroughTheVirtualForbid) {
  struct Counted : QzSyncSemaphore {
    void Forbid() override {
      ++mForbids;
      QzSyncSemaphore::Forbid();
    }
    int mForbids = 0;
  } lock;
  ASSERT_TRUE(lock.TryForbid());
  ASSERT_TRUE(lock.ForbidFor(kShort));
  ASSERT_TRUE(lock.try_lock());
  EXPECT_EQ(lock.mForbids, 3);
  for (int i = 0; i < 3; ++i) lock.Permit();
  EXPECT_TRUE(TakenElsewhere([&] { return lock.TryForbid(); }, [&] { lock.Permit(); }));
}

}  // namespace
