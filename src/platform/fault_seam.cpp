// The fault seam of the platform layer: armed countdowns and live counts.
// Shared by every backend; what a backend does with a failure (return a null
// handle, false or a null block) stays in the backend.
#include "platform/fault_seam.h"

#include "platform/seam_backend.h"

#include <atomic>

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

}  // namespace qz::platform::seam
