// Light threads from construction to destruction: what Start starts and when
// it starts nothing, the states IsDone reports, who WaitDone, SafeWaitDone and
// the destructor wait for and that the end of the work releases all of them,
// the three ways Start can fail and the use that follows each, and work that
// ends by an exception.
#include <gtest/gtest.h>
#include <qzthread/lightthread/light_thread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/fault_seam.h"
#include "support/light_thread_peer.h"
#include "support/sync_peer.h"
#include "support/wait_until.h"

namespace {

namespace seam = qz::platform::seam;
using qz_test::PartnerThread;
using qz_test::WaitUntil;
using qz_test::WaitUntilDone;
using Peer = LightThreadTestPeer;
using SafeWaitDone = QzLightThread::SafeWaitDone;

static_assert(!std::is_copy_constructible_v<QzLightThread> &&
                  !std::is_copy_assignable_v<QzLightThread>,
              "a light thread cannot be copied");
static_assert(!std::is_move_constructible_v<QzLightThread> &&
                  !std::is_move_assignable_v<QzLightThread>,
              "a light thread cannot be moved");
static_assert(!std::is_copy_constructible_v<SafeWaitDone> &&
                  !std::is_copy_assignable_v<SafeWaitDone>,
              "a SafeWaitDone guard cannot be copied");
static_assert(!std::is_move_constructible_v<SafeWaitDone> &&
                  !std::is_move_assignable_v<SafeWaitDone>,
              "a SafeWaitDone guard cannot be moved");
static_assert(!std::is_convertible_v<QzLightThread::Runable&, QzLightThread>,
              "a Runable does not turn into a light thread by accident");

// Holds work back until the test opens it. A plain mutex and condition
// variable, so the gate itself never involves the library under test.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard hold(mMutex);
      mOpen = true;
    }
    mOpened.notify_all();
  }
  void Pass() {
    std::unique_lock hold(mMutex);
    mOpened.wait(hold, [this] { return mOpen; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mOpened;
  bool mOpen = false;
};

// The calling thread's nice value (each Linux thread has its own).
int NiceOfThisThread() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

// Work handed in as a Runable. It records on which light thread and at what
// priority it ran, optionally waits at a gate, and leaves a plain (non-atomic)
// result that a waiter may read only once the light thread is done.
class Work : public QzLightThread::Runable {
 public:
  explicit Work(Gate* gate = nullptr) : mGate(gate) {}
  void Run() override {
    mRanOn.store(&QzLightThread::CurrentThread(), std::memory_order_relaxed);
    mNice.store(NiceOfThisThread(), std::memory_order_relaxed);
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
  std::atomic<int> mNice{0};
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

class LightThreadTest : public ::testing::Test {
 protected:
  // Every test starts from a thread that has its partner, so the semaphore
  // counts below see only what the light threads themselves make.
  void SetUp() override { ASSERT_TRUE(QzLightThread::InitializePartner()); }
  void TearDown() override { seam::DisarmAll(); }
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
  const int starterNice = NiceOfThisThread();
  ASSERT_TRUE(thread.Start());
  thread.WaitDone();
  EXPECT_EQ(work.mRanOn.load(), &thread) << "the light thread, not the Runable";
  EXPECT_EQ(work.mNice.load(), starterNice < 19 ? starterNice + 1 : 19);
  EXPECT_EQ(NiceOfThisThread(), starterNice) << "the starter's priority is unchanged";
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

TEST_F(LightThreadTest, ThreadsThatStartAtOnceStartOneThread) {
  constexpr int kStarters = 6;
  Work work;
  QzLightThread thread(work);
  std::atomic<bool> go{false};
  std::atomic<int> started{0};
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarters; ++i) {
    starters.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      if (thread.Start()) started.fetch_add(1);
      EXPECT_TRUE(QzLightThread::HasPartner()) << "each starter got its partner";
    });
  }
  go.store(true, std::memory_order_release);
  for (std::thread& starter : starters) starter.join();
  thread.WaitDone();
  EXPECT_EQ(started.load(), kStarters);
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
  GTEST_FLAG_SET(death_test_style, "threadsafe");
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
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  ASSERT_GT(online, 0);
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(QzLightThread::ProcessorCount(), static_cast<unsigned long>(online));
  }
}

TEST(LightThreadUtilities, YieldReturnsAndGivesTheCallerNoLightThread) {
  OnThreadWithoutLightThread([] {
    for (int i = 0; i < 3; ++i) QzLightThread::Yield();
    EXPECT_FALSE(QzLightThread::HasPartner());
  });
}

}  // namespace
