// SPDX-License-Identifier: Apache-2.0
// Semaphore and Lock: counting, partial takes, wakes and their order, the
// saturating maximum, the lock's lack of an owner, and mutual exclusion under
// contention for every lock-like type of the family.
#include <gtest/gtest.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/copy_and_move.h"
#include "support/monitor_peer.h"
#include "support/return_order.h"
#include "support/sync_names.h"
#include "support/sync_peer.h"
#include "support/wait_until.h"

namespace {

using namespace qz_test::sync_names;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

static_assert(!qz_test::kCopyable<Semaphore>, "a semaphore cannot be copied");
static_assert(!qz_test::kMovable<Semaphore>, "a semaphore cannot be moved");
static_assert(!qz_test::kCopyable<Lock>, "a lock cannot be copied");
static_assert(!qz_test::kMovable<Lock>, "a lock cannot be moved");
static_assert(!std::is_convertible_v<unsigned long, Semaphore>,
              "a count does not turn into a semaphore by accident");

using qz_test::ReturnOrder;

// Two waiters on one object for the tests of the waking order: each runs
// `waiter(who)`, `who` being 1 for the older and 2 for the newer, and the
// newer starts only once the older is on the waiter stack of `monitor`, the
// object's monitor.
class OlderAndNewer {
 public:
  // False, after recording a failure, if either never comes to wait.
  template <typename Waiter>
  [[nodiscard]] bool Start(QzLightThread::Monitor& monitor, Waiter waiter) {
    mOlder = std::make_unique<PartnerThread>([waiter] { waiter(1); });
    if (!WaitUntil([&] { return MonitorTestPeer::IsWaiting(monitor, mOlder->Self()); })) {
      return false;
    }
    mNewer = std::make_unique<PartnerThread>([waiter] { waiter(2); });
    return WaitUntil([&] { return MonitorTestPeer::IsWaiting(monitor, mNewer->Self()); });
  }
  PartnerThread& Older() { return *mOlder; }
  PartnerThread& Newer() { return *mNewer; }

 private:
  std::unique_ptr<PartnerThread> mOlder;
  std::unique_ptr<PartnerThread> mNewer;
};

// --- Semaphore: counting and partial takes ------------------------------------------

TEST(SemaphoreTest, ConstructorsSetTheCount) {
  Semaphore empty;
  EXPECT_EQ(Peer::Count(empty), 0u);
  Semaphore three(3);
  EXPECT_EQ(Peer::Count(three), 3u);
  EXPECT_EQ(Peer::WaiterCount(three), 0u);
}

TEST(SemaphoreTest, FourthDecrementOfThreeWaitsForAnIncrement) {
  Semaphore semaphore(3);
  for (int i = 0; i < 3; ++i) semaphore.Decrement();
  EXPECT_EQ(Peer::Count(semaphore), 0u);

  PartnerThread fourth([&] { semaphore.Decrement(); });
  ASSERT_TRUE(WaitUntilWaiting(semaphore, fourth));
  EXPECT_FALSE(fourth.Done());
  semaphore.Increment();
  ASSERT_TRUE(WaitUntilDone(fourth));
  EXPECT_EQ(Peer::Count(semaphore), 0u);
  EXPECT_EQ(Peer::WaiterCount(semaphore), 0u);
}

TEST(SemaphoreTest, LargeDecrementTakesTheSupplyAndWaitsForTheRest) {
  Semaphore semaphore(3);
  PartnerThread taker([&] { semaphore.Decrement(5); });
  ASSERT_TRUE(WaitUntilWaiting(semaphore, taker));
  EXPECT_EQ(Peer::Count(semaphore), 0u) << "the three units there are taken at once";
  semaphore.Increment(2);
  ASSERT_TRUE(WaitUntilDone(taker));
  EXPECT_EQ(Peer::Count(semaphore), 0u);
}

TEST(SemaphoreTest, WaitingDecrementKeepsEachUnitAndGoesOnWaiting) {
  Semaphore semaphore;
  PartnerThread taker([&] { semaphore.Decrement(3); });
  ASSERT_TRUE(WaitUntilWaiting(semaphore, taker));

  for (int given = 1; given <= 2; ++given) {
    semaphore.Increment();
    // The wake popped the waiter; it is back on the stack only after it has
    // taken the unit and found too few.
    ASSERT_TRUE(WaitUntilWaiting(semaphore, taker)) << "after unit " << given;
    EXPECT_EQ(Peer::Count(semaphore), 0u) << "after unit " << given;
    EXPECT_FALSE(taker.Done());
  }
  semaphore.Increment();
  ASSERT_TRUE(WaitUntilDone(taker));
  EXPECT_EQ(Peer::Count(semaphore), 0u);
}

TEST(SemaphoreTest, ZeroUnitsChangeNothingAndWakeNobody) {
  Semaphore semaphore(2);
  semaphore.Decrement(0);
  EXPECT_EQ(Peer::Count(semaphore), 2u);
  semaphore.Decrement(2);

  PartnerThread waiter([&] { semaphore.Decrement(); });
  ASSERT_TRUE(WaitUntilWaiting(semaphore, waiter));
  semaphore.Increment(0);
  // A wake would have popped the waiter within Increment itself.
  EXPECT_TRUE(Peer::IsWaiting(semaphore, waiter.Self()));
  EXPECT_EQ(Peer::Count(semaphore), 0u);
  semaphore.Decrement(0);  // returns at once also with waiters and no units
  semaphore.Increment();
  ASSERT_TRUE(WaitUntilDone(waiter));
}

TEST(SemaphoreTest, IncrementOfTwoServesTwoOfThreeWaiters) {
  Semaphore semaphore;
  std::array<std::unique_ptr<PartnerThread>, 3> waiters;
  std::atomic<int> returned{0};
  for (auto& waiter : waiters) {
    waiter = std::make_unique<PartnerThread>([&] {
      semaphore.Decrement();
      returned.fetch_add(1);
    });
    ASSERT_TRUE(WaitUntilWaiting(semaphore, *waiter));
  }
  {
    // Holding the monitor keeps the woken threads from coming back to wait
    // before the stack is looked at.
    const qz_test::TriedHold hold(Peer::MonitorOf(semaphore));
    semaphore.Increment(2);
    EXPECT_EQ(Peer::WaiterCount(semaphore), 0u) << "several units wake every waiter";
  }
  // Once two have returned no unit is left, so the third is back for good.
  ASSERT_TRUE(WaitUntil([&] { return returned.load() == 2 && Peer::WaiterCount(semaphore) == 1; }));
  EXPECT_EQ(Peer::Count(semaphore), 0u);
  semaphore.Increment();
  for (auto& waiter : waiters) waiter->Join();
  EXPECT_EQ(returned.load(), 3);
}

// --- Semaphore: all at once ------------------------------------------------------------

TEST(SemaphoreAtOnceTest, TakesNoneUntilAllAreThereThenAllInOneStep) {
  Semaphore semaphore(1);
  PartnerThread taker([&] { semaphore.DecrementAtOnce(3); });
  ASSERT_TRUE(WaitUntilWaiting(semaphore, taker));
  EXPECT_EQ(Peer::Count(semaphore), 1u) << "a waiting call holds no unit";
  semaphore.Increment();
  // Woken by the unit, it finds two of three and waits again, taking none.
  ASSERT_TRUE(WaitUntilWaiting(semaphore, taker));
  EXPECT_EQ(Peer::Count(semaphore), 2u);
  EXPECT_FALSE(taker.Done());
  semaphore.Increment();
  ASSERT_TRUE(WaitUntilDone(taker));
  EXPECT_EQ(Peer::Count(semaphore), 0u);
  EXPECT_EQ(Peer::WaiterCount(semaphore), 0u);
  EXPECT_FALSE(Peer::ClaimedOrHanded(semaphore));

  semaphore.Increment(4);
  semaphore.DecrementAtOnce(4);  // there at once: no wait
  semaphore.DecrementAtOnce(0);
  EXPECT_EQ(Peer::Count(semaphore), 0u);
}

// Two callers that each want three of five units, while the other two are
// held: with Decrement(3) each would keep what it took and might wait for
// ever on the other's; all at once, neither takes a unit while it waits, the
// three given back serve one of them whole, and its give-back the other.
TEST(SemaphoreAtOnceTest, WaitersHoldNoUnitsSoTheyCannotHoldEachOtherBack) {
  Semaphore semaphore(5);
  semaphore.Decrement(4);
  std::atomic<int> returned{0};
  auto takeThreeAndGiveThemBack = [&] {
    semaphore.DecrementAtOnce(3);
    returned.fetch_add(1);
  };
  PartnerThread first(takeThreeAndGiveThemBack);
  ASSERT_TRUE(WaitUntilWaiting(semaphore, first));
  PartnerThread second(takeThreeAndGiveThemBack);
  ASSERT_TRUE(WaitUntilWaiting(semaphore, second));
  EXPECT_EQ(Peer::Count(semaphore), 1u) << "neither waiter took the unit there is";

  semaphore.Increment(2);
  ASSERT_TRUE(WaitUntil([&] { return returned.load() == 1 && Peer::WaiterCount(semaphore) == 1; }));
  EXPECT_EQ(Peer::Count(semaphore), 0u);
  semaphore.Increment(3);  // the first one's give-back
  ASSERT_TRUE(WaitUntil([&] { return returned.load() == 2; }));
  first.Join();
  second.Join();
  EXPECT_EQ(Peer::Count(semaphore), 0u);
}

// A waiter that wants several units sleeps on top of one that wants a single
// unit. The newest first would wake the one that cannot use a single unit,
// which waits again, and the one below would sleep beside the unit: every
// unit given wakes them all instead, by each form of Increment.
TEST(SemaphoreAtOnceTest, AUnitReachesTheWaiterBelowOneThatWantsMore) {
  for (const char* form : {"Increment()", "release()", "Increment(1)"}) {
    SCOPED_TRACE(form);
    Semaphore semaphore;
    PartnerThread one([&] { semaphore.Decrement(); });
    ASSERT_TRUE(WaitUntilWaiting(semaphore, one));
    PartnerThread two([&] { semaphore.DecrementAtOnce(2); });
    ASSERT_TRUE(WaitUntilWaiting(semaphore, two));

    if (form[0] == 'r') {
      semaphore.release();
    } else if (form[10] == ')') {
      semaphore.Increment();
    } else {
      semaphore.Increment(1);
    }
    ASSERT_TRUE(WaitUntilDone(one));
    ASSERT_TRUE(WaitUntilWaiting(semaphore, two));
    EXPECT_EQ(Peer::Count(semaphore), 0u);
    semaphore.Increment(2);
    ASSERT_TRUE(WaitUntilDone(two));
    EXPECT_EQ(Peer::Count(semaphore), 0u);
    EXPECT_EQ(Peer::WaiterCount(semaphore), 0u);
  }
}

// Two threads relay single units so that one of them holds a unit at every
// moment: a unit goes back only while both hold one (one give-back at a
// time, by a compare-exchange on the count of units out), or once the other
// waits for one or none is there. Five units are then never there together,
// and a caller that wants all five at once is served only because, having
// waited a while, it claims the units given back and collects them.
TEST(SemaphoreAtOnceTest, ALargeTakeIsServedWhileSmallTakesAlwaysKeepAUnitOut) {
  Semaphore semaphore(5);
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> served{false};
  std::atomic<int> out{0};
  std::array<std::unique_ptr<PartnerThread>, 2> relay;
  auto runner = [&](std::size_t self) {
    while (!go.load()) std::this_thread::yield();
    const PartnerThread& other = *relay[1 - self];
    while (!stop.load()) {
      semaphore.Decrement();
      out.fetch_add(1);
      for (;;) {
        int seen = out.load();
        if (seen >= 2 && out.compare_exchange_weak(seen, seen - 1)) break;
        if (stop.load() || Peer::Count(semaphore) == 0 ||
            Peer::IsWaiting(semaphore, other.Self())) {
          out.fetch_sub(1);
          break;
        }
        std::this_thread::yield();
      }
      semaphore.Increment();
    }
  };
  relay[0] = std::make_unique<PartnerThread>([&] { runner(0); });
  relay[1] = std::make_unique<PartnerThread>([&] { runner(1); });
  go.store(true);
  ASSERT_TRUE(WaitUntil([&] { return out.load() != 0; }));
  PartnerThread large([&] {
    semaphore.DecrementAtOnce(5);
    served.store(true);
    semaphore.Increment(5);
  });
  EXPECT_TRUE(WaitUntil([&] { return served.load(); })) << "the large take was passed over";
  stop.store(true);
  large.Join();
  for (auto& thread : relay) thread->Join();
  EXPECT_EQ(Peer::Count(semaphore), 5u);
  EXPECT_FALSE(Peer::ClaimedOrHanded(semaphore));
}

// A timed call whose time runs out took nothing meanwhile, and leaves the
// count as it found it; one that finds its units takes them.
TEST(SemaphoreAtOnceTest, AllAtOnceForThatRunsOutTakesNoneAndLeavesTheCount) {
  Semaphore semaphore(2);
  std::atomic<int> result{-1};
  PartnerThread taker([&] { result.store(semaphore.DecrementAtOnceFor(3, 0.05) ? 1 : 0); });
  ASSERT_TRUE(WaitUntilDone(taker));
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(Peer::Count(semaphore), 2u) << "the units there were stay there";
  EXPECT_EQ(Peer::WaiterCount(semaphore), 0u);
  EXPECT_FALSE(Peer::ClaimedOrHanded(semaphore));
  EXPECT_TRUE(semaphore.DecrementAtOnceFor(2, 0.05));
  EXPECT_TRUE(semaphore.DecrementAtOnceFor(0, 0.0));
}

// How many waiters Increment(n) wakes: none for 0, the newest for 1, all for
// more. The monitor is held across the call, so the stack shows exactly whom
// the call popped before any woken thread could re-test and wait again.
struct WakeCase {
  unsigned long mUnits;
  std::size_t mLeftWaiting;
};

class IncrementWakeTest : public testing::TestWithParam<WakeCase> {};

TEST_P(IncrementWakeTest, WakesAsManyAsItsUnitsSay) {
  const WakeCase wake = GetParam();
  Semaphore semaphore;
  std::array<std::unique_ptr<PartnerThread>, 3> waiters;
  for (auto& waiter : waiters) {
    waiter = std::make_unique<PartnerThread>([&] { semaphore.Decrement(); });
    ASSERT_TRUE(WaitUntilWaiting(semaphore, *waiter));
  }
  {
    const qz_test::TriedHold hold(Peer::MonitorOf(semaphore));
    semaphore.Increment(wake.mUnits);
    EXPECT_EQ(Peer::WaiterCount(semaphore), wake.mLeftWaiting);
    if (wake.mLeftWaiting == 2) {
      EXPECT_FALSE(Peer::IsWaiting(semaphore, waiters[2]->Self())) << "the newest is woken";
    }
    EXPECT_EQ(Peer::Count(semaphore), wake.mUnits);
  }
  semaphore.Increment(3 - wake.mUnits);
  for (auto& waiter : waiters) ASSERT_TRUE(WaitUntilDone(*waiter));
  EXPECT_EQ(Peer::Count(semaphore), 0u);
}

INSTANTIATE_TEST_SUITE_P(Units, IncrementWakeTest,
                         testing::Values(WakeCase{0, 3}, WakeCase{1, 2}, WakeCase{2, 0},
                                         WakeCase{3, 0}),
                         [](const testing::TestParamInfo<WakeCase>& param) {
                           return std::to_string(param.param.mUnits) + "units";
                         });

// Two single increments in a row, before either woken thread has the monitor
// back. The first wakes the newest waiter; the second finds that one on its
// way and leaves the wake to it, and the woken thread, having taken its unit
// and seen one more beside a sleeper, passes the wake on. Both return: nobody
// sleeps beside a unit.
TEST(SemaphoreTest, BackToBackIncrementsWakeBothWaiters) {
  Semaphore semaphore;
  PartnerThread first([&] { semaphore.Decrement(); });
  ASSERT_TRUE(WaitUntilWaiting(semaphore, first));
  PartnerThread second([&] { semaphore.Decrement(); });
  ASSERT_TRUE(WaitUntilWaiting(semaphore, second));
  {
    // Holding the monitor keeps both woken threads from re-testing in between.
    const qz_test::TriedHold hold(Peer::MonitorOf(semaphore));
    semaphore.Increment();
    semaphore.Increment();
    EXPECT_FALSE(Peer::IsWaiting(semaphore, second.Self())) << "the newest is woken";
    EXPECT_TRUE(Peer::IsWaiting(semaphore, first.Self())) << "the second wake is passed on";
    EXPECT_EQ(Peer::Count(semaphore), 2u);
  }
  ASSERT_TRUE(WaitUntilDone(first));
  ASSERT_TRUE(WaitUntilDone(second));
  EXPECT_EQ(Peer::Count(semaphore), 0u);
  EXPECT_EQ(Peer::WaiterCount(semaphore), 0u);
}

TEST(SemaphoreTest, SingleIncrementWakesTheMostRecentWaiter) {
  Semaphore semaphore;
  ReturnOrder order;
  OlderAndNewer staged;
  ASSERT_TRUE(staged.Start(Peer::MonitorOf(semaphore), [&](int who) {
    semaphore.Decrement();
    order.Record(who);
  }));

  semaphore.Increment();
  ASSERT_TRUE(WaitUntilDone(staged.Newer()));
  EXPECT_TRUE(Peer::IsWaiting(semaphore, staged.Older().Self()));
  semaphore.Increment();
  ASSERT_TRUE(WaitUntilDone(staged.Older()));
  EXPECT_EQ(order.Get(), (std::vector<int>{2, 1}));
}

// A newcomer that finds a unit takes it, also while a woken waiter is on its
// way back; the woken waiter then waits again.
TEST(SemaphoreTest, NewcomerOvertakesAWokenWaiter) {
  Semaphore semaphore;
  PartnerThread waiter([&] { semaphore.Decrement(); });
  ASSERT_TRUE(WaitUntilWaiting(semaphore, waiter));
  {
    const qz_test::TriedHold hold(Peer::MonitorOf(semaphore));
    semaphore.Increment();
    semaphore.Decrement();  // the unit is there: taken without waiting
  }
  ASSERT_TRUE(WaitUntilWaiting(semaphore, waiter));
  EXPECT_EQ(Peer::Count(semaphore), 0u);
  semaphore.Increment();
  ASSERT_TRUE(WaitUntilDone(waiter));
}

// --- Semaphore: the maximum -------------------------------------------------------------

TEST(SemaphoreTest, IncrementStopsAtTheMaximumInsteadOfWrapping) {
  Semaphore semaphore(kMax - 1);
  semaphore.Increment();
  EXPECT_EQ(Peer::Count(semaphore), kMax);
  semaphore.Increment();
  EXPECT_EQ(Peer::Count(semaphore), kMax);
  semaphore.Increment(5);
  EXPECT_EQ(Peer::Count(semaphore), kMax);
  semaphore.Decrement(10);
  semaphore.Increment(std::numeric_limits<unsigned long>::max());
  EXPECT_EQ(Peer::Count(semaphore), kMax);
  // Every unit up to the maximum is still there to take.
  semaphore.Decrement(kMax);
  EXPECT_EQ(Peer::Count(semaphore), 0u);
}

TEST(SemaphoreTest, WideCountsWhereUnsignedLongIsWide) {
  if constexpr (sizeof(unsigned long) <= sizeof(std::uint32_t)) {
    GTEST_SKIP() << "unsigned long is 32-bit here";
  } else {
    const unsigned long beyond = static_cast<unsigned long>(kMax) + 2;
    Semaphore saturated(beyond);
    EXPECT_EQ(Peer::Count(saturated), kMax);

    // A request above the maximum is served over several rounds.
    PartnerThread taker([&] { saturated.Decrement(beyond); });
    ASSERT_TRUE(WaitUntilWaiting(saturated, taker));
    EXPECT_EQ(Peer::Count(saturated), 0u);
    saturated.Increment();
    ASSERT_TRUE(WaitUntilWaiting(saturated, taker));
    EXPECT_FALSE(taker.Done());
    saturated.Increment();
    ASSERT_TRUE(WaitUntilDone(taker));
    EXPECT_EQ(Peer::Count(saturated), 0u);
  }
}

// --- Semaphore: the standard shape's negative update ------------------------------------

// release(n) with n < 0 is the caller's mistake: the normal library drops it
// (the count as it was, the waiter asleep), the checked one stops on it
// (tests/checked). Cast to unsigned, it would read as a huge Increment.
TEST(SemaphoreTest, NegativeReleaseChangesNothingAndWakesNobody) {
#if defined(QZ_CHECKED)
  GTEST_SKIP() << "the checked build stops on a negative update (tests/checked)";
#endif
  for (const std::ptrdiff_t update :
       {std::ptrdiff_t{-1}, std::ptrdiff_t{-2}, std::numeric_limits<std::ptrdiff_t>::min()}) {
    SCOPED_TRACE(update);
    Semaphore semaphore(1);
    semaphore.release(update);
    ASSERT_EQ(Peer::Count(semaphore), 1u) << "no unit made";
    semaphore.acquire();

    PartnerThread waiter([&] { semaphore.acquire(); });
    ASSERT_TRUE(WaitUntilWaiting(semaphore, waiter));
    semaphore.release(update);
    // A wake would have popped the waiter within release itself.
    EXPECT_TRUE(Peer::IsWaiting(semaphore, waiter.Self()));
    EXPECT_EQ(Peer::Count(semaphore), 0u);
    semaphore.release();
    ASSERT_TRUE(WaitUntilDone(waiter));
    EXPECT_EQ(Peer::Count(semaphore), 0u);
  }
}

// --- Semaphore: units are conserved under contention -------------------------------------

struct TrafficCase {
  int mThreads;
  int mRounds;
};

class SemaphoreTrafficTest : public testing::TestWithParam<TrafficCase> {};

// Every thread takes k units and gives them back, in sizes 1..4, so at the
// end exactly the initial supply is left: a lost wake-up hangs (and the test's
// timeout fails it), a lost or invented unit shows in the count. A waiting
// Decrement keeps the units it took, so the supply is large enough that the
// waiters can never hold all of it between them (each holds at most 3).
TEST_P(SemaphoreTrafficTest, UnitsAreNeitherLostNorInvented) {
  const TrafficCase traffic = GetParam();
  const auto supply = static_cast<std::uint32_t>(3 * traffic.mThreads + 1);
  Semaphore semaphore(supply);
  std::vector<std::unique_ptr<PartnerThread>> threads;
  threads.reserve(static_cast<std::size_t>(traffic.mThreads));
  for (int t = 0; t < traffic.mThreads; ++t) {
    threads.push_back(std::make_unique<PartnerThread>([&, t] {
      for (int round = 0; round < traffic.mRounds; ++round) {
        const auto units = static_cast<unsigned long>((round + t) % 4 + 1);
        if (units == 1) {
          semaphore.Decrement();
          semaphore.Increment();
        } else {
          semaphore.Decrement(units);
          semaphore.Increment(units);
        }
      }
    }));
  }
  for (auto& thread : threads) thread->Join();
  EXPECT_EQ(Peer::Count(semaphore), supply);
  EXPECT_EQ(Peer::WaiterCount(semaphore), 0u);
}

INSTANTIATE_TEST_SUITE_P(Traffic, SemaphoreTrafficTest,
                         testing::Values(TrafficCase{2, 2000}, TrafficCase{4, 500},
                                         TrafficCase{8, 200}),
                         [](const testing::TestParamInfo<TrafficCase>& param) {
                           return std::to_string(param.param.mThreads) + "threads";
                         });

// --- Lock ------------------------------------------------------------------------------------

TEST(LockTest, NewLockIsTakenAtOnceAndASecondGetWaitsForPut) {
  Lock lock;
  EXPECT_FALSE(Peer::Held(lock));
  lock.Get();
  EXPECT_TRUE(Peer::Held(lock));

  PartnerThread second([&] { lock.Get(); });
  ASSERT_TRUE(WaitUntilWaiting(lock, second));
  // Put from this thread, not the one whose Get took the lock... the lock has
  // no owner, and the waiter gets it.
  lock.Put();
  ASSERT_TRUE(WaitUntilDone(second));
  EXPECT_TRUE(Peer::Held(lock));
  // ...and a Put from yet another thread frees it again.
  std::thread([&] { lock.Put(); }).join();
  EXPECT_FALSE(Peer::Held(lock));
}

TEST(LockTest, PutWakesTheMostRecentWaiter) {
  Lock lock;
  lock.Get();
  ReturnOrder order;
  OlderAndNewer staged;
  ASSERT_TRUE(staged.Start(Peer::MonitorOf(lock), [&](int who) {
    lock.Get();
    order.Record(who);
  }));

  lock.Put();
  ASSERT_TRUE(WaitUntilDone(staged.Newer()));
  EXPECT_TRUE(Peer::Held(lock));
  EXPECT_TRUE(Peer::IsWaiting(lock, staged.Older().Self()));
  lock.Put();
  ASSERT_TRUE(WaitUntilDone(staged.Older()));
  EXPECT_EQ(order.Get(), (std::vector<int>{2, 1}));
  lock.Put();
}

TEST(LockTest, PutOnAFreeLockLeavesItFree) {
#if defined(QZ_CHECKED)
  GTEST_SKIP() << "the checked build stops on a Put on a free lock (tests/checked)";
#endif
  Lock lock;
  lock.Put();
  lock.Put();
  EXPECT_FALSE(Peer::Held(lock));
  lock.Get();  // still an ordinary lock afterwards
  EXPECT_TRUE(Peer::Held(lock));
  lock.Put();
}

TEST(LockTest, NewcomerOvertakesAWokenWaiterWhichWaitsAgain) {
  Lock lock;
  lock.Get();
  PartnerThread waiter([&] { lock.Get(); });
  ASSERT_TRUE(WaitUntilWaiting(lock, waiter));
  {
    const qz_test::TriedHold hold(Peer::MonitorOf(lock));
    lock.Put();  // pops the waiter, which cannot re-test while we hold this
    lock.Get();  // free: taken at once
  }
  ASSERT_TRUE(WaitUntilWaiting(lock, waiter));
  EXPECT_TRUE(Peer::Held(lock));
  lock.Put();
  ASSERT_TRUE(WaitUntilDone(waiter));
  lock.Put();
}

// The lock is not recursive: a holder's second Get waits like anybody's, and
// returns when some other thread Puts the lock.
TEST(LockTest, HoldersSecondGetWaitsForAnotherThreadsPut) {
#if defined(QZ_CHECKED)
  GTEST_SKIP() << "the checked build stops on a holder's second Get (tests/checked)";
#endif
  Lock lock;
  std::atomic<bool> firstHeld{false};
  PartnerThread holder([&] {
    lock.Get();
    firstHeld.store(true);
    lock.Get();
  });
  ASSERT_TRUE(WaitUntilWaiting(lock, holder));
  EXPECT_TRUE(firstHeld.load());
  lock.Put();
  ASSERT_TRUE(WaitUntilDone(holder));
  EXPECT_TRUE(Peer::Held(lock));
  lock.Put();
}

// --- Mutual exclusion under contention, for every lock-like type of the family -------------

struct LockAdapter {
  Lock mLock;
  void Acquire() { mLock.Get(); }
  void Release() { mLock.Put(); }
  QzLightThread::Monitor& MonitorOf() { return Peer::MonitorOf(mLock); }
  bool ClaimedOrHanded() { return Peer::ClaimedOrHanded(mLock); }
  void ExpectPristine() {
    EXPECT_FALSE(Peer::Held(mLock));
    EXPECT_FALSE(Peer::ClaimedOrHanded(mLock));
    EXPECT_EQ(Peer::WaiterCount(mLock), 0u);
  }
};

struct BinarySemaphoreAdapter {
  Semaphore mSemaphore{1};
  void Acquire() { mSemaphore.Decrement(); }
  void Release() { mSemaphore.Increment(); }
  QzLightThread::Monitor& MonitorOf() { return Peer::MonitorOf(mSemaphore); }
  bool ClaimedOrHanded() { return Peer::ClaimedOrHanded(mSemaphore); }
  void ExpectPristine() {
    EXPECT_EQ(Peer::Count(mSemaphore), 1u);
    EXPECT_FALSE(Peer::ClaimedOrHanded(mSemaphore));
    EXPECT_EQ(Peer::WaiterCount(mSemaphore), 0u);
  }
};

struct WriterAdapter {
  QzLightThread::ReadWriteLock mLock;
  void Acquire() { mLock.GetWriter(); }
  void Release() { mLock.PutWriter(); }
  QzLightThread::Monitor& MonitorOf() { return Peer::MonitorOf(mLock); }
  void ExpectPristine() {
    EXPECT_EQ(Peer::Readers(mLock), 0);
    EXPECT_FALSE(Peer::Writer(mLock));
    EXPECT_EQ(Peer::WaiterCount(mLock), 0u);
  }
};

struct ContentionCase {
  int mThreads;
  int mIterations;
  int mWorkInside;
};

constexpr std::array<ContentionCase, 3> kContention{{{2, 3000, 0}, {4, 1000, 32}, {8, 300, 0}}};

template <typename Adapter>
class MutualExclusionTest : public testing::Test {};

using LockLikeTypes = testing::Types<LockAdapter, BinarySemaphoreAdapter, WriterAdapter>;
TYPED_TEST_SUITE(MutualExclusionTest, LockLikeTypes);

// Threads increment a plain counter inside the lock, and do some work there;
// a second holder would lose increments (and ThreadSanitizer would report the
// race).
TYPED_TEST(MutualExclusionTest, CountsEveryIncrementAndEndsPristine) {
  for (const ContentionCase& contention : kContention) {
    SCOPED_TRACE(testing::Message()
                 << contention.mThreads << " threads x " << contention.mIterations << ", work "
                 << contention.mWorkInside);
    TypeParam lock;
    long counter = 0;
    int inside = 0;
    bool overlapped = false;
    std::vector<std::unique_ptr<PartnerThread>> threads;
    threads.reserve(static_cast<std::size_t>(contention.mThreads));
    for (int t = 0; t < contention.mThreads; ++t) {
      threads.push_back(std::make_unique<PartnerThread>([&] {
        for (int i = 0; i < contention.mIterations; ++i) {
          lock.Acquire();
          if (++inside != 1) overlapped = true;
          for (int w = 0; w < contention.mWorkInside; ++w) counter += w & 1;
          ++counter;
          --inside;
          lock.Release();
        }
      }));
    }
    for (auto& thread : threads) thread->Join();
    const long workCount = contention.mWorkInside / 2;
    EXPECT_EQ(counter,
              static_cast<long>(contention.mThreads) * contention.mIterations * (1 + workCount));
    EXPECT_FALSE(overlapped);
    lock.ExpectPristine();
  }
}

// --- One wake on its way at a time, and the overtaken waiter, for Lock and a one-unit
// Semaphore ---------------------------------------------------------------------------------

template <typename Adapter>
class OneHolderWakeTest : public testing::Test {
 protected:
  // Gives the lock back and takes it again at once, while holding its monitor:
  // the give wakes the newest waiter, which cannot re-test before the hold
  // ends and then finds the lock taken again, so it waits again, on top.
  void GiveAndTakeBackUnderTheMonitor() {
    const qz_test::TriedHold hold(mLock.MonitorOf());
    mLock.Release();
    // Free, and taken at once, unless a waiter that left the stack overtaken
    // and runs for the lock got in first (its give then wakes this thread).
    mLock.Acquire();
  }

  bool ClaimedOrHanded() { return mLock.ClaimedOrHanded(); }

  // Wakes the newer of two waiters until the older one, overtaken, claims;
  // then the next give is handed to the older one, and the newer goes last.
  void ExpectTheOvertakenWaiterHandedTheNextGive() {
    auto& lock = mLock;
    QzLightThread::Monitor& monitor = lock.MonitorOf();
    lock.Acquire();
    ReturnOrder order;
    OlderAndNewer staged;
    ASSERT_TRUE(staged.Start(monitor, TakeAndRecordIn(order)));
    PartnerThread& older = staged.Older();
    PartnerThread& newer = staged.Newer();

    // Wakes go to the newest waiter, the newer thread, ahead of the older one,
    // until the older one has seen enough of them and claims: it leaves the
    // stack and waits, awake, for the next give. Not before it has been
    // overtaken by 16 wakes. A claim made while a give is under way is served
    // by that give: the test's take-back then waits, and the older thread
    // records itself first.
    const auto patience = std::chrono::steady_clock::now() + qz_test::kPatience;
    auto OlderClaimed = [&] {
      return (ClaimedOrHanded() && !MonitorTestPeer::IsWaiting(monitor, older.Self())) ||
             !order.Get().empty();
    };
    int wakes = 0;
    while (!OlderClaimed()) {
      ASSERT_LT(std::chrono::steady_clock::now(), patience) << "the overtaken waiter never claims";
      GiveAndTakeBackUnderTheMonitor();
      ++wakes;
      ASSERT_TRUE(WaitUntil([&] {
        return MonitorTestPeer::WaiterCount(monitor) == 2 || OlderClaimed();
      })) << "after wake "
          << wakes;
    }
    EXPECT_GE(wakes, 16) << "a waiter overtaken by fewer wakes stays where it is";
    // The newer thread, woken by the last give, finds the lock taken again and
    // goes back to sleep; then the give is handed to the older thread (unless
    // it has had the lock already), and the newer one goes last either way.
    ASSERT_TRUE(WaitUntil(
        [&] { return MonitorTestPeer::IsWaiting(monitor, newer.Self()) || !order.Get().empty(); }));
    lock.Release();
    ASSERT_TRUE(WaitUntilDone(older));
    ASSERT_TRUE(WaitUntilDone(newer));
    EXPECT_EQ(order.Get(), (std::vector<int>{1, 2}));
    lock.ExpectPristine();
  }

  // A waiter's body: takes the lock, records who it is in `order` and gives
  // the lock back.
  auto TakeAndRecordIn(ReturnOrder& order) {
    return [this, &order](int who) {
      mLock.Acquire();
      order.Record(who);
      mLock.Release();
    };
  }

  Adapter mLock;
};

using OneHolderTypes = testing::Types<LockAdapter, BinarySemaphoreAdapter>;
TYPED_TEST_SUITE(OneHolderWakeTest, OneHolderTypes);

// While a woken waiter has not yet come back to re-test, a second give wakes
// nobody else: the woken thread takes the lock if it finds it free, and if it
// finds it taken it waits again and the taker's give wakes it. Either way a
// waiter is served by the next give, and waking more would only send them
// back to sleep.
TYPED_TEST(OneHolderWakeTest, GiveWhileAWokenWaiterIsOnItsWayWakesNobodyElse) {
  auto& lock = this->mLock;
  lock.Acquire();
  ReturnOrder order;
  OlderAndNewer staged;
  ASSERT_TRUE(staged.Start(lock.MonitorOf(), this->TakeAndRecordIn(order)));
  PartnerThread& older = staged.Older();
  PartnerThread& newer = staged.Newer();
  {
    const qz_test::TriedHold hold(lock.MonitorOf());
    lock.Release();  // wakes the newest; it re-tests once this hold ends
    EXPECT_FALSE(MonitorTestPeer::IsWaiting(lock.MonitorOf(), newer.Self()));
    lock.Acquire();
    lock.Release();  // the woken one is still on its way: the older one sleeps on
    EXPECT_TRUE(MonitorTestPeer::IsWaiting(lock.MonitorOf(), older.Self()));
    EXPECT_EQ(MonitorTestPeer::WaiterCount(lock.MonitorOf()), 1u);
  }
  // The newer one finds the lock free and takes it; its give wakes the older.
  ASSERT_TRUE(WaitUntilDone(older));
  ASSERT_TRUE(WaitUntilDone(newer));
  EXPECT_EQ(order.Get(), (std::vector<int>{2, 1}));
  lock.ExpectPristine();
}

// Waiters are woken newest first, so under steady traffic the oldest one would
// never be reached. A waiter that has seen many wakes go to others while it
// slept takes itself off the stack and claims the next give-back, which is
// handed to it directly: the lock (or the unit) never becomes free for the
// threads that run for it, and the newer waiter stays asleep until the older
// one gives back in turn. (Test peers read the stack and the word; nothing
// here depends on how long any step takes: the older waiter looks now and
// then by itself, and the test waits until it has.)
TYPED_TEST(OneHolderWakeTest, WaiterOvertakenByManyWakesIsHandedTheNextGive) {
  this->ExpectTheOvertakenWaiterHandedTheNextGive();
}

// The claim clock counts milliseconds in 32 bits, which wrap every 49.7 days:
// one that reads a quarter of a wrap before the monitor's next-claim mark (a
// monitor that never had a claim, on a machine up for 37 days; one whose last
// claim was 37 days ago) forbids no claim.
TYPED_TEST(OneHolderWakeTest, AClaimClockFarFromItsMarkForbidsNoClaim) {
  // The library's clock is the monotonic clock of steady_clock on Linux; on
  // another system the mark is merely somewhere else, which forbids no claim
  // either.
  const auto nowMs =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  const std::uint32_t mark = nowMs + (1u << 30);
  MonitorTestPeer::SetNextClaimMs(this->mLock.MonitorOf(), mark);
  this->ExpectTheOvertakenWaiterHandedTheNextGive();
  // The overtaken waiter claimed (each claim moves the mark), rather than
  // winning a race for the lock now and then.
  EXPECT_NE(MonitorTestPeer::NextClaimMs(this->mLock.MonitorOf()), mark) << "no claim was made";
}

}  // namespace
