// SPDX-License-Identifier: Apache-2.0
// The standard library's lock shapes over the library's locks: std::lock_guard,
// std::unique_lock (with try_to_lock and try_lock_for), std::scoped_lock over
// several locks taken in opposite orders, std::shared_lock over the
// read-write lock, std::condition_variable_any waiting with our locks, the
// semaphore driven by code written for std::counting_semaphore; and the
// library's own scope guards, which give back on the way out of an exception.
#include <gtest/gtest.h>
#include <qzthread/lightthread/light_thread.h>
#include <qzthread/locks/forbid_permit.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/latch.h"
#include "support/partner_thread.h"
#include "support/sync_names.h"
#include "support/sync_peer.h"
#include "support/taken_elsewhere.h"
#include "support/wait_until.h"

namespace {

using namespace qz_test::sync_names;
using qz_test::FreeElsewhere;

using namespace std::chrono_literals;

// --- std::lock_guard and std::unique_lock over every exclusive lock -------------------

template <typename Mutex>
class StandardShapes : public ::testing::Test {};
using ExclusiveLocks =
    ::testing::Types<CriticalSection, Monitor, Lock, QzMutexSemaphore, ReadWriteLock>;
// Each test below is compiled and run once per listed type, so every type must offer lock, unlock,
// try_lock, try_lock_for and try_lock_until. ReadWriteLock takes part through its writer side.
TYPED_TEST_SUITE(StandardShapes, ExclusiveLocks);

TYPED_TEST(StandardShapes, LockGuardHoldsForItsScope) {
  TypeParam lock;
  {
    std::lock_guard hold(lock);
    // The check has to come from another thread: a Monitor lets its owner enter again, so a try
    // made here would succeed and prove nothing.
    EXPECT_FALSE(FreeElsewhere(lock));
  }
  EXPECT_TRUE(FreeElsewhere(lock));
}

TYPED_TEST(StandardShapes, UniqueLockTriesAndTimesOutWhileAnotherThreadHolds) {
  TypeParam lock;
  // The hold belongs to another thread because the tries below run on this one, and a recursive
  // lock would let its own holder in.
  qz_test::HeldElsewhere holder([&] { lock.lock(); }, [&] { lock.unlock(); });
  {
    std::unique_lock tried(lock, std::try_to_lock);
    EXPECT_FALSE(tried.owns_lock());
    // A duration selects try_lock_for and a time point try_lock_until. A unique_lock that failed
    // owns nothing and unlocks nothing when destroyed, so three of them can stand over the same
    // lock in one scope.
    std::unique_lock timed(lock, 2ms);
    EXPECT_FALSE(timed.owns_lock());
    std::unique_lock untilLater(lock, std::chrono::steady_clock::now() + 2ms);
    EXPECT_FALSE(untilLater.owns_lock());
  }
  holder.Release();
  {
    std::unique_lock tried(lock, std::try_to_lock);
    EXPECT_TRUE(tried.owns_lock());
    // The unlock must come before the timed try, since a unique_lock that already owns its mutex
    // throws std::system_error when asked to lock again. The 60 s are not used up: the lock is
    // free, so the call succeeds without waiting.
    tried.unlock();
    EXPECT_TRUE(tried.try_lock_for(60s));
    EXPECT_TRUE(tried.owns_lock());
  }
  EXPECT_TRUE(FreeElsewhere(lock));
}

// std::scoped_lock over three different locks: threads name them in opposite
// orders, and std::lock's try-and-back-off keeps them out of a deadlock.
TEST(StandardScopedLock, ThreeLocksInOppositeOrdersFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  Lock lock;
  CriticalSection section;
  QzMutexSemaphore forbid;
  ReadWriteLock readWrite;
  long counter = 0;  // plain: the locks keep it consistent
  qz_test::Latch start(kThreads);
  std::vector<std::unique_ptr<PartnerThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop goes on changing it while the thread runs.
    // Everything else is captured by reference, so the locks, the counter and the latch are
    // declared before the vector and outlive it.
    threads.push_back(std::make_unique<PartnerThread>([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        if (t % 2 == 0) {
          std::scoped_lock hold(lock, section, forbid);
          ++counter;
        } else if (round % 2 == 0) {
          std::scoped_lock hold(forbid, section, lock);
          ++counter;
        } else {
          // This branch holds two locks while it waits for two more. No cycle forms, because the
          // other branches take all their locks in one std::lock, which lets go of what it has
          // before it blocks on another. All three branches end up holding lock, section and
          // forbid, which is what makes the plain increment exclusive.
          std::scoped_lock hold(readWrite, lock);
          std::scoped_lock inner(section, forbid);
          ++counter;
        }
      }
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return qz_test::AllDone(threads); })) << "deadlocked";
  threads.clear();
  // Widening one factor first makes the product a long: 4 threads of 2000 rounds give 8000. Two
  // increments that overlapped could lose one and leave the sum short.
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_TRUE(FreeElsewhere(lock));
  EXPECT_TRUE(FreeElsewhere(section));
  EXPECT_TRUE(FreeElsewhere(forbid));
  EXPECT_TRUE(FreeElsewhere(readWrite));
}

// --- std::shared_lock over the read-write lock -------------------------------------------

TEST(StandardSharedLock, ReadersShareAndKeepTheWriterOut) {
  ReadWriteLock lock;
  {
    std::shared_lock reading(lock);
    EXPECT_EQ(Peer::Readers(lock), 1);
    std::thread other([&] {
      std::shared_lock alsoReading(lock, std::try_to_lock);
      EXPECT_TRUE(alsoReading.owns_lock()) << "readers share";
      EXPECT_EQ(Peer::Readers(lock), 2);
      // Two readers hold the lock here, one of them this very thread, so the writer's try must
      // fail and not turn the shared hold into an exclusive one.
      std::unique_lock writing(lock, std::try_to_lock);
      EXPECT_FALSE(writing.owns_lock());
      std::unique_lock timedWriting(lock, 2ms);
      EXPECT_FALSE(timedWriting.owns_lock());
    });
    other.join();
    // The other reader's hold ended with its thread's function, so after the join the count has
    // gone from 2 back to 1: the failed writers changed nothing.
    EXPECT_EQ(Peer::Readers(lock), 1);
  }
  EXPECT_EQ(Peer::Readers(lock), 0);
  {
    std::unique_lock writing(lock);
    std::thread other([&] {
      std::shared_lock reading(lock, std::try_to_lock);
      EXPECT_FALSE(reading.owns_lock());
      std::shared_lock timedReading(lock, 2ms);
      EXPECT_FALSE(timedReading.owns_lock());
      std::shared_lock untilLater(lock, std::chrono::steady_clock::now() + 2ms);
      EXPECT_FALSE(untilLater.owns_lock());
    });
    other.join();
  }
  EXPECT_FALSE(Peer::Writer(lock));
  EXPECT_EQ(Peer::Readers(lock), 0);
}

// --- std::condition_variable_any over our locks -------------------------------------------

template <typename Mutex>
class StandardConditionVariable : public ::testing::Test {};
using WaitLocks = ::testing::Types<Lock, CriticalSection, Monitor, QzMutexSemaphore>;
// std::condition_variable_any needs just lock and unlock from what it is given, here a
// std::unique_lock over each of these types.
TYPED_TEST_SUITE(StandardConditionVariable, WaitLocks);

TYPED_TEST(StandardConditionVariable, HandsItemsFromProducerToConsumer) {
  constexpr int kItems = 500;
  TypeParam lock;
  // One condition serves both directions, an item to take and room to add. Each side therefore
  // wakes everyone and tests its own predicate again, under the lock, before going on.
  std::condition_variable_any changed;
  std::vector<int> queue;  // guarded by lock
  long sum = 0;
  std::thread consumer([&] {
    for (int taken = 0; taken < kItems; ++taken) {
      std::unique_lock hold(lock);
      changed.wait(hold, [&] { return !queue.empty(); });
      sum += queue.back();
      queue.pop_back();
      changed.notify_all();
    }
  });
  for (int item = 1; item <= kItems; ++item) {
    std::unique_lock hold(lock);
    // At most four items are queued, so the producer has to wait for the consumer again and again,
    // and both sides of the handover get exercised.
    changed.wait(hold, [&] { return queue.size() < 4; });
    queue.push_back(item);
    changed.notify_all();
  }
  consumer.join();
  // Items leave from the back, so their order is not fixed, but their sum is: 500 * 501 / 2 =
  // 125250. The join above makes it sound to read sum and queue without the lock.
  EXPECT_EQ(sum, long{kItems} * (kItems + 1) / 2);
  EXPECT_TRUE(queue.empty());
}

TYPED_TEST(StandardConditionVariable, TimedWaitComesBackHoldingTheLock) {
  TypeParam lock;
  std::condition_variable_any changed;
  std::unique_lock hold(lock);
  // With a predicate, wait_for returns the predicate's last value, so running out of time gives
  // false. It takes the lock again before returning in either case.
  EXPECT_FALSE(changed.wait_for(hold, 2ms, [] { return false; }));
  EXPECT_TRUE(hold.owns_lock());
  EXPECT_FALSE(FreeElsewhere(lock)) << "the lock is held again after the wait";
}

// --- The semaphore through std::counting_semaphore's interface ------------------------------

// Written for std::counting_semaphore: a pool of permits handed out and back.
template <typename CountingSemaphore>
long UsePermits(CountingSemaphore& permits, int threads, int rounds) {
  std::atomic<long> inUse{0};
  std::atomic<long> most{0};
  std::atomic<long> tries{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int round = 0; round < rounds; ++round) {
        // Rounds rotate through the three ways to acquire: of 400 rounds, 134 try and then block,
        // 133 use a duration and 133 a deadline. Whichever is used, the worker leaves the branch
        // with exactly one permit.
        if (round % 3 == 0) {
          if (!permits.try_acquire()) {
            permits.acquire();
          } else {
            tries.fetch_add(1);
          }
        } else if (round % 3 == 1) {
          while (!permits.try_acquire_for(std::chrono::milliseconds(1))) {
          }
        } else {
          // The deadline is worked out afresh on each pass; one computed before the loop would
          // soon lie in the past and turn the waits into bare tries.
          while (!permits.try_acquire_until(std::chrono::steady_clock::now() + 1ms)) {
          }
        }
        const long now = inUse.fetch_add(1) + 1;
        long seen = most.load();
        // Raises the high-water mark without a lock. A failed exchange reloads seen, so the loop
        // ends once this thread stored its value or another stored one at least as high.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // The count must drop before the permit goes back. In the other order, the next worker
        // could be granted the permit and count itself first, showing 3 in use with 2 permits.
        inUse.fetch_sub(1);
        permits.release();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return most.load();
}

TEST(StandardCountingSemaphore, PoolOfPermitsNeverGrantsMoreThanItHolds) {
  static_assert(Semaphore::max() > 0, "the largest count is positive");
  constexpr std::ptrdiff_t kPermits = 2;
  Semaphore permits(kPermits);
  const long most = UsePermits(permits, 5, 400);
  EXPECT_LE(most, kPermits);
  // Two at once is allowed but not demanded, since the scheduler may never let two workers
  // overlap; a single round is enough to reach 1.
  EXPECT_GE(most, 1);
  EXPECT_EQ(Peer::Count(permits), static_cast<std::uint32_t>(kPermits));
  // The starting count is no ceiling: releasing three permits nobody acquired takes it from 2 to
  // 5.
  permits.release(3);
  EXPECT_EQ(Peer::Count(permits), 5u);
}

// --- The library's guards give back on an exception -----------------------------------------

struct GuardCase {
  const char* mName;
  // Builds the guard inside a scope that throws, then reports whether the
  // object is free again.
  std::function<bool()> mThrowThenCheck;
};

void PrintTo(const GuardCase& c, std::ostream* out) { *out << c.mName; }

template <typename Guard, typename Object, typename Free, typename... Args>
GuardCase MakeGuardCase(const char* name, Free free, Args... args) {
  // The check and the guard's extra arguments are captured by copy, because the case is run long
  // after this function has returned. The object lives outside the try block, so unwinding
  // destroys the guard first and the object is still there to be checked.
  return {name, [free, args...] {
            auto object = std::make_unique<Object>();
            try {
              Guard hold(*object, args...);
              throw std::runtime_error("inside the guard");
            } catch (const std::runtime_error&) {
            }
            return free(*object);
          }};
}

class GuardOnException : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardOnException, GivesBackWhatItTook) { EXPECT_TRUE(GetParam().mThrowThenCheck()); }

// A semaphore of three units, for HoldUnits.
struct ThreeUnits : Semaphore {
  // MakeGuardCase builds its object without arguments, so the count is fixed here. HoldUnits takes
  // 2 of the 3, and the check wants all 3 back.
  ThreeUnits() : Semaphore(3) {}
};

INSTANTIATE_TEST_SUITE_P(
    Guards, GuardOnException,
    ::testing::Values(
        MakeGuardCase<QzLightThread::HoldUnits, ThreeUnits>(
            "HoldUnits", [](Semaphore& s) { return Peer::Count(s) == 3; }, 2ul),
        MakeGuardCase<QzLightThread::HoldLock, Lock>("HoldLock",
                                                     [](Lock& l) { return !Peer::Held(l); }),
        MakeGuardCase<QzLightThread::HoldReader, ReadWriteLock>(
            "HoldReader", [](ReadWriteLock& l) { return Peer::Readers(l) == 0; }),
        MakeGuardCase<QzLightThread::HoldWriter, ReadWriteLock>(
            "HoldWriter", [](ReadWriteLock& l) { return !Peer::Writer(l); }),
        MakeGuardCase<QzHoldForbid, QzMutexSemaphore>(
            "HoldForbid", [](QzMutexSemaphore& l) { return FreeElsewhere(l); }),
        MakeGuardCase<QzLightThread::Synchronize, Monitor>(
            "Synchronize", [](Monitor& m) { return FreeElsewhere(m); }),
        MakeGuardCase<std::unique_lock<Lock>, Lock>("UniqueLockOfLock",
                                                    [](Lock& l) { return !Peer::Held(l); }),
        MakeGuardCase<std::shared_lock<ReadWriteLock>, ReadWriteLock>(
            "SharedLock", [](ReadWriteLock& l) { return Peer::Readers(l) == 0; })),
    [](const ::testing::TestParamInfo<GuardCase>& param) { return param.param.mName; });

// A guard waits like the call it wraps: HoldUnits of two units over a
// semaphore holding one waits for the second.
TEST(GuardWaits, HoldUnitsWaitsForAllItsUnits) {
  Semaphore semaphore(1);
  std::atomic<bool> inside{false};
  PartnerThread holder([&] {
    QzLightThread::HoldUnits hold(semaphore, 2);
    inside.store(true);
  });
  // Waiting until the holder is inside the wait gives the next check its meaning; otherwise inside
  // could be false merely because the thread had not started.
  ASSERT_TRUE(WaitUntilWaiting(semaphore, holder));
  EXPECT_FALSE(inside.load());
  // One unit plus this one makes the two the guard asks for. It gives both back when the holder's
  // function ends, hence the count of 2 below.
  semaphore.Increment();
  ASSERT_TRUE(WaitUntilDone(holder));
  EXPECT_TRUE(inside.load());
  EXPECT_EQ(Peer::Count(semaphore), 2u) << "both units back";
}

}  // namespace
