// SPDX-License-Identifier: Apache-2.0
// Monitor's waits with a predicate: Wait(pred), WaitFor(limit, pred) and
// WaitUntil(deadline, pred) for every kind of limit. They return at once when
// the predicate holds, wake and re-test until it does, return its last value
// when the time runs out, only test it for a limit already past, never
// stretch their deadline, call the predicate with the monitor held and give
// the caller its depth back.
#include <gtest/gtest.h>
#include <qzthread/sync/monitor.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>

#include "support/blocked_thread.h"
#include "support/monitor_peer.h"
#include "support/partner_thread.h"
#include "support/sync_names.h"
#include "support/wait_until.h"

namespace {

using namespace qz_test::sync_names;
using namespace std::chrono_literals;
using Predicate = std::function<bool()>;

// One way of calling a predicate wait: its name, and the call. Untimed forms
// return true, as Wait(pred) returns only once pred() is true.
struct Form {
  const char* mName;
  bool (*mCall)(Monitor& monitor, const Predicate& pred);
};

std::ostream& operator<<(std::ostream& out, const Form& form) { return out << form.mName; }

std::string FormName(const ::testing::TestParamInfo<Form>& named) { return named.param.mName; }

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Forms whose limit is far off: each returns only once pred() is true.
const Form kLongForms[] = {
    {"Wait",
     [](Monitor& m, const Predicate& p) {
       m.Wait(p);
       return true;
     }},
    {"WaitForSeconds", [](Monitor& m, const Predicate& p) { return m.WaitFor(3600.0, p); }},
    {"WaitForInfinity", [](Monitor& m, const Predicate& p) { return m.WaitFor(kInfinity, p); }},
    {"WaitForDuration", [](Monitor& m, const Predicate& p) { return m.WaitFor(1h, p); }},
    {"WaitUntilSteadyClock",
     [](Monitor& m, const Predicate& p) {
       return m.WaitUntil(std::chrono::steady_clock::now() + 1h, p);
     }},
    {"WaitUntilSystemClock",
     [](Monitor& m, const Predicate& p) {
       return m.WaitUntil(std::chrono::system_clock::now() + 1h, p);
     }},
};

// Forms whose limit has passed at the call, or is none: each only tests pred().
const Form kPastForms[] = {
    {"WaitForZeroSeconds", [](Monitor& m, const Predicate& p) { return m.WaitFor(0.0, p); }},
    {"WaitForNegativeSeconds", [](Monitor& m, const Predicate& p) { return m.WaitFor(-1.0, p); }},
    {"WaitForNaN", [](Monitor& m, const Predicate& p) { return m.WaitFor(std::nan(""), p); }},
    {"WaitForZeroDuration", [](Monitor& m, const Predicate& p) { return m.WaitFor(0ms, p); }},
    {"WaitForNegativeDuration", [](Monitor& m, const Predicate& p) { return m.WaitFor(-5s, p); }},
    {"WaitUntilSteadyClockPast",
     [](Monitor& m, const Predicate& p) {
       return m.WaitUntil(std::chrono::steady_clock::now() - 1s, p);
     }},
    {"WaitUntilSystemClockPast",
     [](Monitor& m, const Predicate& p) {
       return m.WaitUntil(std::chrono::system_clock::now() - 1h, p);
     }},
};

// Forms with a short limit that nobody's Notify ends: each waits the limit out.
const Form kShortForms[] = {
    {"WaitForSeconds", [](Monitor& m, const Predicate& p) { return m.WaitFor(0.002, p); }},
    {"WaitForDuration", [](Monitor& m, const Predicate& p) { return m.WaitFor(2ms, p); }},
    {"WaitUntilSteadyClock",
     [](Monitor& m, const Predicate& p) {
       return m.WaitUntil(std::chrono::steady_clock::now() + 2ms, p);
     }},
    {"WaitUntilSystemClock",
     [](Monitor& m, const Predicate& p) {
       return m.WaitUntil(std::chrono::system_clock::now() + 2ms, p);
     }},
};

// A predicate over a counter: counts its calls, notes whether each found the
// monitor held by its caller, and is true from call `trueFrom` on (never
// for 0).
struct CountingPredicate {
  Monitor& mMonitor;
  int mTrueFrom;
  std::atomic<int> mCalls{0};
  std::atomic<bool> mAlwaysHeld{true};

  Predicate AsFunction() {
    return [this] {
      if (!mMonitor.IsHeldByCaller()) mAlwaysHeld.store(false);
      const int call = mCalls.fetch_add(1) + 1;
      return mTrueFrom != 0 && call >= mTrueFrom;
    };
  }
};

// --- Already true ---------------------------------------------------------------

class PredicateAlreadyTrue : public ::testing::TestWithParam<Form> {};

TEST_P(PredicateAlreadyTrue, ReturnsTrueAfterOneTestAtTheCallersDepth) {
  ASSERT_TRUE(QzLightThread::InitializePartner());
  Monitor monitor;
  CountingPredicate pred{monitor, 1};
  monitor.Enter();
  monitor.Enter();
  EXPECT_TRUE(GetParam().mCall(monitor, pred.AsFunction()));
  EXPECT_EQ(pred.mCalls.load(), 1);
  EXPECT_TRUE(pred.mAlwaysHeld.load());
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 2U);
  monitor.Exit();
  monitor.Exit();
}

INSTANTIATE_TEST_SUITE_P(LongLimits, PredicateAlreadyTrue, ::testing::ValuesIn(kLongForms),
                         FormName);
INSTANTIATE_TEST_SUITE_P(PastLimits, PredicateAlreadyTrue, ::testing::ValuesIn(kPastForms),
                         FormName);

// --- Woken until true --------------------------------------------------------------

class PredicateWokenUntilTrue : public ::testing::TestWithParam<Form> {};

// A Notify that leaves the state false sends the waiter back to sleep; the
// one after the state came true lets it return, holding the monitor at its
// old depth.
TEST_P(PredicateWokenUntilTrue, ReTestsOnEveryWakeAndReturnsOnceTrue) {
  Monitor monitor;
  std::atomic<int> level{0};
  std::atomic<int> tests{0};
  std::atomic<bool> alwaysHeld{true};
  std::atomic<bool> result{false};
  std::atomic<std::uint32_t> depthOnReturn{0};
  std::atomic<bool> heldOnReturn{false};
  PartnerThread waiter([&] {
    Synchronize outer(monitor);
    Synchronize inner(monitor);
    result.store(GetParam().mCall(monitor, [&] {
      if (!monitor.IsHeldByCaller()) alwaysHeld.store(false);
      tests.fetch_add(1);
      return level.load() >= 2;
    }));
    depthOnReturn.store(MonitorTestPeer::EnterCount(monitor));
    heldOnReturn.store(monitor.IsHeldByCaller());
  });
  const QzLightThread* self = waiter.Self();
  auto asleepAfter = [&](int count) {
    return WaitUntil(
        [&] { return tests.load() == count && MonitorTestPeer::IsWaiting(monitor, self); });
  };
  ASSERT_TRUE(asleepAfter(1));
  {
    Synchronize hold(monitor);
    level.store(1);
    monitor.Notify();
  }
  // Still false: the waiter tests it once more and sleeps again.
  ASSERT_TRUE(asleepAfter(2));
  {
    Synchronize hold(monitor);
    level.store(2);
    monitor.Notify();
  }
  ASSERT_TRUE(WaitUntilDone(waiter));
  EXPECT_TRUE(result.load());
  EXPECT_EQ(tests.load(), 3);
  EXPECT_TRUE(alwaysHeld.load());
  EXPECT_EQ(depthOnReturn.load(), 2U);
  EXPECT_TRUE(heldOnReturn.load());
}

INSTANTIATE_TEST_SUITE_P(LongLimits, PredicateWokenUntilTrue, ::testing::ValuesIn(kLongForms),
                         FormName);

// --- Limits in the past --------------------------------------------------------------

class PredicatePastLimit : public ::testing::TestWithParam<Form> {};

// A limit already past only tests the predicate: false after one test, and
// the monitor is never left, so a thread queued for it is still outside.
TEST_P(PredicatePastLimit, FalseAfterOneTestWithoutLeavingTheMonitor) {
  ASSERT_TRUE(QzLightThread::InitializePartner());
  Monitor monitor;
  CountingPredicate pred{monitor, 0};
  std::atomic<bool> otherGotIn{false};
  monitor.Enter();
  PartnerThread other([&] {
    Synchronize hold(monitor);
    otherGotIn.store(true);
  });
  ASSERT_TRUE(WaitUntil([&] { return qz_test::LockSleepers(monitor) == 1; }));
  EXPECT_FALSE(GetParam().mCall(monitor, pred.AsFunction()));
  EXPECT_EQ(pred.mCalls.load(), 1);
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 1U);
  EXPECT_EQ(qz_test::LockSleepers(monitor), 1U) << "the queued thread was never let in";
  EXPECT_FALSE(otherGotIn.load());
  monitor.Exit();
  ASSERT_TRUE(WaitUntilDone(other));
  EXPECT_TRUE(otherGotIn.load());
}

INSTANTIATE_TEST_SUITE_P(PastLimits, PredicatePastLimit, ::testing::ValuesIn(kPastForms), FormName);

// --- The value at the deadline --------------------------------------------------------

// A predicate that nothing makes true, or that is true from its `trueFrom`th
// test, with nobody notifying: the form waits its limit out and returns what
// the predicate says after it.
struct AtDeadline {
  const char* mName;
  int mTrueFrom;
  bool mExpected;
};

std::ostream& operator<<(std::ostream& out, const AtDeadline& row) { return out << row.mName; }

const AtDeadline kAtDeadline[] = {
    {"NeverTrue", 0, false},
    {"TrueWhenTestedAfterTheTimeOut", 2, true},
};

class PredicateAtDeadline : public ::testing::TestWithParam<std::tuple<Form, AtDeadline>> {};

TEST_P(PredicateAtDeadline, ReturnsThePredicatesValueAfterTheLastWait) {
  ASSERT_TRUE(QzLightThread::InitializePartner());
  const auto& [form, row] = GetParam();
  Monitor monitor;
  CountingPredicate pred{monitor, row.mTrueFrom};
  Synchronize outer(monitor);
  Synchronize inner(monitor);
  Synchronize innermost(monitor);
  EXPECT_EQ(form.mCall(monitor, pred.AsFunction()), row.mExpected);
  // Tested before the first wait and once after the last: at least twice.
  EXPECT_GE(pred.mCalls.load(), 2);
  if (row.mTrueFrom != 0) {
    EXPECT_EQ(pred.mCalls.load(), row.mTrueFrom);
  }
  EXPECT_TRUE(pred.mAlwaysHeld.load());
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 3U);
  EXPECT_FALSE(MonitorTestPeer::IsWaiting(monitor, &QzLightThread::CurrentThread()));
}

INSTANTIATE_TEST_SUITE_P(ShortLimits, PredicateAtDeadline,
                         ::testing::Combine(::testing::ValuesIn(kShortForms),
                                            ::testing::ValuesIn(kAtDeadline)),
                         [](const ::testing::TestParamInfo<std::tuple<Form, AtDeadline>>& named) {
                           return std::string(std::get<0>(named.param).mName) + "_" +
                                  std::get<1>(named.param).mName;
                         });

// --- One deadline for every re-wait ---------------------------------------------------

class PredicateDeadlineNotStretched : public ::testing::TestWithParam<Form> {};

// A notifier that wakes the waiter again and again, never making the
// predicate true: were each re-wait given the whole limit anew, the waiter
// would never return; waiting on one deadline, it returns false.
TEST_P(PredicateDeadlineNotStretched, NotifiesThatLeaveItFalseDoNotPostponeTheEnd) {
  Monitor monitor;
  std::atomic<int> tests{0};
  std::atomic<bool> result{true};
  PartnerThread waiter([&] {
    Synchronize hold(monitor);
    result.store(GetParam().mCall(monitor, [&] {
      tests.fetch_add(1);
      return false;
    }));
  });
  const QzLightThread* self = waiter.Self();
  PartnerThread notifier([&] {
    while (!waiter.Done()) {
      Synchronize hold(monitor);
      if (MonitorTestPeer::IsWaiting(monitor, self)) monitor.Notify();
    }
  });
  ASSERT_TRUE(WaitUntilDone(waiter));
  ASSERT_TRUE(WaitUntilDone(notifier));
  EXPECT_FALSE(result.load());
  EXPECT_GE(tests.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(ShortLimits, PredicateDeadlineNotStretched,
                         ::testing::ValuesIn(kShortForms), FormName);

// --- The overloads ------------------------------------------------------------------

// A monitor that records which Wait its callers reach instead of waiting.
class RecordingMonitor : public Monitor {
 public:
  using Monitor::Wait;
  void Wait(double /*seconds*/) override { ++mSecondsWaits; }
  void Wait() override { ++mPlainWaits; }
  int mSecondsWaits = 0;
  int mPlainWaits = 0;
};

// A number, of any type, still picks the form in seconds; a predicate waits
// through the virtual Wait(), once per false test.
TEST(PredicateWaitOverloads, ANumberIsSecondsAndAPredicateWaitsThroughTheVirtualWait) {
  RecordingMonitor monitor;
  Synchronize hold(monitor);
  monitor.Wait(2.5);
  monitor.Wait(0);
  monitor.Wait(3.0F);
  EXPECT_EQ(monitor.mSecondsWaits, 3);
  EXPECT_EQ(monitor.mPlainWaits, 0);
  int calls = 0;
  monitor.Wait([&] { return ++calls == 3; });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(monitor.mPlainWaits, 2);
  EXPECT_EQ(monitor.mSecondsWaits, 3);
  // A function pointer and an object whose call returns a convertible type.
  static bool ready = true;
  monitor.Wait(+[] { return ready; });
  struct Flag {
    int operator()() const { return 1; }
  };
  monitor.Wait(Flag{});
  EXPECT_EQ(monitor.mPlainWaits, 2);
}

}  // namespace
