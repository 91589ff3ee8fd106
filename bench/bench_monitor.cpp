// SPDX-License-Identifier: Apache-2.0
// Rows of the monitor core: the critical section and the monitor as locks,
// the owner query, Notify with nobody waiting, a two-thread ping-pong through one monitor, and
// the A/A control that shows how noisy the run was.
//
// absl::Mutex (with absl::CondVar for the ping-pong) is a reference variant of
// the monitor rows: their targets name the standard types, and absl::Mutex is
// not recursive, so it has no depth-2 row (see harness.h).
#include <absl/synchronization/mutex.h>
#include <qzthread/sync/monitor.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "harness.h"

namespace {

using qz_bench::Base;
using qz_bench::Ours;
using qz_bench::Ref;
using CriticalSection = QzLightThread::CriticalSection;
using Monitor = QzLightThread::Monitor;

// --- Enter/Exit at depth 1 and 2 -------------------------------------------------

inline void Acquire(CriticalSection& lock) { lock.Enter(); }
// One name per lock type: overload resolution picks the right pair at compile time, so
// BM_EnterExit needs no virtual call or adapter object around the lock.
inline void Release(CriticalSection& lock) { lock.Exit(); }
inline void Acquire(std::recursive_mutex& lock) { lock.lock(); }
inline void Release(std::recursive_mutex& lock) { lock.unlock(); }
inline void Acquire(std::mutex& lock) { lock.lock(); }
inline void Release(std::mutex& lock) { lock.unlock(); }
inline void Acquire(absl::Mutex& lock) { lock.Lock(); }
inline void Release(absl::Mutex& lock) { lock.Unlock(); }

// Takes the lock kDepth times, then releases it kDepth times, so at depth 2 one iteration is lock,
// lock, unlock, unlock. The second lock is taken by the thread that already holds it, so a depth
// above 1 needs a recursive LockType; std::mutex and absl::Mutex may only be used with depth 1.
template <typename LockType, int kDepth>
void BM_EnterExit(benchmark::State& state, double target) {
  LockType lock;
  // Baseline and reference rows pass 0.0, which records no target.
  if (target > 0) qz_bench::SetTarget(state, target);
  for (auto _ : state) {
    for (int i = 0; i < kDepth; ++i) Acquire(lock);
    for (int i = 0; i < kDepth; ++i) Release(lock);
  }
}

// The take of a lock while another one is held, as in most nested code: the
// one the checked variant follows in its lock order (a look-up of the edge
// from the held lock); in the normal library the same as depth1.
template <typename LockType>
void BM_EnterExitNested(benchmark::State& state, double target) {
  LockType outer;
  LockType inner;
  if (target > 0) qz_bench::SetTarget(state, target);
  Acquire(outer);
  for (auto _ : state) {
    Acquire(inner);
    Release(inner);
  }
  Release(outer);
}

// Monitor is used through its own class, so the calls reach Monitor::Enter and
// Monitor::Exit, with their holder bookkeeping.
template <int kDepth>
void BM_MonitorEnterExit(benchmark::State& state) {
  Monitor monitor;
  // Done before the loop so that its cost stays out of the timed iterations.
  QzLightThread::InitializePartner();
  qz_bench::SetTarget(state, 1.1);
  for (auto _ : state) {
    for (int i = 0; i < kDepth; ++i) monitor.Enter();
    for (int i = 0; i < kDepth; ++i) monitor.Exit();
  }
}

// --- The owner query ----------------------------------------------------------------
//
// Whether the caller holds a lock it holds: ours asks the section; the
// baseline is what a program keeps beside a standard mutex to answer it, the
// holder's id in an atomic, compared with the caller's, inline. Ours is a call
// into the library for the same load and compare (about a nanosecond); the
// target allows the call, and the baseline's price, a store of the id at every
// outermost lock and unlock, is not in this row.

void BM_HeldByCaller(benchmark::State& state) {
  CriticalSection section;
  qz_bench::SetTarget(state, 6.0);
  QzLightThread::Synchronize hold(section);
  for (auto _ : state) {
    benchmark::DoNotOptimize(section.IsHeldByCaller());
    benchmark::ClobberMemory();
  }
}

void BM_HolderIdCompare(benchmark::State& state) {
  std::recursive_mutex mutex;
  std::atomic<std::thread::id> holder{};
  const std::lock_guard<std::recursive_mutex> hold(mutex);
  holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(holder.load(std::memory_order_relaxed) == std::this_thread::get_id());
    benchmark::ClobberMemory();  // the holder may change between asks, as it does in use
  }
}

// --- Notify with no waiter ----------------------------------------------------------

void BM_MonitorNotifyNobody(benchmark::State& state) {
  Monitor monitor;
  qz_bench::SetTarget(state, 1.0);
  // Held across the whole loop, so an iteration times Notify alone and not an Enter and Exit
  // around it.
  QzLightThread::Synchronize hold(monitor);
  for (auto _ : state) monitor.Notify();
}

// No mutex is taken here, because notify_one may be called without one.
void BM_CondVarNotifyNobody(benchmark::State& state) {
  std::condition_variable condition;
  for (auto _ : state) condition.notify_one();
}

// --- Ping-pong through one waiting primitive ---------------------------------------

// Ping hands the turn to the partner thread and waits until it comes back.
struct MonitorChannel {
  Monitor mMonitor;
  int mTurn = 0;
  bool mStop = false;

  void Ping() {
    QzLightThread::Synchronize hold(mMonitor);
    // The turn is stored before the notification and tested under the same monitor, so a ping sent
    // before Serve first waits is not lost: Serve finds mTurn at 1 and skips the wait.
    mTurn = 1;
    mMonitor.Notify();
    while (mTurn == 1) mMonitor.Wait();
  }
  void Serve() {
    QzLightThread::InitializePartner();
    QzLightThread::Synchronize hold(mMonitor);
    for (;;) {
      while (mTurn == 0 && !mStop) mMonitor.Wait();
      // Stop wins over a pending turn, which would then get no reply, so Stop may only be called
      // when no Ping is in progress.
      if (mStop) return;
      mTurn = 0;
      // The monitor is still held here; Ping can go on only once the next Wait, or the return,
      // gives it up.
      mMonitor.Notify();
    }
  }
  void Stop() {
    QzLightThread::Synchronize hold(mMonitor);
    mStop = true;
    mMonitor.NotifyAll();
  }
};

// The same turn protocol as MonitorChannel, so the rows differ in the waiting primitive and not in
// the work.
struct CondVarChannel {
  std::mutex mMutex;
  std::condition_variable mCondition;
  int mTurn = 0;
  bool mStop = false;

  void Ping() {
    std::unique_lock hold(mMutex);
    mTurn = 1;
    mCondition.notify_one();
    mCondition.wait(hold, [this] { return mTurn == 0; });
  }
  void Serve() {
    std::unique_lock hold(mMutex);
    for (;;) {
      // The negation of MonitorChannel's loop condition, since mTurn is only ever 0 or 1. The
      // predicate is tested before the first wait and after every wakeup, so early notifications
      // and spurious wakeups do no harm.
      mCondition.wait(hold, [this] { return mTurn == 1 || mStop; });
      if (mStop) return;
      mTurn = 0;
      mCondition.notify_one();
    }
  }
  void Stop() {
    std::lock_guard hold(mMutex);
    // Set under the mutex, so it cannot slip in between the partner's test of the predicate and
    // its going to sleep, which would leave join waiting forever.
    mStop = true;
    mCondition.notify_all();
  }
};

struct AbslChannel {
  absl::Mutex mMutex;
  absl::CondVar mCondition;
  int mTurn = 0;
  bool mStop = false;

  void Ping() {
    absl::MutexLock hold(&mMutex);
    mTurn = 1;
    mCondition.Signal();
    while (mTurn == 1) mCondition.Wait(&mMutex);
  }
  void Serve() {
    absl::MutexLock hold(&mMutex);
    for (;;) {
      while (mTurn == 0 && !mStop) mCondition.Wait(&mMutex);
      if (mStop) return;
      mTurn = 0;
      mCondition.Signal();
    }
  }
  void Stop() {
    absl::MutexLock hold(&mMutex);
    mStop = true;
    mCondition.SignalAll();
  }
};

// An affinity mask that cannot be read counts as not pinned, so the all-CPU target then applies.
bool PinnedToOneCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
}

template <typename Channel>
void BM_PingPong(benchmark::State& state, double targetAllCpus, double targetOneCpu) {
  if (targetAllCpus > 0) {
    // The Monitor row passes 0.5 and 1.1: it is held to 0.5 with several CPUs in the mask, and to
    // 1.1 when the mask has just one.
    qz_bench::SetTarget(state, PinnedToOneCpu() ? targetOneCpu : targetAllCpus);
  }
  QzLightThread::InitializePartner();
  // Declared before the partner, which uses it by reference, and destroyed only after the join
  // below.
  Channel channel;
  std::thread partner([&channel] { channel.Serve(); });
  for (auto _ : state) channel.Ping();
  // The last Ping has returned by now, so no turn is pending. Stop must come before join, because
  // Serve leaves its loop only when it sees mStop.
  channel.Stop();
  partner.join();
}

void Register() {
  benchmark::RegisterBenchmark(Ours("cs_enter_exit/depth1", "CriticalSection").c_str(),
                               BM_EnterExit<CriticalSection, 1>, 1.0);
  benchmark::RegisterBenchmark(Base("cs_enter_exit/depth1", "std::recursive_mutex").c_str(),
                               BM_EnterExit<std::recursive_mutex, 1>, 0.0);
  benchmark::RegisterBenchmark(Ours("cs_enter_exit/depth2", "CriticalSection").c_str(),
                               BM_EnterExit<CriticalSection, 2>, 1.0);
  benchmark::RegisterBenchmark(Base("cs_enter_exit/depth2", "std::recursive_mutex").c_str(),
                               BM_EnterExit<std::recursive_mutex, 2>, 0.0);

  benchmark::RegisterBenchmark(Ours("cs_enter_exit/nested", "CriticalSection").c_str(),
                               BM_EnterExitNested<CriticalSection>, 1.0);
  benchmark::RegisterBenchmark(Base("cs_enter_exit/nested", "std::recursive_mutex").c_str(),
                               BM_EnterExitNested<std::recursive_mutex>, 0.0);

  benchmark::RegisterBenchmark(Ours("monitor_enter_exit/depth1", "Monitor").c_str(),
                               BM_MonitorEnterExit<1>);
  benchmark::RegisterBenchmark(Base("monitor_enter_exit/depth1", "std::recursive_mutex").c_str(),
                               BM_EnterExit<std::recursive_mutex, 1>, 0.0);
  benchmark::RegisterBenchmark(Ref("monitor_enter_exit/depth1", "absl::Mutex").c_str(),
                               BM_EnterExit<absl::Mutex, 1>, 0.0);
  benchmark::RegisterBenchmark(Ours("monitor_enter_exit/depth2", "Monitor").c_str(),
                               BM_MonitorEnterExit<2>);
  benchmark::RegisterBenchmark(Base("monitor_enter_exit/depth2", "std::recursive_mutex").c_str(),
                               BM_EnterExit<std::recursive_mutex, 2>, 0.0);

  benchmark::RegisterBenchmark(Ours("held_by_caller", "CriticalSection::IsHeldByCaller").c_str(),
                               BM_HeldByCaller);
  benchmark::RegisterBenchmark(
      Base("held_by_caller", "std::recursive_mutex+atomic<thread::id>").c_str(),
      BM_HolderIdCompare);

  benchmark::RegisterBenchmark(Ours("notify_no_waiter", "Monitor::Notify").c_str(),
                               BM_MonitorNotifyNobody);
  benchmark::RegisterBenchmark(
      Base("notify_no_waiter", "std::condition_variable::notify_one").c_str(),
      BM_CondVarNotifyNobody);

  qz_bench::RegisterWholeProcess(Ours("pingpong", "Monitor"), BM_PingPong<MonitorChannel>, 0.5,
                                 1.1);
  qz_bench::RegisterWholeProcess(Base("pingpong", "std::mutex+std::condition_variable"),
                                 BM_PingPong<CondVarChannel>, 0.0, 0.0);
  qz_bench::RegisterWholeProcess(Ref("pingpong", "absl::Mutex+absl::CondVar"),
                                 BM_PingPong<AbslChannel>, 0.0, 0.0);

  // A/A control: the same standard type on both sides.
  benchmark::RegisterBenchmark(Ours("aa_control", "std::mutex").c_str(),
                               BM_EnterExit<std::mutex, 1>, 1.0);
  benchmark::RegisterBenchmark(Base("aa_control", "std::mutex").c_str(),
                               BM_EnterExit<std::mutex, 1>, 0.0);
}

// The comma expression runs Register while the program's static objects are initialised, so the
// rows exist before main runs the benchmarks; the 0 only gives the constant a value.
const int kRegistered = (Register(), 0);

}  // namespace
