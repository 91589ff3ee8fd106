// SPDX-License-Identifier: Apache-2.0
// Lost-wake-up probes: the short races in which wake-up protocols have lost
// wake-ups before, each repeated as about a thousand trials with a watchdog
// per trial. Every probe runs in three settings: free, pinned to one CPU (so
// that every hand-over is a switch between threads that cannot run at once),
// and crowded, with more busy threads than the machine has CPUs. A lost
// wake-up shows as a thread that never returns, which the watchdog turns into
// a failure naming the probe, the trial and the seed.
#include <gtest/gtest.h>
#include <qzthread/sync/conditions.h>
#include <qzthread/sync/monitor.h>
#include <qzthread/sync/semaphore.h>

#include <atomic>
#include <cstdint>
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

using Peer = SyncTestPeer;

enum class Setting { Free, Pinned, Crowded };

const char* Name(Setting setting) {
  switch (setting) {
    case Setting::Free:
      return "free";
    case Setting::Pinned:
      return "pinned";
    default:
      return "crowded";
  }
}

// Names the setting in test listings and failure messages.
void PrintTo(Setting setting, std::ostream* os) { *os << Name(setting); }

using qz_stress::Trials;

// Spins until `flag` is set, yielding so that a pinned partner can run.
inline void AwaitFlag(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_acquire)) std::this_thread::yield();
}

// Waits until `count` threads sleep on the monitor.
inline void AwaitWaiters(QzLightThread::Monitor& monitor, std::size_t count) {
  while (MonitorTestPeer::WaiterCount(monitor) < count) std::this_thread::yield();
}

class LostWakeUpProbe : public testing::TestWithParam<Setting> {
 protected:
  void SetUp() override {
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    test = test.substr(0, test.find('/'));
    qz_stress::Announce(What(test.c_str()).c_str(), 0);
    if (GetParam() == Setting::Pinned) {
      mPin = std::make_unique<qz_test::PinToOneCpu>();
      ASSERT_TRUE(mPin->Pinned()) << "could not pin the test to one CPU";
    }
    if (GetParam() == Setting::Crowded) {
      // One busy thread more than there are CPUs, each giving up its slice
      // at once, so that the probe's threads are preempted at random points.
      const auto crowd = QzLightThread::ProcessorCount() + 1;
      for (unsigned long i = 0; i < crowd; ++i) {
        mCrowd.emplace_back([this] {
          while (!mStop.load(std::memory_order_acquire)) std::this_thread::yield();
        });
      }
    }
  }
  void TearDown() override {
    mStop.store(true, std::memory_order_release);
    for (auto& thread : mCrowd) thread.join();
    mPin.reset();
  }
  std::string What(const char* probe) const { return std::string(probe) + ", " + Name(GetParam()); }

 private:
  std::unique_ptr<qz_test::PinToOneCpu> mPin;
  std::atomic<bool> mStop{false};
  std::vector<std::thread> mCrowd;
};

INSTANTIATE_TEST_SUITE_P(Settings, LostWakeUpProbe,
                         testing::Values(Setting::Free, Setting::Pinned, Setting::Crowded),
                         [](const testing::TestParamInfo<Setting>& param) {
                           return std::string(Name(param.param));
                         });

// Two threads asleep in Decrement(), then two Increment()s from two other
// threads at once: both sleepers return and no unit is left over.
TEST_P(LostWakeUpProbe, TwoSleepersTwoIncrements) {
  Trials(What("two sleepers, two increments"), [](std::uint64_t trial) {
    QzLightThread::Semaphore semaphore(0);
    std::atomic<bool> go{false};
    {
      qz_test::PartnerThread first([&] { semaphore.Decrement(); });
      qz_test::PartnerThread second([&] { semaphore.Decrement(); });
      AwaitWaiters(Peer::MonitorOf(semaphore), 2);
      // Increment() and Increment(1) take different paths; alternate them.
      auto give = [&] {
        AwaitFlag(go);
        if (trial % 2 == 0) {
          semaphore.Increment();
        } else {
          semaphore.Increment(1);
        }
      };
      std::thread third(give);
      std::thread fourth(give);
      go.store(true, std::memory_order_release);
      third.join();
      fourth.join();
    }  // joins both sleepers: a lost wake-up stops here
    EXPECT_EQ(Peer::Count(semaphore), 0u);
    EXPECT_EQ(Peer::WaiterCount(semaphore), 0u);
  });
}

// Two sleepers on an ExclusiveCondition and two racing Puts. Puts are not
// counted, so when both land before either sleeper is back one Ready serves
// one sleeper; what must never happen is a sleeper left on a Ready condition.
// The probe waits until the two sleepers are either back or asleep again on a
// NotReady condition, then Puts for the one still asleep.
TEST_P(LostWakeUpProbe, TwoSleepersTwoRacingPuts) {
  std::uint64_t coalesced = 0;
  Trials(What("exclusive condition, two racing puts"), [&](std::uint64_t) {
    QzLightThread::ExclusiveCondition condition;
    std::atomic<int> returned{0};
    std::atomic<bool> go{false};
    auto get = [&] {
      condition.Get();
      returned.fetch_add(1, std::memory_order_acq_rel);
    };
    qz_test::PartnerThread first(get);
    qz_test::PartnerThread second(get);
    AwaitWaiters(Peer::MonitorOf(condition), 2);
    auto put = [&] {
      AwaitFlag(go);
      condition.Put();
    };
    std::thread third(put);
    std::thread fourth(put);
    go.store(true, std::memory_order_release);
    third.join();
    fourth.join();
    // Quiet once every sleeper left is on the stack; then the condition must
    // be NotReady, or a Ready sits beside a sleeper and this loop runs into
    // the watchdog.
    for (;;) {
      const int left = 2 - returned.load(std::memory_order_acquire);
      if (Peer::WaiterCount(condition) == static_cast<std::size_t>(left) &&
          (left == 0 || Peer::StateOf(condition) == QzLightThread::Condition::NotReady)) {
        break;
      }
      std::this_thread::yield();
    }
    if (returned.load() == 1) {
      ++coalesced;
      condition.Put();
    }
    first.Join();
    second.Join();
    EXPECT_EQ(returned.load(), 2);
    EXPECT_EQ(Peer::StateOf(condition), QzLightThread::Condition::NotReady);
    EXPECT_EQ(Peer::WaiterCount(condition), 0u);
  });
  std::printf("[stress] the two Puts served one sleeper in %llu trials\n",
              static_cast<unsigned long long>(coalesced));
}

// A monitor whose Exit can stop the waiter in the window between leaving the
// lock and sleeping on its wake semaphore: Wait leaves through the virtual
// Exit, so the hook runs exactly there.
class WindowMonitor : public QzLightThread::Monitor {
 public:
  void Exit() override {
    Monitor::Exit();
    if (mHookArmed.exchange(false, std::memory_order_acq_rel)) {
      mInWindow.store(true, std::memory_order_release);
      AwaitFlag(mNotified);
    }
  }
  std::atomic<bool> mHookArmed{false};
  std::atomic<bool> mInWindow{false};
  std::atomic<bool> mNotified{false};
};

// A Notify given while the waiter is between leaving the lock and sleeping
// must not be lost: the waiter's sleep returns at once. Even trials hold the
// waiter in that window until the Notify is done; odd trials race freely.
TEST_P(LostWakeUpProbe, NotifyBetweenLeavingTheLockAndSleeping) {
  Trials(What("notify in the wait window"), [](std::uint64_t trial) {
    WindowMonitor monitor;
    bool ready = false;  // guarded by monitor
    const bool forced = trial % 2 == 0;
    qz_test::PartnerThread waiter([&] {
      monitor.Enter();
      while (!ready) {
        monitor.mHookArmed.store(forced, std::memory_order_release);
        monitor.Wait();
      }
      monitor.Exit();
    });
    if (forced) {
      AwaitFlag(monitor.mInWindow);
    } else {
      waiter.Self();
    }
    monitor.Enter();
    ready = true;
    monitor.Notify();
    monitor.Exit();
    monitor.mNotified.store(true, std::memory_order_release);
    waiter.Join();
    EXPECT_EQ(MonitorTestPeer::WaiterCount(monitor), 0u);
  });
}

// NotifyAll with many waiters asleep while further waiters are still
// arriving: every one of them returns, whether it slept before the NotifyAll,
// arrived at the stack after it, or found the flag already set.
TEST_P(LostWakeUpProbe, NotifyAllWhileWaitersArrive) {
  static constexpr int kWaiters = 8;
  Trials(What("notify-all while waiters arrive"), [](std::uint64_t trial) {
    QzLightThread::Monitor monitor;
    bool released = false;  // guarded by monitor
    std::atomic<int> returned{0};
    std::vector<std::unique_ptr<qz_test::PartnerThread>> waiters;
    const auto asleep = static_cast<std::size_t>(trial % (kWaiters + 1));
    for (int i = 0; i < kWaiters; ++i) {
      waiters.push_back(std::make_unique<qz_test::PartnerThread>([&] {
        QzLightThread::Synchronize hold(monitor);
        while (!released) monitor.Wait();
        returned.fetch_add(1, std::memory_order_acq_rel);
      }));
      if (static_cast<std::size_t>(i + 1) == asleep) AwaitWaiters(monitor, asleep);
    }
    {
      QzLightThread::Synchronize hold(monitor);
      released = true;
      monitor.NotifyAll();
    }
    for (auto& waiter : waiters) waiter->Join();
    EXPECT_EQ(returned.load(), kWaiters);
    EXPECT_EQ(MonitorTestPeer::WaiterCount(monitor), 0u);
  });
}

}  // namespace
