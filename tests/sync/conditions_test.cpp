// SPDX-License-Identifier: Apache-2.0
// SharedCondition, ExclusiveCondition and HoldConditionClear: what Get does to
// a ready condition of each kind, whom each Put wakes and in what order,
// Clear racing with woken waiters, states other than the two named ones, and
// the guard's clear-then-put through the condition's own Put.
#include <gtest/gtest.h>
#include <qzthread/sync/conditions.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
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
using HoldConditionClear = QzLightThread::HoldConditionClear;

using qz_test::kCopyable;
using qz_test::kMovable;
static_assert(!kCopyable<SharedCondition> && !kMovable<SharedCondition>,
              "a shared condition cannot be copied");
static_assert(!kCopyable<ExclusiveCondition> && !kMovable<ExclusiveCondition>,
              "an exclusive condition cannot be copied");
static_assert(!kCopyable<HoldConditionClear> && !kMovable<HoldConditionClear>,
              "a guard cannot be copied");
static_assert(std::is_abstract_v<Condition>, "Condition leaves Put and Get to its kinds");
static_assert(!std::is_convertible_v<Condition::State, SharedCondition>,
              "a state does not turn into a condition by accident");

using qz_test::ReturnOrder;

// --- Both kinds: what the constructor's state lets through -------------------------------

template <typename Kind>
class ConditionKindTest : public testing::Test {};
using Kinds = testing::Types<SharedCondition, ExclusiveCondition>;
TYPED_TEST_SUITE(ConditionKindTest, Kinds);

// Whether a Get makes the condition NotReady again.
template <typename Kind>
constexpr bool Consumes() {
  return std::is_same_v<Kind, ExclusiveCondition>;
}

TYPED_TEST(ConditionKindTest, BuiltWithoutAStateGetWaitsForPut) {
  TypeParam condition;
  EXPECT_FALSE(condition.IsReady());
  EXPECT_EQ(Peer::StateOf(condition), Condition::NotReady);
  PartnerThread waiter([&] { condition.Get(); });
  ASSERT_TRUE(WaitUntilWaiting(condition, waiter));
  condition.Put();
  ASSERT_TRUE(WaitUntilDone(waiter));
  EXPECT_EQ(condition.IsReady(), !Consumes<TypeParam>());
}

// Ready from the constructor lets the first Get through; an exclusive one is
// consumed by it, so IsReady is false and the next Get waits.
TYPED_TEST(ConditionKindTest, BuiltReadyLetsTheFirstGetThrough) {
  TypeParam condition(Condition::Ready);
  EXPECT_TRUE(condition.IsReady());
  condition.Get();
  EXPECT_EQ(condition.IsReady(), !Consumes<TypeParam>());

  PartnerThread second([&] { condition.Get(); });
  if (Consumes<TypeParam>()) {
    ASSERT_TRUE(WaitUntilWaiting(condition, second));
    condition.Put();
  }
  ASSERT_TRUE(WaitUntilDone(second));
}

// A state other than the two named ones counts as ready for Get but not for
// IsReady; an exclusive Get stores NotReady over it.
TYPED_TEST(ConditionKindTest, OtherStateValuesPassGetButAreNotReady) {
  for (const int raw : {2, -1, 0x7fffffff}) {
    SCOPED_TRACE(testing::Message() << "state " << raw);
    const auto state = static_cast<Condition::State>(raw);
    TypeParam condition(state);
    EXPECT_FALSE(condition.IsReady());
    condition.Get();
    EXPECT_EQ(Peer::StateOf(condition), Consumes<TypeParam>() ? Condition::NotReady : state);
    EXPECT_FALSE(condition.IsReady());
  }
}

// Clear on a condition with waiters wakes nobody, also on a ready one.
TYPED_TEST(ConditionKindTest, ClearWakesNobody) {
  TypeParam condition;
  PartnerThread waiter([&] { condition.Get(); });
  ASSERT_TRUE(WaitUntilWaiting(condition, waiter));
  {
    // Held across the Clear: a wake would pop the waiter within Clear itself.
    const qz_test::TriedHold hold(Peer::MonitorOf(condition));
    condition.Clear();
    EXPECT_TRUE(Peer::IsWaiting(condition, waiter.Self()));
  }
  EXPECT_FALSE(condition.IsReady());
  condition.Put();
  ASSERT_TRUE(WaitUntilDone(waiter));

  TypeParam ready(Condition::Ready);
  ready.Clear();
  EXPECT_FALSE(ready.IsReady());
}

// A waiter woken by Put may find a Clear came first: it waits again.
TYPED_TEST(ConditionKindTest, ClearBeforeTheWokenWaiterReturnsMakesItWaitAgain) {
  TypeParam condition;
  PartnerThread waiter([&] { condition.Get(); });
  ASSERT_TRUE(WaitUntilWaiting(condition, waiter));
  {
    const qz_test::TriedHold hold(Peer::MonitorOf(condition));
    condition.Put();
    EXPECT_EQ(Peer::WaiterCount(condition), 0u);
    condition.Clear();
  }
  ASSERT_TRUE(WaitUntilWaiting(condition, waiter));
  EXPECT_FALSE(condition.IsReady());
  condition.Put();
  ASSERT_TRUE(WaitUntilDone(waiter));
}

// --- SharedCondition -----------------------------------------------------------------------

TEST(SharedConditionTest, StaysReadyForEveryGetUntilCleared) {
  SharedCondition condition;
  condition.Put();
  for (int i = 0; i < 3; ++i) condition.Get();
  EXPECT_TRUE(condition.IsReady());
  condition.Put();  // not counted: still just ready
  EXPECT_EQ(Peer::StateOf(condition), Condition::Ready);

  condition.Clear();
  PartnerThread waiter([&] { condition.Get(); });
  ASSERT_TRUE(WaitUntilWaiting(condition, waiter));
  condition.Put();
  ASSERT_TRUE(WaitUntilDone(waiter));
}

TEST(SharedConditionTest, PutReleasesEveryWaiter) {
  SharedCondition condition;
  std::array<std::unique_ptr<PartnerThread>, 3> waiters;
  for (auto& waiter : waiters) {
    waiter = std::make_unique<PartnerThread>([&] { condition.Get(); });
    ASSERT_TRUE(WaitUntilWaiting(condition, *waiter));
  }
  {
    const qz_test::TriedHold hold(Peer::MonitorOf(condition));
    condition.Put();
    EXPECT_EQ(Peer::WaiterCount(condition), 0u) << "one Put wakes them all";
  }
  for (auto& waiter : waiters) ASSERT_TRUE(WaitUntilDone(*waiter));
  EXPECT_TRUE(condition.IsReady());
}

// --- ExclusiveCondition --------------------------------------------------------------------

// Three waiters: each Put releases the one that began waiting last, and
// leaves the others waiting on a condition that is NotReady again.
TEST(ExclusiveConditionTest, EachPutReleasesTheNewestWaiterAlone) {
  ExclusiveCondition condition;
  ReturnOrder order;
  std::array<std::unique_ptr<PartnerThread>, 3> waiters;
  for (std::size_t i = 0; i < 3; ++i) {
    waiters[i] = std::make_unique<PartnerThread>([&, i] {
      condition.Get();
      order.Record(static_cast<int>(i) + 1);
    });
    ASSERT_TRUE(WaitUntilWaiting(condition, *waiters[i]));
  }

  for (std::size_t released = 1; released <= 3; ++released) {
    SCOPED_TRACE(testing::Message() << "Put " << released);
    PartnerThread& newest = *waiters[3 - released];
    {
      const qz_test::TriedHold hold(Peer::MonitorOf(condition));
      condition.Put();
      EXPECT_FALSE(Peer::IsWaiting(condition, newest.Self()));
      EXPECT_EQ(Peer::WaiterCount(condition), 3 - released) << "one Put wakes one waiter";
    }
    ASSERT_TRUE(WaitUntilDone(newest));
    EXPECT_FALSE(condition.IsReady());
    for (std::size_t older = 0; older < 3 - released; ++older) {
      EXPECT_TRUE(Peer::IsWaiting(condition, waiters[older]->Self()));
    }
  }
  EXPECT_EQ(order.Get(), (std::vector<int>{3, 2, 1}));
}

// Puts are not counted: two in a row let one Get through, and the next waits.
TEST(ExclusiveConditionTest, TwoPutsWithoutAGetLetOneGetThrough) {
  ExclusiveCondition condition;
  condition.Put();
  condition.Put();
  condition.Get();
  EXPECT_FALSE(condition.IsReady());
  PartnerThread second([&] { condition.Get(); });
  ASSERT_TRUE(WaitUntilWaiting(condition, second));
  condition.Put();
  ASSERT_TRUE(WaitUntilDone(second));
  EXPECT_FALSE(condition.IsReady());
}

// A newcomer's Get may consume the Put meant for a woken waiter, which then
// waits again, on top of the stack.
TEST(ExclusiveConditionTest, NewcomerConsumesThePutAndTheWokenWaiterWaitsAgain) {
  ExclusiveCondition condition;
  PartnerThread waiter([&] { condition.Get(); });
  ASSERT_TRUE(WaitUntilWaiting(condition, waiter));
  {
    const qz_test::TriedHold hold(Peer::MonitorOf(condition));
    condition.Put();
    condition.Get();  // ready: consumed at once
  }
  ASSERT_TRUE(WaitUntilWaiting(condition, waiter));
  EXPECT_FALSE(condition.IsReady());
  condition.Put();
  ASSERT_TRUE(WaitUntilDone(waiter));
}

// Two threads hand a turn back and forth through two exclusive conditions:
// every Put is consumed by exactly one Get, so a lost wake-up hangs (and the
// test's timeout fails it) and a doubled one breaks the alternation.
TEST(ExclusiveConditionTest, PingPongAlternatesWithoutLosingATurn) {
  constexpr int kRounds = 2000;
  ExclusiveCondition ping;
  ExclusiveCondition pong;
  int turn = 0;  // plain: the hand-off through the conditions orders it
  bool alternated = true;
  PartnerThread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      ping.Get();
      if (turn != 2 * i + 1) alternated = false;
      ++turn;
      pong.Put();
    }
  });
  QzLightThread::InitializePartner();
  for (int i = 0; i < kRounds; ++i) {
    if (turn != 2 * i) alternated = false;
    ++turn;
    ping.Put();
    pong.Get();
  }
  partner.Join();
  EXPECT_TRUE(alternated);
  EXPECT_EQ(turn, 2 * kRounds);
}

// --- HoldConditionClear ------------------------------------------------------------------

TEST(HoldConditionClearTest, SharedConditionIsClearedForTheScopeAndPutAtItsEnd) {
  SharedCondition condition(Condition::Ready);
  std::array<std::unique_ptr<PartnerThread>, 2> waiters;
  {
    HoldConditionClear guard(condition);
    EXPECT_FALSE(condition.IsReady());
    for (auto& waiter : waiters) {
      waiter = std::make_unique<PartnerThread>([&] { condition.Get(); });
      ASSERT_TRUE(WaitUntilWaiting(condition, *waiter));
    }
  }
  for (auto& waiter : waiters) ASSERT_TRUE(WaitUntilDone(*waiter));
  EXPECT_TRUE(condition.IsReady());
}

// The guard does not restore the earlier state: a NotReady condition is
// ready after the scope.
TEST(HoldConditionClearTest, NotReadyConditionIsReadyAfterTheScope) {
  SharedCondition condition;
  { HoldConditionClear guard(condition); }
  EXPECT_TRUE(condition.IsReady());
}

TEST(HoldConditionClearTest, ExclusiveWaiterStaysBlockedForTheScopeAndConsumesItsEnd) {
  ExclusiveCondition condition;
  PartnerThread waiter([&] { condition.Get(); });
  ASSERT_TRUE(WaitUntilWaiting(condition, waiter));
  {
    HoldConditionClear guard(condition);
    EXPECT_TRUE(Peer::IsWaiting(condition, waiter.Self()));
  }
  ASSERT_TRUE(WaitUntilDone(waiter));
  EXPECT_FALSE(condition.IsReady());
}

// Another thread's Put inside the scope takes effect at once; the guard's own
// Put at the end follows regardless.
TEST(HoldConditionClearTest, PutInsideTheScopeCountsAndTheGuardPutsAgain) {
  ExclusiveCondition condition(Condition::Ready);
  {
    HoldConditionClear guard(condition);
    EXPECT_FALSE(condition.IsReady());
    std::thread([&] { condition.Put(); }).join();
    EXPECT_TRUE(condition.IsReady());
    condition.Get();
    EXPECT_FALSE(condition.IsReady());
  }
  EXPECT_TRUE(condition.IsReady());
}

// A condition of the application's own kind: the guard ends through its Put.
// Condition's destructor is not virtual, so the warning about that is
// silenced here, as an application deriving its own kind has to.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class CountingCondition : public Condition {
 public:
  void Put() override {
    QzLightThread::Synchronize hold(mMonitor);
    mState = Ready;
    ++mPuts;
    mMonitor.NotifyAll();
  }
  void Get() override {
    QzLightThread::Synchronize hold(mMonitor);
    while (mState == NotReady) mMonitor.Wait();
  }
  int Puts() {
    QzLightThread::Synchronize hold(mMonitor);
    return mPuts;
  }

 private:
  int mPuts = 0;
};
#pragma GCC diagnostic pop

TEST(HoldConditionClearTest, EndsThroughTheConditionsOwnPut) {
  CountingCondition condition;
  {
    HoldConditionClear guard(condition);
    EXPECT_EQ(condition.Puts(), 0);
  }
  EXPECT_EQ(condition.Puts(), 1);
  EXPECT_TRUE(condition.IsReady());
}

}  // namespace
