// SPDX-License-Identifier: Apache-2.0
// Light threads from construction to destruction: what Start starts and when
// it starts nothing, the states IsDone reports, who WaitDone, SafeWaitDone and
// the destructor wait for and that the end of the work releases all of them,
// the three ways Start can fail and the use that follows each (on the thread
// that failed and on another), and work that ends by an exception.
#include <gtest/gtest.h>
#include <qzthread/lightthread/light_thread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/fault_seam.h"
#include "support/blocked_thread.h"
#include "support/bounded_thread.h"
#include "support/copy_and_move.h"
#include "support/emulator.h"
#include "support/fault_seam_fixture.h"
#include "support/free_partners_taken.h"
#include "support/gate.h"
#include "support/light_thread_peer.h"
#include "support/monitor_peer.h"
#include "support/partner_thread.h"
#include "support/processor_count.h"
#include "support/thread_priority.h"
#include "support/wait_until.h"

namespace {

namespace seam = qz::platform::seam;
using qz_test::PartnerThread;
using qz_test::WaitUntil;
using qz_test::WaitUntilDone;
using Peer = LightThreadTestPeer;
using SafeWaitDone = QzLightThread::SafeWaitDone;

static_assert(!qz_test::kCopyable<QzLightThread>, "a light thread cannot be copied");
static_assert(!qz_test::kMovable<QzLightThread>, "a light thread cannot be moved");
static_assert(!qz_test::kCopyable<SafeWaitDone>, "a SafeWaitDone guard cannot be copied");
static_assert(!qz_test::kMovable<SafeWaitDone>, "a SafeWaitDone guard cannot be moved");
static_assert(!std::is_convertible_v<QzLightThread::Runable&, QzLightThread>,
              "a Runable does not turn into a light thread by accident");

using qz_test::Gate;

// Work handed in as a Runable. It records on which light thread and at what
// priority it ran, optionally waits at a gate, and leaves a plain (non-atomic)
// result that a waiter may read only once the light thread is done.
class Work : public QzLightThread::Runable {
 public:
  explicit Work(Gate* gate = nullptr) : mGate(gate) {}
  void Run() override {
    mRanOn.store(&QzLightThread::CurrentThread(), std::memory_order_relaxed);
    mPriority.store(qz_test::PriorityOfThisThread(), std::memory_order_relaxed);
    mEntered.store(true, std::memory_order_release);
    if (mGate != nullptr) mGate->Pass();
    mResult = 42;
    mRuns.fetch_add(1, std::memory_order_relaxed);
  }
  bool Entered() const { return mEntered.load(std::memory_order_acquire); }
  int Runs() const { return mRuns.load(std::memory_order_relaxed); }

  Gate* mGate;
  std::atomic<bool> mEntered{false};
  std::atomic<int> mRuns{0};
  std::atomic<QzLightThread*> mRanOn{nullptr};
  std::atomic<int> mPriority{0};
  int mResult = 0;
};

// A light thread whose work is its own Run; also buildable on a Runable, so
// that one can see which of the two runs.
class OwnWork : public QzLightThread {
 public:
  OwnWork() = default;
  explicit OwnWork(Runable& runable) : QzLightThread(runable) {}
  // The derived part goes first: the work must be over before it does.
  ~OwnWork() override { WaitDone(); }
  std::atomic<int> mOwnRuns{0};

 protected:
  void Run() override { mOwnRuns.fetch_add(1, std::memory_order_relaxed); }
};

// Runs `body` on a thread that has no light thread, and returns when it ends.
template <typename Body>
void OnThreadWithoutLightThread(Body body) {
  std::thread thread([&] {
    ASSERT_FALSE(QzLightThread::HasPartner());
    body();
  });
  thread.join();
}

class LightThreadTest : public qz_test::FaultSeamFixture<> {
 protected:
  // Every test starts from a thread that has its partner, so the semaphore
  // counts below see only what the light threads themselves make.
  void SetUp() override { ASSERT_TRUE(QzLightThread::InitializePartner()); }
};

// --- A light thread that is not started ------------------------------------------------

TEST_F(LightThreadTest, NeverStartedLightThreadCountsAsDoneAndWaitsForNothing) {
  Work work;
  QzLightThread onRunable(work);
  OwnWork derived;
  for (QzLightThread* thread : {&onRunable, static_cast<QzLightThread*>(&derived)}) {
    EXPECT_FALSE(Peer::Started(*thread));
    EXPECT_FALSE(Peer::Done(*thread));
    EXPECT_FALSE(Peer::Partner(*thread));
    EXPECT_EQ(Peer::NextWaiter(*thread), nullptr);
    EXPECT_EQ(Peer::WakeSemaphoreOf(*thread), nullptr) << "construction creates no semaphore";
    EXPECT_TRUE(thread->IsDone());
    thread->WaitDone();
    { SafeWaitDone guard(*thread); }
  }
  EXPECT_EQ(Peer::RunableOf(onRunable), &work);
  EXPECT_EQ(Peer::RunableOf(derived), nullptr);
  EXPECT_EQ(work.Runs(), 0);
  EXPECT_EQ(derived.mOwnRuns.load(), 0);
}

TEST_F(LightThreadTest, NeverStartedLightThreadNeedsNoLightThreadOfTheCaller) {
  // Asking, waiting and destroying from a thread that has no light thread
  // neither waits nor gives that thread a partner.
  OnThreadWithoutLightThread([] {
    Work work;
    {
      auto thread = std::make_unique<QzLightThread>(work);
      EXPECT_TRUE(thread->IsDone());
      thread->WaitDone();
      { SafeWaitDone guard(*thread); }
    }
    EXPECT_FALSE(QzLightThread::HasPartner());
  });
}

// --- Start and the work ----------------------------------------------------------------------

TEST_F(LightThreadTest, PlainLightThreadRunsNothingAndMarksItselfDone) {
  QzLightThread plain;
  ASSERT_TRUE(plain.Start());
  plain.WaitDone();
  EXPECT_TRUE(plain.IsDone());
  EXPECT_TRUE(Peer::Started(plain));
  EXPECT_TRUE(Peer::Done(plain));
  EXPECT_NE(Peer::WakeSemaphoreOf(plain), nullptr);
}

TEST_F(LightThreadTest, IsDoneIsFalseUntilTheWorkHasReturned) {
  Gate gate;
  Work work(&gate);
  QzLightThread thread(work);
  ASSERT_TRUE(thread.Start());
  EXPECT_FALSE(thread.IsDone()) << "right after Start";
  ASSERT_TRUE(WaitUntil([&] { return work.Entered(); }));
  EXPECT_FALSE(thread.IsDone()) << "while the work runs";
  EXPECT_TRUE(Peer::Started(thread));
  EXPECT_FALSE(Peer::Done(thread));
  gate.Open();
  thread.WaitDone();
  EXPECT_TRUE(thread.IsDone());
  EXPECT_EQ(work.mResult, 42);
}

TEST_F(LightThreadTest, IsDoneTakesNoLockAndShowsTheWorksWrites) {
  // A thread without a light thread polls IsDone while the work ends, then
  // reads the work's plain result: the flags' ordering must make that read
  // safe (ThreadSanitizer checks), and polling must not need a light thread.
  Gate gate;
  Work work(&gate);
  QzLightThread thread(work);
  ASSERT_TRUE(thread.Start());
  int seen = 0;
  std::thread poller([&] {
    while (!thread.IsDone()) std::this_thread::yield();
    seen = work.mResult;
    EXPECT_FALSE(QzLightThread::HasPartner());
  });
  gate.Open();
  poller.join();
  EXPECT_EQ(seen, 42);
  thread.WaitDone();
}

TEST_F(LightThreadTest, WorkRunsOnItsLightThreadOneStepBelowTheStarter) {
  Work work;
  QzLightThread thread(work);
  const int starterPriority = qz_test::PriorityOfThisThread();
  ASSERT_TRUE(thread.Start());
  thread.WaitDone();
  EXPECT_EQ(work.mRanOn.load(), &thread) << "the light thread, not the Runable";
  EXPECT_EQ(work.mPriority.load(), qz_test::LoweredPriority(starterPriority));
  EXPECT_EQ(qz_test::PriorityOfThisThread(), starterPriority)
      << "the starter's priority is unchanged";
}

TEST_F(LightThreadTest, RunableRunsInsteadOfAnOverriddenRun) {
  Work work;
  OwnWork onRunable(work);
  OwnWork own;
  ASSERT_TRUE(onRunable.Start());
  ASSERT_TRUE(own.Start());
  onRunable.WaitDone();
  own.WaitDone();
  EXPECT_EQ(work.Runs(), 1);
  EXPECT_EQ(onRunable.mOwnRuns.load(), 0);
  EXPECT_EQ(own.mOwnRuns.load(), 1);
}

TEST_F(LightThreadTest, WorkRunsOnceWhateverStartsItAgain) {
  Gate gate;
  Work work(&gate);
  QzLightThread thread(work);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(WaitUntil([&] { return work.Entered(); }));
  {
    // An armed fault that is still armed afterwards proves that no thread
    // start and no semaphore creation was even attempted.
    seam::FailNth(seam::Fault::ThreadStart, 1);
    seam::FailNth(seam::Fault::SemaphoreCreate, 1);
    EXPECT_TRUE(thread.Start()) << "again while running";
    gate.Open();
    thread.WaitDone();
    EXPECT_TRUE(thread.Start()) << "again when done";
    EXPECT_TRUE(seam::Armed(seam::Fault::ThreadStart));
    EXPECT_TRUE(seam::Armed(seam::Fault::SemaphoreCreate));
    seam::DisarmAll();
  }
  EXPECT_TRUE(thread.IsDone());
  EXPECT_EQ(work.Runs(), 1);
}

// Starts that overlap start one thread. The test holds the light thread's
// monitor until every starter is asleep in its lock, so that each Start has
// begun, has found the thread not started by any test it may make before the
// monitor, and only then meets the others inside it: a Start that tested its
// started flag outside the monitor, and not again within it, would start one
// thread each here. The work waits at a gate until the starters have
// returned, so that the threads the library started are all still counted.
TEST_F(LightThreadTest, ThreadsThatStartAtOnceStartOneThread) {
  constexpr int kStarters = 6;
  // No thread of an earlier test in this process is still on its way out.
  ASSERT_TRUE(WaitUntil([] { return seam::LiveThreads() == 0; }));
  Gate gate;
  Work work(&gate);
  QzLightThread thread(work);
  std::atomic<int> started{0};
  std::vector<std::thread> starters;
  bool allInside = false;
  {
    QzLightThread::Synchronize hold(Peer::MonitorOf(thread));
    for (int i = 0; i < kStarters; ++i) {
      starters.emplace_back([&] {
        if (thread.Start()) started.fetch_add(1);
        EXPECT_TRUE(QzLightThread::HasPartner()) << "each starter got its partner";
      });
    }
    allInside = WaitUntil([&] {
      return qz_test::LockSleepers(Peer::MonitorOf(thread)) ==
             static_cast<std::uint32_t>(kStarters);
    });
  }
  for (std::thread& starter : starters) starter.join();
  EXPECT_TRUE(allInside) << "every starter was held at the monitor";
  EXPECT_EQ(started.load(), kStarters) << "each Start reports the thread started";
  EXPECT_EQ(seam::LiveThreads(), 1) << "the overlapping Starts started one thread";
  gate.Open();
  // Each thread started, one or more, has left the library before the light
  // thread is destroyed.
  ASSERT_TRUE(WaitUntil([] { return seam::LiveThreads() == 0; }));
  thread.WaitDone();
  EXPECT_EQ(work.Runs(), 1);
}

TEST_F(LightThreadTest, StarterWithoutLightThreadGetsAPartnerAndCanWait) {
  OnThreadWithoutLightThread([] {
    Gate gate;
    Work work(&gate);
    QzLightThread thread(work);
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(QzLightThread::HasPartner());
    QzLightThread* self = Peer::Slot();
    EXPECT_TRUE(Peer::Partner(*self));
    std::thread opener([&] {
      // Open only once the starter really sleeps in WaitDone.
      ASSERT_TRUE(WaitUntil([&] { return Peer::IsWaitingFor(thread, self); }));
      gate.Open();
    });
    thread.WaitDone();
    opener.join();
    EXPECT_EQ(work.Runs(), 1);
  });
}

TEST_F(LightThreadTest, WorkCanWaitOnAMonitorFromItsFirstStep) {
  // The second light thread's first act is to wait for the first, so its
  // wake semaphore must exist before its thread runs.
  Gate gate;
  Work first(&gate);
  QzLightThread firstThread(first);

  class WaitsForFirst : public QzLightThread::Runable {
   public:
    explicit WaitsForFirst(QzLightThread& first) : mFirst(first) {}
    void Run() override {
      mFirst.WaitDone();
      mFirstWasDone = mFirst.IsDone();
    }
    QzLightThread& mFirst;
    bool mFirstWasDone = false;
  } second(firstThread);
  QzLightThread secondThread(second);

  ASSERT_TRUE(firstThread.Start());
  ASSERT_TRUE(secondThread.Start());
  ASSERT_TRUE(WaitUntil([&] { return Peer::IsWaitingFor(firstThread, &secondThread); }));
  EXPECT_FALSE(secondThread.IsDone());
  gate.Open();
  secondThread.WaitDone();
  EXPECT_TRUE(second.mFirstWasDone);
}

// --- Partners and waiting for oneself ------------------------------------------------------

TEST_F(LightThreadTest, PartnerStartsNothingIsNeverDoneAndIsNotWaitedFor) {
  QzLightThread& partner = QzLightThread::CurrentThread();
  ASSERT_TRUE(Peer::Partner(partner));
  seam::FailNth(seam::Fault::ThreadStart, 1);
  seam::FailNth(seam::Fault::SemaphoreCreate, 1);
  EXPECT_TRUE(partner.Start());
  EXPECT_TRUE(seam::Armed(seam::Fault::ThreadStart)) << "no thread was started";
  EXPECT_TRUE(seam::Armed(seam::Fault::SemaphoreCreate)) << "no semaphore was made";
  seam::DisarmAll();
  EXPECT_FALSE(partner.IsDone());

  // Waiting for a partner, by its own thread or by another, directly or
  // through a guard, returns at once.
  partner.WaitDone();
  { SafeWaitDone guard(partner); }
  PartnerThread other([&] {
    partner.WaitDone();
    SafeWaitDone guard(partner);
  });
  EXPECT_TRUE(WaitUntilDone(other));
  EXPECT_EQ(Peer::WaiterCount(partner), 0u);
}

TEST_F(LightThreadTest, WaitingForItselfFromItsOwnWorkReturnsAtOnce) {
  class WaitsForItself : public QzLightThread::Runable {
   public:
    void Run() override {
      QzLightThread& self = QzLightThread::CurrentThread();
      self.WaitDone();
      { SafeWaitDone guard(self); }
      // (IsDone could still say true here: Start may not have set the
      // started flag yet. The done flag is what the waits go by.)
      mDoneInside = Peer::Done(self);
      mReturned = true;
    }
    bool mDoneInside = true;
    bool mReturned = false;
  } work;

  class DerivedWaitsForItself : public OwnWork {
   protected:
    void Run() override {
      WaitDone();
      mReturned.store(true);
    }

   public:
    std::atomic<bool> mReturned{false};
  } derived;

  QzLightThread thread(work);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(derived.Start());
  thread.WaitDone();
  derived.WaitDone();
  EXPECT_TRUE(work.mReturned);
  EXPECT_FALSE(work.mDoneInside) << "the work is not done while it runs";
  EXPECT_TRUE(derived.mReturned.load());
}

// --- The end of the work releases every waiter -----------------------------------------------

struct WaiterMix {
  const char* mName;
  int mWaitDone;      // threads in WaitDone
  int mSafeWaitDone;  // threads in a SafeWaitDone's destructor
};

std::ostream& operator<<(std::ostream& out, const WaiterMix& mix) { return out << mix.mName; }

class LightThreadWaiters : public LightThreadTest,
                           public ::testing::WithParamInterface<WaiterMix> {};

TEST_P(LightThreadWaiters, EndOfWorkReleasesEveryWaiter) {
  Gate gate;
  Work work(&gate);
  QzLightThread thread(work);  // outlives the waiters, declared below
  ASSERT_TRUE(thread.Start());

  const int total = GetParam().mWaitDone + GetParam().mSafeWaitDone;
  std::vector<int> seen(static_cast<std::size_t>(total), 0);
  std::vector<std::unique_ptr<PartnerThread>> waiters;
  for (int i = 0; i < total; ++i) {
    const bool guard = i >= GetParam().mWaitDone;
    waiters.push_back(std::make_unique<PartnerThread>([&, i, guard] {
      if (guard) {
        SafeWaitDone wait(thread);
      } else {
        thread.WaitDone();
      }
      seen[static_cast<std::size_t>(i)] = thread.IsDone() ? work.mResult : -1;
    }));
  }
  // Every waiter really sleeps on the light thread before the work ends.
  for (const auto& waiter : waiters) {
    ASSERT_TRUE(WaitUntil([&] { return Peer::IsWaitingFor(thread, waiter->Self()); }));
  }
  EXPECT_EQ(Peer::WaiterCount(thread), static_cast<std::size_t>(total));
  for (const auto& waiter : waiters) EXPECT_FALSE(waiter->Done());

  gate.Open();
  for (const auto& waiter : waiters) EXPECT_TRUE(WaitUntilDone(*waiter));
  waiters.clear();
  EXPECT_EQ(Peer::WaiterCount(thread), 0u);
  for (int value : seen) EXPECT_EQ(value, 42);
}

INSTANTIATE_TEST_SUITE_P(Mixes, LightThreadWaiters,
                         ::testing::Values(WaiterMix{"OneWaitDone", 1, 0},
                                           WaiterMix{"OneSafeWaitDone", 0, 1},
                                           WaiterMix{"OneOfEach", 1, 1}, WaiterMix{"Many", 5, 4}),
                         [](const ::testing::TestParamInfo<WaiterMix>& mix) {
                           return std::string(mix.param.mName);
                         });

TEST_F(LightThreadTest, DestroyingARunningLightThreadWaitsForItsWork) {
  Gate gate;
  Work work(&gate);
  auto thread = std::make_unique<QzLightThread>(work);
  ASSERT_TRUE(thread->Start());
  QzLightThread* const raw = thread.get();

  std::atomic<bool> destroy{false};
  std::atomic<int> runsWhenDestroyed{-1};
  PartnerThread destroyer([&] {
    while (!destroy.load(std::memory_order_acquire)) std::this_thread::yield();
    thread.reset();
    runsWhenDestroyed.store(work.Runs());
  });
  static_cast<void>(destroyer.Self());  // the destroyer has its partner now
  const long semaphores = seam::LiveSemaphores();
  destroy.store(true, std::memory_order_release);

  // The destroyer sleeps inside the destructor; the object is still there.
  ASSERT_TRUE(WaitUntil([&] { return Peer::IsWaitingFor(*raw, destroyer.Self()); }));
  EXPECT_FALSE(destroyer.Done());
  gate.Open();
  ASSERT_TRUE(WaitUntilDone(destroyer));
  EXPECT_EQ(runsWhenDestroyed.load(), 1) << "the destructor returned only after the work";
  EXPECT_EQ(seam::LiveSemaphores(), semaphores - 1) << "the wake semaphore is closed";
}

// --- Start's failures, and the use that follows each ------------------------------------------

struct StartFailure {
  const char* mName;
  seam::Fault mFault;
  int mNth;             // which call of that kind, counted from Start
  bool mPartnerMade;    // the calling thread has a partner afterwards
  bool mSemaphoreKept;  // the light thread keeps the semaphore it made
};

std::ostream& operator<<(std::ostream& out, const StartFailure& failure) {
  return out << failure.mName;
}

class LightThreadStartFailure : public LightThreadTest,
                                public ::testing::WithParamInterface<StartFailure> {};

// Start from a thread without a light thread, so every creation point lies on
// Start's path: the partner's allocation and semaphore, the light thread's
// semaphore, and the thread.
TEST_P(LightThreadStartFailure, FailsCleanlyAndTheLightThreadStaysUsable) {
  const StartFailure& failure = GetParam();
  const qz_test::FreePartnersTaken fresh;  // the partner is made, not reused
  OnThreadWithoutLightThread([&] {
    const long semaphores = seam::LiveSemaphores();
    Work work;
    QzLightThread thread(work);

    seam::FailNth(failure.mFault, failure.mNth);
    EXPECT_FALSE(thread.Start());
    EXPECT_FALSE(seam::Armed(failure.mFault)) << "the armed call was on Start's path";
    seam::DisarmAll();

    EXPECT_EQ(QzLightThread::HasPartner(), failure.mPartnerMade);
    EXPECT_FALSE(Peer::Started(thread));
    EXPECT_FALSE(Peer::Done(thread));
    EXPECT_EQ(Peer::RunableOf(thread), &work);
    EXPECT_EQ(Peer::NextWaiter(thread), nullptr);
    qz::platform::WakeSemaphore* const kept = Peer::WakeSemaphoreOf(thread);
    EXPECT_EQ(kept != nullptr, failure.mSemaphoreKept);
    EXPECT_EQ(seam::LiveSemaphores(),
              semaphores + (failure.mPartnerMade ? 1 : 0) + (failure.mSemaphoreKept ? 1 : 0))
        << "nothing else is left open";
    EXPECT_EQ(work.Runs(), 0);

    // Usable as before: done, waits for nothing, and starts on a later try,
    // with the semaphore that the failed try left, if any.
    EXPECT_TRUE(thread.IsDone());
    thread.WaitDone();
    ASSERT_TRUE(thread.Start());
    if (kept != nullptr) {
      EXPECT_EQ(Peer::WakeSemaphoreOf(thread), kept);
    }
    thread.WaitDone();
    EXPECT_TRUE(thread.IsDone());
    EXPECT_EQ(work.Runs(), 1);
    EXPECT_EQ(seam::LiveSemaphores(), semaphores + 2) << "the partner's and the light thread's";
  });
}

INSTANTIATE_TEST_SUITE_P(
    Points, LightThreadStartFailure,
    ::testing::Values(
        StartFailure{"PartnerCannotBeAllocated", seam::Fault::Allocation, 1, false, false},
        StartFailure{"PartnerSemaphoreCannotBeMade", seam::Fault::SemaphoreCreate, 1, false, false},
        StartFailure{"WakeSemaphoreCannotBeMade", seam::Fault::SemaphoreCreate, 2, true, false},
        StartFailure{"ThreadCannotStart", seam::Fault::ThreadStart, 1, true, true}),
    [](const ::testing::TestParamInfo<StartFailure>& failure) {
      return std::string(failure.param.mName);
    });

// The failures Start meets while it holds the light thread's monitor: its
// wake semaphore, and its thread. The thread that fails has its partner
// already, so the first call of that kind is Start's own.
struct FailureInsideStart {
  const char* mName;
  seam::Fault mFault;
};

std::ostream& operator<<(std::ostream& out, const FailureInsideStart& failure) {
  return out << failure.mName;
}

class LightThreadFailedStartLeavesTheMonitor
    : public LightThreadTest,
      public ::testing::WithParamInterface<FailureInsideStart> {};

// A Start that fails must leave the light thread's monitor as it found it.
// One that returned with the monitor still entered would go unseen as long
// as the same thread tries again (it re-enters its own lock), and would block
// for ever every other thread that starts, waits for or destroys the light
// thread. So the failed Start is on one thread, which stays alive, and
// another thread starts the light thread, waits for it and enters its
// monitor. The threads are waited for with a bound, and everything they use
// is shared with them, so a thread stuck on the monitor fails the test
// instead of hanging it.
TEST_P(LightThreadFailedStartLeavesTheMonitor, AnotherThreadThenStartsItWaitsForItAndEntersIt) {
  const seam::Fault fault = GetParam().mFault;
  struct Shared {
    Work mWork;
    QzLightThread mThread{mWork};
    Gate mEnd;  // keeps the thread whose Start failed alive until the end
    std::atomic<bool> mFailed{false};
    bool mStarted = true;
    bool mFaultUsed = false;
    std::uint32_t mDepthAfterFailure = 0;
    const QzLightThread* mOther = nullptr;
    const QzLightThread* mOwner = nullptr;
    std::uint32_t mDepth = 0;
  };
  auto shared = std::make_shared<Shared>();
  QzLightThread::Monitor& monitor = Peer::MonitorOf(shared->mThread);

  qz_test::BoundedThread failing([shared, fault] {
    EXPECT_TRUE(QzLightThread::InitializePartner());
    {
      seam::ScopedFault armed(fault, 1);
      shared->mStarted = shared->mThread.Start();
      shared->mFaultUsed = !seam::Armed(fault);
    }
    // Its own thread would see the entry it failed to undo.
    shared->mDepthAfterFailure = MonitorTestPeer::EnterCount(Peer::MonitorOf(shared->mThread));
    shared->mFailed.store(true, std::memory_order_release);
    shared->mEnd.Pass();
  });
  ASSERT_TRUE(WaitUntil([&] { return shared->mFailed.load(std::memory_order_acquire); }));
  EXPECT_FALSE(shared->mStarted);
  EXPECT_TRUE(shared->mFaultUsed) << "the armed call was on Start's path";
  EXPECT_EQ(shared->mDepthAfterFailure, 0u) << "Start returned with the monitor entered";

  qz_test::BoundedThread other([shared] {
    EXPECT_TRUE(shared->mThread.Start());
    shared->mThread.WaitDone();
    QzLightThread::Monitor& itsMonitor = Peer::MonitorOf(shared->mThread);
    QzLightThread::Synchronize hold(itsMonitor);
    shared->mOther = Peer::Slot();
    shared->mOwner = MonitorTestPeer::Owner(itsMonitor);
    shared->mDepth = MonitorTestPeer::EnterCount(itsMonitor);
  });
  const bool otherFinished = other.Finish();
  shared->mEnd.Open();
  ASSERT_TRUE(failing.Finish());
  ASSERT_TRUE(otherFinished) << "another thread could not start the light thread, wait for it "
                                "and enter its monitor after a failed Start";
  EXPECT_EQ(shared->mDepth, 1u) << "entered once: the monitor was free";
  EXPECT_EQ(shared->mOwner, shared->mOther);
  EXPECT_EQ(shared->mWork.Runs(), 1);
  EXPECT_TRUE(shared->mThread.IsDone());
  // Free for this thread as well.
  QzLightThread::Synchronize hold(monitor);
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Points, LightThreadFailedStartLeavesTheMonitor,
    ::testing::Values(FailureInsideStart{"WakeSemaphoreCannotBeMade", seam::Fault::SemaphoreCreate},
                      FailureInsideStart{"ThreadCannotStart", seam::Fault::ThreadStart}),
    [](const ::testing::TestParamInfo<FailureInsideStart>& failure) {
      return std::string(failure.param.mName);
    });

TEST_F(LightThreadTest, FailedStartIsDestroyedWithoutWaitingAndClosesItsSemaphore) {
  const long semaphores = seam::LiveSemaphores();
  {
    Work work;
    QzLightThread thread(work);
    seam::ScopedFault fault(seam::Fault::ThreadStart, 1);
    ASSERT_FALSE(thread.Start());
    EXPECT_EQ(seam::LiveSemaphores(), semaphores + 1);
  }
  EXPECT_EQ(seam::LiveSemaphores(), semaphores);
}

// --- Work that ends by an exception ----------------------------------------------------------

class Throws : public QzLightThread::Runable {
 public:
  void Run() override { throw std::runtime_error("the work failed"); }
};

TEST(LightThreadDeathTest, WorkThatThrowsEndsTheProcess) {
  qz_test::UseDeathTestStyleForThreads();
  EXPECT_DEATH(
      {
        Throws work;
        QzLightThread thread(work);
        if (thread.Start()) thread.WaitDone();
      },
      "the work failed");
}

// --- Static utilities --------------------------------------------------------------------------

TEST(LightThreadUtilities, ProcessorCountIsTheMachinesAtEveryCall) {
  const unsigned long online = qz_test::OnlineProcessors();
  ASSERT_GT(online, 0UL);
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(QzLightThread::ProcessorCount(), online);
  }
}

TEST(LightThreadUtilities, YieldReturnsAndGivesTheCallerNoLightThread) {
  OnThreadWithoutLightThread([] {
    for (int i = 0; i < 3; ++i) QzLightThread::Yield();
    EXPECT_FALSE(QzLightThread::HasPartner());
  });
}

}  // namespace
