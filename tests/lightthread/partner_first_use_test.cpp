// SPDX-License-Identifier: Apache-2.0
// The partner registry is built at its first use. When many threads adopt
// partners at the same moment in a process that has not used it yet, all of
// them must land in one registry that was fully built before any of them used
// it. Its own executable with a single test, so the registry is fresh.
#include <gtest/gtest.h>
#include <qzthread/lightthread/light_thread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "support/kernel_thread_id.h"
#include "support/light_thread_peer.h"

namespace {

using Peer = LightThreadTestPeer;

// The identifier the registry keys a thread by: the operating system's id of
// the calling thread.
std::uint32_t ThisThreadId() { return static_cast<std::uint32_t>(qz_test::KernelThreadId()); }

TEST(PartnerRegistryFirstUse, OverlappingFirstAdoptionsShareOneRegistry) {
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 4U, 16U));
  struct Result {
    bool mAdopted = false;
    QzLightThread* mPartner = nullptr;
    std::uint32_t mThreadId = 0;
    Peer::PartnerList* mRegistry = nullptr;
    QzLightThread* mFound = nullptr;  // the registry's entry for the thread, while it ran
  };
  std::vector<Result> results(static_cast<std::size_t>(threads));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      Result& result = results[static_cast<std::size_t>(i)];
      ready.fetch_add(1);
      while (!go.load()) {
        // All threads start their first call together.
      }
      result.mAdopted = QzLightThread::InitializePartner();
      result.mPartner = Peer::Slot();
      result.mThreadId = ThisThreadId();
      result.mRegistry = &Peer::Registry();
      result.mFound = result.mRegistry->Find(result.mThreadId);
      // All adopters are alive at once, so none is given the partner of one
      // that has already ended.
      ready.fetch_add(1);
      while (ready.load() < 2 * threads) std::this_thread::yield();
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  go.store(true);
  for (auto& thread : pool) thread.join();

  Peer::PartnerList& registry = Peer::Registry();
  // Built once: every adoption went into this one registry, none was lost to
  // a second one or to a registry that was still being built.
  ASSERT_EQ(Peer::Count(registry), threads);
  std::int32_t capacity = 1;  // doubling from 1 to the first power of two that holds them
  while (capacity < threads) capacity *= 2;
  EXPECT_EQ(Peer::Capacity(registry), capacity);
  std::set<QzLightThread*> registered;
  for (std::int32_t i = 0; i < threads; ++i) {
    const auto& entry = Peer::Entry(registry, i);
    EXPECT_TRUE(entry.mOwns);
    registered.insert(entry.mObject);
  }
  EXPECT_EQ(registered.size(), static_cast<std::size_t>(threads));
  for (const Result& result : results) {
    EXPECT_TRUE(result.mAdopted);
    EXPECT_EQ(result.mRegistry, &registry);
    EXPECT_EQ(registered.count(result.mPartner), 1U);
    EXPECT_EQ(result.mFound, result.mPartner);
    // Its thread has ended: the partner is free for the next adopter.
    EXPECT_EQ(registry.Find(result.mThreadId), nullptr);
  }
}

}  // namespace
