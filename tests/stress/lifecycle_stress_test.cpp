// SPDX-License-Identifier: Apache-2.0
// Stress of the light-thread lifecycle and of partner adoption: light threads
// started, waited for and destroyed in bulk from many threads at once, and
// many short-lived threads that adopt partners and wait with them.
#include <gtest/gtest.h>
#include <qzthread/lightthread/light_thread.h>
#include <qzthread/sync/semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress_support.h"
#include "support/light_thread_peer.h"
#include "support/monitor_peer.h"
#include "support/sync_peer.h"

namespace {

using qz_stress::Random;
using qz_stress::RunCrew;
using qz_stress::Watchdog;

// Work that counts itself and, at random, takes the shared lock or yields,
// so that light threads end in every order relative to their waiters.
class CountingWork : public QzLightThread::Runable {
 public:
  CountingWork(std::atomic<std::uint64_t>& runs, QzLightThread::Lock& lock, std::uint32_t kind)
      : mRuns(runs), mLock(lock), mKind(kind) {}
  void Run() override {
    if (mKind == 1) {
      mLock.Get();
      mLock.Put();
    } else if (mKind == 2) {
      QzLightThread::Yield();
    }
    mRuns.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::uint64_t>& mRuns;
  QzLightThread::Lock& mLock;
  const std::uint32_t mKind;
};

// A light thread whose work is its own Run.
class DerivedThread : public QzLightThread {
 public:
  explicit DerivedThread(std::atomic<std::uint64_t>& runs) : mRuns(runs) {}
  ~DerivedThread() override { WaitDone(); }  // done before this destructor ends

 protected:
  void Run() override { mRuns.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t>& mRuns;
};

TEST(LightThreadStress, StartWaitAndDestroyInBulk) {
  const int threads = qz_stress::ThreadCount();
  qz_stress::Scenario scenario("light threads in bulk", threads);
  std::uint64_t started = 0;
  scenario.Run(2, [&](std::uint64_t, std::uint64_t seed) {
    QzLightThread::Lock lock;
    std::atomic<std::uint64_t> runs{0};
    std::atomic<std::uint64_t> starts{0};
    std::atomic<int> failures{0};
    RunCrew(threads, [&](int t) {
      Random random(seed, static_cast<std::uint64_t>(t));
      for (int batch = 0; batch < 12; ++batch) {
        const std::uint32_t size = random.Between(1, 6);
        std::vector<std::unique_ptr<CountingWork>> works;
        std::vector<std::unique_ptr<QzLightThread>> lights;
        for (std::uint32_t i = 0; i < size; ++i) {
          if (random.Chance(25)) {
            lights.push_back(std::make_unique<DerivedThread>(runs));
          } else {
            works.push_back(std::make_unique<CountingWork>(runs, lock, random.Between(0, 2)));
            lights.push_back(std::make_unique<QzLightThread>(*works.back()));
          }
          if (!lights.back()->Start()) {
            failures.fetch_add(1);
            continue;
          }
          starts.fetch_add(1, std::memory_order_relaxed);
          if (random.Chance(10) && !lights.back()->Start()) failures.fetch_add(1);  // again: no-op
        }
        // End each one in a random way: WaitDone, a SafeWaitDone scope,
        // polling IsDone, or just the destructor (which waits).
        for (auto& light : lights) {
          switch (random.Between(0, 3)) {
            case 0:
              light->WaitDone();
              if (!light->IsDone()) failures.fetch_add(1);
              break;
            case 1: {
              QzLightThread::SafeWaitDone guard(*light);
              break;
            }
            case 2:
              while (!light->IsDone()) QzLightThread::Yield();
              break;
            default:
              break;
          }
          light.reset();
        }
      }
    });
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(runs.load(), starts.load()) << "a work ran twice, or not at all";
    EXPECT_FALSE(SyncTestPeer::Held(lock));
    started += starts.load();
  });
  scenario.Report(std::to_string(started) + " started");
}

// Several threads wait for the same light threads at once: each waiter
// returns only after the work ran, and the owner destroys them once every
// waiter is out.
TEST(LightThreadStress, ManyWaitersOnOneLightThread) {
  const int threads = qz_stress::ThreadCount();
  qz_stress::Scenario scenario("many waiters on one light thread", threads);
  std::uint64_t waits = 0;
  scenario.Run(60, [&](std::uint64_t, std::uint64_t) {
    QzLightThread::Lock lock;
    std::atomic<std::uint64_t> runs{0};
    lock.Get();  // the work waits for it, so waiters really wait
    CountingWork work(runs, lock, 1);
    QzLightThread light(work);
    ASSERT_TRUE(light.Start());
    std::atomic<int> early{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < threads; ++t) {
      waiters.emplace_back([&] {
        light.WaitDone();
        if (runs.load(std::memory_order_acquire) != 1) early.fetch_add(1);
      });
    }
    // All of them asleep on the light thread's monitor, then let the work end.
    auto& monitor = LightThreadTestPeer::MonitorOf(light);
    while (MonitorTestPeer::WaiterCount(monitor) != static_cast<std::size_t>(threads)) {
      std::this_thread::yield();
    }
    lock.Put();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(early.load(), 0) << "WaitDone returned before the work had run";
    waits += static_cast<std::uint64_t>(threads);
  });
  scenario.Report(std::to_string(waits) + " waits");
}

// Waves of short-lived threads that were not started by the library adopt a
// partner, wait with it on a semaphore fed by the previous wave, and end.
// Every adoption enters the registry exactly once, and the threads of a wave
// have distinct light threads.
TEST(PartnerStress, ShortLivedThreadsAdoptPartners) {
  const int threads = qz_stress::ThreadCount();
  qz_stress::Scenario scenario("partner adoption", threads);
  QzLightThread::InitializePartner();  // the test thread's own, outside the count
  auto& registry = LightThreadTestPeer::Registry();
  const std::int32_t atStart = LightThreadTestPeer::Count(registry);
  std::uint64_t adopted = 0;
  scenario.Run(20, [&](std::uint64_t, std::uint64_t seed) {
    QzLightThread::Semaphore handoff(0);
    std::atomic<int> arrived{0};
    std::atomic<int> failures{0};
    std::vector<const QzLightThread*> selves(static_cast<std::size_t>(threads), nullptr);
    // Even threads take one unit each, the others give one; the last thread
    // always gives, so no taker waits for ever.
    auto Taker = [&](int t) { return t % 2 == 0 && t != threads - 1; };
    std::uint32_t takers = 0;
    for (int t = 0; t < threads; ++t) takers += Taker(t) ? 1u : 0u;
    const auto givers = static_cast<std::uint32_t>(threads) - takers;
    RunCrew(
        threads,
        [&](int t) {
          Random random(seed, static_cast<std::uint64_t>(t));
          if (QzLightThread::HasPartner()) failures.fetch_add(1);
          // Adopt either explicitly or through the first wait.
          if (random.Chance(50) && !QzLightThread::InitializePartner()) failures.fetch_add(1);
          if (Taker(t)) {
            handoff.Decrement();  // adopts here if it has to wait
          } else {
            handoff.Increment();
          }
          QzLightThread::InitializePartner();
          QzLightThread& self = QzLightThread::CurrentThread();
          if (!LightThreadTestPeer::Partner(self) || &self != LightThreadTestPeer::Slot()) {
            failures.fetch_add(1);
          }
          selves[static_cast<std::size_t>(t)] = &self;
          // The whole wave is alive at once here, so no thread of it can
          // have been given the partner of another that already ended.
          arrived.fetch_add(1);
          while (arrived.load() < threads) std::this_thread::yield();
        },
        /*adopt=*/false);
    EXPECT_EQ(failures.load(), 0);
    // The partners of ended threads are given to later ones, so the
    // registry grows only to the largest wave, however many rounds run.
    EXPECT_LE(LightThreadTestPeer::Count(registry) - atStart, threads)
        << "partners of ended threads are not reused";
    // Threads alive at once never share a partner.
    EXPECT_EQ(std::set<const QzLightThread*>(selves.begin(), selves.end()).size(),
              static_cast<std::size_t>(threads));
    EXPECT_EQ(SyncTestPeer::Count(handoff), givers - takers);
    adopted += static_cast<std::uint64_t>(threads);
  });
  scenario.Report(std::to_string(adopted) + " partners");
}

}  // namespace
