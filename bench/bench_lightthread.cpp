// SPDX-License-Identifier: Apache-2.0
// Rows of the light-thread lifecycle: the whole life of one light thread
// (construct on a Runable, Start, WaitDone, destroy) against the standard
// way to run the same work on a thread of its own (std::thread and join).
//
// A light thread's work runs one priority step below normal, and the step
// itself is most of the difference on a busy machine: a thread that lowers
// its own priority is rescheduled at once and may queue behind other work.
// The second baseline takes the same step (one nice level, as the POSIX
// backend does) so the table also shows the like-for-like figure; the ratio
// is still judged against the faster, plain std::thread.
#include <qzthread/lightthread/light_thread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "harness.h"

namespace {

using qz_bench::Base;
using qz_bench::Ours;

// The same trivial work on both sides: one relaxed increment, so the row
// measures the thread's life and not its work.
std::atomic<long> gWorkDone{0};

inline void TrivialWork() { gWorkDone.fetch_add(1, std::memory_order_relaxed); }

class TrivialRunable : public QzLightThread::Runable {
 public:
  void Run() override { TrivialWork(); }
};

void BM_LightThreadStart(benchmark::State& state) {
  qz_bench::SetTarget(state, 1.1);
  TrivialRunable work;
  // The first Start gives this thread its partner; do it outside the loop so
  // every iteration measures the same steady-state path.
  QzLightThread::InitializePartner();
  for (auto _ : state) {
    QzLightThread thread(work);
    if (!thread.Start()) {
      state.SkipWithError("Start failed");
      break;
    }
    thread.WaitDone();
  }
}

void BM_StdThreadStart(benchmark::State& state) {
  for (auto _ : state) {
    std::thread thread([] { TrivialWork(); });
    thread.join();
  }
}

void BM_StdThreadNiceStart(benchmark::State& state) {
  for (auto _ : state) {
    std::thread thread([] {
      const auto tid = static_cast<id_t>(syscall(SYS_gettid));
      errno = 0;
      const int nice = getpriority(PRIO_PROCESS, tid);
      if (!(nice == -1 && errno != 0) && nice < 19) setpriority(PRIO_PROCESS, tid, nice + 1);
      TrivialWork();
    });
    thread.join();
  }
}

void Register() {
  qz_bench::RegisterWholeProcess(Ours("lightthread_start", "QzLightThread"), BM_LightThreadStart);
  qz_bench::RegisterWholeProcess(Base("lightthread_start", "std::thread+join"), BM_StdThreadStart);
  qz_bench::RegisterWholeProcess(Base("lightthread_start", "std::thread+nice+join"),
                                 BM_StdThreadNiceStart);
}

const int kRegistered = (Register(), 0);

}  // namespace
