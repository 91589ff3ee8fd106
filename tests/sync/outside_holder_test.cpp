// SPDX-License-Identifier: Apache-2.0
// Calls on a CriticalSection or Monitor from a thread that does not hold it:
// Notify and NotifyAll, and Exit.
//
// Condition-variable users set their state under the lock, leave it, and only
// then notify. A Notify or NotifyAll made that way takes the monitor for the
// call, so it wakes the same waiters as one made inside the hold, waits while
// another thread holds the monitor instead of changing the waiter stack under
// it, and cannot race a waiter's push onto that stack.
//
// An Exit by a thread that does not hold the lock changes nothing: the holder
// keeps it at its depth and others stay out until the holder has left every
// level; a lock nobody holds stays free and works as before.
//
// Both variants treat a Notify or NotifyAll from outside alike: it is correct
// use, so its cases run in the checked build too. The checked build stops the
// program on an Exit by a non-holder instead (tests/checked/contract_test.cpp),
// so the Exit cases step aside there.
#include <gtest/gtest.h>
#include <qzthread/sync/critical_section.h>
#include <qzthread/sync/monitor.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/blocked_thread.h"
#include "support/monitor_peer.h"
#include "support/monitor_waiter.h"
#include "support/partner_thread.h"
#include "support/sync_names.h"
#include "support/wait_until.h"

namespace {

using namespace qz_test::sync_names;
using qz_test::LockSleepers;

// The Notify cases: correct use, in both variants.
class OutsideTheHold : public ::testing::Test {};

template <typename Param>
class OutsideTheHoldWith : public ::testing::WithParamInterface<Param>, public OutsideTheHold {};

// The Exit cases: a misuse that the checked build stops on.
template <typename Param>
class StrayExitWith : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
#if defined(QZ_CHECKED)
    GTEST_SKIP() << "the checked build stops on an Exit by a thread that does not hold the lock "
                    "(tests/checked)";
#endif
  }
};

// --- Threads that take the steps a test hands them ------------------------------------

// A thread that runs the steps a test hands it, one at a time, so that a test
// says which thread takes which step. Made with a light thread of its own
// (`adopt`) or without one: then it is a thread the library has never seen.
// If it is destroyed in the middle of a step (a step stuck for good in a
// broken lock), it is left running, detached, on state of its own.
class Actor {
 public:
  explicit Actor(bool adopt) : mState(std::make_shared<State>()) {
    mThread = std::thread([state = mState, adopt] { state->Run(adopt); });
  }
  ~Actor() { static_cast<void>(Stop()); }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // Hands `step` over and returns at once. The previous step has returned.
  void Start(std::function<void()> step) {
    std::lock_guard hold(mState->mMutex);
    mState->mStep = std::move(step);
    mState->mBusy = true;
    mState->mChanged.notify_all();
  }
  // Whether the last step handed over has returned.
  [[nodiscard]] bool Idle() const {
    std::lock_guard hold(mState->mMutex);
    return !mState->mBusy;
  }
  // Hands `step` over and waits for it to return; false, after recording a
  // failure, if it does not return within the patience of WaitUntil.
  [[nodiscard]] bool Do(std::function<void()> step) {
    Start(std::move(step));
    return WaitUntil([this] { return Idle(); });
  }
  // Ends the thread: true once it has been joined; false, leaving it
  // detached, when it is still inside a step.
  bool Stop() {
    if (!mThread.joinable()) return !mAbandoned;
    {
      std::lock_guard hold(mState->mMutex);
      if (mState->mBusy) {
        mAbandoned = true;
        mThread.detach();
        return false;
      }
      mState->mStop = true;
      mState->mChanged.notify_all();
    }
    mThread.join();
    return true;
  }

 private:
  struct State {
    void Run(bool adopt) {
      if (adopt) static_cast<void>(QzLightThread::InitializePartner());
      std::unique_lock hold(mMutex);
      for (;;) {
        mChanged.wait(hold, [this] { return mStop || mStep != nullptr; });
        if (mStep == nullptr) return;
        std::function<void()> step = std::move(mStep);
        mStep = nullptr;
        hold.unlock();
        step();
        hold.lock();
        mBusy = false;
      }
    }

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::function<void()> mStep;  // guarded by mMutex, like the two flags
    bool mBusy = false;
    bool mStop = false;
  };

  std::shared_ptr<State> mState;
  bool mAbandoned = false;
  std::thread mThread;
};

// A test's actors and whatever they share. If one of them is stuck in a lock
// for good when the test ends (the faults tested here can leave a lock so
// broken), the whole scene is left to leak, so that the stuck thread never
// runs into freed memory; otherwise it is destroyed.
template <typename Shared>
struct Scene : Shared {
  using Shared::Shared;
  Actor& NewActor(bool adopt) {
    mActors.push_back(std::make_unique<Actor>(adopt));
    return *mActors.back();
  }
  std::vector<std::unique_ptr<Actor>> mActors;
};

struct EndScene {
  template <typename Shared>
  void operator()(Scene<Shared>* scene) const {
    bool joined = true;
    for (auto& actor : scene->mActors) joined = actor->Stop() && joined;
    if (joined) delete scene;
  }
};

template <typename Shared, typename... Args>
std::unique_ptr<Scene<Shared>, EndScene> MakeScene(Args&&... args) {
  return std::unique_ptr<Scene<Shared>, EndScene>(new Scene<Shared>(std::forward<Args>(args)...));
}

// --- Notify and NotifyAll after leaving the monitor ----------------------------------

using Waiter = qz_test::MonitorWaiter;

// Starts `count` waiters on `monitor`, each on the stack before the next one
// starts. Returns the stack they make, most recent first (empty on failure).
std::vector<QzLightThread*> StartWaiters(Monitor& monitor, std::atomic<bool>& released,
                                         std::size_t count,
                                         std::vector<std::unique_ptr<Waiter>>& waiters) {
  std::vector<QzLightThread*> stack;
  for (std::size_t i = 0; i < count; ++i) {
    waiters.push_back(std::make_unique<Waiter>(monitor, released));
    const QzLightThread* self = waiters.back()->mThread.Self();
    if (!WaitUntil([&] { return MonitorTestPeer::IsWaiting(monitor, self); })) return {};
    stack.insert(stack.begin(), const_cast<QzLightThread*>(self));
  }
  return stack;
}

enum class Call { Notify, NotifyAll };

const char* Name(Call call) { return call == Call::Notify ? "Notify" : "NotifyAll"; }
void PrintTo(Call call, std::ostream* out) { *out << Name(call); }

void Deliver(Call call, Monitor& monitor) {
  if (call == Call::Notify) {
    monitor.Notify();
  } else {
    monitor.NotifyAll();
  }
}

struct OutsideNotify {
  const char* mName;
  Call mCall;
  bool mNotifierAdopted;  // the notifier has a light thread, or the library never saw it
  bool mHoldsAnother;     // the notifier holds another monitor, with a wake kept for it
  std::size_t mWaiters;
};

std::ostream& operator<<(std::ostream& out, const OutsideNotify& tested) {
  return out << tested.mName;
}

using NotifyAfterLeaving = OutsideTheHoldWith<OutsideNotify>;

// The notifier enters, sets the flag, leaves, and notifies: Notify releases
// the most recent waiter and leaves the others on the stack in order, as one
// made inside the hold would; NotifyAll releases every one. Each waiter comes
// back at depth 1 as the owner. Holding another monitor changes nothing about
// this one: its waiters return while the notifier still holds the other.
TEST_P(NotifyAfterLeaving, WakesAsANotificationInsideTheHoldWould) {
  const OutsideNotify& tested = GetParam();
  Monitor monitor;
  Monitor other;
  std::atomic<bool> released{false};
  std::atomic<bool> otherReleased{false};
  std::vector<std::unique_ptr<Waiter>> waiters;
  std::vector<QzLightThread*> stack = StartWaiters(monitor, released, tested.mWaiters, waiters);
  ASSERT_EQ(stack.size(), tested.mWaiters);
  std::unique_ptr<Waiter> otherWaiter;
  if (tested.mHoldsAnother) {
    otherWaiter = std::make_unique<Waiter>(other, otherReleased);
    const QzLightThread* self = otherWaiter->mThread.Self();
    ASSERT_TRUE(WaitUntil([&] { return MonitorTestPeer::IsWaiting(other, self); }));
  }

  Actor notifier(tested.mNotifierAdopted);
  ASSERT_TRUE(
      notifier.Do([&] { EXPECT_EQ(QzLightThread::HasPartner(), tested.mNotifierAdopted); }));
  if (tested.mHoldsAnother) {
    // Notified inside that hold: its waiter's wake waits for the notifier to
    // leave the other monitor, or is given early, never lost.
    ASSERT_TRUE(notifier.Do([&] {
      other.Enter();
      otherReleased.store(true);
      other.Notify();
    }));
  }
  ASSERT_TRUE(notifier.Do([&] {
    Synchronize hold(monitor);
    released.store(true);
  }));
  ASSERT_TRUE(notifier.Do([&] { Deliver(tested.mCall, monitor); }));

  const std::size_t woken = tested.mCall == Call::Notify ? 1 : tested.mWaiters;
  // waiters[i] is stack[size - 1 - i]: the last `woken` of them are released.
  const std::size_t firstWoken = tested.mWaiters - woken;
  const bool returned = WaitUntil([&] {
    for (std::size_t i = firstWoken; i < tested.mWaiters; ++i) {
      if (!waiters[i]->mThread.Done()) return false;
    }
    return true;
  });
  EXPECT_TRUE(returned) << "a waiter released by a notification after the hold stays asleep";
  if (returned) {
    for (std::size_t i = firstWoken; i < tested.mWaiters; ++i) {
      EXPECT_EQ(waiters[i]->mDepthOnReturn.load(), 1U);
      EXPECT_EQ(waiters[i]->mOwnerOnReturn.load(), waiters[i]->mThread.Self());
    }
    const std::vector<QzLightThread*> rest(stack.begin() + static_cast<std::ptrdiff_t>(woken),
                                           stack.end());
    EXPECT_EQ(MonitorTestPeer::Waiters(monitor), rest);
    for (std::size_t i = 0; i < firstWoken; ++i) EXPECT_FALSE(waiters[i]->mThread.Done());
  }
  if (tested.mHoldsAnother) {
    // Released, perhaps, but it needs the other monitor back to return.
    EXPECT_FALSE(otherWaiter->mThread.Done());
    ASSERT_TRUE(notifier.Do([&] { other.Exit(); }));
    EXPECT_TRUE(WaitUntilDone(otherWaiter->mThread));
  }

  // Let the rest go, inside the hold and from the notifier's own thread, so
  // that a wake it kept back is given too: no waiter is left asleep to join.
  ASSERT_TRUE(notifier.Do([&] {
    Synchronize hold(monitor);
    monitor.NotifyAll();
  }));
  for (auto& waiter : waiters) EXPECT_TRUE(WaitUntilDone(waiter->mThread));
  EXPECT_EQ(MonitorTestPeer::WaiterCount(monitor), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Notifiers, NotifyAfterLeaving,
    ::testing::Values(
        OutsideNotify{"NotifyFromAThreadWithoutLightThread", Call::Notify, false, false, 3},
        OutsideNotify{"NotifyFromAThreadWithALightThread", Call::Notify, true, false, 3},
        OutsideNotify{"NotifyWithoutLightThreadWhileHoldingAnotherMonitor", Call::Notify, false,
                      true, 3},
        OutsideNotify{"NotifyWithALightThreadWhileHoldingAnotherMonitor", Call::Notify, true, true,
                      3},
        OutsideNotify{"NotifyAllFromAThreadWithoutLightThread", Call::NotifyAll, false, false, 5},
        OutsideNotify{"NotifyAllFromAThreadWithALightThread", Call::NotifyAll, true, false, 5},
        OutsideNotify{"NotifyAllWithoutLightThreadWhileHoldingAnotherMonitor", Call::NotifyAll,
                      false, true, 5},
        OutsideNotify{"NotifyAllWithALightThreadWhileHoldingAnotherMonitor", Call::NotifyAll, true,
                      true, 5},
        // More waiters than a notifier keeps the wakes of until it leaves.
        OutsideNotify{"NotifyAllOfManyWaiters", Call::NotifyAll, false, false, 40}),
    [](const auto& tested) { return std::string(tested.param.mName); });

// --- A notification from outside while another thread holds the monitor ---------------

using NotifyWhileAnotherHolds = OutsideTheHoldWith<Call>;

// The stack belongs to the monitor's holder: a notifier from outside waits for
// it to leave (it is asleep taking the lock, where the system shows that)
// and only then releases its waiters, so the holder finds the stack as it was
// for the whole of its hold.
TEST_P(NotifyWhileAnotherHolds, TheStackStaysAsItWasUntilTheHolderLeaves) {
  const Call call = GetParam();
  constexpr std::size_t kWaiters = 2;
  Monitor monitor;
  std::atomic<bool> released{false};
  std::vector<std::unique_ptr<Waiter>> waiters;
  const std::vector<QzLightThread*> stack = StartWaiters(monitor, released, kWaiters, waiters);
  ASSERT_EQ(stack.size(), kWaiters);

  Actor notifier(false);
  std::atomic<bool> calling{false};
  monitor.Enter();
  notifier.Start([&] {
    calling.store(true);
    Deliver(call, monitor);
  });
  // After `calling` the notifier can sleep only in the monitor's lock.
  EXPECT_TRUE(
      WaitUntil([&] { return calling.load() && (LockSleepers(monitor) > 0 || notifier.Idle()); }));
  const bool untouched = MonitorTestPeer::Waiters(monitor) == stack;
  EXPECT_TRUE(untouched) << "the notifier changed the waiter stack while this thread held it";
  EXPECT_EQ(MonitorTestPeer::EnterCount(monitor), 1U);
  released.store(true);
  monitor.Exit();

  if (untouched) {
    const std::size_t firstWoken = call == Call::Notify ? kWaiters - 1 : 0;
    EXPECT_TRUE(WaitUntil([&] {
      for (std::size_t i = firstWoken; i < kWaiters; ++i) {
        if (!waiters[i]->mThread.Done()) return false;
      }
      return notifier.Idle();
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return notifier.Idle(); }));
  // The rest, inside the hold and from the notifier's thread (see above).
  ASSERT_TRUE(notifier.Do([&] {
    Synchronize hold(monitor);
    monitor.NotifyAll();
  }));
  for (auto& waiter : waiters) EXPECT_TRUE(WaitUntilDone(waiter->mThread));
  EXPECT_EQ(MonitorTestPeer::WaiterCount(monitor), 0U);
}

INSTANTIATE_TEST_SUITE_P(Calls, NotifyWhileAnotherHolds,
                         ::testing::Values(Call::Notify, Call::NotifyAll),
                         [](const auto& tested) { return std::string(Name(tested.param)); });

// --- Many notifiers outside the monitor at once ------------------------------------------

// Rounds per notifier: about a third of a second in the debug build.
// ThreadSanitizer makes every lock operation about ten times slower, and
// Wine's thread switches are slower still, so those builds run a tenth of the
// rounds, which still interleaves thousands of pushes with notifications.
#if defined(__SANITIZE_THREAD__) || defined(_WIN32)
constexpr int kStressRounds = 2000;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kStressRounds = 2000;
#else
constexpr int kStressRounds = 20000;
#endif
#else
constexpr int kStressRounds = 20000;
#endif

struct Units {
  Monitor mMonitor;
  int mUnits = 0;      // guarded by mMonitor
  long mConsumed = 0;  // guarded by mMonitor
  // mUnits as last set, for the notifiers to read without the monitor.
  std::atomic<int> mOutstanding{0};
  std::atomic<bool> mGo{false};
  std::atomic<bool> mGiveUp{false};  // the test has failed: stop waiting for units to go
};

using NotifyAfterLeavingStress = OutsideTheHold;

// Notifiers each add a unit under the monitor, leave it and notify (every
// eighth round NotifyAll), while as many waiters take the units, waiting
// whenever none is there. A notifier adds its next unit only once none is
// left, so the waiters are asleep or on their way to sleep most of the time
// and the notifications meet their pushes. Every wait must end: a
// notification racing a push that broke the stack's links, or a wake that
// never arrived, leaves a waiter asleep for good (or the process crashes on
// the broken links). At the end every unit is taken and the stack is empty.
// Half the notifiers have no light thread.
TEST_F(NotifyAfterLeavingStress, EveryWaitEndsAndTheStackEndsEmpty) {
  constexpr int kWaiters = 4;
  constexpr int kNotifiers = 4;  // as many as waiters: each side moves the same units
  auto scene = MakeScene<Units>();
  Units& shared = *scene;
  std::vector<Actor*> crew;
  for (int i = 0; i < kWaiters; ++i) {
    Actor& waiter = scene->NewActor(true);
    waiter.Start([&shared] {
      while (!shared.mGo.load()) std::this_thread::yield();
      for (int round = 0; round < kStressRounds; ++round) {
        Synchronize hold(shared.mMonitor);
        while (shared.mUnits == 0) shared.mMonitor.Wait();
        --shared.mUnits;
        ++shared.mConsumed;
        shared.mOutstanding.store(shared.mUnits);
      }
    });
    crew.push_back(&waiter);
  }
  for (int i = 0; i < kNotifiers; ++i) {
    Actor& notifier = scene->NewActor(i % 2 == 0);
    notifier.Start([&shared] {
      while (!shared.mGo.load()) std::this_thread::yield();
      for (int round = 0; round < kStressRounds; ++round) {
        while (shared.mOutstanding.load() > 0) {
          if (shared.mGiveUp.load()) return;
          std::this_thread::yield();
        }
        {
          Synchronize hold(shared.mMonitor);
          ++shared.mUnits;
          shared.mOutstanding.store(shared.mUnits);
        }
        Deliver(round % 8 == 7 ? Call::NotifyAll : Call::Notify, shared.mMonitor);
      }
    });
    crew.push_back(&notifier);
  }
  shared.mGo.store(true);
  const bool finished = WaitUntil([&] {
    for (Actor* actor : crew) {
      if (!actor->Idle()) return false;
    }
    return true;
  });
  if (!finished) shared.mGiveUp.store(true);
  ASSERT_TRUE(finished) << "a waiter never returned";
  Synchronize hold(shared.mMonitor);
  EXPECT_EQ(shared.mUnits, 0);
  EXPECT_EQ(shared.mConsumed, long{kWaiters} * kStressRounds);
  EXPECT_EQ(MonitorTestPeer::WaitersUpTo(shared.mMonitor, std::size_t{kWaiters} + 1).size(), 0U);
}

// --- Exit by a thread that does not hold the lock ------------------------------------------

// A CriticalSection or a Monitor, and what the threads around it share.
struct Guarded {
  explicit Guarded(bool monitor)
      : mSection(monitor ? std::unique_ptr<CriticalSection>(std::make_unique<Monitor>())
                         : std::make_unique<CriticalSection>()) {}
  std::unique_ptr<CriticalSection> mSection;
  std::atomic<int> mHolderExits{0};  // the holder's Exits so far
  std::atomic<bool> mArrived{false};
  std::atomic<bool> mIn{false};
  std::atomic<int> mExitsSeen{-1};  // mHolderExits when the contender got in
};

// What `actor` finds of the monitor's bookkeeping, asked from its own thread.
struct Bookkeeping {
  std::uint32_t mDepth = 0;
  QzLightThread* mOwner = nullptr;
  QzLightThread* mSelf = nullptr;  // the actor's light thread, null if none
};

[[nodiscard]] bool ReadBookkeeping(Actor& actor, CriticalSection& section, Bookkeeping& read) {
  auto& monitor = static_cast<Monitor&>(section);
  return actor.Do([&] {
    read.mDepth = MonitorTestPeer::EnterCount(monitor);
    read.mOwner = MonitorTestPeer::Owner(monitor);
    read.mSelf = QzLightThread::HasPartner() ? &QzLightThread::CurrentThread() : nullptr;
  });
}

// Starts `contender` taking the lock: once in, it records how many Exits the
// holder had made, and leaves.
void Contend(Actor& contender, Guarded& shared) {
  contender.Start([&shared] {
    shared.mArrived.store(true);
    shared.mSection->Enter();
    shared.mExitsSeen.store(shared.mHolderExits.load());
    shared.mIn.store(true);
    shared.mSection->Exit();
  });
}

// Waits until the contender is inside Enter and asleep in the lock, or got in.
[[nodiscard]] bool Settled(const Guarded& shared) {
  return WaitUntil([&] {
    return shared.mArrived.load() && (shared.mIn.load() || LockSleepers(*shared.mSection) > 0);
  });
}

// The holder's Exit that is its `exits`th, recorded before it is made.
[[nodiscard]] bool HolderExits(Actor& holder, Guarded& shared, int exits) {
  return holder.Do([&] {
    shared.mHolderExits.store(exits);
    shared.mSection->Exit();
  });
}

// The scene of a stray Exit: the lock and what is shared around it, the
// thread that calls Exit without holding the lock, the lock's holder, and a
// contender with a light thread. The stray thread and the holder have light
// threads as `lightThreads` says.
struct StrayScene {
  StrayScene(bool monitor, bool lightThreads)
      : mMonitor(monitor),
        mLightThreads(lightThreads),
        mScene(MakeScene<Guarded>(monitor)),
        mShared(*mScene),
        mSection(*mShared.mSection),
        mStray(mScene->NewActor(lightThreads)),
        mHolder(mScene->NewActor(lightThreads)),
        mContender(mScene->NewActor(true)) {}

  // Checks that the holder holds the lock `depth` deep: a monitor's
  // bookkeeping, asked from the holder's thread, says so and names the
  // holder's light thread as the owner (none, if the holder has none). False
  // if the holder's thread did not answer.
  [[nodiscard]] bool CheckHeldByTheHolder(std::uint32_t depth) {
    if (!mMonitor) return true;
    Bookkeeping read;
    if (!ReadBookkeeping(mHolder, mSection, read)) return false;
    EXPECT_EQ(read.mDepth, depth);
    EXPECT_EQ(read.mOwner, read.mSelf);
    EXPECT_EQ(read.mSelf != nullptr, mLightThreads);
    return true;
  }

  // The lock is free and as good as new: a monitor's bookkeeping, asked from
  // the stray thread, names no owner at depth 0, and the stray thread takes
  // the lock and leaves it.
  void ExpectFreeAsNew() {
    if (mMonitor) {
      Bookkeeping read;
      ASSERT_TRUE(ReadBookkeeping(mStray, mSection, read));
      EXPECT_EQ(read.mDepth, 0U);
      EXPECT_EQ(read.mOwner, nullptr);
    }
    EXPECT_TRUE(mStray.Do([&] { Synchronize hold(mSection); }));
  }

  const bool mMonitor;
  const bool mLightThreads;
  std::unique_ptr<Scene<Guarded>, EndScene> mScene;
  Guarded& mShared;
  CriticalSection& mSection;
  Actor& mStray;
  Actor& mHolder;
  Actor& mContender;
};

struct StrayExit {
  const char* mName;
  bool mMonitor;
  std::uint32_t mDepth;
  bool mLightThreads;  // whether the holder and the stray thread have light threads
};

std::ostream& operator<<(std::ostream& out, const StrayExit& tested) { return out << tested.mName; }

using ExitByANonHolder = StrayExitWith<StrayExit>;

// The holder takes the lock `depth` deep; another thread calls Exit. The
// holder still holds it at that depth (a monitor's own bookkeeping says so
// too); a third thread that asks for the lock stays out through every one of
// the holder's Exits but the last, and gets in after that one. Threads
// without light threads must not pass for the holder of a monitor whose
// holder has none either.
TEST_P(ExitByANonHolder, TheHolderKeepsItsDepthAndOthersStayOut) {
  const StrayExit& tested = GetParam();
  StrayScene scene(tested.mMonitor, tested.mLightThreads);
  Guarded& shared = scene.mShared;
  CriticalSection& section = scene.mSection;

  ASSERT_TRUE(scene.mHolder.Do([&] {
    for (std::uint32_t level = 0; level < tested.mDepth; ++level) section.Enter();
  }));
  ASSERT_TRUE(scene.mStray.Do([&] { section.Exit(); })) << "the stray Exit did not return";
  ASSERT_TRUE(scene.CheckHeldByTheHolder(tested.mDepth));

  Contend(scene.mContender, shared);
  ASSERT_TRUE(Settled(shared));
  EXPECT_FALSE(shared.mIn.load()) << "got in while the holder held all " << tested.mDepth
                                  << " levels";
  for (std::uint32_t level = 1; level <= tested.mDepth && !shared.mIn.load(); ++level) {
    ASSERT_TRUE(HolderExits(scene.mHolder, shared, static_cast<int>(level)));
    if (level < tested.mDepth) {
      ASSERT_TRUE(Settled(shared));
      EXPECT_FALSE(shared.mIn.load())
          << "got in while the holder held " << tested.mDepth - level << " more levels";
    }
  }
  // Once the lock is broken, leave it alone: more steps would only break it further.
  ASSERT_TRUE(WaitUntil([&] { return scene.mContender.Idle(); }));
  EXPECT_EQ(shared.mExitsSeen.load(), static_cast<int>(tested.mDepth));
  if (HasFailure()) return;

  scene.ExpectFreeAsNew();
}

INSTANTIATE_TEST_SUITE_P(
    Locks, ExitByANonHolder,
    ::testing::Values(StrayExit{"CriticalSectionAtDepth1", false, 1, false},
                      StrayExit{"CriticalSectionAtDepth2", false, 2, false},
                      StrayExit{"MonitorAtDepth1", true, 1, true},
                      StrayExit{"MonitorAtDepth2", true, 2, true},
                      StrayExit{"MonitorAtDepth1WithoutLightThreads", true, 1, false},
                      StrayExit{"MonitorAtDepth2WithoutLightThreads", true, 2, false}),
    [](const auto& tested) { return std::string(tested.param.mName); });

struct FreeExit {
  const char* mName;
  bool mMonitor;
  bool mLightThreads;  // whether the stray thread and the next holder have light threads
};

std::ostream& operator<<(std::ostream& out, const FreeExit& tested) { return out << tested.mName; }

using ExitOnAFreeLock = StrayExitWith<FreeExit>;

// A thread that never entered calls Exit on a lock nobody holds. The next
// Enter takes it at once, at depth 1, and holds a contender out until its
// Exit; after that the lock is free again.
TEST_P(ExitOnAFreeLock, LeavesItFreeAndWorking) {
  const FreeExit& tested = GetParam();
  StrayScene scene(tested.mMonitor, tested.mLightThreads);
  Guarded& shared = scene.mShared;
  CriticalSection& section = scene.mSection;

  ASSERT_TRUE(scene.mStray.Do([&] { section.Exit(); })) << "the stray Exit did not return";
  ASSERT_TRUE(scene.mHolder.Do([&] { section.Enter(); }))
      << "the lock is not free after the stray Exit";
  ASSERT_TRUE(scene.CheckHeldByTheHolder(1));
  Contend(scene.mContender, shared);
  ASSERT_TRUE(Settled(shared));
  EXPECT_FALSE(shared.mIn.load()) << "got in while the lock was held";
  if (HasFailure()) return;
  ASSERT_TRUE(HolderExits(scene.mHolder, shared, 1));
  ASSERT_TRUE(WaitUntil([&] { return scene.mContender.Idle(); }));
  EXPECT_EQ(shared.mExitsSeen.load(), 1);

  scene.ExpectFreeAsNew();
}

INSTANTIATE_TEST_SUITE_P(Locks, ExitOnAFreeLock,
                         ::testing::Values(FreeExit{"CriticalSection", false, false},
                                           FreeExit{"Monitor", true, true},
                                           FreeExit{"MonitorWithoutLightThreads", true, false}),
                         [](const auto& tested) { return std::string(tested.param.mName); });

}  // namespace
