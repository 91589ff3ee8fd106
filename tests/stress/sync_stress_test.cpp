// SPDX-License-Identifier: Apache-2.0
// Stress of the monitor family and the Forbid/Permit locks: many more threads
// than processors run random operation mixes against one object, check its
// invariant at every step and, at the end, that every thread returned and the
// object is back in a pristine state. A thread that never returns (a lost
// wake-up, a deadlock) is caught by the watchdog, never by a clock.
#include <gtest/gtest.h>
#include <qzthread/locks/forbid_permit.h>
#include <qzthread/locks/shared_list.h>
#include <qzthread/sync/conditions.h>
#include <qzthread/sync/critical_section.h>
#include <qzthread/sync/monitor.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress_support.h"
#include "support/list_peer.h"
#include "support/monitor_peer.h"
#include "support/sync_names.h"
#include "support/sync_peer.h"

namespace {

using qz_stress::Random;
using qz_stress::RunCrew;
using qz_stress::Watchdog;
using qz_stress::Work;
using namespace qz_test::sync_names;

// --- Semaphore: every unit given is taken exactly once -------------------------------

// One thread's list of operations for a round. A producer only increments, a
// consumer only decrements, a mixer increments k and then decrements k. The
// consumers' requests add up to exactly the producers' units, so in a correct
// semaphore every request is served and nobody is left waiting; a unit lost
// or given twice, or a waiter asleep beside units, shows as a wrong total or
// as a thread that never returns.
struct SemaphoreStep {
  enum Kind { IncrementOne, IncrementN, DecrementOne, DecrementN, Mixed } mKind;
  std::uint32_t mUnits;
};

std::vector<std::vector<SemaphoreStep>> PlanSemaphoreRound(int threads, std::uint64_t seed,
                                                           std::uint64_t& units) {
  Random random(seed, 1000);
  std::vector<std::vector<SemaphoreStep>> plans(static_cast<std::size_t>(threads));
  units = 0;
  std::vector<std::size_t> consumers;
  for (int t = 0; t < threads; ++t) {
    auto& plan = plans[static_cast<std::size_t>(t)];
    switch (t % 3) {
      case 0:  // producer
        for (int i = 0; i < 450; ++i) {
          const std::uint32_t n = random.Between(0, 4);
          plan.push_back({n == 1 && random.Chance(50) ? SemaphoreStep::IncrementOne
                                                      : SemaphoreStep::IncrementN,
                          n});
          units += n;
        }
        break;
      case 1:  // consumer, planned below
        consumers.push_back(static_cast<std::size_t>(t));
        break;
      default:  // mixer
        for (int i = 0; i < 300; ++i) plan.push_back({SemaphoreStep::Mixed, random.Between(1, 5)});
        break;
    }
  }
  // Deal the producers' units out to the consumers as requests of 0 to 6.
  std::uint64_t left = units;
  std::size_t next = 0;
  while (left > 0) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(random.Between(0, 6), left));
    plans[consumers[next]].push_back(
        {n == 1 && random.Chance(50) ? SemaphoreStep::DecrementOne : SemaphoreStep::DecrementN, n});
    left -= n;
    next = (next + 1) % consumers.size();
  }
  return plans;
}

TEST(SemaphoreStress, EveryUnitIncrementedIsDecrementedExactlyOnce) {
  const int threads = qz_stress::ThreadCount();
  qz_stress::Scenario scenario("semaphore units", threads);
  Watchdog& watchdog = scenario.Watch();
  std::uint64_t operations = 0;
  std::uint64_t unitsTotal = 0;
  scenario.Run(4, [&](std::uint64_t, std::uint64_t seed) {
    std::uint64_t units = 0;
    const auto plans = PlanSemaphoreRound(threads, seed, units);
    Semaphore semaphore(0);
    // given counts units before their Increment, taken after their Decrement
    // returns, so taken <= given holds at every moment.
    std::atomic<std::uint64_t> given{0};
    std::atomic<std::uint64_t> taken{0};
    std::atomic<std::uint64_t> steps{0};
    std::atomic<bool> overdrawn{false};
    watchdog.Describe([&] {
      return "count " + std::to_string(Peer::Count(semaphore)) + ", waiters " +
             std::to_string(Peer::WaiterCount(semaphore)) + ", given " +
             std::to_string(given.load()) + ", taken " + std::to_string(taken.load());
    });
    auto take = [&](std::uint32_t n) {
      const std::uint64_t now = taken.fetch_add(n, std::memory_order_acq_rel) + n;
      if (now > given.load(std::memory_order_acquire)) overdrawn.store(true);
    };
    RunCrew(threads, [&](int t) {
      for (const SemaphoreStep& step : plans[static_cast<std::size_t>(t)]) {
        switch (step.mKind) {
          case SemaphoreStep::IncrementOne:
            given.fetch_add(1, std::memory_order_acq_rel);
            semaphore.Increment();
            break;
          case SemaphoreStep::IncrementN:
            given.fetch_add(step.mUnits, std::memory_order_acq_rel);
            semaphore.Increment(step.mUnits);
            break;
          case SemaphoreStep::DecrementOne:
            semaphore.Decrement();
            take(1);
            break;
          case SemaphoreStep::DecrementN:
            semaphore.Decrement(step.mUnits);
            take(step.mUnits);
            break;
          case SemaphoreStep::Mixed:
            given.fetch_add(step.mUnits, std::memory_order_acq_rel);
            semaphore.Increment(step.mUnits);
            semaphore.Decrement(step.mUnits);
            take(step.mUnits);
            break;
        }
        steps.fetch_add(1, std::memory_order_relaxed);
      }
    });
    watchdog.Describe(nullptr);
    EXPECT_FALSE(overdrawn.load()) << "a Decrement returned with units nobody had given";
    EXPECT_EQ(taken.load(), given.load());
    EXPECT_EQ(Peer::Count(semaphore), 0u) << "units left over: some were given twice";
    EXPECT_EQ(Peer::WaiterCount(semaphore), 0u);
    operations += steps.load();
    unitsTotal += given.load();
  });
  scenario.Report(std::to_string(operations) + " operations, " + std::to_string(unitsTotal) +
                  " units");
}

// --- Mutual exclusion: one holder at a time ----------------------------------------------

// Each adapter takes and gives back one level of its lock; the recursive ones
// are taken several levels deep at random.
struct LockAdapter {
  static constexpr const char* kName = "Lock";
  static constexpr bool kRecursive = false;
  QzLightThread::Lock mLock;
  void Acquire(Random&) { mLock.Get(); }
  void Release(Random&) { mLock.Put(); }
  void ExpectPristine() {
    EXPECT_FALSE(Peer::Held(mLock));
    EXPECT_EQ(Peer::WaiterCount(mLock), 0u);
  }
};

struct CriticalSectionAdapter {
  static constexpr const char* kName = "CriticalSection";
  static constexpr bool kRecursive = true;
  QzLightThread::CriticalSection mSection;
  void Acquire(Random&) { mSection.Enter(); }
  void Release(Random&) { mSection.Exit(); }
  void ExpectPristine() {}
};

// The monitor used as a lock, with notifications given at random inside the
// hold (nobody waits on it, so they must change nothing).
struct MonitorAdapter {
  static constexpr const char* kName = "Monitor";
  static constexpr bool kRecursive = true;
  QzLightThread::Monitor mMonitor;
  void Acquire(Random&) { mMonitor.Enter(); }
  void Release(Random& random) {
    if (random.Chance(10)) mMonitor.Notify();
    if (random.Chance(5)) mMonitor.NotifyAll();
    mMonitor.Exit();
  }
  void ExpectPristine() {
    EXPECT_EQ(MonitorTestPeer::EnterCount(mMonitor), 0u);
    EXPECT_EQ(MonitorTestPeer::Owner(mMonitor), nullptr);
    EXPECT_EQ(MonitorTestPeer::WaiterCount(mMonitor), 0u);
  }
};

struct MutexSemaphoreAdapter {
  static constexpr const char* kName = "QzMutexSemaphore";
  static constexpr bool kRecursive = true;
  QzMutexSemaphore mSemaphore;
  void Acquire(Random&) { mSemaphore.Forbid(); }
  void Release(Random&) { mSemaphore.Permit(); }
  void ExpectPristine() {}
};

// An ExclusiveCondition built Ready is a lock: Get takes the one Ready, Put
// gives it back while the condition is NotReady, so every Put lets exactly
// one Get through.
struct ExclusiveConditionAdapter {
  static constexpr const char* kName = "ExclusiveCondition";
  static constexpr bool kRecursive = false;
  QzLightThread::ExclusiveCondition mCondition{QzLightThread::Condition::Ready};
  void Acquire(Random&) { mCondition.Get(); }
  void Release(Random&) { mCondition.Put(); }
  void ExpectPristine() {
    EXPECT_EQ(Peer::StateOf(mCondition), QzLightThread::Condition::Ready);
    EXPECT_EQ(Peer::WaiterCount(mCondition), 0u);
  }
};

template <typename Adapter>
class MutualExclusionStress : public testing::Test {};

using LockTypes = testing::Types<LockAdapter, CriticalSectionAdapter, MonitorAdapter,
                                 MutexSemaphoreAdapter, ExclusiveConditionAdapter>;
TYPED_TEST_SUITE(MutualExclusionStress, LockTypes);

// The holder counts into a plain counter (a second holder loses increments,
// and ThreadSanitizer reports the race), and an atomic detector sees two
// holders at once the moment it happens. The detector's steps are relaxed:
// ordering one holder after the other is the lock's work, and a detector
// that released and acquired would do it in the lock's place, hiding from
// the sanitizer a lock whose take or give-back orders nothing.
TYPED_TEST(MutualExclusionStress, OneHolderAtATime) {
  const int threads = qz_stress::ThreadCount();
  const std::string name = std::string("mutual exclusion, ") + TypeParam::kName;
  qz_stress::Scenario scenario(name, threads);
  std::uint64_t operations = 0;
  scenario.Run(3, [&](std::uint64_t, std::uint64_t seed) {
    TypeParam lock;
    const int perThread = 1200;
    std::uint64_t counter = 0;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    RunCrew(threads, [&](int t) {
      Random random(seed, static_cast<std::uint64_t>(t));
      for (int i = 0; i < perThread; ++i) {
        const std::uint32_t depth = TypeParam::kRecursive ? random.Between(1, 3) : 1;
        for (std::uint32_t d = 0; d < depth; ++d) lock.Acquire(random);
        if (holders.fetch_add(1, std::memory_order_relaxed) != 0) overlaps.fetch_add(1);
        const std::uint64_t before = counter;
        Work(random, 64);
        counter = before + 1;
        holders.fetch_sub(1, std::memory_order_relaxed);
        for (std::uint32_t d = 0; d < depth; ++d) lock.Release(random);
        if (random.Chance(20)) Work(random, 256);
      }
    });
    EXPECT_EQ(overlaps.load(), 0) << "two holders at once";
    EXPECT_EQ(counter, static_cast<std::uint64_t>(threads) * perThread);
    lock.ExpectPristine();
    operations += counter;
  });
  scenario.Report(std::to_string(operations) + " holds");
}

// --- ReadWriteLock: a writer alone, readers only beside readers ------------------------------

// What the read-write scenarios check of every hold, each step made between
// the take and the give: a writer is alone, a reader is beside no writer, and
// no reader sees the two halves that writers write differ (a reader beside a
// writer would, and ThreadSanitizer reports the race).
class ReadWriteExclusion {
 public:
  void Write(Random& random, std::uint32_t work) {
    if (mInside.fetch_add(kWriterBit, std::memory_order_acq_rel) != 0) mBreaches.fetch_add(1);
    ++mFirst;
    Work(random, work);
    ++mSecond;
    mInside.fetch_sub(kWriterBit, std::memory_order_acq_rel);
  }
  // A reader inside, until its LeaveRead (which another thread may make).
  void EnterRead(Random& random, std::uint32_t work) {
    if ((mInside.fetch_add(1, std::memory_order_acq_rel) & kWriterBit) != 0) {
      mBreaches.fetch_add(1);
    }
    const std::uint64_t first = mFirst;
    Work(random, work);
    if (first != mSecond) mBreaches.fetch_add(1);
  }
  void LeaveRead() { mInside.fetch_sub(1, std::memory_order_acq_rel); }
  // Once the crew is done, after `writes` writes.
  void Expect(std::uint64_t writes) const {
    EXPECT_EQ(mBreaches.load(), 0) << "a writer beside another holder";
    EXPECT_EQ(mFirst, writes);
    EXPECT_EQ(mSecond, writes);
  }

 private:
  // Low bits: readers inside; kWriterBit: a writer inside.
  static constexpr std::uint32_t kWriterBit = 1u << 20;
  std::atomic<std::uint32_t> mInside{0};
  std::atomic<int> mBreaches{0};
  std::uint64_t mFirst = 0;
  std::uint64_t mSecond = 0;
};

TEST(ReadWriteLockStress, WriterAloneReadersTogether) {
  const int threads = qz_stress::ThreadCount();
  qz_stress::Scenario scenario("read-write lock", threads);
  Watchdog& watchdog = scenario.Watch();
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  scenario.Run(3, [&](std::uint64_t, std::uint64_t seed) {
    QzLightThread::ReadWriteLock lock;
    ReadWriteExclusion exclusion;
    std::atomic<std::uint64_t> roundReads{0};
    std::atomic<std::uint64_t> roundWrites{0};
    watchdog.Describe([&] {
      return "readers " + std::to_string(Peer::Readers(lock)) + ", writer " +
             std::to_string(Peer::Writer(lock)) + ", waiters " +
             std::to_string(Peer::WaiterCount(lock));
    });
    RunCrew(threads, [&](int t) {
      Random random(seed, static_cast<std::uint64_t>(t));
      for (int i = 0; i < 900; ++i) {
        if (random.Chance(25)) {
          lock.GetWriter();
          exclusion.Write(random, 32);
          lock.PutWriter();
          roundWrites.fetch_add(1, std::memory_order_relaxed);
        } else {
          lock.GetReader();
          exclusion.EnterRead(random, 32);
          exclusion.LeaveRead();
          lock.PutReader();
          roundReads.fetch_add(1, std::memory_order_relaxed);
        }
        Work(random, 128);
      }
    });
    watchdog.Describe(nullptr);
    exclusion.Expect(roundWrites.load());
    EXPECT_EQ(Peer::Readers(lock), 0);
    EXPECT_FALSE(Peer::Writer(lock));
    EXPECT_EQ(Peer::WaiterCount(lock), 0u);
    reads += roundReads.load();
    writes += roundWrites.load();
  });
  scenario.Report(std::to_string(reads) + " reads, " + std::to_string(writes) + " writes");
}

// --- ReadWriteLock, every form, deferred readers: 4 x CPUs threads --------------------------

// Four times as many threads as CPUs take the lock by every form (GetReader,
// TryGetReader, GetReaderFor, GetWriter, TryGetWriter, GetWriterFor), readers
// in runs that meet, so that their shares are deferred and writers move them;
// a reader now and then takes a further share while holding one, and some
// shares are given back by another thread: handed to thread 0, which does
// nothing but give back what it is handed (a thread that asked for the write
// lock while a share it must give back is out would wait for itself). Never a writer beside anyone,
// never a reader beside a writer; at the end the count, the slots and the marks are empty.
TEST(ReadWriteLockStress, EveryFormWithDeferredReaders) {
  const int threads = qz_stress::OversubscribedThreadCount();
  qz_stress::Scenario scenario("read-write lock, every form, deferred readers", threads);
  Watchdog& watchdog = scenario.Watch();
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t failed = 0;
  std::uint64_t deferring = 0;
  scenario.Run(4, [&](std::uint64_t index, std::uint64_t seed) {
    // Writers in 12 % of the steps in even rounds; in odd ones 0.3 %, and
    // readers that stay longer, so that they meet often enough to defer.
    const std::uint32_t writeShare = index % 2 == 0 ? 120 : 3;  // per thousand
    const std::uint32_t readWork = index % 2 == 0 ? 16 : 512;
    const int steps = index % 2 == 0 ? 600 : 3000;
    QzLightThread::ReadWriteLock lock;
    ReadWriteExclusion exclusion;
    std::atomic<std::uint64_t> roundReads{0};
    std::atomic<std::uint64_t> roundWrites{0};
    std::atomic<std::uint64_t> roundFailed{0};
    // Reads taken while the lock's readers deferred (reported, not asserted).
    std::atomic<std::uint64_t> roundDeferring{0};
    // Shares handed to thread 0, which gives them back; the others that ended.
    std::atomic<int> handed{0};
    std::atomic<int> ended{0};
    watchdog.Describe([&] {
      return "counted " + std::to_string(Peer::CountedReaders(lock)) + ", deferred " +
             std::to_string(Peer::DeferredReaders(lock)) + ", writer " +
             std::to_string(Peer::Writer(lock)) + ", marks " +
             std::to_string(Peer::MarkedWriters(lock)) + ", waiters " +
             std::to_string(Peer::WaiterCount(lock));
    });
    RunCrew(threads, [&](int t) {
      Random random(seed, static_cast<std::uint64_t>(t));
      if (t == 0) {
        for (;;) {
          const bool last = ended.load(std::memory_order_acquire) == threads - 1;
          if (handed.load(std::memory_order_acquire) > 0) {
            handed.fetch_sub(1, std::memory_order_acq_rel);
            exclusion.LeaveRead();
            lock.PutReader();
          } else if (last) {
            return;
          } else {
            std::this_thread::yield();
          }
        }
      }
      for (int i = 0; i < steps; ++i) {
        const std::uint32_t pick = random.Between(0, 999);
        if (pick < writeShare) {
          bool in = true;
          switch (pick % 3) {
            case 0:
              lock.GetWriter();
              break;
            case 1:
              in = lock.TryGetWriter();
              break;
            default:
              in = lock.GetWriterFor(random.Chance(50) ? 0.0 : 0.0005);
              break;
          }
          if (!in) {
            roundFailed.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          exclusion.Write(random, 16);
          lock.PutWriter();
          roundWrites.fetch_add(1, std::memory_order_relaxed);
        } else {
          bool in = true;
          switch (pick % 4) {
            case 0:
              in = lock.TryGetReader();
              break;
            case 1:
              in = lock.GetReaderFor(random.Chance(50) ? 0.0 : 0.0005);
              break;
            default:
              lock.GetReader();
              break;
          }
          if (!in) {
            roundFailed.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          exclusion.EnterRead(random, readWork);
          if (Peer::Deferring(lock)) roundDeferring.fetch_add(1, std::memory_order_relaxed);
          if (random.Chance(10)) {
            // A further share while holding one, also beside waiting writers.
            lock.GetReader();
            exclusion.EnterRead(random, readWork);
            exclusion.LeaveRead();
            lock.PutReader();
          }
          roundReads.fetch_add(1, std::memory_order_relaxed);
          if (random.Chance(5)) {
            handed.fetch_add(1, std::memory_order_acq_rel);  // given back by thread 0
          } else {
            exclusion.LeaveRead();
            lock.PutReader();
          }
        }
        Work(random, 64);
      }
      ended.fetch_add(1, std::memory_order_acq_rel);
    });
    watchdog.Describe(nullptr);
    exclusion.Expect(roundWrites.load());
    EXPECT_EQ(Peer::CountedReaders(lock), 0);
    EXPECT_EQ(Peer::DeferredReaders(lock), 0u);
    EXPECT_EQ(Peer::MarkedWriters(lock), 0u);
    EXPECT_FALSE(Peer::Writer(lock));
    EXPECT_EQ(Peer::WaiterCount(lock), 0u);
    reads += roundReads.load();
    writes += roundWrites.load();
    failed += roundFailed.load();
    deferring += roundDeferring.load();
  });
  scenario.Report(std::to_string(reads) + " reads, " + std::to_string(writes) + " writes, " +
                  std::to_string(failed) + " tries and timed calls that returned false, " +
                  std::to_string(deferring) + " reads while readers deferred");
}

// --- SharedCondition: a Put releases every waiter, also those still arriving ----------------

TEST(SharedConditionStress, PutReleasesEveryWaiter) {
  const int threads = qz_stress::ThreadCount();
  qz_stress::Scenario scenario("shared condition", threads);
  Watchdog& watchdog = scenario.Watch();
  std::uint64_t gets = 0;
  scenario.Run(2, [&](std::uint64_t, std::uint64_t seed) {
    QzLightThread::SharedCondition condition;
    std::atomic<std::uint64_t> generation{0};
    std::atomic<int> returned{0};
    std::atomic<bool> stop{false};
    watchdog.Describe([&] {
      return "generation " + std::to_string(generation.load()) + ", returned " +
             std::to_string(returned.load()) + ", waiters " +
             std::to_string(Peer::WaiterCount(condition));
    });
    const int waiters = threads - 1;
    constexpr std::uint64_t kGenerations = 300;
    RunCrew(threads, [&](int t) {
      Random random(seed, static_cast<std::uint64_t>(t));
      if (t == 0) {
        // The putter: per generation, clear, let the waiters go, Put once a
        // random number of them sleep (the rest are still arriving), and
        // wait until all have returned.
        for (std::uint64_t g = 1; g <= kGenerations; ++g) {
          condition.Clear();
          returned.store(0, std::memory_order_release);
          generation.store(g, std::memory_order_release);
          const auto sleepers =
              static_cast<std::size_t>(random.Between(0, static_cast<std::uint32_t>(waiters)));
          while (Peer::WaiterCount(condition) < sleepers) std::this_thread::yield();
          if (random.Chance(30)) condition.Clear();  // wakes nobody, changes nothing
          condition.Put();
          while (returned.load(std::memory_order_acquire) != waiters) std::this_thread::yield();
          if (Peer::StateOf(condition) != QzLightThread::Condition::Ready) {
            ADD_FAILURE() << "the condition is not Ready after its Put";
          }
        }
        stop.store(true, std::memory_order_release);
        generation.store(~std::uint64_t{0}, std::memory_order_release);
        return;
      }
      std::uint64_t seen = 0;
      for (;;) {
        std::uint64_t now;
        while ((now = generation.load(std::memory_order_acquire)) == seen)
          std::this_thread::yield();
        if (stop.load(std::memory_order_acquire)) return;
        seen = now;
        if (random.Chance(50)) Work(random, 512);
        condition.Get();
        returned.fetch_add(1, std::memory_order_acq_rel);
      }
    });
    watchdog.Describe(nullptr);
    EXPECT_EQ(Peer::WaiterCount(condition), 0u);
    gets += kGenerations * static_cast<std::uint64_t>(waiters);
  });
  scenario.Report(std::to_string(gets) + " gets");
}

// --- ExclusiveCondition: uncounted Puts, one Get per Ready, no Get asleep on Ready ----------

// Putters and getters at random. Puts on a ready condition are not counted,
// so the test does not demand one Get per Put; it demands what holds
// regardless: never more Gets than Puts, and once everybody is quiet no
// getter sleeps while the condition is Ready. The round ends by putting once
// per getter still asleep.
TEST(ExclusiveConditionStress, NoGetSleepsOnAReadyCondition) {
  const int threads = qz_stress::ThreadCount();
  qz_stress::Scenario scenario("exclusive condition", threads);
  Watchdog& watchdog = scenario.Watch();
  std::uint64_t puts = 0;
  std::uint64_t gets = 0;
  scenario.Run(3, [&](std::uint64_t, std::uint64_t seed) {
    QzLightThread::ExclusiveCondition condition;
    std::atomic<std::uint64_t> putCount{0};
    std::atomic<std::uint64_t> getCount{0};
    std::atomic<int> gettersLeft{0};
    std::atomic<bool> excess{false};
    const int getters = threads / 2;
    const int putters = threads - getters;
    std::atomic<int> putsDone{0};
    gettersLeft.store(getters);
    watchdog.Describe([&] {
      return "puts " + std::to_string(putCount.load()) + ", gets " +
             std::to_string(getCount.load()) + ", waiters " +
             std::to_string(Peer::WaiterCount(condition)) + ", state " +
             std::to_string(Peer::StateOf(condition));
    });
    RunCrew(threads, [&](int t) {
      Random random(seed, static_cast<std::uint64_t>(t));
      if (t < getters) {
        for (int i = 0; i < 300; ++i) {
          condition.Get();
          const std::uint64_t now = getCount.fetch_add(1, std::memory_order_acq_rel) + 1;
          if (now > putCount.load(std::memory_order_acquire)) excess.store(true);
          Work(random, 128);
        }
        gettersLeft.fetch_sub(1, std::memory_order_acq_rel);
        return;
      }
      for (int i = 0; i < 450; ++i) {
        putCount.fetch_add(1, std::memory_order_acq_rel);
        condition.Put();
        Work(random, 512);
      }
      if (putsDone.fetch_add(1, std::memory_order_acq_rel) + 1 != putters) return;
      // The last putter: everybody else is quiet once every getter left is
      // asleep on the stack. Then the condition must be NotReady: a Ready
      // condition with a sleeper and nobody awake to take it is a lost
      // wake-up, and this loop runs into the watchdog.
      for (;;) {
        const int left = gettersLeft.load(std::memory_order_acquire);
        if (Peer::WaiterCount(condition) == static_cast<std::size_t>(left)) {
          // Ready beside sleepers cannot last; if it does, the watchdog fires.
          if (left == 0 || Peer::StateOf(condition) == QzLightThread::Condition::NotReady) break;
        }
        std::this_thread::yield();
      }
      // Put until every getter has had its share.
      while (gettersLeft.load(std::memory_order_acquire) != 0) {
        if (Peer::StateOf(condition) == QzLightThread::Condition::NotReady) {
          putCount.fetch_add(1, std::memory_order_acq_rel);
          condition.Put();
        }
        std::this_thread::yield();
      }
    });
    watchdog.Describe(nullptr);
    EXPECT_FALSE(excess.load()) << "more Gets returned than Puts were made";
    EXPECT_EQ(Peer::WaiterCount(condition), 0u);
    puts += putCount.load();
    gets += getCount.load();
  });
  scenario.Report(std::to_string(puts) + " puts, " + std::to_string(gets) + " gets");
}

// --- Two monitors: wakes given inside each other's holds ------------------------------------

// Notifiers hold both monitors, the first outside the second (always in that
// order, or two notifiers would deadlock on each other's lock), and give
// tokens on one or both, so that the wake a Notify keeps for the end of its
// hold meets a Notify on the other monitor, or the exit of the inner one,
// first. Waiters take tokens from either monitor; the plan gives each
// monitor as many tokens as its waiters take, so all of them must return.
TEST(NestedMonitorStress, WakesGivenInsideAnotherHoldAllArrive) {
  const int threads = qz_stress::ThreadCount();
  qz_stress::Scenario scenario("nested monitors", threads);
  Watchdog& watchdog = scenario.Watch();
  std::uint64_t tokensTotal = 0;
  scenario.Run(3, [&](std::uint64_t, std::uint64_t seed) {
    struct Side {
      QzLightThread::Monitor mMonitor;
      std::uint64_t mTokens = 0;  // guarded by mMonitor
    };
    Side sides[2];
    const int notifiers = threads / 3;
    const int waiters = threads - notifiers;
    // Plan: per notifier step, which monitors get a token and how the
    // inner one wakes; then deal each monitor's tokens out to the waiters.
    Random planner(seed, 2000);
    struct Step {
      bool mGive[2];
      bool mAll;
    };
    std::vector<std::vector<Step>> steps(static_cast<std::size_t>(notifiers));
    std::vector<int> takes;
    for (auto& plan : steps) {
      for (int i = 0; i < 400; ++i) {
        const std::uint32_t give = planner.Between(1, 3);  // 1: outer, 2: inner, 3: both
        const Step step{{(give & 1) != 0, (give & 2) != 0}, planner.Chance(20)};
        for (int m = 0; m < 2; ++m) {
          if (step.mGive[m]) takes.push_back(m);
        }
        plan.push_back(step);
      }
    }
    std::vector<std::vector<int>> takePlans(static_cast<std::size_t>(waiters));
    for (std::size_t i = 0; i < takes.size(); ++i) {
      takePlans[planner.Between(0, static_cast<std::uint32_t>(waiters - 1))].push_back(takes[i]);
    }
    watchdog.Describe([&] {
      return "tokens " + std::to_string(sides[0].mTokens) + "/" + std::to_string(sides[1].mTokens) +
             ", waiters " + std::to_string(MonitorTestPeer::WaiterCount(sides[0].mMonitor)) + "/" +
             std::to_string(MonitorTestPeer::WaiterCount(sides[1].mMonitor));
    });
    RunCrew(threads, [&](int t) {
      if (t < notifiers) {
        for (const Step& step : steps[static_cast<std::size_t>(t)]) {
          Side& outer = sides[0];
          Side& inner = sides[1];
          QzLightThread::Synchronize holdOuter(outer.mMonitor);
          if (step.mGive[0]) {
            ++outer.mTokens;
            outer.mMonitor.Notify();
          }
          {
            QzLightThread::Synchronize holdInner(inner.mMonitor);
            if (step.mGive[1]) {
              ++inner.mTokens;
              if (step.mAll) {
                inner.mMonitor.NotifyAll();
              } else {
                inner.mMonitor.Notify();
              }
            }
          }
        }
        return;
      }
      for (int m : takePlans[static_cast<std::size_t>(t - notifiers)]) {
        Side& side = sides[m];
        QzLightThread::Synchronize hold(side.mMonitor);
        while (side.mTokens == 0) side.mMonitor.Wait();
        --side.mTokens;
      }
    });
    watchdog.Describe(nullptr);
    for (Side& side : sides) {
      EXPECT_EQ(side.mTokens, 0u);
      EXPECT_EQ(MonitorTestPeer::WaiterCount(side.mMonitor), 0u);
    }
    tokensTotal += takes.size();
  });
  scenario.Report(std::to_string(tokensTotal) + " tokens");
}

// --- QzSharedList: nodes conserved under the list's own lock --------------------------------

TEST(SharedListStress, NodesAreConserved) {
  const int threads = qz_stress::ThreadCount();
  qz_stress::Scenario scenario("shared list", threads);
  std::uint64_t operations = 0;
  scenario.Run(3, [&](std::uint64_t, std::uint64_t seed) {
    constexpr int kNodesPerThread = 8;
    QzSharedList list;
    std::vector<std::unique_ptr<QzNode>> nodes;
    for (int i = 0; i < threads * kNodesPerThread; ++i) nodes.push_back(std::make_unique<QzNode>());
    std::atomic<std::uint64_t> steps{0};
    std::atomic<int> breaches{0};
    RunCrew(threads, [&](int t) {
      Random random(seed, static_cast<std::uint64_t>(t));
      std::vector<QzNode*> mine;
      for (int i = 0; i < kNodesPerThread; ++i) {
        mine.push_back(nodes[static_cast<std::size_t>(t * kNodesPerThread + i)].get());
      }
      for (int i = 0; i < 1500; ++i) {
        const std::uint32_t what = random.Between(0, 5);
        if (what <= 1 && !mine.empty()) {
          QzNode* node = mine.back();
          mine.pop_back();
          if (what == 0)
            list.AddHead(node);
          else
            list.AddTail(node);
        } else if (what <= 3) {
          QzNode* node = what == 2 ? list.RemHead() : list.RemTail();
          if (node != nullptr) mine.push_back(node);
        } else if (what == 4) {
          // Several steps as one: look up and remove under one Forbid.
          list.Forbid();
          QzNode* node = list.FindByIndex(static_cast<long>(random.Between(0, 8)));
          if (node != nullptr) {
            if (!list.Remove(node)) breaches.fetch_add(1);
            mine.push_back(node);
          }
          list.Permit();
        } else {
          long counted = 0;
          list.Iterate(
              [](QzList*, QzNode*, long, void* data) {
                ++*static_cast<long*>(data);
                return QzListIteratorStatus::Continue;
              },
              &counted);
          if (counted < 0 || counted > threads * kNodesPerThread) breaches.fetch_add(1);
        }
        steps.fetch_add(1, std::memory_order_relaxed);
      }
      // Give back what this thread holds, so that the end state is known.
      for (QzNode* node : mine) list.AddTail(node);
    });
    EXPECT_EQ(breaches.load(), 0);
    std::vector<QzNode*> expected = ListTestPeer::Nodes(list);
    EXPECT_EQ(expected.size(), nodes.size()) << "a node was lost or linked twice";
    EXPECT_TRUE(ListTestPeer::Holds(list, expected));
    operations += steps.load();
    while (list.RemHead() != nullptr) {
    }
  });
  scenario.Report(std::to_string(operations) + " operations");
}

}  // namespace
