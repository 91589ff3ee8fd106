// SPDX-License-Identifier: Apache-2.0
// Light threads built from a callable: QzCallableThread over a lambda, a
// move-only function object and a function pointer, QzFunctionThread in a
// container, the callable outliving its work (the destructor waits), and
// WaitDoneFor before and after the work is done.
#include <gtest/gtest.h>
#include <qzthread/lightthread/light_thread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/gate.h"
#include "support/light_thread_peer.h"
#include "support/partner_thread.h"
#include "support/wait_until.h"

namespace {

using qz_test::PartnerThread;
using qz_test::WaitUntil;
using qz_test::WaitUntilDone;

static_assert(!std::is_copy_constructible_v<QzFunctionThread> &&
                  !std::is_move_constructible_v<QzFunctionThread>,
              "a light thread is neither copied nor moved");

TEST(CallableThread, LambdaWithCapturesRunsOnceOnItsOwnThread) {
  std::atomic<int> runs{0};
  std::atomic<std::thread::id> ranOn{};
  int increment = 7;  // captured by value: the copy the work sees
  int total = 0;      // written by the work, read after WaitDone
  QzCallableThread worker([&, increment] {
    runs.fetch_add(1);
    ranOn.store(std::this_thread::get_id());
    total += increment;
  });
  EXPECT_TRUE(worker.IsDone()) << "not started yet";
  ASSERT_TRUE(worker.Start());
  EXPECT_TRUE(worker.Start()) << "started before: starts nothing";
  worker.WaitDone();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(total, 7);
  EXPECT_NE(ranOn.load(), std::this_thread::get_id());
  EXPECT_TRUE(worker.IsDone());
}

TEST(CallableThread, MoveOnlyCallableIsKeptAndCalled) {
  auto value = std::make_unique<int>(41);
  std::atomic<int> seen{0};
  QzCallableThread worker([owned = std::move(value), &seen]() mutable { seen.store(++*owned); });
  ASSERT_TRUE(worker.Start());
  worker.WaitDone();
  EXPECT_EQ(seen.load(), 42);
}

std::atomic<int> gPointerRuns{0};
void CountRun() { gPointerRuns.fetch_add(1); }

TEST(CallableThread, FunctionPointerRuns) {
  gPointerRuns.store(0);
  QzCallableThread worker(&CountRun);
  static_assert(std::is_same_v<decltype(worker), QzCallableThread<void (*)()>>);
  ASSERT_TRUE(worker.Start());
  worker.WaitDone();
  EXPECT_EQ(gPointerRuns.load(), 1);
}

TEST(CallableThread, FunctionThreadsLiveInAVector) {
  constexpr std::size_t kThreads = 8;
  std::vector<std::atomic<int>> ran(kThreads);
  std::vector<std::unique_ptr<QzFunctionThread>> workers;
  for (std::size_t i = 0; i < kThreads; ++i) {
    workers.push_back(std::make_unique<QzFunctionThread>([&ran, i] { ran[i].fetch_add(1); }));
  }
  for (auto& worker : workers) ASSERT_TRUE(worker->Start());
  workers.clear();  // each destructor waits for its work
  for (std::size_t i = 0; i < kThreads; ++i) EXPECT_EQ(ran[i].load(), 1) << i;
}

// The destructor waits for the work before the callable goes: a callable
// whose work is still running when destruction begins is destroyed only
// after the work returned.
TEST(CallableThread, CallableIsDestroyedOnlyAfterTheWork) {
  struct Shared {
    qz_test::Gate mGate;
    std::atomic<bool> mRunning{false};
    std::atomic<bool> mWorkReturned{false};
    std::atomic<bool> mDestroyedAfterWork{false};
    std::atomic<int> mDestroyed{0};
  } shared;
  struct Work {
    Shared* mShared;
    bool mLive = true;  // false in moved-from copies
    explicit Work(Shared* s) : mShared(s) {}
    Work(Work&& other) noexcept : mShared(other.mShared) { other.mLive = false; }
    Work& operator=(Work&&) = delete;
    ~Work() {
      if (!mLive) return;
      mShared->mDestroyedAfterWork.store(mShared->mWorkReturned.load());
      mShared->mDestroyed.fetch_add(1);
    }
    void operator()() const {
      mShared->mRunning.store(true);
      mShared->mGate.Pass();
      mShared->mWorkReturned.store(true);
    }
  };
  auto* const worker = new QzCallableThread<Work>(Work(&shared));
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(WaitUntil([&] { return shared.mRunning.load(); }));
  PartnerThread destroyer([worker] { delete worker; });
  // The destructor waits on the light thread's own monitor for the work.
  ASSERT_TRUE(
      WaitUntil([&] { return LightThreadTestPeer::IsWaitingFor(*worker, destroyer.Self()); }));
  EXPECT_EQ(shared.mDestroyed.load(), 0) << "the callable lives while its work runs";
  shared.mGate.Open();
  ASSERT_TRUE(WaitUntilDone(destroyer));
  EXPECT_EQ(shared.mDestroyed.load(), 1);
  EXPECT_TRUE(shared.mDestroyedAfterWork.load());
}

TEST(CallableThread, WaitDoneForIsFalseWhileTheWorkBlocksAndTrueOnceItFinished) {
  qz_test::Gate gate;
  QzFunctionThread worker([&gate] { gate.Pass(); });
  EXPECT_TRUE(worker.WaitDoneFor(0.0)) << "never started counts as done";
  ASSERT_TRUE(worker.Start());
  EXPECT_FALSE(worker.WaitDoneFor(0.002));
  EXPECT_FALSE(worker.WaitDoneFor(std::chrono::milliseconds(2)));
  EXPECT_FALSE(worker.IsDone());
  EXPECT_EQ(LightThreadTestPeer::WaiterCount(worker), 0u) << "the timed-out wait left the stack";
  gate.Open();
  EXPECT_TRUE(worker.WaitDoneFor(60.0));
  EXPECT_TRUE(worker.IsDone());
  EXPECT_TRUE(worker.WaitDoneFor(0.0)) << "done: true at once, even with no time";
  EXPECT_TRUE(worker.WaitDoneUntil(std::chrono::steady_clock::now()));
}

// A light thread's own work cannot wait for itself, and a partner is never
// done: both answer false at once, even with no limit.
TEST(CallableThread, WaitDoneForIsFalseFromItsOwnWorkAndOnAPartner) {
  std::atomic<int> own{-1};
  QzLightThread* self = nullptr;
  QzFunctionThread worker([&] { own.store(self->WaitDoneFor(60.0) ? 1 : 0); });
  self = &worker;
  ASSERT_TRUE(worker.Start());
  worker.WaitDone();
  EXPECT_EQ(own.load(), 0);

  ASSERT_TRUE(QzLightThread::InitializePartner());
  QzLightThread& partner = QzLightThread::CurrentThread();
  EXPECT_FALSE(partner.WaitDoneFor(std::numeric_limits<double>::infinity()));
  std::atomic<int> fromElsewhere{-1};
  std::thread other([&] { fromElsewhere.store(partner.WaitDoneFor(60.0) ? 1 : 0); });
  other.join();
  EXPECT_EQ(fromElsewhere.load(), 0);
}

}  // namespace
