// SPDX-License-Identifier: Apache-2.0
// The fault seam of the platform layer: armed countdowns and live counts.
// Shared by every backend; what a backend does with a failure (return a null
// handle, false or a null block) stays in the backend.
#include "platform/fault_seam.h"

#include <atomic>

#include "platform/seam_backend.h"

namespace qz::platform::seam {
namespace {

constexpr int kFaultKinds = 3;
std::atomic<int> gFailCountdown[kFaultKinds];
std::atomic<long> gLiveSemaphores{0};
std::atomic<long> gLiveAllocations{0};
std::atomic<long> gLiveThreads{0};

std::atomic<int>& CountdownOf(Fault fault) noexcept {
  return gFailCountdown[static_cast<int>(fault)];
}

}  // namespace

// Relaxed throughout: the countdowns and counts hand on no data. A test arms
// a countdown, and reads a count, in an order of its own with the calls it
// aims at (the same thread, or one it started or waited for), which makes
// each access see the ones before it; each call takes one step off a
// countdown in one read-modify-write, so exactly one call fails.
namespace backend {

bool ShouldFail(Fault fault) noexcept {
  auto& countdown = CountdownOf(fault);
  int left = countdown.load(std::memory_order_relaxed);
  while (left > 0) {
    if (countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return left == 1;
    }
  }
  return false;
}

void CountSemaphores(long change) noexcept {
  gLiveSemaphores.fetch_add(change, std::memory_order_relaxed);
}

void CountAllocations(long change) noexcept {
  gLiveAllocations.fetch_add(change, std::memory_order_relaxed);
}

void CountThreads(long change) noexcept {
  gLiveThreads.fetch_add(change, std::memory_order_relaxed);
}

void SetThreadsInChild(long threads) noexcept {
  gLiveThreads.store(threads, std::memory_order_relaxed);
}

}  // namespace backend

void FailNth(Fault fault, int n) noexcept {
  CountdownOf(fault).store(n < 0 ? 0 : n, std::memory_order_relaxed);
}

void DisarmAll() noexcept {
  for (auto& countdown : gFailCountdown) countdown.store(0, std::memory_order_relaxed);
}

bool Armed(Fault fault) noexcept { return CountdownOf(fault).load(std::memory_order_relaxed) > 0; }

long LiveSemaphores() noexcept { return gLiveSemaphores.load(std::memory_order_relaxed); }

long LiveAllocations() noexcept { return gLiveAllocations.load(std::memory_order_relaxed); }

long LiveThreads() noexcept { return gLiveThreads.load(std::memory_order_relaxed); }

#if defined(QZ_EXPORT_TEST_HOOKS)

namespace {

constexpr int kStops = static_cast<int>(Stop::ThreadLeaves) + 1;
std::atomic<const StopCall*> gStops[kStops];

std::atomic<const StopCall*>& SlotOf(Stop stop) noexcept { return gStops[static_cast<int>(stop)]; }

}  // namespace

const StopCall* StopNextAt(Stop stop, const StopCall* call) noexcept {
  // Release: pairs with the exchange in Reached, which then reads the call.
  // Acquire: a call given back untaken is the test's own again.
  return SlotOf(stop).exchange(call, std::memory_order_acq_rel);
}

bool Reached(Stop stop) noexcept {
  std::atomic<const StopCall*>& armed = SlotOf(stop);
  // Relaxed: a look that keeps a stop nobody armed at one load; the exchange
  // decides which thread takes an armed one.
  if (armed.load(std::memory_order_relaxed) == nullptr) return false;
  // Acquire: pairs with the release in StopNextAt, so the call is as armed.
  const StopCall* const call = armed.exchange(nullptr, std::memory_order_acquire);
  if (call == nullptr) return false;
  call->mProcedure(call->mContext);
  return true;
}

#endif

}  // namespace qz::platform::seam
