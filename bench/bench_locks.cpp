// SPDX-License-Identifier: Apache-2.0
// Rows of the Forbid/Permit family: a QzMutexSemaphore's Forbid/Permit against
// std::recursive_mutex, at depth 1 and 2, and a shared list's AddTail+RemHead
// pair against a std::list guarded by a std::recursive_mutex.
#include <qzthread/locks/forbid_permit.h>
#include <qzthread/locks/shared_list.h>

#include <list>
#include <mutex>

#include "harness.h"

namespace {

using qz_bench::Base;
using qz_bench::Ours;

// --- Forbid/Permit at depth 1 and 2 ------------------------------------------------------

// Reached through the base class, as QzSharedList reaches them: the virtual
// call is part of what a user of the family pays.
template <int kDepth>
void BM_ForbidPermit(benchmark::State& state) {
  QzMutexSemaphore semaphore;
  QzSemaphore* lock = &semaphore;
  benchmark::DoNotOptimize(lock);  // hide the dynamic type: no devirtualising
  qz_bench::SetTarget(state, 1.1);
  for (auto _ : state) {
    for (int i = 0; i < kDepth; ++i) lock->Forbid();
    for (int i = 0; i < kDepth; ++i) lock->Permit();
  }
}

template <int kDepth>
void BM_RecursiveMutex(benchmark::State& state) {
  std::recursive_mutex mutex;
  for (auto _ : state) {
    for (int i = 0; i < kDepth; ++i) mutex.lock();
    for (int i = 0; i < kDepth; ++i) mutex.unlock();
  }
}

// --- A shared list's AddTail + RemHead ---------------------------------------------------

// The list keeps a few nodes throughout, so each pair works on a non-empty
// list, as a queue in use does; each pair is two locked operations.
constexpr int kResident = 4;

void BM_SharedListPair(benchmark::State& state) {
  QzSharedList list;
  QzNode nodes[kResident + 1];
  for (int i = 0; i < kResident; ++i) list.AddTail(&nodes[i]);
  QzNode* next = &nodes[kResident];
  qz_bench::SetTarget(state, 1.0);
  for (auto _ : state) {
    list.AddTail(next);
    next = list.RemHead();
    benchmark::DoNotOptimize(next);
  }
  while (list.RemHead() != nullptr) {
  }
}

struct Item {
  int mPayload = 0;
};

// The nearest standard equivalent: a std::list of pointers, each operation
// under the guarding recursive mutex.
void BM_StdListPair(benchmark::State& state) {
  std::recursive_mutex mutex;
  std::list<Item*> list;
  Item items[kResident + 1];
  for (int i = 0; i < kResident; ++i) list.push_back(&items[i]);
  Item* next = &items[kResident];
  for (auto _ : state) {
    {
      std::lock_guard hold(mutex);
      list.push_back(next);
    }
    {
      std::lock_guard hold(mutex);
      next = list.front();
      list.pop_front();
    }
    benchmark::DoNotOptimize(next);
  }
}

void Register() {
  benchmark::RegisterBenchmark(Ours("forbid_permit/depth1", "QzMutexSemaphore").c_str(),
                               BM_ForbidPermit<1>);
  benchmark::RegisterBenchmark(Base("forbid_permit/depth1", "std::recursive_mutex").c_str(),
                               BM_RecursiveMutex<1>);
  benchmark::RegisterBenchmark(Ours("forbid_permit/depth2", "QzMutexSemaphore").c_str(),
                               BM_ForbidPermit<2>);
  benchmark::RegisterBenchmark(Base("forbid_permit/depth2", "std::recursive_mutex").c_str(),
                               BM_RecursiveMutex<2>);

  benchmark::RegisterBenchmark(Ours("shared_list_addtail_remhead", "QzSharedList").c_str(),
                               BM_SharedListPair);
  benchmark::RegisterBenchmark(
      Base("shared_list_addtail_remhead", "std::list+std::recursive_mutex").c_str(),
      BM_StdListPair);
}

const int kRegistered = (Register(), 0);

}  // namespace
