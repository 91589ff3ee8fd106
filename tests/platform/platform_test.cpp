// SPDX-License-Identifier: Apache-2.0
// The platform layer on its own: the recursive lock, the wake semaphore,
// thread start and identity, and the fault seam with its live counts.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_seam.h"
#include "platform/invariant.h"
#include "support/fault_seam_fixture.h"
#include "support/latch.h"
#include "support/scoped_lock.h"
#include "support/thread_priority.h"
#include "support/wait_until.h"

namespace {

namespace platform = qz::platform;
namespace seam = qz::platform::seam;
using qz_test::WaitUntil;

using qz_test::ScopedLock;

// A wake semaphore that lives for one test.
class ScopedSemaphore {
 public:
  ScopedSemaphore() noexcept : mHandle(platform::WakeSemaphoreCreate()) {}
  ~ScopedSemaphore() { platform::WakeSemaphoreClose(mHandle); }
  ScopedSemaphore(const ScopedSemaphore&) = delete;
  ScopedSemaphore& operator=(const ScopedSemaphore&) = delete;

  platform::WakeSemaphore* Get() const noexcept { return mHandle; }
  void Wait() const noexcept { platform::WakeSemaphoreWait(mHandle); }
  void Release() const noexcept { platform::WakeSemaphoreRelease(mHandle); }
  int Units() const noexcept { return seam::Units(mHandle); }

 private:
  platform::WakeSemaphore* mHandle;
};

// --- Recursive lock ------------------------------------------------------------------

TEST(RecursiveLock, HolderReentersAndOthersWaitUntilTheLastLeave) {
  ScopedLock lock;
  std::atomic<bool> trying{false};
  std::atomic<bool> entered{false};

  lock.Enter();
  lock.Enter();  // a holder enters again at once
  lock.Enter();
  std::thread other([&] {
    trying.store(true);
    lock.Enter();
    entered.store(true);
    lock.Leave();
  });
  EXPECT_TRUE(WaitUntil([&] { return trying.load(); }));
  // While any level is held the other thread cannot be inside.
  EXPECT_FALSE(entered.load());
  lock.Leave();
  EXPECT_FALSE(entered.load());
  lock.Leave();
  EXPECT_FALSE(entered.load());
  lock.Leave();  // the last level frees the lock
  other.join();
  EXPECT_TRUE(entered.load());

  // Free again for this thread too, at depth 1.
  lock.Enter();
  lock.Leave();
}

TEST(RecursiveLock, NestedHoldsExcludeOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kIterations = 2000;
  ScopedLock lock;
  long counter = 0;  // plain: only the lock keeps it consistent
  qz_test::Latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kIterations; ++i) {
        lock.Enter();
        const long seen = counter;
        if (i % 2 == 0) {
          lock.Enter();
          counter = seen + 1;
          lock.Leave();
        } else {
          counter = seen + 1;
        }
        lock.Leave();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kIterations);
}

// A record whose bytes are all zero, as a constant-initialised lock's are, is
// a free lock without Init: it says nobody holds it, and it enters, excludes
// another thread, re-enters, frees and is deleted like an initialised one.
TEST(RecursiveLock, ZeroFilledRecordIsAFreeLockWithoutInit) {
  platform::RecursiveLockRecord record{};
  EXPECT_EQ(platform::RecursiveLockHolder(record), platform::LockHolder::Nobody);
  EXPECT_FALSE(platform::RecursiveLockHeldByCaller(record));

  ASSERT_TRUE(platform::RecursiveLockTryEnter(record));
  EXPECT_TRUE(platform::RecursiveLockHeldByCaller(record));
  EXPECT_EQ(platform::RecursiveLockHolder(record), platform::LockHolder::Caller);
  platform::RecursiveLockEnter(record);
  bool otherEntered = true;
  platform::LockHolder seenByOther = platform::LockHolder::Nobody;
  std::thread([&] {
    seenByOther = platform::RecursiveLockHolder(record);
    otherEntered = platform::RecursiveLockTryEnter(record);
    if (otherEntered) platform::RecursiveLockLeave(record);
  }).join();
  EXPECT_FALSE(otherEntered);
  EXPECT_EQ(seenByOther, platform::LockHolder::Another);
  platform::RecursiveLockLeave(record);
  EXPECT_TRUE(platform::RecursiveLockHeldByCaller(record));
  platform::RecursiveLockLeave(record);
  EXPECT_EQ(platform::RecursiveLockHolder(record), platform::LockHolder::Nobody);

  std::thread([&] {
    otherEntered = platform::RecursiveLockEnterUntil(record, platform::kNoDeadline);
    if (otherEntered) platform::RecursiveLockLeave(record);
  }).join();
  EXPECT_TRUE(otherEntered);
  platform::RecursiveLockDelete(record);
}

// A zero-filled record that nothing ever entered is deleted cleanly: the
// destructor of a constant-initialised lock that was never used.
TEST(RecursiveLock, ZeroFilledRecordNeverUsedIsDeletedCleanly) {
  platform::RecursiveLockRecord record{};
  EXPECT_EQ(platform::RecursiveLockHolder(record), platform::LockHolder::Nobody);
  platform::RecursiveLockDelete(record);
}

// Threads that race to the first Enter of a zero-filled record get one lock
// between them (the Windows backend initialises its section once, the others
// wait for it): their increments of a plain counter are all kept. Each round
// starts the threads together on a fresh record.
TEST(RecursiveLock, ThreadsRacingToTheFirstEnterOfAZeroFilledRecordShareOneLock) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 4;
  constexpr int kIterations = 200;
  for (int round = 0; round < kRounds; ++round) {
    platform::RecursiveLockRecord record{};
    long counter = 0;  // plain: only the lock keeps it consistent
    qz_test::Latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kIterations; ++i) {
          // Every form of taking the lock may be the first use.
          if ((t + i) % 2 == 0) {
            platform::RecursiveLockEnter(record);
          } else {
            while (!platform::RecursiveLockTryEnter(record)) platform::YieldTimeSlice();
          }
          counter = counter + 1;
          platform::RecursiveLockLeave(record);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(counter, long{kThreads} * kIterations) << "round " << round;
    EXPECT_EQ(platform::RecursiveLockHolder(record), platform::LockHolder::Nobody);
    platform::RecursiveLockDelete(record);
  }
}

// --- Wake semaphore ------------------------------------------------------------------

TEST(WakeSemaphore, StartsEmptyAndAReleaseBeforeTheWaitIsKept) {
  ScopedSemaphore semaphore;
  ASSERT_NE(semaphore.Get(), nullptr);
  EXPECT_EQ(semaphore.Units(), 0);
  semaphore.Release();
  EXPECT_EQ(semaphore.Units(), 1);
  semaphore.Wait();  // returns at once: the unit is already there
  EXPECT_EQ(semaphore.Units(), 0);
}

TEST(WakeSemaphore, CountStaysAtOneAfterTwoReleases) {
  ScopedSemaphore semaphore;
  ASSERT_NE(semaphore.Get(), nullptr);
  semaphore.Release();
  semaphore.Release();
  EXPECT_EQ(semaphore.Units(), 1);
  semaphore.Wait();
  EXPECT_EQ(semaphore.Units(), 0);  // the second release added nothing
}

TEST(WakeSemaphore, WaiterIsReleasedByAnotherThread) {
  ScopedSemaphore semaphore;
  ASSERT_NE(semaphore.Get(), nullptr);
  std::atomic<bool> waiting{false};
  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    waiting.store(true);
    semaphore.Wait();
    woken.store(true);
  });
  EXPECT_TRUE(WaitUntil([&] { return waiting.load(); }));
  EXPECT_FALSE(woken.load());  // no unit has been released yet
  semaphore.Release();
  waiter.join();
  EXPECT_TRUE(woken.load());
  EXPECT_EQ(semaphore.Units(), 0);
}

// The timed wait: a unit that is there is taken at once; with none, the wait
// gives up and leaves the count as it was, so a unit released afterwards is
// kept for the next wait; a release during the wait ends it with the unit.
TEST(WakeSemaphore, TimedWaitTakesAUnitOrGivesUpLeavingTheCount) {
  ScopedSemaphore semaphore;
  ASSERT_NE(semaphore.Get(), nullptr);
  semaphore.Release();
  EXPECT_TRUE(platform::WakeSemaphoreWaitUntil(semaphore.Get(), platform::DeadlineAfter(0)));
  EXPECT_EQ(semaphore.Units(), 0);

  EXPECT_FALSE(platform::WakeSemaphoreWaitUntil(semaphore.Get(), platform::DeadlineAfter(0)));
  EXPECT_FALSE(platform::WakeSemaphoreWaitUntil(semaphore.Get(), platform::DeadlineAfter(0.005)));
  EXPECT_EQ(semaphore.Units(), 0);
  semaphore.Release();
  EXPECT_EQ(semaphore.Units(), 1) << "a release after a time-out is kept";
  semaphore.Wait();

  std::atomic<bool> waiting{false};
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    waiting.store(true);
    // Long enough never to run out while the test goes on; the release ends it.
    taken.store(platform::WakeSemaphoreWaitUntil(semaphore.Get(), platform::DeadlineAfter(600)));
  });
  EXPECT_TRUE(WaitUntil([&] { return waiting.load(); }));
  semaphore.Release();
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(semaphore.Units(), 0);
}

// Two threads hand a plain counter back and forth; each hand-off must carry
// everything the releasing thread wrote to the thread it wakes.
TEST(WakeSemaphore, HandOffCarriesTheReleasersWrites) {
  constexpr int kRounds = 2000;
  ScopedSemaphore ping;
  ScopedSemaphore pong;
  ASSERT_NE(ping.Get(), nullptr);
  ASSERT_NE(pong.Get(), nullptr);
  long counter = 0;
  std::thread partner([&] {
    for (int i = 0; i < kRounds; ++i) {
      ping.Wait();
      ++counter;
      pong.Release();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ++counter;
    ping.Release();
    pong.Wait();
  }
  partner.join();
  EXPECT_EQ(counter, 2L * kRounds);
  EXPECT_EQ(ping.Units(), 0);
  EXPECT_EQ(pong.Units(), 0);
}

// --- Threads -------------------------------------------------------------------------

struct Launch {
  int mValue = 0;
  std::uint32_t mThreadId = 0;
  platform::WakeSemaphore* mDone = nullptr;
};

void RecordAndSignal(void* argument) {
  auto* launch = static_cast<Launch*>(argument);
  launch->mValue = 42;
  launch->mThreadId = platform::CurrentThreadId();
  // Last touch of *launch: the starter may destroy it once released.
  platform::WakeSemaphoreRelease(launch->mDone);
}

TEST(Threads, StartedThreadRunsTheProcedureWithItsArgument) {
  ScopedSemaphore done;
  ASSERT_NE(done.Get(), nullptr);
  Launch launch;
  launch.mDone = done.Get();
  ASSERT_TRUE(platform::StartDetachedThread(&RecordAndSignal, &launch));
  done.Wait();
  EXPECT_EQ(launch.mValue, 42);
  EXPECT_NE(launch.mThreadId, platform::CurrentThreadId());  // a thread of its own
}

TEST(Threads, IdentifierIsStablePerThreadAndDistinctAmongLiveThreads) {
  const std::uint32_t mine = platform::CurrentThreadId();
  EXPECT_EQ(platform::CurrentThreadId(), mine);

  std::uint32_t first = 0;
  std::uint32_t again = 0;
  std::uint32_t second = 0;
  qz_test::Latch bothKnown(2);
  auto a = std::thread([&] {
    first = platform::CurrentThreadId();
    again = platform::CurrentThreadId();
    bothKnown.arrive_and_wait();  // alive while the other asks
  });
  auto b = std::thread([&] {
    second = platform::CurrentThreadId();
    bothKnown.arrive_and_wait();
  });
  a.join();
  b.join();
  EXPECT_EQ(first, again);
  EXPECT_NE(first, second);
  EXPECT_NE(first, mine);
  EXPECT_NE(second, mine);
}

TEST(Threads, LowerPriorityLowersOnlyTheCallingThread) {
  const int mainBefore = qz_test::PriorityOfThisThread();
  int before = 0;
  int after = 0;
  std::thread([&] {
    before = qz_test::PriorityOfThisThread();
    platform::LowerThreadPriority();
    after = qz_test::PriorityOfThisThread();
  }).join();
  EXPECT_EQ(after, qz_test::LoweredPriority(before));
  EXPECT_EQ(qz_test::PriorityOfThisThread(), mainBefore);
}

TEST(Threads, ProcessorCountIsPositive) { EXPECT_GT(platform::ProcessorCount(), 0UL); }

// --- Fault seam ----------------------------------------------------------------------

void SignalOnly(void* argument) {
  platform::WakeSemaphoreRelease(static_cast<platform::WakeSemaphore*>(argument));
}

// One call of each faultable kind; true when it succeeded. Whatever it made
// is undone again, so only the seam's countdown and the live counts move.
struct FaultableCall {
  std::string mName;
  seam::Fault mFault;
  std::function<bool(platform::WakeSemaphore* done)> mCall;
};

void PrintTo(const FaultableCall& call, std::ostream* out) { *out << call.mName; }

std::vector<FaultableCall> FaultableCalls() {
  return {
      {"SemaphoreCreate", seam::Fault::SemaphoreCreate,
       [](platform::WakeSemaphore*) {
         platform::WakeSemaphore* semaphore = platform::WakeSemaphoreCreate();
         platform::WakeSemaphoreClose(semaphore);
         return semaphore != nullptr;
       }},
      {"ThreadStart", seam::Fault::ThreadStart,
       [](platform::WakeSemaphore* done) {
         if (!platform::StartDetachedThread(&SignalOnly, done)) return false;
         platform::WakeSemaphoreWait(done);
         return true;
       }},
      {"Allocation", seam::Fault::Allocation,
       [](platform::WakeSemaphore*) {
         void* block = platform::Allocate(16);
         platform::Free(block);
         return block != nullptr;
       }},
  };
}

class FaultSeam : public qz_test::FaultSeamFixture<::testing::TestWithParam<FaultableCall>> {
 protected:
  bool Call() { return GetParam().mCall(mDone.Get()); }

  ScopedSemaphore mDone;  // made before any arming
};

TEST_P(FaultSeam, ExactlyTheNthCallFailsAndThenTheSeamDisarms) {
  ASSERT_NE(mDone.Get(), nullptr);
  const seam::Fault fault = GetParam().mFault;
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const long semaphores = seam::LiveSemaphores();
    const long allocations = seam::LiveAllocations();
    seam::FailNth(fault, n);
    for (int call = 1; call < n; ++call) {
      EXPECT_TRUE(seam::Armed(fault));
      EXPECT_TRUE(Call()) << "call " << call;
    }
    EXPECT_TRUE(seam::Armed(fault));
    EXPECT_FALSE(Call()) << "call " << n;
    EXPECT_FALSE(seam::Armed(fault));
    EXPECT_TRUE(Call()) << "the call after the failing one";
    EXPECT_TRUE(Call());
    // Failed or not, nothing was left behind.
    EXPECT_EQ(seam::LiveSemaphores(), semaphores);
    EXPECT_EQ(seam::LiveAllocations(), allocations);
  }
}

TEST_P(FaultSeam, DisarmingByZeroOrDisarmAllCancelsTheFailure) {
  ASSERT_NE(mDone.Get(), nullptr);
  const seam::Fault fault = GetParam().mFault;
  seam::FailNth(fault, 1);
  seam::FailNth(fault, 0);
  EXPECT_FALSE(seam::Armed(fault));
  EXPECT_TRUE(Call());
  seam::FailNth(fault, 1);
  seam::DisarmAll();
  EXPECT_FALSE(seam::Armed(fault));
  EXPECT_TRUE(Call());
}

TEST_P(FaultSeam, OtherKindsAreNotAffected) {
  ASSERT_NE(mDone.Get(), nullptr);
  for (const FaultableCall& other : FaultableCalls()) {
    if (other.mFault == GetParam().mFault) continue;
    SCOPED_TRACE(other.mName);
    seam::ScopedFault armed(GetParam().mFault, 1);
    EXPECT_TRUE(other.mCall(mDone.Get()));
    EXPECT_TRUE(seam::Armed(GetParam().mFault));
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultSeam, ::testing::ValuesIn(FaultableCalls()),
                         [](const ::testing::TestParamInfo<FaultableCall>& kind) {
                           return kind.param.mName;
                         });

TEST(FaultSeamCounts, LiveSemaphoresAndAllocationsBalance) {
  const long semaphores = seam::LiveSemaphores();
  const long allocations = seam::LiveAllocations();

  platform::WakeSemaphore* a = platform::WakeSemaphoreCreate();
  platform::WakeSemaphore* b = platform::WakeSemaphoreCreate();
  void* block = platform::Allocate(64);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(seam::LiveSemaphores(), semaphores + 2);
  EXPECT_EQ(seam::LiveAllocations(), allocations + 1);

  platform::WakeSemaphoreClose(a);
  platform::WakeSemaphoreClose(b);
  platform::Free(block);
  EXPECT_EQ(seam::LiveSemaphores(), semaphores);
  EXPECT_EQ(seam::LiveAllocations(), allocations);

  // Null handles and blocks are accepted and count nothing.
  platform::WakeSemaphoreClose(nullptr);
  platform::Free(nullptr);
  EXPECT_EQ(seam::LiveSemaphores(), semaphores);
  EXPECT_EQ(seam::LiveAllocations(), allocations);
}

// The build the tests link checks the wake protocols' named invariants: one
// that fails stops the program there, with a line naming it and the step,
// instead of leaving a test to hang until its time-out.
TEST(InvariantCheckDeathTest, ABrokenInvariantStopsTheProgramWithItsName) {
  static_assert(QZ_INVARIANTS_CHECKED, "the testing build evaluates the invariant checks");
  int units = 2;
  QZ_INVARIANT(units == 2, "X1 (two units)", "the test");  // holds: no effect
  EXPECT_DEATH(QZ_INVARIANT(units == 3, "X1 (two units)", "the test"),
               "qzthread: invariant X1 \\(two units\\) broken in the test");
}

}  // namespace
