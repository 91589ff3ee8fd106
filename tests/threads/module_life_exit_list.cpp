// SPDX-License-Identifier: Apache-2.0
// The module-life test's __cxa_atexit: records what loaded modules register
// and when each registered destruction runs. Kept apart from the test's own
// source so that no header that declares __cxa_atexit is in sight.
#include "threads/module_life_exit_list.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

namespace {

using qz_module_life::CountFn;
using qz_module_life::Registration;
using AtExitFn = int (*)(void (*)(void*), void*, void*);

constexpr int kMaxRecords = 64;
Registration gRecords[kMaxRecords];
std::atomic<int> gRecordCount{0};
// Records are never reused: a wrapped registration of some other module may
// still be waiting for the end of the process.
std::atomic<int> gCaptureStart{0};
std::atomic<int> gRunCount{0};
std::atomic<bool> gCapturing{false};
std::atomic<CountFn> gSemaphores{nullptr};
std::atomic<CountFn> gAllocations{nullptr};

// The next definition of __cxa_atexit (the sanitizer's or the C library's).
// Looked up on first use, which may come before main; a lookup that races
// with another only repeats it.
AtExitFn NextAtExit() {
  static std::atomic<AtExitFn> next{nullptr};
  AtExitFn fn = next.load(std::memory_order_acquire);
  if (fn == nullptr) {
    void* symbol = dlsym(RTLD_NEXT, "__cxa_atexit");
    std::memcpy(&fn, &symbol, sizeof fn);
    next.store(fn, std::memory_order_release);
  }
  return fn;
}

void RunRecorded(void* raw) {
  auto* record = static_cast<Registration*>(raw);
  record->mFunc(record->mArg);
  record->mRunOrder = gRunCount.fetch_add(1, std::memory_order_relaxed);
  // The library is still mapped while its exit list runs, so its counters
  // can be read between its destructions.
  if (CountFn count = gSemaphores.load(std::memory_order_acquire)) {
    record->mSemaphoresAfter = count();
  }
  if (CountFn count = gAllocations.load(std::memory_order_acquire)) {
    record->mAllocationsAfter = count();
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int __cxa_atexit(void (*func)(void*), void* arg,
                                                                   void* dso) noexcept {
  if (gCapturing.load(std::memory_order_acquire)) {
    const int index = gRecordCount.fetch_add(1, std::memory_order_relaxed);
    if (index < kMaxRecords) {
      Registration& record = gRecords[index];
      Dl_info info{};
      record =
          Registration{func, arg, dladdr(dso, &info) != 0 ? info.dli_fbase : nullptr, -1, -1, -1};
      return NextAtExit()(&RunRecorded, &record, dso);
    }
  }
  return NextAtExit()(func, arg, dso);
}

namespace qz_module_life {

void BeginCapture() {
  gCaptureStart.store(gRecordCount.load(std::memory_order_relaxed), std::memory_order_relaxed);
  gCapturing.store(true, std::memory_order_release);
}

void SetCounters(CountFn semaphores, CountFn allocations) {
  gSemaphores.store(semaphores, std::memory_order_release);
  gAllocations.store(allocations, std::memory_order_release);
}

void EndCapture() {
  gCapturing.store(false, std::memory_order_release);
  SetCounters(nullptr, nullptr);
}

std::vector<Registration> RecordedBy(const void* base) {
  std::vector<Registration> found;
  const int count = gRecordCount.load(std::memory_order_acquire);
  for (int i = gCaptureStart.load(std::memory_order_relaxed); i < count && i < kMaxRecords; ++i) {
    if (gRecords[i].mModuleBase == base) found.push_back(gRecords[i]);
  }
  return found;
}

}  // namespace qz_module_life
