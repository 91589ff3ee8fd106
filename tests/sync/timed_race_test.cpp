// Time-outs racing the wakes that would have ended them, over many rounds with
// limits of a few microseconds, so that the time runs out now before, now
// after, now just as a wake comes. What is checked does not depend on which
// came first: no wake is lost and none is left over (the monitor's true
// returns match its pops; a later wait finds no stale unit), the units a
// timed take gave back are all there, every Put of an exclusive condition is
// consumed by exactly one Get, exclusion holds, and nobody is left asleep
// beside a free lock or units that are there.
#include <gtest/gtest.h>
#include <qzthread/lightthread/light_thread.h>
#include <qzthread/sync/conditions.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "support/build_kind.h"
#include "support/latch.h"
#include "support/monitor_peer.h"
#include "support/partner_thread.h"
#include "support/sync_names.h"
#include "support/sync_peer.h"
#include "support/wait_until.h"

namespace {

using namespace qz_test::sync_names;
using qz_test::AllDone;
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

}  // namespace
