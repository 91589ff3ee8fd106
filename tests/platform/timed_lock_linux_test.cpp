// SPDX-License-Identifier: Apache-2.0
// The Linux backend's recursive lock: its timed enter and its queue: a waiter whose time
// runs out unlinks itself from the queue wherever it stands, and the others
// still get the lock in their order; nobody is left asleep once it is free,
// also when the time of a waiter that a Leave took out of the queue runs out
// before it tries the lock again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_seam.h"
#include "platform/linux/queued_lock.h"
#include "platform/platform.h"
#include "support/blocked_thread.h"
#include "support/held_at_stop.h"
#include "support/scoped_lock.h"
#include "support/wait_until.h"

namespace {

namespace platform = qz::platform;
using qz::platform::seam::Stop;
using qz_test::HeldAtStop;
using qz_test::LockSleepers;
using qz_test::ScopedLock;
using qz_test::WaitUntil;

constexpr int kQueued = 3;

class TimedWaiterInTheQueue : public ::testing::TestWithParam<int> {};

// The test's thread holds the lock while three threads queue up, one after
// the other, each asleep before the next starts; the one at the parameter's
// place waits with a time limit and gives up while the lock is still held.
// Then the lock is freed: the others get it oldest first.
TEST_P(TimedWaiterInTheQueue, LeavesAndTheOthersGetTheLockInTurn) {
  const int timedPlace = GetParam();
  ScopedLock lock;
  lock.Enter();
  std::mutex orderMutex;
  std::vector<int> order;
  std::atomic<int> timedResult{-1};
  std::vector<std::thread> threads;
  for (int place = 0; place < kQueued; ++place) {
    threads.emplace_back([&, place] {
      if (place == timedPlace) {
        // Long enough to be seen asleep in the queue first, as a rule; it
        // gives up either way, since the lock stays held until it has.
        const bool taken =
            lock.EnterUntil(platform::MonotonicNanoseconds() + std::int64_t{300} * 1000000);
        timedResult.store(taken ? 1 : 0);
        if (taken) lock.Leave();
        return;
      }
      lock.Enter();
      {
        std::lock_guard hold(orderMutex);
        order.push_back(place);
      }
      lock.Leave();
    });
    // Every thread started so far sleeps in the queue, or is the timed one
    // and has given up.
    ASSERT_TRUE(WaitUntil([&] {
      const std::uint32_t gaveUp = timedResult.load() != -1 ? 1 : 0;
      return LockSleepers(lock.Record()) + gaveUp == static_cast<std::uint32_t>(place + 1);
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return timedResult.load() != -1; }));
  EXPECT_EQ(timedResult.load(), 0);
  // The others still sleep in the queue.
  EXPECT_EQ(LockSleepers(lock.Record()), static_cast<std::uint32_t>(kQueued - 1));
  lock.Leave();
  for (auto& thread : threads) thread.join();
  std::vector<int> expected;
  for (int place = 0; place < kQueued; ++place) {
    if (place != timedPlace) expected.push_back(place);
  }
  EXPECT_EQ(order, expected) << "the queue kept its order around the one that left";
  EXPECT_EQ(lock.Holder(), platform::LockHolder::Nobody);
}

std::string PlaceName(const ::testing::TestParamInfo<int>& place) {
  static const char* const kNames[] = {"Oldest", "Middle", "Newest"};
  return kNames[place.param];
}

INSTANTIATE_TEST_SUITE_P(Places, TimedWaiterInTheQueue, ::testing::Values(0, 1, 2), PlaceName);

// A timed waiter alone in the queue leaves it empty: the holder's Leave then
// finds nobody, and the lock is free for anybody at once.
TEST(TimedWaiterAlone, LeavesAnEmptyQueueBehind) {
  ScopedLock lock;
  lock.Enter();
  std::atomic<int> result{-1};
  std::thread waiter(
      [&] { result.store(lock.EnterUntil(platform::MonotonicNanoseconds() + 2000000) ? 1 : 0); });
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  lock.Leave();
  EXPECT_EQ(lock.Holder(), platform::LockHolder::Nobody);
  bool taken = false;
  std::thread other([&] {
    taken = lock.TryEnter();
    if (taken) lock.Leave();
  });
  other.join();
  EXPECT_TRUE(taken);
}

// A timed waiter, the oldest in the queue, that the holder's Leave takes out
// of it: the Leave sets kWoken, so that Leaves wake nobody else while the
// woken waiter is on its way, counting on it to pass the wake on. The waiter
// is held at the stop before it tries the lock again, while the test takes
// the lock back, and goes on with its time run out: it finds the lock taken
// and gives up. Its give-up must hand kWoken back, so that the test's next
// Leave wakes the waiter queued behind it, within that Leave.
TEST(WokenTimedWaiter, GivesUpAndTheNextLeaveWakesTheWaiterBehindIt) {
  ScopedLock lock;
  std::atomic<int> timedResult{-1};
  std::atomic<bool> untimedIn{false};
  std::optional<std::jthread> timed;  // joined once the stop below has let go
  std::optional<std::jthread> untimed;
  HeldAtStop stop(Stop::WokenLockWaiterRetries);
  lock.Enter();
  timed.emplace([&] {
    // A limit it never reaches by itself: the stop runs its time out.
    const bool taken =
        lock.EnterUntil(platform::MonotonicNanoseconds() + std::int64_t{3600} * 1000000000);
    timedResult.store(taken ? 1 : 0);
    if (taken) lock.Leave();
  });
  ASSERT_TRUE(WaitUntil([&] { return LockSleepers(lock.Record()) == 1; }));
  untimed.emplace([&] {
    lock.Enter();
    untimedIn.store(true);
    lock.Leave();
  });
  ASSERT_TRUE(WaitUntil([&] { return LockSleepers(lock.Record()) == 2; }));

  lock.Leave();  // takes the oldest, the timed waiter, out of the queue
  ASSERT_TRUE(stop.WaitUntilHeld());
  EXPECT_EQ(LockSleepers(lock.Record()), 1u) << "the untimed waiter still sleeps";
  EXPECT_TRUE(lock.TryEnter()) << "the lock is free while the woken waiter is held";
  stop.Release();
  ASSERT_TRUE(WaitUntil([&] { return timedResult.load() != -1; }));
  EXPECT_EQ(timedResult.load(), 0) << "the woken waiter found the lock taken and its time run out";

  lock.Leave();
  const bool woken = LockSleepers(lock.Record()) == 0;
  EXPECT_TRUE(woken) << "the untimed waiter sleeps on beside a free lock: kWoken was kept";
  if (!woken) {
    // Hands the stale kWoken back for the give-up and leaves again, so that
    // the test ends.
    platform::AsLock(const_cast<platform::RecursiveLockRecord&>(lock.Record()))
        .mState.fetch_and(~platform::kWoken);
    lock.Enter();
    lock.Leave();
  }
  ASSERT_TRUE(WaitUntil([&] { return untimedIn.load(); }));
  untimed.reset();
  EXPECT_EQ(lock.Holder(), platform::LockHolder::Nobody);
}

}  // namespace
