// SPDX-License-Identifier: Apache-2.0
// The platform layer's time limits: deadlines on the monotonic clock, the
// recursive lock's try and timed enter, and the wake semaphore's timed wait
// with a unit already there.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/build_kind.h"
#include "support/latch.h"
#include "support/scoped_lock.h"
#include "support/taken_elsewhere.h"
#include "support/wait_until.h"

namespace {

namespace platform = qz::platform;
using qz_test::ScopedLock;
using qz_test::WaitUntil;

constexpr std::int64_t kMillisecond = 1000000;

// --- Deadlines -----------------------------------------------------------------------

TEST(Deadline, LimitsThatOnlyTryAreNow) {
  // NaN is in the list because it compares false with everything: a check such as seconds <= 0
  // alone would let it through to the arithmetic.
  for (double seconds : {0.0, -1.0, -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(seconds);
    // The deadline must lie between two clock readings taken around the call, so the check needs
    // no tolerance, however long the thread is paused in between.
    const std::int64_t before = platform::MonotonicNanoseconds();
    const std::int64_t deadline = platform::DeadlineAfter(seconds);
    const std::int64_t after = platform::MonotonicNanoseconds();
    EXPECT_GE(deadline, before);
    EXPECT_LE(deadline, after);
  }
}

TEST(Deadline, InfinityAndLimitsBeyondTheClockMeanNoDeadline) {
  EXPECT_EQ(platform::DeadlineAfter(std::numeric_limits<double>::infinity()),
            platform::kNoDeadline);
  EXPECT_EQ(platform::DeadlineAfter(1e300), platform::kNoDeadline);
  // The product is 1e19 seconds, or 1e28 ns, while an int64 ends near 9.2e18. Converting a double
  // that is out of range is undefined in C++, so such a limit has to be caught before the
  // conversion.
  EXPECT_EQ(platform::DeadlineAfter(1e10 * 1e9), platform::kNoDeadline);
}

TEST(Deadline, FiniteLimitIsThatFarFromTheCall) {
  const std::int64_t before = platform::MonotonicNanoseconds();
  const std::int64_t deadline = platform::DeadlineAfter(1.5);
  const std::int64_t after = platform::MonotonicNanoseconds();
  // 1.5 s is 1500 * 1000000 = 1500000000 ns, which a double holds exactly, so the bounds need no
  // allowance for rounding.
  EXPECT_GE(deadline, before + 1500 * kMillisecond);
  EXPECT_LE(deadline, after + 1500 * kMillisecond);
}

TEST(Deadline, MonotonicClockNeverGoesBack) {
  std::int64_t last = platform::MonotonicNanoseconds();
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t now = platform::MonotonicNanoseconds();
    // Equal readings pass, since two calls may fall within one tick of the clock.
    EXPECT_GE(now, last);
    last = now;
  }
}

// --- Wake semaphore: a unit there is taken even past the deadline ----------------------

TEST(WakeSemaphoreUntil, UnitThereIsTakenAfterTheDeadlineAndNoneIsMade) {
  platform::WakeSemaphore* semaphore = platform::WakeSemaphoreCreate();
  ASSERT_NE(semaphore, nullptr);
  // With a deadline already past, each wait below is a mere poll: it reports whether a unit was
  // there.
  const std::int64_t past = platform::MonotonicNanoseconds() - kMillisecond;
  EXPECT_FALSE(platform::WakeSemaphoreWaitUntil(semaphore, past));
  platform::WakeSemaphoreRelease(semaphore);
  EXPECT_TRUE(platform::WakeSemaphoreWaitUntil(semaphore, past));
  EXPECT_FALSE(platform::WakeSemaphoreWaitUntil(semaphore, past)) << "the unit was taken";
  // This deadline lies ahead, so the call really waits and runs out; it also shows that the failed
  // polls left no unit behind.
  EXPECT_FALSE(platform::WakeSemaphoreWaitUntil(
      semaphore, platform::MonotonicNanoseconds() + 2 * kMillisecond));

  std::atomic<bool> waiting{false};
  std::atomic<int> taken{-1};
  std::thread waiter([&] {
    // Raised before the wait, so the release may come before or after the waiter sleeps. Both
    // orders must end with the unit taken, because a unit released early is kept.
    waiting.store(true);
    taken.store(platform::WakeSemaphoreWaitUntil(semaphore, platform::kNoDeadline) ? 1 : 0);
  });
  ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
  platform::WakeSemaphoreRelease(semaphore);
  // The join comes before the close, so that no thread is still in a wait on the semaphore when it
  // goes.
  waiter.join();
  EXPECT_EQ(taken.load(), 1);
  platform::WakeSemaphoreClose(semaphore);
}

// --- Recursive lock: TryEnter and EnterUntil ------------------------------------------------

// Whether another thread can take the lock now, through the given attempt.
template <typename Attempt>
bool TakenElsewhere(ScopedLock& lock, Attempt attempt) {
  return qz_test::TakenElsewhere(attempt, [&] { lock.Leave(); });
}

TEST(RecursiveLockTimed, TryEnterTakesAFreeLockOrOneLevelMoreAndFailsElsewhere) {
  ScopedLock lock;
  ASSERT_TRUE(lock.TryEnter());
  EXPECT_EQ(lock.Holder(), platform::LockHolder::Caller);
  EXPECT_TRUE(lock.TryEnter()) << "the holder takes one level more";
  // The limit is already reached when the call looks at it, yet the holder succeeds, as it has
  // nothing to wait for. Three levels are now held.
  EXPECT_TRUE(lock.EnterUntil(platform::MonotonicNanoseconds())) << "and one more, at once";
  EXPECT_FALSE(TakenElsewhere(lock, [&] { return lock.TryEnter(); }));
  EXPECT_FALSE(TakenElsewhere(
      lock, [&] { return lock.EnterUntil(platform::MonotonicNanoseconds() + 2 * kMillisecond); }));
  EXPECT_EQ(lock.Holder(), platform::LockHolder::Caller) << "the failed tries took nothing";
  // Two of the three levels go here; the third must still keep other threads out.
  lock.Leave();
  lock.Leave();
  EXPECT_FALSE(TakenElsewhere(lock, [&] { return lock.TryEnter(); })) << "one level left";
  lock.Leave();
  EXPECT_EQ(lock.Holder(), platform::LockHolder::Nobody);
  EXPECT_TRUE(TakenElsewhere(lock, [&] { return lock.TryEnter(); }));
  // Without a deadline this would hang if the attempt before it had not given the lock back.
  EXPECT_TRUE(TakenElsewhere(lock, [&] { return lock.EnterUntil(platform::kNoDeadline); }));
}

TEST(RecursiveLockTimed, EnterUntilIsReleasedByTheHoldersLastLeave) {
  ScopedLock lock;
  lock.Enter();
  lock.Enter();
  std::atomic<bool> calling{false};
  std::atomic<int> entered{-1};
  std::thread waiter([&] {
    calling.store(true);
    // A limit of 60 s, far longer than the test should need, so that a success comes from the last
    // Leave.
    const bool taken = lock.EnterUntil(platform::MonotonicNanoseconds() + 60000 * kMillisecond);
    entered.store(taken ? 1 : 0);
    if (taken) lock.Leave();
  });
  ASSERT_TRUE(WaitUntil([&] { return calling.load(); }));
  lock.Leave();
  // Holds whether or not the waiter has reached the lock yet: it stores a result only after
  // EnterUntil returns.
  EXPECT_EQ(entered.load(), -1) << "one level is still held";
  lock.Leave();
  waiter.join();
  EXPECT_EQ(entered.load(), 1);
  EXPECT_EQ(lock.Holder(), platform::LockHolder::Nobody);
}

// Untimed waiters and one with tiny deadlines share the lock; a timed waiter
// that a Leave woke and that gives up passes the wake on, so nobody is left
// asleep beside the free lock once the traffic stops.
TEST(RecursiveLockTimed, TimedWaiterNeverStrandsTheOthers) {
  constexpr int kUntimed = 3;
  const long rounds = qz_test::ScaledCount(20000, 1000);
  ScopedLock lock;
  long inside = 0;  // plain: only the lock keeps it consistent
  std::atomic<long> timedIn{0};
  std::vector<std::atomic<bool>> done(kUntimed + 1);
  qz_test::Latch start(kUntimed + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kUntimed; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (long round = 0; round < rounds; ++round) {
        lock.Enter();
        ++inside;
        lock.Leave();
      }
      done[static_cast<std::size_t>(t)].store(true);
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (long round = 0; round < rounds; ++round) {
      // The limits cycle through 0, 5000, 10000 and 15000 ns, mixing instant tries with waits that
      // may run out at about the time of a wake. A failed try holds nothing, so it must skip both
      // the count and the Leave.
      if (!lock.EnterUntil(platform::MonotonicNanoseconds() + (round % 4) * 5000)) continue;
      ++inside;
      timedIn.fetch_add(1);
      lock.Leave();
    }
    done[kUntimed].store(true);
  });
  // Polls flags instead of joining at once, since a join on a stranded thread would never return
  // and the failure would go unreported.
  const bool finished = WaitUntil([&] {
    for (const auto& flag : done) {
      if (!flag.load()) return false;
    }
    return true;
  });
  if (!finished) {
    for (auto& thread : threads) thread.detach();
    FAIL() << "a waiter sleeps beside the free lock";
  }
  for (auto& thread : threads) thread.join();
  // With 20000 rounds the untimed threads add 60000, plus one for each timed success. Two holders
  // at once could lose an increment and leave the sum short.
  EXPECT_EQ(inside, kUntimed * rounds + timedIn.load());
  EXPECT_EQ(lock.Holder(), platform::LockHolder::Nobody);
}

}  // namespace
