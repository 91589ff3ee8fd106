// SPDX-License-Identifier: Apache-2.0
// Time-outs racing the wakes that would have ended them, over many rounds with
// limits of a few microseconds, so that the time runs out now before, now
// after, now just as a wake comes. What is checked does not depend on which
// came first: no wake is lost and none is left over (the monitor's true
// returns match its pops; a later wait finds no stale unit), the units a
// timed take gave back are all there, every Put of an exclusive condition is
// consumed by exactly one Get, exclusion holds, and nobody is left asleep
// beside a free lock or units that are there.
//
// The orders in which a wrong hand-over would lose or keep a wake come up in
// those rounds only now and then. The cases at the end make each of them on
// every run, holding one thread at a stop of the testing library
// (support/held_at_stop.h): a wake that comes for a caller whose time has run
// out, and a woken caller whose time runs out before it tests again.
#include <gtest/gtest.h>
#include <qzthread/lightthread/light_thread.h>
#include <qzthread/sync/conditions.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_seam.h"
#include "support/build_kind.h"
#include "support/held_at_stop.h"
#include "support/latch.h"
#include "support/monitor_peer.h"
#include "support/partner_thread.h"
#include "support/sync_names.h"
#include "support/sync_peer.h"
#include "support/wait_until.h"

namespace {

using namespace qz_test::sync_names;
using qz::platform::seam::Stop;
using qz_test::AllDone;
using qz_test::HeldAtStop;
using qz_test::ScaledCount;

// The limits the timed callers cycle through: 0 (only tries) and a few
// microseconds, about as long as a wake takes to arrive.
double TinyLimit(long round) { return static_cast<double>(round % 4) * 15e-6; }

// A little work inside a hold, so that the others pile up behind it.
void Busy() {
  volatile int sink = 0;
  for (int i = 0; i < 200; ++i) sink = sink + i;
}

// Partner threads that start racing together: each one added waits at the
// start line until all `count` of them are there (the test's own thread
// among them, if it counts itself in and calls Go), then runs its body.
class Racers {
 public:
  explicit Racers(int count) : mStart(count) {}

  template <typename Body>
  PartnerThread& Add(Body body) {
    mThreads.push_back(std::make_unique<PartnerThread>([this, body] {
      mStart.arrive_and_wait();
      body();
    }));
    return *mThreads.back();
  }
  // A racer that runs `round(index)` for each of `rounds` rounds.
  template <typename Round>
  PartnerThread& AddRounds(long rounds, Round round) {
    return Add([rounds, round] {
      for (long index = 0; index < rounds; ++index) round(index);
    });
  }
  // The test's own thread at the start line.
  void Go() { mStart.arrive_and_wait(); }
  // Waits until every racer has returned and joins them; false, after
  // recording a failure, if one does not return within the patience of
  // WaitUntil (somebody asleep beside what it waits for).
  [[nodiscard]] bool AllReturn() {
    if (!WaitUntil([this] { return AllDone(mThreads); })) return false;
    mThreads.clear();
    return true;
  }

 private:
  qz_test::Latch mStart;
  std::vector<std::unique_ptr<PartnerThread>> mThreads;
};

// A WaitFor that a Notify popped just as its time ran out returns true and
// takes the wake with it: so the waiter's true returns are exactly the pops,
// a wake left over would make a later wait return true with no pop behind
// it, and one lost would leave a pop without a true.
TEST(TimedRace, MonitorWaitForAgainstNotifyCountsEveryPopOnce) {
  const long rounds = ScaledCount(4000, 400);
  Monitor monitor;
  std::atomic<bool> waiterFinished{false};
  std::atomic<bool> notifierStopped{false};
  std::atomic<long> released{0};
  std::atomic<int> afterwards{-1};
  PartnerThread waiter([&] {
    for (long round = 0; round < rounds; ++round) {
      Synchronize hold(monitor);
      if (monitor.WaitFor(TinyLimit(round))) released.fetch_add(1);
    }
    waiterFinished.store(true);
    ASSERT_TRUE(WaitUntil([&] { return notifierStopped.load(); }));
    Synchronize hold(monitor);
    afterwards.store(monitor.WaitFor(0.002) ? 1 : 0);
  });
  long pops = 0;
  std::thread notifier([&] {
    while (!waiterFinished.load()) {
      {
        Synchronize hold(monitor);
        if (MonitorTestPeer::WaiterCount(monitor) != 0) {
          monitor.Notify();
          ++pops;
        }
      }
      std::this_thread::yield();
    }
    notifierStopped.store(true);
  });
  ASSERT_TRUE(WaitUntilDone(waiter));
  notifier.join();
  EXPECT_EQ(released.load(), pops) << "each pop released exactly one wait";
  EXPECT_EQ(afterwards.load(), 0) << "no wake was left on the waiter's semaphore";
  EXPECT_EQ(MonitorTestPeer::WaiterCount(monitor), 0u);
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 0u);
}

// Untimed waiters and one timed caller with tiny limits share a lock; a timed
// caller that a Put woke and that gives up must pass the wake on, or an
// untimed waiter sleeps beside the free lock once the traffic stops.
TEST(TimedRace, LockGetForNeverStrandsAnUntimedWaiter) {
  constexpr int kUntimed = 3;
  const long rounds = ScaledCount(20000, 1000);
  Lock lock;
  long inside = 0;  // plain: only the lock keeps it consistent
  std::atomic<int> holders{0};
  std::atomic<long> timedTaken{0};
  auto critical = [&] {
    EXPECT_EQ(holders.fetch_add(1), 0) << "two holders at once";
    Busy();
    ++inside;
    holders.fetch_sub(1);
  };
  Racers racers(kUntimed + 1);
  for (int t = 0; t < kUntimed; ++t) {
    racers.AddRounds(rounds, [&](long) {
      lock.Get();
      critical();
      lock.Put();
    });
  }
  racers.AddRounds(rounds, [&](long round) {
    if (!lock.GetFor(TinyLimit(round))) return;
    critical();
    timedTaken.fetch_add(1);
    lock.Put();
  });
  ASSERT_TRUE(racers.AllReturn()) << "a waiter sleeps beside a free lock";
  EXPECT_EQ(inside, kUntimed * rounds + timedTaken.load());
  EXPECT_FALSE(Peer::Held(lock));
  EXPECT_EQ(Peer::WaiterCount(lock), 0u);
}

// Timed takes of three units against single Increments, beside an untimed
// taker of one unit at a time. Every unit given is taken or still there:
// what a timed take collected before its time ran out went back. The untimed
// taker finishes: nobody sleeps beside units.
TEST(TimedRace, SemaphoreDecrementForGivesBackEveryUnitItCollected) {
  const long given = ScaledCount(30000, 2000);
  const long untimedWants = given / 2;
  Semaphore semaphore;
  std::atomic<long> timedTaken{0};
  std::atomic<bool> giving{true};
  Racers racers(3);
  PartnerThread& timed = racers.Add([&] {
    for (long round = 0; giving.load(); ++round) {
      if (semaphore.DecrementFor(3, TinyLimit(round))) timedTaken.fetch_add(3);
    }
  });
  PartnerThread& untimed = racers.AddRounds(untimedWants, [&](long) { semaphore.Decrement(); });
  racers.Go();
  for (long unit = 0; unit < given; ++unit) {
    semaphore.Increment();
    if (unit % 8 == 0) std::this_thread::yield();
  }
  giving.store(false);
  ASSERT_TRUE(WaitUntilDone(timed));
  // Enough for the untimed taker, whatever the timed one took.
  semaphore.Increment(static_cast<unsigned long>(untimedWants));
  ASSERT_TRUE(WaitUntilDone(untimed)) << "a taker sleeps beside units";
  EXPECT_EQ(static_cast<long>(Peer::Count(semaphore)), given - timedTaken.load())
      << "units lost or made by a timed take that gave up";
  EXPECT_EQ(Peer::WaiterCount(semaphore), 0u);
}

// One Put at a time, each only once the last was consumed; untimed getters
// and a timed one with tiny limits take them. A timed getter that gives up
// consumes nothing and passes on the Put that woke it: every Put is consumed
// by exactly one Get, and the putter never waits for ever on a Ready that
// nobody takes while getters sleep.
TEST(TimedRace, ExclusiveConditionGetForLosesNoPut) {
  constexpr int kUntimed = 2;
  const long perUntimed = ScaledCount(1000, 100);
  QzLightThread::ExclusiveCondition condition;
  std::atomic<long> untimedGot{0};
  std::atomic<long> timedGot{0};
  std::atomic<bool> putting{true};
  Racers getters(kUntimed + 2);
  for (int t = 0; t < kUntimed; ++t) {
    getters.AddRounds(perUntimed, [&](long) {
      condition.Get();
      untimedGot.fetch_add(1);
    });
  }
  getters.Add([&] {
    for (long round = 0; putting.load(); ++round) {
      if (condition.GetFor(TinyLimit(round))) timedGot.fetch_add(1);
    }
  });
  long puts = 0;
  getters.Go();
  while (untimedGot.load() < kUntimed * perUntimed) {
    condition.Put();
    ++puts;
    ASSERT_TRUE(WaitUntil([&] { return Peer::StateOf(condition) == Condition::NotReady; }))
        << "a Put was left unconsumed beside sleeping getters";
  }
  putting.store(false);
  ASSERT_TRUE(getters.AllReturn());
  EXPECT_EQ(untimedGot.load(), kUntimed * perUntimed);
  EXPECT_EQ(puts, untimedGot.load() + timedGot.load()) << "each Put let exactly one Get through";
  EXPECT_EQ(Peer::StateOf(condition), Condition::NotReady);
  EXPECT_EQ(Peer::WaiterCount(condition), 0u);
}

// Readers come and go while a timed writer with tiny limits and an untimed
// writer try to get in: a writer is never in beside a reader or another
// writer, and the timed writer's give-ups leave nobody asleep.
TEST(TimedRace, TimedWriterAgainstReaders) {
  constexpr int kReaders = 3;
  const long rounds = ScaledCount(20000, 1000);
  ReadWriteLock lock;
  std::atomic<int> readersIn{0};
  std::atomic<int> writersIn{0};
  std::atomic<long> timedIn{0};
  auto asWriter = [&] {
    EXPECT_EQ(writersIn.fetch_add(1), 0) << "two writers at once";
    Busy();
    EXPECT_EQ(readersIn.load(), 0) << "a writer beside readers";
    writersIn.fetch_sub(1);
  };
  Racers racers(kReaders + 2);
  for (int t = 0; t < kReaders; ++t) {
    racers.AddRounds(rounds, [&](long) {
      lock.GetReader();
      readersIn.fetch_add(1);
      Busy();
      EXPECT_EQ(writersIn.load(), 0) << "a reader beside a writer";
      readersIn.fetch_sub(1);
      lock.PutReader();
    });
  }
  racers.AddRounds(rounds, [&](long round) {
    if (!lock.GetWriterFor(TinyLimit(round))) return;
    asWriter();
    timedIn.fetch_add(1);
    lock.PutWriter();
  });
  racers.AddRounds(rounds / 10, [&](long) {
    lock.GetWriter();
    asWriter();
    lock.PutWriter();
  });
  ASSERT_TRUE(racers.AllReturn()) << "a caller sleeps beside a free lock";
  EXPECT_EQ(Peer::Readers(lock), 0);
  EXPECT_FALSE(Peer::Writer(lock));
  EXPECT_EQ(Peer::WaiterCount(lock), 0u);
}

// A timed reader against writers: shares given up leave no count behind.
TEST(TimedRace, TimedReaderAgainstWriters) {
  constexpr int kWriters = 2;
  const long rounds = ScaledCount(20000, 1000);
  ReadWriteLock lock;
  std::atomic<int> writersIn{0};
  Racers racers(kWriters + 1);
  for (int t = 0; t < kWriters; ++t) {
    racers.AddRounds(rounds, [&](long) {
      lock.GetWriter();
      EXPECT_EQ(writersIn.fetch_add(1), 0) << "two writers at once";
      Busy();
      writersIn.fetch_sub(1);
      lock.PutWriter();
    });
  }
  racers.AddRounds(rounds, [&](long round) {
    if (!lock.GetReaderFor(TinyLimit(round))) return;
    EXPECT_EQ(writersIn.load(), 0) << "a reader beside a writer";
    lock.PutReader();
  });
  ASSERT_TRUE(racers.AllReturn()) << "a caller sleeps beside a free lock";
  EXPECT_EQ(Peer::Readers(lock), 0);
  EXPECT_FALSE(Peer::Writer(lock));
  EXPECT_EQ(Peer::WaiterCount(lock), 0u);
}

// --- Forced orders ---------------------------------------------------------------------------

// A limit that no case reaches by itself: a stop runs the time out instead.
constexpr double kUnreachedLimit = 3600.0;

// A wait whose sleep ran out while it was still on the stack, popped by a
// Notify before it could enter the monitor again to leave the stack: the
// waiter is held at the stop right after its sleep ran out, and the Notify
// and its wake come then. The wait counts as woken and takes the unit the
// Notify raised on its semaphore, late, so the next wait, which nobody
// notifies, runs out too instead of returning at once on that unit.
TEST(TimedRace, MonitorWaitPoppedAfterItsSleepRanOutTakesTheLateUnit) {
  Monitor monitor;
  std::atomic<int> popped{-1};
  std::atomic<int> next{-1};
  std::optional<PartnerThread> waiter;  // joined once the stop below has let go
  HeldAtStop stop(Stop::TimedSleepRanOut);
  waiter.emplace([&] {
    Synchronize hold(monitor);
    popped.store(monitor.WaitFor(0.001) ? 1 : 0);
    next.store(monitor.WaitFor(0.001) ? 1 : 0);
  });
  ASSERT_TRUE(stop.WaitUntilHeld());
  {
    Synchronize hold(monitor);
    EXPECT_TRUE(MonitorTestPeer::IsWaiting(monitor, waiter->Self()))
        << "a held wait is still on the stack";
    monitor.Notify();
  }  // the Notify's wake is raised here, after the waiter's sleep ran out
  stop.Release();
  ASSERT_TRUE(WaitUntilDone(*waiter));
  EXPECT_EQ(popped.load(), 1) << "a wait that a Notify popped counts as woken";
  EXPECT_EQ(next.load(), 0) << "the late unit was left on the semaphore for the next wait";
  EXPECT_EQ(MonitorTestPeer::WaiterCount(monitor), 0u);
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 0u);
}

// One primitive in the order of WokenCallerOutOfTime below: what its timed
// caller waits for, the give that wakes it, what the test takes back while
// the woken caller is held, and the give after its give-up.
class WokenCaller {
 public:
  virtual ~WokenCaller() = default;
  // Makes both callers wait (a take by the test, or nothing where an empty
  // semaphore does).
  virtual void Hold() = 0;
  // The untimed waiter's call, and its give-back once it has got in.
  virtual void Untimed() = 0;
  // The timed caller's call; true if it got in, and then it gives back.
  virtual bool Timed() = 0;
  // Wakes the newest waiter, the timed caller.
  virtual void Wake() = 0;
  // Takes back, before the woken caller re-tests, what it would take.
  virtual void TakeBack() = 0;
  // The test's give-back after the timed caller gave up.
  virtual void GiveAfter() = 0;
  virtual Monitor& MonitorOf() = 0;
  // Nothing held and nothing left over once both callers are done.
  virtual bool Pristine() = 0;
};

// The holder re-takes the lock with its fast path while the woken caller is
// on its way; the Put after the give-up must wake the untimed waiter.
class LockWokenCaller : public WokenCaller {
 public:
  void Hold() override { mLock.Get(); }
  void Untimed() override {
    mLock.Get();
    mLock.Put();
  }
  bool Timed() override {
    if (!mLock.GetFor(kUnreachedLimit)) return false;
    mLock.Put();
    return true;
  }
  void Wake() override { mLock.Put(); }
  void TakeBack() override { mLock.Get(); }
  void GiveAfter() override { mLock.Put(); }
  Monitor& MonitorOf() override { return Peer::MonitorOf(mLock); }
  bool Pristine() override { return !Peer::Held(mLock); }

 private:
  Lock mLock;
};

// A timed take of two units, woken by one: it cannot take them, and its
// give-up, which leaves that unit there, must wake the untimed taker of one.
class SemaphoreWokenCaller : public WokenCaller {
 public:
  void Hold() override {}
  void Untimed() override { mSemaphore.Decrement(); }
  bool Timed() override {
    if (!mSemaphore.DecrementFor(2, kUnreachedLimit)) return false;
    mSemaphore.Increment(2);
    return true;
  }
  void Wake() override { mSemaphore.Increment(); }
  void TakeBack() override {}
  void GiveAfter() override {}
  Monitor& MonitorOf() override { return Peer::MonitorOf(mSemaphore); }
  bool Pristine() override { return Peer::Count(mSemaphore) == 0; }

 private:
  Semaphore mSemaphore;
};

// Writers behind the test's read share: the last PutReader wakes the newest
// writer, a reader gets in while it is on its way, and the PutReader after
// its give-up must reach the untimed writer.
class WriterWokenCaller : public WokenCaller {
 public:
  void Hold() override { mLock.GetReader(); }
  void Untimed() override {
    mLock.GetWriter();
    mLock.PutWriter();
  }
  bool Timed() override {
    if (!mLock.GetWriterFor(kUnreachedLimit)) return false;
    mLock.PutWriter();
    return true;
  }
  void Wake() override { mLock.PutReader(); }
  void TakeBack() override { mLock.GetReader(); }
  void GiveAfter() override { mLock.PutReader(); }
  Monitor& MonitorOf() override { return Peer::MonitorOf(mLock); }
  bool Pristine() override { return Peer::Readers(mLock) == 0 && !Peer::Writer(mLock); }

 private:
  ReadWriteLock mLock;
};

struct WokenCallerCase {
  const char* mName;
  std::unique_ptr<WokenCaller> (*mMake)();
};

std::ostream& operator<<(std::ostream& out, const WokenCallerCase& tested) {
  return out << tested.mName;
}

template <typename Caller>
std::unique_ptr<WokenCaller> Make() {
  return std::make_unique<Caller>();
}

class WokenCallerOutOfTime : public ::testing::TestWithParam<WokenCallerCase> {};

// An untimed waiter sleeps, then a timed caller (the newest). A give pops the
// timed caller and sets the woken bit, so that gives wake nobody else while
// it is on its way: it is the one to pass the wake on. The caller is held at
// the stop before it tests the word again, while the test takes back what it
// would take, and goes on with its time run out: it finds nothing to take and
// gives up. That give-up must clear the woken bit, so that the next give wakes
// the untimed waiter (or wake it itself, where it leaves what serves it): right
// after the give, the untimed waiter is off the stack, on its way in.
TEST_P(WokenCallerOutOfTime, GivesUpAndTheWakeReachesTheOtherWaiter) {
  const std::unique_ptr<WokenCaller> object = GetParam().mMake();
  Monitor& monitor = object->MonitorOf();
  std::atomic<int> timedResult{-1};
  std::optional<PartnerThread> untimed;  // joined once the stop below has let go
  std::optional<PartnerThread> timed;
  HeldAtStop stop(Stop::WokenCallerRetests);
  object->Hold();
  untimed.emplace([&] { object->Untimed(); });
  ASSERT_TRUE(WaitUntil([&] { return MonitorTestPeer::IsWaiting(monitor, untimed->Self()); }));
  timed.emplace([&] { timedResult.store(object->Timed() ? 1 : 0); });
  ASSERT_TRUE(WaitUntil([&] { return MonitorTestPeer::IsWaiting(monitor, timed->Self()); }));

  object->Wake();
  EXPECT_FALSE(MonitorTestPeer::IsWaiting(monitor, timed->Self())) << "the newest was woken";
  ASSERT_TRUE(stop.WaitUntilHeld());
  object->TakeBack();
  stop.Release();
  ASSERT_TRUE(WaitUntilDone(*timed));
  EXPECT_EQ(timedResult.load(), 0) << "the timed caller found nothing and its time had run out";

  object->GiveAfter();
  const bool reached = !MonitorTestPeer::IsWaiting(monitor, untimed->Self());
  EXPECT_TRUE(reached) << "the untimed waiter sleeps on: the give-up kept the wake it owed";
  if (!reached) {
    // Lets it re-test, so that the test ends.
    Synchronize hold(monitor);
    monitor.NotifyAll();
  }
  ASSERT_TRUE(WaitUntilDone(*untimed));
  EXPECT_TRUE(object->Pristine());
  EXPECT_EQ(MonitorTestPeer::WaiterCount(monitor), 0u);
}

std::string CaseName(const ::testing::TestParamInfo<WokenCallerCase>& tested) {
  return tested.param.mName;
}

INSTANTIATE_TEST_SUITE_P(
    Objects, WokenCallerOutOfTime,
    ::testing::Values(WokenCallerCase{"Lock", &Make<LockWokenCaller>},
                      WokenCallerCase{"Semaphore", &Make<SemaphoreWokenCaller>},
                      WokenCallerCase{"ReadWriteLockWriter", &Make<WriterWokenCaller>}),
    CaseName);

}  // namespace
