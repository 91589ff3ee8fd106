// SPDX-License-Identifier: Apache-2.0
// The Linux backend's queued lock, stressed where a timed enter runs out just
// as a Leave takes its waiter out of the queue. The Leave dequeues the oldest
// waiter under the queue lock, lets the queue lock go and only then signals
// it; a waiter whose time ran out meanwhile takes the queue lock and must
// decide from the queue, not from its signal (still 0 in that window),
// whether it was taken out: taken out, it has been handed the woken bit and
// must pass it on; still queued, it leaves the queue itself.
//
// Each round, the test's thread holds the lock while a timed waiter (and in
// some rounds an untimed one behind it) sleeps in the queue, then leaves the
// lock at about the moment the timed waiter's time runs out: where the
// previous rounds saw that waiter come back from its time-out, give or take a
// few microseconds, so the rounds keep landing in the window however late
// the machine's timers fire. That aim only makes the window likely; nothing
// asserted depends on it. After each round every thread has got in (a timed
// waiter that ran out enters once more without a limit) and the lock is as a
// free lock with nobody waiting is: its state word 0, its queue empty,
// nobody counted asleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/linux/queued_lock.h"
#include "platform/platform.h"
#include "stress/stress_support.h"
#include "support/blocked_thread.h"
#include "support/build_kind.h"
#include "support/scoped_lock.h"

namespace {

namespace platform = qz::platform;
using qz_test::LockSleepers;
using qz_test::ScopedLock;

constexpr std::int64_t kMicrosecond = 1000;

// What a timed waiter's round came to.
enum class Outcome : int { Pending, InBeforeItsDeadline, InAfterItsDeadline, TimedOut };

// The lock as the backend keeps it. Read once no thread is inside the lock
// (after the round's threads are joined), so the plain queue link is settled.
struct LockState {
  std::uint32_t mState;
  bool mQueueEmpty;
  platform::HolderId mOwner;
};

LockState StateOf(const ScopedLock& lock) {
  const platform::FutexRecursiveLock& raw = platform::AsLock(lock.Record());
  return {raw.mState.load(std::memory_order_acquire), raw.mTail == nullptr,
          raw.mOwner.load(std::memory_order_acquire)};
}

// Waits until `condition` holds. The scenario's watchdog fails a round whose
// threads never get there, so the wait needs no bound of its own.
template <typename Condition>
void Await(Condition condition) {
  while (!condition()) std::this_thread::yield();
}

TEST(QueuedLockTimedEnterStress, TimeRunningOutAsALeaveDequeuesLeavesTheQueueSound) {
  // Natively a round takes some 100 us; the sanitizers and the emulator make
  // each step several times dearer, so their rounds are fewer and their
  // limits longer (the waiter must be asleep in the queue before its time
  // runs out for the round to count).
  const long rounds = qz_test::ScaledCount(6000, 600);
  const std::int64_t shortestLimit = qz_test::ScaledCount(60, 600) * kMicrosecond;
  const auto limitSpread = static_cast<std::uint32_t>(qz_test::ScaledCount(60, 600) * kMicrosecond);
  const char* const name = "queued lock, timed enter running out as a Leave dequeues";
  qz_stress::Announce(name, 2);
  qz_stress::Watchdog watchdog(name, std::chrono::seconds(30));
  qz_stress::Random random(qz_stress::Seed(), 0);
  ScopedLock lock;
  long counts[4] = {};
  // How long after its deadline the timed waiter is expected back from a
  // time-out: the last one seen, and later after each round it got in first.
  std::int64_t lateness = 0;
  const std::uint64_t ran = qz_stress::Rounds(
      watchdog, static_cast<std::uint64_t>(rounds), [&](std::uint64_t round, std::uint64_t) {
        const bool untimedBehind = round % 4 == 3;
        const std::int64_t limit = shortestLimit + random.Between(0, limitSpread);
        const std::int64_t jitter = random.Between(0, 4 * kMicrosecond);
        lock.Enter();
        std::atomic<std::int64_t> deadline{0};
        std::atomic<int> outcome{static_cast<int>(Outcome::Pending)};
        std::atomic<std::int64_t> returnedAt{0};
        std::thread timed([&] {
          const std::int64_t until = platform::MonotonicNanoseconds() + limit;
          deadline.store(until);
          const bool in = lock.EnterUntil(until);
          const std::int64_t now = platform::MonotonicNanoseconds();
          returnedAt.store(now);
          if (in) {
            outcome.store(static_cast<int>(now < until ? Outcome::InBeforeItsDeadline
                                                       : Outcome::InAfterItsDeadline));
          } else {
            outcome.store(static_cast<int>(Outcome::TimedOut));
            lock.Enter();  // it gets in all the same, without a limit
          }
          lock.Leave();
        });
        const auto timedBack = [&] { return outcome.load() != static_cast<int>(Outcome::Pending); };
        // The timed waiter is asleep in the queue, or its time ran out before
        // it got there (the round then only checks the lock).
        Await([&] { return LockSleepers(lock.Record()) == 1 || timedBack(); });
        std::thread untimed;
        if (untimedBehind) {
          untimed = std::thread([&] {
            lock.Enter();
            lock.Leave();
          });
          // Asleep behind the timed waiter; or that one's time ran out first
          // and it is on its way back in, which leaves the round nothing to aim at.
          Await([&] { return LockSleepers(lock.Record()) == 2 || timedBack(); });
        }
        // Leave about when the timed waiter comes back from its time-out.
        Await([&] { return deadline.load() != 0; });
        const std::int64_t aim = deadline.load() + lateness - 2 * kMicrosecond + jitter;
        while (platform::MonotonicNanoseconds() < aim) platform::CpuPause(1);
        lock.Leave();
        timed.join();
        if (untimed.joinable()) untimed.join();
        const auto came = static_cast<Outcome>(outcome.load());
        ++counts[static_cast<int>(came)];
        if (came == Outcome::TimedOut) lateness = returnedAt.load() - deadline.load();
        // In first: aim later next round, by a little once past the deadline,
        // so that the aim keeps to the edge where the time-outs begin.
        if (came == Outcome::InBeforeItsDeadline) lateness += 4 * kMicrosecond;
        if (came == Outcome::InAfterItsDeadline) lateness += kMicrosecond / 2;
        const LockState state = StateOf(lock);
        ASSERT_EQ(state.mState, 0u) << "round " << round << ": held, queued, woken or "
                                    << "queue-locked (1, 2, 4, 8) with nobody inside the lock";
        ASSERT_TRUE(state.mQueueEmpty) << "round " << round << ": a record left in the queue";
        ASSERT_EQ(state.mOwner, platform::kNoHolder) << "round " << round;
        ASSERT_EQ(LockSleepers(lock.Record()), 0u) << "round " << round;
        ASSERT_EQ(lock.Holder(), platform::LockHolder::Nobody) << "round " << round;
      });
  qz_stress::Report(
      name, std::to_string(ran) + " rounds, " +
                std::to_string(counts[static_cast<int>(Outcome::InBeforeItsDeadline)]) +
                " in before the deadline, " +
                std::to_string(counts[static_cast<int>(Outcome::InAfterItsDeadline)]) +
                " in after it, " + std::to_string(counts[static_cast<int>(Outcome::TimedOut)]) +
                " timed out");
}

}  // namespace
