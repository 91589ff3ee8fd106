// SPDX-License-Identifier: Apache-2.0
// Destroy-right-after-wake loops: the woken thread destroys the object it
// waited on (a light thread, a condition, a semaphore, a lock) the moment its
// wait returns, while the waking thread may still be inside its release.
// Nothing of the waker may touch the object after the hand-over; under
// AddressSanitizer any such touch is a use-after-free report. Even trials
// make sure the waiter is asleep before the wake (the sleeping path); odd
// trials race freely (a wake may find it not yet asleep, or not waiting).
// Both run free and pinned to one CPU.
#include <gtest/gtest.h>
#include <qzthread/lightthread/light_thread.h>
#include <qzthread/sync/conditions.h>
#include <qzthread/sync/semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "stress/stress_support.h"
#include "support/light_thread_peer.h"
#include "support/monitor_peer.h"
#include "support/pin_to_one_cpu.h"
#include "support/sync_peer.h"

namespace {

using Peer = SyncTestPeer;

// Runs the trials of one loop; every other trial forces the race the loop
// is about, the rest let it fall where it may.
template <typename Trial>
void Trials(const std::string& what, Trial trial) {
  qz_stress::Trials(what, [&](std::uint64_t index) { trial(index, index % 2 == 0); });
}

inline void AwaitWaiters(QzLightThread::Monitor& monitor, std::size_t count) {
  while (MonitorTestPeer::WaiterCount(monitor) < count) std::this_thread::yield();
}

class DestroyAfterWake : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      mPin = std::make_unique<qz_test::PinToOneCpu>();
      ASSERT_TRUE(mPin->Pinned());
    }
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    test = test.substr(0, test.find('/'));
    qz_stress::Announce(What(test.c_str()).c_str(), 0);
  }
  void TearDown() override { mPin.reset(); }
  std::string What(const char* loop) const {
    return std::string(loop) + (GetParam() ? ", pinned" : ", free");
  }

 private:
  std::unique_ptr<qz_test::PinToOneCpu> mPin;
};

INSTANTIATE_TEST_SUITE_P(Settings, DestroyAfterWake, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "pinned" : "free");
                         });

// Work that, in a forced trial, returns only once somebody sleeps in WaitDone
// or the destructor, so the body's final wake meets a sleeper.
class WaitForWaiter : public QzLightThread::Runable {
 public:
  void Run() override {
    if (mForced) AwaitWaiters(LightThreadTestPeer::MonitorOf(*mThread), 1);
  }
  QzLightThread* mThread = nullptr;
  bool mForced = false;
};

// The waiter destroys the light thread as soon as WaitDone (or the
// destructor's own wait) is over, while the body may still be leaving the
// light thread's monitor after its wake.
TEST_P(DestroyAfterWake, LightThread) {
  QzLightThread::InitializePartner();
  Trials(What("light thread"), [](std::uint64_t trial, bool forced) {
    WaitForWaiter work;
    auto* light = new QzLightThread(work);
    work.mThread = light;
    work.mForced = forced;
    ASSERT_TRUE(light->Start());
    if (trial % 4 < 2) light->WaitDone();
    delete light;  // waits itself when WaitDone did not
  });
}

// A condition of either kind, destroyed as the kind it was made as: a
// condition's destructor is not virtual, so it must not be deleted through a
// pointer to Condition. (Final, so that nothing can derive further from the
// kind being destroyed.)
class OwnedCondition {
 public:
  explicit OwnedCondition(bool exclusive) {
    if (exclusive) {
      mKind.emplace<Exclusive>();
    } else {
      mKind.emplace<Shared>();
    }
  }
  QzLightThread::Condition& Get() {
    if (auto* made = std::get_if<Exclusive>(&mKind)) return *made;
    return std::get<Shared>(mKind);
  }

 private:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // the kinds' own choice, see conditions.h
  struct Exclusive final : QzLightThread::ExclusiveCondition {};
  struct Shared final : QzLightThread::SharedCondition {};
#pragma GCC diagnostic pop
  std::variant<std::monostate, Exclusive, Shared> mKind;
};

// The waiter destroys the condition as soon as its Get returns, while the
// putter may still be inside Put.
TEST_P(DestroyAfterWake, Condition) {
  Trials(What("condition"), [](std::uint64_t trial, bool forced) {
    const bool exclusive = trial % 4 < 2;
    auto owned = std::make_unique<OwnedCondition>(exclusive);
    QzLightThread::Condition* condition = &owned->Get();
    std::atomic<bool> adopted{false};
    qz_test::PartnerThread waiter([&, mine = std::move(owned)]() mutable {
      adopted.store(true, std::memory_order_release);
      mine->Get().Get();
      mine.reset();  // destroyed the moment the wait is over
    });
    if (forced) {
      AwaitWaiters(Peer::MonitorOf(*condition), 1);
    } else {
      while (!adopted.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    condition->Put();  // the last touch of the condition by this thread
    waiter.Join();
  });
}

// The waiter destroys the semaphore as soon as its Decrement returns, while
// the incrementer may still be inside Increment (one unit wakes the newest
// waiter, several units wake all of them).
TEST_P(DestroyAfterWake, Semaphore) {
  Trials(What("semaphore"), [](std::uint64_t trial, bool forced) {
    auto owned = std::make_unique<QzLightThread::Semaphore>(0);
    QzLightThread::Semaphore* semaphore = owned.get();
    const unsigned long units = trial % 4 < 2 ? 1 : 3;
    std::atomic<bool> adopted{false};
    qz_test::PartnerThread waiter([&, mine = std::move(owned)]() mutable {
      adopted.store(true, std::memory_order_release);
      mine->Decrement(units);
      mine.reset();
    });
    if (forced) {
      AwaitWaiters(Peer::MonitorOf(*semaphore), 1);
    } else {
      while (!adopted.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    if (units == 1 && trial % 8 < 4) {
      semaphore->Increment();
    } else {
      semaphore->Increment(units);
    }
    waiter.Join();
  });
}

// The waiter takes the lock, gives it back and destroys it as soon as its
// Get returns, while the thread that put the lock may still be inside Put.
TEST_P(DestroyAfterWake, Lock) {
  Trials(What("lock"), [](std::uint64_t, bool forced) {
    auto owned = std::make_unique<QzLightThread::Lock>();
    QzLightThread::Lock* lock = owned.get();
    lock->Get();
    std::atomic<bool> adopted{false};
    qz_test::PartnerThread waiter([&, mine = std::move(owned)]() mutable {
      adopted.store(true, std::memory_order_release);
      mine->Get();
      mine->Put();
      mine.reset();
    });
    if (forced) {
      AwaitWaiters(Peer::MonitorOf(*lock), 1);
    } else {
      while (!adopted.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    lock->Put();
    waiter.Join();
  });
}

}  // namespace
