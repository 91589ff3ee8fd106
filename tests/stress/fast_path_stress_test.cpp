// SPDX-License-Identifier: Apache-2.0
// Stress of the one-atomic-operation paths of Lock, Semaphore and
// ReadWriteLock beside their monitor paths. Each object keeps its state in one
// atomic word and enters its monitor only to park a waiter or to wake one, so
// every scenario here runs, against one object at once, the users that keep
// each path busy:
//   - hammers take and give back in a tight loop (mostly the one-operation
//     path, and the spin before parking when they meet each other);
//   - holders keep the object for long random work, sometimes yielding inside,
//     so that everybody else must park;
//   - hand-off holders leave the give-back to releasers, threads that never
//     take (Lock and ReadWriteLock have no owner), and semaphore producers
//     only ever increment;
//   - a monitor holder now and then holds the object's own monitor for a
//     moment, so that a woken thread cannot re-enter it to re-test and the
//     gives meanwhile meet the woken bit still set, and a give that has to
//     wake waits for the monitor.
// Each scenario runs with four times as many threads as CPUs (at least 16),
// and the same crew pinned to one CPU, where every hand-over is a switch
// between threads. The checks are exact: one holder at a time (a writer
// alone, readers only beside readers), every unit given taken exactly once in
// total, every thread returning (the watchdog catches one that does not), and
// the object pristine at the end. Nothing is timed.
//
// Then a probe per object that makes the woken-bit hand-over happen on
// purpose in every trial: a give while a woken waiter is kept off the monitor,
// and a woken waiter that finds the object taken and sleeps again.
//
// Last, a Lock kept in steady demand by the whole crew for longer than its
// waiters' first look at whether they are being overtaken: threads that are
// done with their quota go on taking the lock until every thread has its
// quota, so a waiter that could be passed over for ever keeps the scenario
// from ending and the watchdog fails it.
#include <gtest/gtest.h>
#include <qzthread/sync/monitor.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress_support.h"
#include "support/monitor_peer.h"
#include "support/pin_to_one_cpu.h"
#include "support/sync_peer.h"

namespace {

using qz_stress::Random;
using qz_stress::RunCrew;
using qz_stress::Watchdog;
using qz_stress::Work;
using Peer = SyncTestPeer;

inline void AwaitFlag(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_acquire)) std::this_thread::yield();
}

// A role's operations per round: `base` in a crew of 16, proportionally
// fewer per thread in a larger crew (but at least a quarter of it), so that a
// round costs about the same on any machine; pinned, the whole crew shares
// one CPU.
std::uint32_t Quota(std::uint32_t base, int threads) {
  const auto scaled =
      static_cast<std::uint32_t>(std::uint64_t{base} * 16 / static_cast<std::uint64_t>(threads));
  return std::max({scaled, base / 4, 1u});
}

// --- Roles -----------------------------------------------------------------------------------

enum class Role {
  Hammer,         // takes and gives back in a tight loop
  Holder,         // holds for long random work, so that the others park
  HandOff,        // takes, and leaves the give-back to a releaser
  Releaser,       // gives back for the hand-off holders; never takes
  Producer,       // semaphore: only increments
  Consumer,       // semaphore: only decrements
  MonitorHolder,  // holds the object's monitor for a moment now and then
};

// `once` for the first threads, then `cycle` over and over for the rest.
std::vector<Role> DealRoles(int threads, std::initializer_list<Role> once,
                            std::initializer_list<Role> cycle) {
  std::vector<Role> roles(once);
  const std::vector<Role> repeat(cycle);
  for (std::size_t i = 0; roles.size() < static_cast<std::size_t>(threads); ++i) {
    roles.push_back(repeat[i % repeat.size()]);
  }
  return roles;
}

int CountOf(const std::vector<Role>& roles, Role role) {
  return static_cast<int>(std::count(roles.begin(), roles.end(), role));
}

// What the threads of one role do in all: `each` apiece.
std::uint64_t AllOf(const std::vector<Role>& roles, Role role, std::uint32_t each) {
  return std::uint64_t{each} * static_cast<std::uint64_t>(CountOf(roles, role));
}

// Holds `monitor` for a moment, again and again, until `busy` reaches 0: the
// wakes given meanwhile are kept until it lets go, and a woken thread cannot
// re-enter to re-test, so its woken bit stays set while the others give.
void HoldMonitorNowAndThen(QzLightThread::Monitor& monitor, Random& random,
                           const std::atomic<int>& busy, std::atomic<std::uint64_t>& holds) {
  while (busy.load(std::memory_order_acquire) != 0) {
    {
      const qz_test::TriedHold hold(monitor);
      Work(random, 2000);
      if (random.Chance(25)) std::this_thread::yield();
    }
    holds.fetch_add(1, std::memory_order_relaxed);
    Work(random, 8000);
    std::this_thread::yield();
  }
}

// Where the holder of an exclusive lock leaves its release to a releaser: the
// holder posts a flag and waits for it; a releaser takes the post, gives the
// lock back and raises the flag. The releaser empties the slot before it gives
// the lock back, and only the lock's holder posts, so the slot is free at
// every post while the exclusion holds. The holder waits for its release
// before it asks again, because asking again while it still holds the lock
// would be a holder's second take.
class HandOffSlot {
 public:
  // The holder's side: posts and waits until a releaser has given the lock back.
  void HandOver() {
    std::atomic<bool> released{false};
    std::atomic<bool>* expected = nullptr;
    // Release: what the holder did is visible to the releaser, and through
    // the give-back to the next holder.
    while (!mSlot.compare_exchange_weak(expected, &released, std::memory_order_acq_rel)) {
      expected = nullptr;
      std::this_thread::yield();
    }
    AwaitFlag(released);
  }
  // A releaser's side: takes the post, if there is one, gives the lock back
  // through `giveBack` and raises the holder's flag. Says whether there was a
  // post.
  template <typename GiveBack>
  bool Release(GiveBack giveBack) {
    std::atomic<bool>* released = mSlot.exchange(nullptr, std::memory_order_acq_rel);
    if (released == nullptr) return false;
    giveBack();
    released->store(true, std::memory_order_release);
    return true;
  }

 private:
  std::atomic<std::atomic<bool>*> mSlot{nullptr};
};

// What a scenario did, over its rounds, for the soak record.
struct Tally {
  std::uint64_t mOperations = 0;
  std::uint64_t mGivenByOthers = 0;  // hand-offs released, or producers' units
  std::uint64_t mMonitorHolds = 0;
  void Add(std::uint64_t operations, std::uint64_t givenByOthers, std::uint64_t monitorHolds) {
    mOperations += operations;
    mGivenByOthers += givenByOthers;
    mMonitorHolds += monitorHolds;
  }
  std::string Line() const {
    return std::to_string(mOperations) + " operations, " + std::to_string(mGivenByOthers) +
           " given by threads that never take, " + std::to_string(mMonitorHolds) + " monitor holds";
  }
};

// --- The takers' crew of Lock and ReadWriteLock ----------------------------------------------

// One take by a taker of the crew: its role, the work it does inside and
// whether it yields there. A hand-off holder leaves the give-back to a
// releaser.
struct Take {
  Role mRole;
  std::uint32_t mWork;
  bool mYieldInside;
  bool HandOff() const { return mRole == Role::HandOff; }
};

// The crew of a Lock or ReadWriteLock round: a monitor holder and two
// releasers, then hammers, holders and hand-off holders in turn. Each taker
// takes the object as often as its role's quota says; the releasers give back
// what the hand-off holders leave to them until every taker is done and
// nothing is left to give back; the monitor holder holds the object's monitor
// now and then until every taker is done.
class TakerCrew {
 public:
  TakerCrew(int threads, std::uint32_t hammerTakes, std::uint32_t holderTakes,
            std::uint32_t handOffTakes)
      : mThreads(threads),
        mRoles(DealRoles(threads, {Role::MonitorHolder, Role::Releaser, Role::Releaser},
                         {Role::Hammer, Role::Hammer, Role::Holder, Role::HandOff})),
        mHammerTakes(hammerTakes),
        mHolderTakes(holderTakes),
        mHandOffTakes(handOffTakes),
        mTakers(threads - CountOf(mRoles, Role::Releaser) - CountOf(mRoles, Role::MonitorHolder)) {}

  // Runs the round on `monitor`'s object. `take(random, Take)` takes the
  // object once; `release()` gives back one take that a hand-off holder left,
  // if there is one, and says whether there was; `leftOver()` says whether a
  // take may still be left to give back once every taker is done.
  template <typename TakeOnce, typename Release, typename LeftOver>
  void Run(std::uint64_t seed, QzLightThread::Monitor& monitor, TakeOnce take, Release release,
           LeftOver leftOver) {
    RunCrew(mThreads, [&](int t) {
      Random random(seed, static_cast<std::uint64_t>(t));
      switch (mRoles[static_cast<std::size_t>(t)]) {
        case Role::Hammer:
          for (std::uint32_t i = 0; i < mHammerTakes; ++i) take(random, {Role::Hammer, 0, false});
          break;
        case Role::Holder:
          for (std::uint32_t i = 0; i < mHolderTakes; ++i) {
            take(random, {Role::Holder, 20000, random.Chance(20)});
            Work(random, 20000);
          }
          break;
        case Role::HandOff:
          for (std::uint32_t i = 0; i < mHandOffTakes; ++i) {
            take(random, {Role::HandOff, 200, false});
            Work(random, 2000);
          }
          break;
        case Role::Releaser:
          while (mTakers.load(std::memory_order_acquire) != 0 || leftOver()) {
            if (release()) {
              mReleased.fetch_add(1, std::memory_order_relaxed);
            } else {
              std::this_thread::yield();
            }
          }
          return;
        case Role::MonitorHolder:
          HoldMonitorNowAndThen(monitor, random, mTakers, mMonitorHolds);
          return;
        default:
          break;
      }
      mTakers.fetch_sub(1, std::memory_order_acq_rel);
    });
  }

  // What the quotas add up to: every take, and the takes handed off.
  std::uint64_t Takes() const {
    return AllOf(mRoles, Role::Hammer, mHammerTakes) + AllOf(mRoles, Role::Holder, mHolderTakes) +
           HandOffs();
  }
  std::uint64_t HandOffs() const { return AllOf(mRoles, Role::HandOff, mHandOffTakes); }

  int TakersLeft() const { return mTakers.load(); }
  std::uint64_t Released() const { return mReleased.load(); }
  std::uint64_t MonitorHolds() const { return mMonitorHolds.load(); }

 private:
  const int mThreads;
  const std::vector<Role> mRoles;
  const std::uint32_t mHammerTakes;
  const std::uint32_t mHolderTakes;
  const std::uint32_t mHandOffTakes;
  std::atomic<int> mTakers;
  std::atomic<std::uint64_t> mReleased{0};
  std::atomic<std::uint64_t> mMonitorHolds{0};
};

// --- Lock: one holder at a time ------------------------------------------------------------

void LockRound(int threads, std::uint64_t seed, Watchdog& watchdog, Tally& tally) {
  TakerCrew crew(threads, Quota(3000, threads), Quota(120, threads), Quota(200, threads));
  QzLightThread::Lock lock;
  // Counted by the holder in a plain variable: a second holder loses
  // increments (and ThreadSanitizer reports the race); the atomic detector
  // sees two holders the moment it happens.
  std::uint64_t holds = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  HandOffSlot slot;
  watchdog.Describe([&] {
    return "held " + std::to_string(Peer::Held(lock)) + ", waiters " +
           std::to_string(Peer::WaiterCount(lock)) + ", takers left " +
           std::to_string(crew.TakersLeft()) + ", given back by others " +
           std::to_string(crew.Released());
  });
  crew.Run(
      seed, Peer::MonitorOf(lock),
      [&](Random& random, const Take& take) {
        lock.Get();
        if (inside.fetch_add(1, std::memory_order_acq_rel) != 0) overlaps.fetch_add(1);
        const std::uint64_t before = holds;
        Work(random, take.mWork);
        if (take.mYieldInside) std::this_thread::yield();
        holds = before + 1;
        inside.fetch_sub(1, std::memory_order_acq_rel);
        if (take.HandOff()) {
          slot.HandOver();
        } else {
          lock.Put();
        }
      },
      // Every post is taken before its holder counts itself out.
      [&] { return slot.Release([&] { lock.Put(); }); }, [] { return false; });
  watchdog.Describe(nullptr);
  EXPECT_EQ(overlaps.load(), 0) << "two holders at once";
  EXPECT_EQ(holds, crew.Takes()) << "holds lost to a second holder";
  EXPECT_EQ(crew.Released(), crew.HandOffs());
  EXPECT_FALSE(Peer::Held(lock));
  EXPECT_EQ(Peer::WaiterCount(lock), 0u);
  tally.Add(holds, crew.Released(), crew.MonitorHolds());
}

// --- Semaphore: every unit given is taken exactly once -----------------------------------------

// Pool users (hammers and holders) take k units, keep them a while and give
// them back; producers only give, consumers only take, and the consumers'
// requests add up to exactly the producers' units. A Decrement that cannot be
// served keeps the units it found while it waits, so pool users asking for
// several units at once could share out the pool among themselves with none
// of them served; a pool of users * (most - 1) + 2 units leaves one of them
// always able to finish, whatever the consumers hold. So in a correct
// semaphore every call returns and the count ends where it began.
void SemaphoreRound(int threads, std::uint32_t most, std::uint64_t seed, Watchdog& watchdog,
                    Tally& tally) {
  const std::vector<Role> roles =
      DealRoles(threads, {Role::MonitorHolder},
                {Role::Hammer, Role::Producer, Role::Consumer, Role::Holder, Role::Hammer});
  const std::uint32_t hammerRounds = Quota(2000, threads);
  const std::uint32_t holderRounds = Quota(150, threads);
  const std::uint32_t producerSteps = Quota(600, threads);
  const bool single = most == 1;

  // The producers' gives, and the consumers' requests dealt out to match.
  Random planner(seed, 1000);
  std::vector<std::vector<std::uint32_t>> plans(static_cast<std::size_t>(threads));
  std::vector<std::size_t> consumers;
  std::uint64_t produced = 0;
  for (std::size_t t = 0; t < plans.size(); ++t) {
    if (roles[t] == Role::Consumer) consumers.push_back(t);
    if (roles[t] != Role::Producer) continue;
    for (std::uint32_t i = 0; i < producerSteps; ++i) {
      const std::uint32_t n = single ? 1 : planner.Between(0, 4);
      plans[t].push_back(n);
      produced += n;
    }
  }
  std::size_t next = 0;
  for (std::uint64_t left = produced; left > 0; next = (next + 1) % consumers.size()) {
    const auto n =
        single ? 1u
               : static_cast<std::uint32_t>(std::min<std::uint64_t>(planner.Between(0, 6), left));
    plans[consumers[next]].push_back(n);
    left -= n;
  }

  const auto users =
      static_cast<std::uint32_t>(CountOf(roles, Role::Hammer) + CountOf(roles, Role::Holder));
  const std::uint32_t pool = users * (most - 1) + 2;
  QzLightThread::Semaphore semaphore(pool);
  // given counts units before their Increment, taken after their Decrement
  // returns, so taken <= given holds at every moment.
  std::atomic<std::uint64_t> given{pool};
  std::atomic<std::uint64_t> taken{0};
  std::atomic<std::uint64_t> operations{0};
  std::atomic<bool> overdrawn{false};
  std::atomic<int> workers{threads - CountOf(roles, Role::MonitorHolder)};
  std::atomic<std::uint64_t> monitorHolds{0};
  watchdog.Describe([&] {
    return "count " + std::to_string(Peer::Count(semaphore)) + ", waiters " +
           std::to_string(Peer::WaiterCount(semaphore)) + ", given " +
           std::to_string(given.load()) + ", taken " + std::to_string(taken.load()) +
           ", threads left " + std::to_string(workers.load());
  });
  // Increment(1) and Increment() are one path; single-unit rounds use both
  // spellings, the others mostly n > 1, which wakes every waiter.
  auto give = [&](Random& random, std::uint32_t n) {
    given.fetch_add(n, std::memory_order_acq_rel);
    if (n == 1 && random.Chance(50)) {
      semaphore.Increment();
    } else {
      semaphore.Increment(n);
    }
    operations.fetch_add(1, std::memory_order_relaxed);
  };
  auto take = [&](Random& random, std::uint32_t n) {
    if (n == 1 && random.Chance(50)) {
      semaphore.Decrement();
    } else {
      semaphore.Decrement(n);
    }
    const std::uint64_t now = taken.fetch_add(n, std::memory_order_acq_rel) + n;
    if (now > given.load(std::memory_order_acquire)) overdrawn.store(true);
    operations.fetch_add(1, std::memory_order_relaxed);
  };
  RunCrew(threads, [&](int t) {
    Random random(seed, static_cast<std::uint64_t>(t));
    const auto& plan = plans[static_cast<std::size_t>(t)];
    switch (roles[static_cast<std::size_t>(t)]) {
      case Role::Hammer:
        for (std::uint32_t i = 0; i < hammerRounds; ++i) {
          const std::uint32_t k = random.Between(1, most);
          take(random, k);
          give(random, k);
          // Now and then let another thread run: pinned, a thread would
          // otherwise do its whole quota within one time slice.
          if (random.Chance(5)) std::this_thread::yield();
        }
        break;
      case Role::Holder:
        for (std::uint32_t i = 0; i < holderRounds; ++i) {
          const std::uint32_t k = random.Between(1, most);
          take(random, k);
          Work(random, 20000);
          if (random.Chance(30)) std::this_thread::yield();
          // Back at once, or one unit at a time: each single unit wakes at
          // most one waiter, and none while a woken one is on its way.
          if (random.Chance(50)) {
            give(random, k);
          } else {
            for (std::uint32_t u = 0; u < k; ++u) give(random, 1);
          }
          Work(random, 20000);
        }
        break;
      case Role::Producer:
        // Slower than the consumers, so that they run dry and wait.
        for (std::uint32_t n : plan) {
          give(random, n);
          Work(random, 4000);
          std::this_thread::yield();
        }
        break;
      case Role::Consumer:
        for (std::uint32_t n : plan) {
          take(random, n);
          if (random.Chance(10)) std::this_thread::yield();
        }
        break;
      case Role::MonitorHolder:
        HoldMonitorNowAndThen(Peer::MonitorOf(semaphore), random, workers, monitorHolds);
        return;
      default:
        break;
    }
    workers.fetch_sub(1, std::memory_order_acq_rel);
  });
  watchdog.Describe(nullptr);
  EXPECT_FALSE(overdrawn.load()) << "a Decrement returned with units nobody had given";
  EXPECT_EQ(taken.load() + pool, given.load()) << "units taken twice or never";
  EXPECT_EQ(Peer::Count(semaphore), pool) << "the count does not end where it began";
  EXPECT_EQ(Peer::WaiterCount(semaphore), 0u);
  tally.Add(operations.load(), produced, monitorHolds.load());
}

// --- ReadWriteLock: a writer alone, readers only beside readers -------------------------------

void ReadWriteLockRound(int threads, std::uint64_t seed, Watchdog& watchdog, Tally& tally) {
  TakerCrew crew(threads, Quota(3000, threads), Quota(120, threads), Quota(200, threads));
  QzLightThread::ReadWriteLock lock;
  constexpr std::uint32_t kWriterBit = 1u << 20;
  // Low bits: readers inside; kWriterBit: a writer inside.
  std::atomic<std::uint32_t> inside{0};
  std::atomic<int> breaches{0};
  // Written only by writers, read by readers: a reader beside a writer sees
  // the two differ (and ThreadSanitizer reports the race).
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::atomic<std::uint64_t> writes{0};
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint32_t> sharesToPut{0};
  HandOffSlot writerSlot;
  watchdog.Describe([&] {
    return "readers " + std::to_string(Peer::Readers(lock)) + ", writer " +
           std::to_string(Peer::Writer(lock)) + ", waiters " +
           std::to_string(Peer::WaiterCount(lock)) + ", takers left " +
           std::to_string(crew.TakersLeft()) + ", shares to give back " +
           std::to_string(sharesToPut.load());
  });
  // One take, as a writer one time in five for a hammer and every other time
  // for the others; a hand-off leaves the give-back to a releaser (a reader
  // does not wait for it: shares are not recorded).
  auto once = [&](Random& random, const Take& take) {
    if (random.Chance(take.mRole == Role::Hammer ? 20 : 50)) {
      lock.GetWriter();
      if (inside.fetch_add(kWriterBit, std::memory_order_acq_rel) != 0) breaches.fetch_add(1);
      ++first;
      Work(random, take.mWork);
      if (take.mYieldInside) std::this_thread::yield();
      ++second;
      inside.fetch_sub(kWriterBit, std::memory_order_acq_rel);
      writes.fetch_add(1, std::memory_order_relaxed);
      if (take.HandOff()) {
        writerSlot.HandOver();
      } else {
        lock.PutWriter();
      }
      return;
    }
    lock.GetReader();
    if ((inside.fetch_add(1, std::memory_order_acq_rel) & kWriterBit) != 0) breaches.fetch_add(1);
    const std::uint64_t a = first;
    Work(random, take.mWork);
    if (take.mYieldInside) std::this_thread::yield();
    const std::uint64_t b = second;
    if (a != b) breaches.fetch_add(1);
    inside.fetch_sub(1, std::memory_order_acq_rel);
    reads.fetch_add(1, std::memory_order_relaxed);
    if (take.HandOff()) {
      sharesToPut.fetch_add(1, std::memory_order_acq_rel);
    } else {
      lock.PutReader();
    }
  };
  auto takeShare = [&] {
    std::uint32_t shares = sharesToPut.load(std::memory_order_acquire);
    while (shares != 0) {
      if (sharesToPut.compare_exchange_weak(shares, shares - 1, std::memory_order_acq_rel)) {
        return true;
      }
    }
    return false;
  };
  // A writer's post is taken before its holder counts itself out; a reader's
  // share may still be out after, so the releasers drain those too.
  auto release = [&] {
    if (writerSlot.Release([&] { lock.PutWriter(); })) return true;
    if (!takeShare()) return false;
    lock.PutReader();
    return true;
  };
  crew.Run(seed, Peer::MonitorOf(lock), once, release,
           [&] { return sharesToPut.load(std::memory_order_acquire) != 0; });
  watchdog.Describe(nullptr);
  EXPECT_EQ(breaches.load(), 0) << "a writer beside another holder";
  EXPECT_EQ(first, writes.load());
  EXPECT_EQ(second, writes.load());
  EXPECT_EQ(reads.load() + writes.load(), crew.Takes());
  EXPECT_EQ(crew.Released(), crew.HandOffs());
  EXPECT_EQ(Peer::Readers(lock), 0);
  EXPECT_FALSE(Peer::Writer(lock));
  EXPECT_EQ(Peer::WaiterCount(lock), 0u);
  tally.Add(reads.load() + writes.load(), crew.Released(), crew.MonitorHolds());
}

// --- The table -----------------------------------------------------------------------------------

enum class Object { Lock, SemaphoreSingleUnits, SemaphoreManyUnits, ReadWriteLock };
enum class Setting { Oversubscribed, Pinned };

struct Case {
  Object mObject;
  Setting mSetting;
};

std::string Name(const Case& c) {
  std::string name;
  switch (c.mObject) {
    case Object::Lock:
      name = "Lock";
      break;
    case Object::SemaphoreSingleUnits:
      name = "SemaphoreSingleUnits";
      break;
    case Object::SemaphoreManyUnits:
      name = "SemaphoreManyUnits";
      break;
    case Object::ReadWriteLock:
      name = "ReadWriteLock";
      break;
  }
  return name + (c.mSetting == Setting::Pinned ? "Pinned" : "Oversubscribed");
}

void PrintTo(const Case& c, std::ostream* os) { *os << Name(c); }

class FastAndSlowPaths : public testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, FastAndSlowPaths,
    testing::Values(Case{Object::Lock, Setting::Oversubscribed},
                    Case{Object::Lock, Setting::Pinned},
                    Case{Object::SemaphoreSingleUnits, Setting::Oversubscribed},
                    Case{Object::SemaphoreSingleUnits, Setting::Pinned},
                    Case{Object::SemaphoreManyUnits, Setting::Oversubscribed},
                    Case{Object::SemaphoreManyUnits, Setting::Pinned},
                    Case{Object::ReadWriteLock, Setting::Oversubscribed},
                    Case{Object::ReadWriteLock, Setting::Pinned}),
    [](const testing::TestParamInfo<Case>& param) { return Name(param.param); });

TEST_P(FastAndSlowPaths, InvariantsHoldAndEveryThreadReturns) {
  const Case c = GetParam();
  std::unique_ptr<qz_test::PinToOneCpu> pin;
  if (c.mSetting == Setting::Pinned) {
    pin = std::make_unique<qz_test::PinToOneCpu>();
    ASSERT_TRUE(pin->Pinned()) << "could not pin the test to one CPU";
  }
  const int threads = qz_stress::OversubscribedThreadCount();
  const std::string name = "fast and slow paths, " + Name(c);
  qz_stress::Scenario scenario(name, threads);
  Watchdog& watchdog = scenario.Watch();
  Tally tally;
  scenario.Run(3, [&](std::uint64_t, std::uint64_t seed) {
    switch (c.mObject) {
      case Object::Lock:
        LockRound(threads, seed, watchdog, tally);
        break;
      case Object::SemaphoreSingleUnits:
        SemaphoreRound(threads, 1, seed, watchdog, tally);
        break;
      case Object::SemaphoreManyUnits:
        SemaphoreRound(threads, 4, seed, watchdog, tally);
        break;
      case Object::ReadWriteLock:
        ReadWriteLockRound(threads, seed, watchdog, tally);
        break;
    }
  });
  scenario.Report(tally.Line());
}

// --- The woken bit: gives while a woken waiter is kept off the monitor --------------------------

// Two threads sleep on the object; the test thread holds the object's monitor
// and, within that hold, gives (which wakes the newest sleeper, but the wake
// is kept until the hold ends, so that sleeper stays on its way: the woken bit
// is set) and takes again at once by the one-operation path. Then:
//   - even trials give a second time inside the hold; that give finds the
//     woken bit and wakes nobody, so after the hold the woken thread has to
//     see to the other sleeper (a semaphore's passes the wake on when it
//     leaves a unit, a lock's or a read-write lock's wakes in turn when it
//     gives back);
//   - odd trials let the hold end first and wait until the woken thread has
//     found the object taken and sleeps again, which must clear the bit, so
//     that the second give then wakes.
// A semaphore sleeper is owed one more unit for the one the test took; it is
// given last. A wake lost on either path leaves a sleeper asleep for ever, and
// the trial's watchdog fails. The sleepers live for all trials, so a trial
// starts no thread.

struct SemaphoreProbe {
  QzLightThread::Semaphore mObject;
  void Prepare() {}                       // the test thread, before the sleepers come
  void Sleep() { mObject.Decrement(1); }  // a sleeper: waits, as the count is 0
  void AfterSleep() {}
  void FirstGive() { mObject.Increment(1); }
  void Retake() { mObject.Decrement(1); }
  void SecondGive() { mObject.Increment(1); }
  void Restore() { mObject.Increment(1); }
  void ExpectPristine() { EXPECT_EQ(Peer::Count(mObject), 0u) << "a unit given twice"; }
};

struct LockProbe {
  QzLightThread::Lock mObject;
  void Prepare() { mObject.Get(); }
  void Sleep() { mObject.Get(); }
  void AfterSleep() { mObject.Put(); }
  void FirstGive() { mObject.Put(); }
  void Retake() { mObject.Get(); }
  void SecondGive() { mObject.Put(); }
  void Restore() {}
  void ExpectPristine() { EXPECT_FALSE(Peer::Held(mObject)); }
};

// The test thread holds a read share; the sleepers wait to write.
struct ReadWriteLockProbe {
  QzLightThread::ReadWriteLock mObject;
  void Prepare() { mObject.GetReader(); }
  void Sleep() { mObject.GetWriter(); }
  void AfterSleep() { mObject.PutWriter(); }
  void FirstGive() { mObject.PutReader(); }
  void Retake() { mObject.GetReader(); }
  void SecondGive() { mObject.PutReader(); }
  void Restore() {}
  void ExpectPristine() {
    EXPECT_EQ(Peer::Readers(mObject), 0);
    EXPECT_FALSE(Peer::Writer(mObject));
  }
};

template <typename Probe>
void WokenBitTrials(const std::string& what) {
  QzLightThread::InitializePartner();
  Probe probe;
  QzLightThread::Monitor& monitor = Peer::MonitorOf(probe.mObject);
  constexpr std::uint64_t kStop = ~std::uint64_t{0};
  std::atomic<std::uint64_t> go{0};  // the trial the sleepers are to sleep in, plus one
  std::atomic<int> returned{0};
  auto sleeper = [&] {
    for (std::uint64_t seen = 0;;) {
      std::uint64_t now;
      while ((now = go.load(std::memory_order_acquire)) == seen) std::this_thread::yield();
      if (now == kStop) return;
      seen = now;
      probe.Sleep();
      probe.AfterSleep();
      returned.fetch_add(1, std::memory_order_acq_rel);
    }
  };
  // Asleep means on the stack: a sleeper that looks after its first sleep
  // stays there, since no wake goes to anybody meanwhile.
  auto awaitSleepers = [&] {
    while (Peer::WaiterCount(probe.mObject) < 2) std::this_thread::yield();
  };
  qz_test::PartnerThread first(sleeper);
  qz_test::PartnerThread second(sleeper);
  qz_stress::Trials(what, [&](std::uint64_t trial) {
    returned.store(0, std::memory_order_relaxed);
    probe.Prepare();
    go.store(trial + 1, std::memory_order_release);
    awaitSleepers();
    const bool secondInside = trial % 2 == 0;
    {
      const qz_test::TriedHold hold(monitor);
      probe.FirstGive();
      probe.Retake();
      if (secondInside) probe.SecondGive();
    }
    if (!secondInside) {
      awaitSleepers();  // the woken one found the object taken and sleeps again
      probe.SecondGive();
    }
    probe.Restore();
    while (returned.load(std::memory_order_acquire) != 2) std::this_thread::yield();
    probe.ExpectPristine();
    EXPECT_EQ(Peer::WaiterCount(probe.mObject), 0u);
  });
  go.store(kStop, std::memory_order_release);
}

struct ProbeCase {
  Object mObject;  // Lock, SemaphoreSingleUnits or ReadWriteLock
  bool mPinned;
};

std::string Name(const ProbeCase& c) {
  const char* object = c.mObject == Object::Lock                   ? "Lock"
                       : c.mObject == Object::SemaphoreSingleUnits ? "Semaphore"
                                                                   : "ReadWriteLock";
  return std::string(object) + (c.mPinned ? "Pinned" : "Free");
}

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << Name(c); }

class WokenBitProbe : public testing::TestWithParam<ProbeCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, WokenBitProbe,
                         testing::Values(ProbeCase{Object::Lock, false},
                                         ProbeCase{Object::Lock, true},
                                         ProbeCase{Object::SemaphoreSingleUnits, false},
                                         ProbeCase{Object::SemaphoreSingleUnits, true},
                                         ProbeCase{Object::ReadWriteLock, false},
                                         ProbeCase{Object::ReadWriteLock, true}),
                         [](const testing::TestParamInfo<ProbeCase>& param) {
                           return Name(param.param);
                         });

TEST_P(WokenBitProbe, TheWokenThreadSeesToTheOtherSleeper) {
  const ProbeCase c = GetParam();
  // Pinned before the sleepers start: on Linux a thread takes its creator's CPUs.
  std::unique_ptr<qz_test::PinToOneCpu> pin;
  if (c.mPinned) {
    pin = std::make_unique<qz_test::PinToOneCpu>();
    ASSERT_TRUE(pin->Pinned()) << "could not pin the test to one CPU";
  }
  const std::string what = "woken bit, " + Name(c);
  qz_stress::Announce(what.c_str(), 0);
  switch (c.mObject) {
    case Object::Lock:
      WokenBitTrials<LockProbe>(what);
      break;
    case Object::SemaphoreSingleUnits:
      WokenBitTrials<SemaphoreProbe>(what);
      break;
    default:
      WokenBitTrials<ReadWriteLockProbe>(what);
      break;
  }
}

// --- Steady contention, past the waiters' first look at being overtaken ----------------------

// The object of a steady-contention case: a Lock, or a Semaphore of one unit.
struct SteadyLock {
  QzLightThread::Lock mLock;
  void Take() { mLock.Get(); }
  bool TakeFor(double seconds) { return mLock.GetFor(seconds); }
  void Give() { mLock.Put(); }
  bool ClaimedOrHanded() { return Peer::ClaimedOrHanded(mLock); }
  std::string State() {
    return "held " + std::to_string(Peer::Held(mLock)) + ", waiters " +
           std::to_string(Peer::WaiterCount(mLock)) + ", claim " +
           std::to_string(ClaimedOrHanded());
  }
  void ExpectPristine() {
    EXPECT_FALSE(Peer::Held(mLock));
    EXPECT_FALSE(ClaimedOrHanded());
    EXPECT_EQ(Peer::WaiterCount(mLock), 0u);
  }
};

struct SteadySemaphore {
  QzLightThread::Semaphore mSemaphore{1};
  void Take() { mSemaphore.Decrement(); }
  bool TakeFor(double seconds) { return mSemaphore.DecrementFor(1, seconds); }
  void Give() { mSemaphore.Increment(); }
  bool ClaimedOrHanded() { return Peer::ClaimedOrHanded(mSemaphore); }
  std::string State() {
    return "count " + std::to_string(Peer::Count(mSemaphore)) + ", waiters " +
           std::to_string(Peer::WaiterCount(mSemaphore)) + ", claim " +
           std::to_string(ClaimedOrHanded());
  }
  void ExpectPristine() {
    EXPECT_EQ(Peer::Count(mSemaphore), 1u);
    EXPECT_FALSE(ClaimedOrHanded());
    EXPECT_EQ(Peer::WaiterCount(mSemaphore), 0u);
  }
};

struct SteadyCase {
  const char* mName;
  bool mSemaphore;  // a Semaphore of one unit, else a Lock
  bool mPinned;     // every thread on one CPU (the spin still runs: the
                    // process was not pinned from its start)
  bool mTimed;      // a third of the takes are timed, with short limits
};

std::ostream& operator<<(std::ostream& out, const SteadyCase& c) { return out << c.mName; }

class SteadyContention : public testing::TestWithParam<SteadyCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, SteadyContention,
                         testing::Values(SteadyCase{"lock", false, false, false},
                                         SteadyCase{"lock_timed", false, false, true},
                                         SteadyCase{"lock_one_cpu", false, true, false},
                                         SteadyCase{"semaphore", true, false, false},
                                         SteadyCase{"semaphore_timed", true, false, true},
                                         SteadyCase{"semaphore_one_cpu", true, true, false}),
                         [](const testing::TestParamInfo<SteadyCase>& param) {
                           return std::string(param.param.mName);
                         });

// Four times as many threads as CPUs take the object for random work again
// and again, so that it is in demand for a good deal longer than a waiter
// sleeps before it first looks whether it is being overtaken (a couple of
// hundred holds of some microseconds per thread): newcomers spin while the
// holder runs, overtaken waiters claim the next give and are handed it, and
// on one CPU the claimants and spinners share the processor with the holder.
// A thread that has its quota goes on taking the object until every thread
// has its own, so the last ones compete with the whole crew to the end. What
// is asserted is only that every thread gets its quota: the crew returns only
// once each thread has it, and a thread passed over for ever keeps the round
// from ending, so the watchdog fails it; besides, the exclusion, no hold lost,
// and the pristine object at the end, with no claim left over. How often a
// claim was seen, and the duration, are printed, not checked.
template <typename Object>
void SteadyContentionRound(const SteadyCase& c, int threads, Watchdog& watchdog, std::uint64_t seed,
                           std::uint64_t& totalHolds, std::uint64_t& claimsSeen) {
  const std::uint32_t quota = Quota(250, threads);
  Object object;
  std::uint64_t holds = 0;  // guarded by the object
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> unfinished{threads};
  std::atomic<std::uint64_t> extra{0};
  std::atomic<bool> over{false};
  watchdog.Describe([&] {
    return object.State() + ", threads short of their quota " + std::to_string(unfinished.load());
  });
  // Looks at the word now and then: how often a claim or a hand-over is
  // under way (a figure for the report only).
  std::thread sampler([&] {
    while (!over.load(std::memory_order_acquire)) {
      if (object.ClaimedOrHanded()) ++claimsSeen;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  RunCrew(threads, [&](int t) {
    Random random(seed, static_cast<std::uint64_t>(t));
    std::uint32_t done = 0;
    while (done < quota || unfinished.load(std::memory_order_acquire) != 0) {
      if (c.mTimed && random.Chance(33)) {
        // A limit of up to a few milliseconds: some expire while a claim or
        // a hand-over is under way.
        if (!object.TakeFor(static_cast<double>(random.Between(0, 3000)) * 1e-6)) continue;
      } else {
        object.Take();
      }
      if (inside.fetch_add(1, std::memory_order_acq_rel) != 0) overlaps.fetch_add(1);
      const std::uint64_t before = holds;
      Work(random, 60000);
      holds = before + 1;
      inside.fetch_sub(1, std::memory_order_acq_rel);
      object.Give();
      if (done == quota) {
        extra.fetch_add(1, std::memory_order_relaxed);
      } else if (++done == quota) {
        unfinished.fetch_sub(1, std::memory_order_acq_rel);
      }
    }
  });
  over.store(true, std::memory_order_release);
  sampler.join();
  watchdog.Describe(nullptr);
  EXPECT_EQ(overlaps.load(), 0) << "two holders at once";
  EXPECT_EQ(holds, std::uint64_t{quota} * static_cast<std::uint64_t>(threads) + extra.load())
      << "holds lost to a second holder";
  object.ExpectPristine();
  totalHolds += holds;
}

TEST_P(SteadyContention, EveryThreadGetsItsQuota) {
  const SteadyCase& c = GetParam();
  std::unique_ptr<qz_test::PinToOneCpu> pin;
  if (c.mPinned) pin = std::make_unique<qz_test::PinToOneCpu>();
  const int threads = qz_stress::OversubscribedThreadCount();
  qz_stress::Scenario scenario(std::string("steady contention, ") + c.mName, threads);
  Watchdog& watchdog = scenario.Watch();
  std::uint64_t totalHolds = 0;
  std::uint64_t claimsSeen = 0;
  const auto start = std::chrono::steady_clock::now();
  scenario.Run(1, [&](std::uint64_t, std::uint64_t seed) {
    if (c.mSemaphore) {
      SteadyContentionRound<SteadySemaphore>(c, threads, watchdog, seed, totalHolds, claimsSeen);
    } else {
      SteadyContentionRound<SteadyLock>(c, threads, watchdog, seed, totalHolds, claimsSeen);
    }
  });
  const auto busy = std::chrono::steady_clock::now() - start;
  scenario.Report(
      std::to_string(totalHolds) + " holds, a claim seen in " + std::to_string(claimsSeen) +
      " looks, " +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(busy).count()) +
      " ms in demand");
}

// --- Takes of several units at once, on a few units ------------------------------------------

enum class AtOnceMix {
  OneToThree,        // every thread takes 1 to 3 of the 5 units at once and gives them back
  OneToThreeTimed,   // the same, a third of the takes timed, with short limits
  WholeSupply,       // thread 0 takes all 5 at once, again and again, among single takes
  MoreThanThereAre,  // thread 0 asks, timed, for 6 of 5 among takes of 1 to 3
  BesideUnserved     // threads 0 and 1 wait for 6 of 5 while the others take 1 to 3
};

struct AtOnceCase {
  const char* mName;
  AtOnceMix mMix;
  bool mPinned;
};

std::ostream& operator<<(std::ostream& out, const AtOnceCase& c) { return out << c.mName; }

class AtOnceTraffic : public testing::TestWithParam<AtOnceCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, AtOnceTraffic,
    testing::Values(AtOnceCase{"one_to_three", AtOnceMix::OneToThree, false},
                    AtOnceCase{"one_to_three_timed", AtOnceMix::OneToThreeTimed, false},
                    AtOnceCase{"one_to_three_one_cpu", AtOnceMix::OneToThree, true},
                    AtOnceCase{"whole_supply", AtOnceMix::WholeSupply, false},
                    AtOnceCase{"whole_supply_one_cpu", AtOnceMix::WholeSupply, true},
                    AtOnceCase{"more_than_there_are", AtOnceMix::MoreThanThereAre, false},
                    AtOnceCase{"beside_unserved", AtOnceMix::BesideUnserved, false}),
    [](const testing::TestParamInfo<AtOnceCase>& param) { return std::string(param.param.mName); });

// Four times as many threads as CPUs share five units. With Decrement(1..3)
// such a crew soon has every unit held by waiting calls, each waiting for
// more, and hangs; all at once, no waiter holds a unit and every thread
// returns. With the whole supply wanted by one thread among a stream of
// single takes, five units are rarely there together: that thread returns
// only because a caller that has waited long claims the units given back
// (the watchdog fails a thread passed over for ever, as the others go on
// taking until it is done). A caller that asks for more than there are gives
// back whatever its claims collected: every such call fails, and the count
// is whole at the end. Two callers that wait, untimed, for more than there
// are must strand nobody beside a unit (the watchdog fails a crew that
// stops); once the others are done, the last of them adds the unit that lets
// the two be served, one after the other, and takes it back at the end. Checked exactly: never more
// than five units out, every thread returns, and at the end the count is 5 with nobody waiting and
// no claim left.
TEST_P(AtOnceTraffic, NoUnitIsHeldByAWaiterAndEveryThreadReturns) {
  const AtOnceCase& c = GetParam();
  std::unique_ptr<qz_test::PinToOneCpu> pin;
  if (c.mPinned) pin = std::make_unique<qz_test::PinToOneCpu>();
  const int threads = qz_stress::OversubscribedThreadCount();
  qz_stress::Scenario scenario(std::string("all at once, ") + c.mName, threads);
  Watchdog& watchdog = scenario.Watch();
  constexpr std::uint32_t kSupply = 5;
  std::uint64_t takes = 0;
  std::uint64_t failedTimed = 0;
  scenario.Run(1, [&](std::uint64_t, std::uint64_t seed) {
    QzLightThread::Semaphore semaphore(kSupply);
    const std::uint32_t quota = Quota(c.mMix == AtOnceMix::WholeSupply ? 40 : 200, threads);
    std::atomic<std::uint32_t> out{0};
    std::atomic<int> overdrawn{0};
    std::atomic<int> unfinished{threads};
    std::atomic<bool> firstDone{false};
    std::atomic<std::uint64_t> taken{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> sixTaken{0};
    std::atomic<int> othersLeft{threads - 2};
    watchdog.Describe([&] {
      return "count " + std::to_string(Peer::Count(semaphore)) + ", waiters " +
             std::to_string(Peer::WaiterCount(semaphore)) + ", claim " +
             std::to_string(Peer::ClaimedOrHanded(semaphore)) + ", threads short of their quota " +
             std::to_string(unfinished.load());
    });
    RunCrew(threads, [&](int t) {
      Random random(seed, static_cast<std::uint64_t>(t));
      const bool first = t == 0;
      std::uint32_t done = 0;
      auto more = [&] {
        if (c.mMix == AtOnceMix::WholeSupply && !first) {
          return done < quota || !firstDone.load(std::memory_order_acquire);
        }
        return done < quota;
      };
      while (more()) {
        unsigned long n = random.Between(1, 3);
        if (c.mMix == AtOnceMix::WholeSupply) n = first ? kSupply : 1;
        bool took = true;
        if (c.mMix == AtOnceMix::BesideUnserved && t < 2) {
          semaphore.DecrementAtOnce(kSupply + 1);
          semaphore.Increment(kSupply + 1);
          unfinished.fetch_sub(1, std::memory_order_acq_rel);
          break;
        }
        if (c.mMix == AtOnceMix::MoreThanThereAre && first) {
          // Limits of 1 to 20 ms: past the first claim, which comes after a
          // few milliseconds of waiting, and through some of the next ones.
          if (semaphore.DecrementAtOnceFor(
                  kSupply + 1, static_cast<double>(random.Between(1000, 20000)) * 1e-6)) {
            sixTaken.fetch_add(1);
            semaphore.Increment(kSupply + 1);
          } else {
            failed.fetch_add(1, std::memory_order_relaxed);
          }
          ++done;
          continue;
        }
        if (c.mMix == AtOnceMix::OneToThreeTimed && random.Chance(33)) {
          took =
              semaphore.DecrementAtOnceFor(n, static_cast<double>(random.Between(0, 2000)) * 1e-6);
          if (!took) failed.fetch_add(1, std::memory_order_relaxed);
        } else {
          semaphore.DecrementAtOnce(n);
        }
        if (took) {
          const auto units = static_cast<std::uint32_t>(n);
          if (out.fetch_add(units, std::memory_order_acq_rel) + units > kSupply) {
            overdrawn.fetch_add(1);
          }
          Work(random, 3000);
          if (random.Chance(10)) std::this_thread::yield();
          out.fetch_sub(units, std::memory_order_acq_rel);
          semaphore.Increment(n);
          taken.fetch_add(1, std::memory_order_relaxed);
        }
        Work(random, 2000);
        if (++done == quota) {
          unfinished.fetch_sub(1, std::memory_order_acq_rel);
          if (first) firstDone.store(true, std::memory_order_release);
          if (c.mMix == AtOnceMix::BesideUnserved && othersLeft.fetch_sub(1) == 1) {
            semaphore.Increment();
          }
        }
      }
    });
    if (c.mMix == AtOnceMix::BesideUnserved) {
      EXPECT_TRUE(semaphore.TryDecrement()) << "the added unit is not there";
    }
    watchdog.Describe(nullptr);
    EXPECT_EQ(overdrawn.load(), 0) << "more units out than the semaphore has";
    EXPECT_EQ(sixTaken.load(), 0u) << "six units taken of five";
    EXPECT_EQ(Peer::Count(semaphore), kSupply) << "units lost or invented";
    EXPECT_EQ(Peer::WaiterCount(semaphore), 0u);
    EXPECT_FALSE(Peer::ClaimedOrHanded(semaphore));
    takes += taken.load();
    failedTimed += failed.load();
  });
  scenario.Report(std::to_string(takes) + " takes, " + std::to_string(failedTimed) +
                  " timed takes ran out");
}

}  // namespace
