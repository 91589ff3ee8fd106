// SPDX-License-Identifier: Apache-2.0
// What a programmer coming from the standard library writes first, against
// qzthread's types from the installed package: the standard lock guards and
// lock functions over our locks, std::condition_variable_any over them, code
// written for std::counting_semaphore's interface run on our Semaphore, our own
// guards on the way out of an exception (and QzHoldBoth for two locks), light
// threads made from callables, the timed forms, the waits with a predicate,
// the owner queries and a one-shot notification. Each idiom is one function; main runs them in
// order and prints "ok <name>" for each. The first failed check prints what failed and ends the
// program with status 1.
//
// No check depends on how fast the machine is: a call with a short time limit
// is made only where it must fail (the lock is held by a thread that is told
// to let go only afterwards), and only its false result is checked; a call
// that must succeed either finds what it wants at once or waits with a limit
// that no run comes near.
#include <qzthread/qzthread.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <type_traits>
#include <vector>

#include "consumer_check.h"

namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

// A limit meant to run out: used only where the call cannot succeed.
constexpr auto kShort = std::chrono::milliseconds(20);
// A limit meant never to run out in any run of this program.
constexpr auto kLong = std::chrono::hours(1);
// How often two threads take the same locks in opposite orders.
constexpr int kRounds = 20000;

using qz_consumer::Check;

// The shapes the standard library's lock types and functions ask for.
template <typename M>
concept Lockable = requires(M m) {
  m.lock();
  m.unlock();
  { m.try_lock() } -> std::same_as<bool>;
};
template <typename M>
concept TimedLockable = Lockable<M> && requires(M m) {
  { m.try_lock_for(kShort) } -> std::same_as<bool>;
  { m.try_lock_until(steady_clock::now()) } -> std::same_as<bool>;
};
template <typename M>
concept SharedTimedLockable = TimedLockable<M> && requires(M m) {
  m.lock_shared();
  m.unlock_shared();
  { m.try_lock_shared() } -> std::same_as<bool>;
  { m.try_lock_shared_for(kShort) } -> std::same_as<bool>;
  { m.try_lock_shared_until(steady_clock::now()) } -> std::same_as<bool>;
};
template <typename S>
concept CountingSemaphoreShape = requires(S s) {
  s.acquire();
  s.release();
  s.release(std::ptrdiff_t{2});
  { s.try_acquire() } -> std::same_as<bool>;
  { s.try_acquire_for(kShort) } -> std::same_as<bool>;
  { s.try_acquire_until(steady_clock::now()) } -> std::same_as<bool>;
  { S::max() } -> std::same_as<std::ptrdiff_t>;
};

static_assert(TimedLockable<QzLightThread::CriticalSection>);
static_assert(TimedLockable<QzLightThread::Monitor>);
static_assert(TimedLockable<QzLightThread::Lock>);
static_assert(TimedLockable<QzMutexSemaphore>);
static_assert(TimedLockable<QzSyncSemaphore>);
static_assert(SharedTimedLockable<QzLightThread::ReadWriteLock>);
static_assert(CountingSemaphoreShape<QzLightThread::Semaphore>);
static_assert(CountingSemaphoreShape<std::counting_semaphore<>>);
static_assert(std::is_base_of_v<QzLightThread, QzFunctionThread>);

// Thrown out of a guarded scope.
struct Leaving {};

// ---------------------------------------------------------------------------
// Helpers: work on another thread, and a lock held by another thread.

// Runs `work` on a light thread of its own, waits for it and returns its result.
template <typename Work>
auto OnAnotherThread(Work work) {
  decltype(work()) result{};
  QzCallableThread thread([&] { result = work(); });
  Check(thread.Start(), "start a light thread");
  thread.WaitDone();
  return result;
}

// Whether another thread can take `lock` (the write side of a ReadWriteLock)
// at this moment; it gives it back at once.
template <typename Mutex>
bool FreeForAnotherThread(Mutex& lock) {
  return OnAnotherThread([&] {
    if (!lock.try_lock()) return false;
    lock.unlock();
    return true;
  });
}

// Whether another thread can take a read share of `table` at this moment.
bool FreeForAnotherReader(QzLightThread::ReadWriteLock& table) {
  return OnAnotherThread([&] {
    std::shared_lock reader(table, std::try_to_lock);
    return reader.owns_lock();
  });
}

// Takes something on a light thread of its own when built, and keeps it until
// Release or the end of the scope, when that thread gives it back.
class HeldElsewhere {
 public:
  template <typename Take, typename Give>
  HeldElsewhere(Take take, Give give)
      : mThread([this, take, give]() mutable {
          take();
          mHeld.Put();
          mRelease.Get();
          give();
        }) {
    Check(mThread.Start(), "start the holding thread");
    mHeld.Get();
  }
  // Holds `lock` (the write side of a ReadWriteLock) elsewhere.
  template <typename Mutex>
  explicit HeldElsewhere(Mutex& lock)
      : HeldElsewhere([&lock] { lock.lock(); }, [&lock] { lock.unlock(); }) {}
  ~HeldElsewhere() { Release(); }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;

  void Release() {
    mRelease.Put();
    mThread.WaitDone();
  }

 private:
  QzLightThread::SharedCondition mHeld;
  QzLightThread::SharedCondition mRelease;
  QzFunctionThread mThread;  // last: destroyed, and so waited for, first
};

// Two light threads each run `forward` and `backward` kRounds times; each of
// those takes the same locks, named in opposite orders, for one call of the
// region it is given. Any deadlock hangs the program; two threads in the
// region at once, or a lost round, fails.
template <typename Forward, typename Backward>
void TakeInOppositeOrders(Forward forward, Backward backward) {
  std::atomic<bool> inside{false};
  long rounds = 0;
  auto region = [&] {
    Check(!inside.exchange(true), "two threads hold the locks at once");
    ++rounds;
    inside.store(false);
  };
  QzCallableThread first([&] {
    for (int i = 0; i < kRounds; ++i) forward(region);
  });
  QzCallableThread second([&] {
    for (int i = 0; i < kRounds; ++i) backward(region);
  });
  Check(first.Start() && second.Start(), "start the two threads");
  first.WaitDone();
  second.WaitDone();
  Check(rounds == 2L * kRounds, "a round was lost");
}

// ---------------------------------------------------------------------------
// std::lock_guard

template <typename Mutex>
void LockGuardOver() {
  Mutex mutex;
  Check(FreeForAnotherThread(mutex), "a new lock is taken");
  {
    std::lock_guard hold(mutex);
    Check(!FreeForAnotherThread(mutex), "another thread takes the lock under the guard");
    if constexpr (!std::is_same_v<Mutex, QzLightThread::Lock>) {
      // The recursive locks: an inner guard of the same thread gets in at
      // once and its end leaves the outer one holding.
      { std::lock_guard again(mutex); }
      Check(!FreeForAnotherThread(mutex), "an inner guard's end freed the lock");
    } else {
      Check(!mutex.try_lock(), "Lock is not recursive: its holder's try_lock must fail");
    }
  }
  Check(FreeForAnotherThread(mutex), "the guard's end left the lock held");
}

// A guard over a Monitor goes through the monitor's own Enter, so the holder
// may wait on it.
void LockGuardMonitorThenWait() {
  LockGuardOver<QzLightThread::Monitor>();
  QzLightThread::Monitor monitor;
  {
    std::lock_guard hold(monitor);
    Check(!monitor.WaitFor(kShort), "WaitFor under a lock_guard, nobody notifying, said notified");
    Check(!FreeForAnotherThread(monitor), "the monitor is not held again after WaitFor");
  }
  Check(FreeForAnotherThread(monitor), "the guard's end left the monitor held");
}

// ---------------------------------------------------------------------------
// std::unique_lock

void UniqueLockDeferred() {
  QzLightThread::Lock lock;
  {
    std::unique_lock hold(lock, std::defer_lock);
    Check(!hold.owns_lock() && FreeForAnotherThread(lock), "defer_lock took the lock");
    hold.lock();
    Check(hold.owns_lock() && !FreeForAnotherThread(lock), "lock() after defer_lock");
    hold.unlock();
    Check(!hold.owns_lock() && FreeForAnotherThread(lock), "unlock() kept the lock");
    Check(hold.try_lock(), "try_lock() of a free lock");
    std::unique_lock moved = std::move(hold);
    Check(moved.owns_lock() && !hold.owns_lock(), "a moved unique_lock took its ownership along");
    Check(!FreeForAnotherThread(lock), "moving the unique_lock freed the lock");
  }
  Check(FreeForAnotherThread(lock), "the unique_lock's end left the lock held");
}

template <typename Mutex>
void UniqueLockTryToLock() {
  Mutex mutex;
  {
    std::unique_lock hold(mutex, std::try_to_lock);
    Check(hold.owns_lock(), "try_to_lock of a free lock failed");
  }
  {
    HeldElsewhere held(mutex);
    std::unique_lock hold(mutex, std::try_to_lock);
    Check(!hold.owns_lock(), "try_to_lock took a lock another thread holds");
  }
  std::unique_lock hold(mutex, std::try_to_lock);
  Check(hold.owns_lock(), "try_to_lock after the other thread let go");
}

template <typename Mutex>
void UniqueLockTimed() {
  Mutex mutex;
  {
    HeldElsewhere held(mutex);
    std::unique_lock forDuration(mutex, kShort);
    Check(!forDuration.owns_lock(), "unique_lock(m, duration) took a lock another thread holds");
    std::unique_lock untilSteady(mutex, steady_clock::now() + kShort);
    Check(!untilSteady.owns_lock(), "unique_lock(m, steady deadline) took a held lock");
    std::unique_lock untilSystem(mutex, system_clock::now() + kShort);
    Check(!untilSystem.owns_lock(), "unique_lock(m, system deadline) took a held lock");
    Check(!forDuration.try_lock_for(kShort), "try_lock_for took a held lock");
    Check(!forDuration.try_lock_until(steady_clock::now() - kShort), "a past deadline took it");
  }
  std::unique_lock hold(mutex, std::defer_lock);
  Check(hold.try_lock_for(kLong), "try_lock_for of a free lock failed");
}

// ---------------------------------------------------------------------------
// std::scoped_lock and std::lock

void ScopedLockTwo() {
  QzLightThread::Lock a;
  QzLightThread::Lock b;
  TakeInOppositeOrders(
      [&](auto& region) {
        std::scoped_lock both(a, b);
        region();
      },
      [&](auto& region) {
        std::scoped_lock both(b, a);
        region();
      });
  Check(FreeForAnotherThread(a) && FreeForAnotherThread(b), "scoped_lock left a lock held");
}

void ScopedLockThree() {
  QzLightThread::Monitor monitor;
  QzMutexSemaphore forbid;
  QzLightThread::ReadWriteLock table;
  TakeInOppositeOrders(
      [&](auto& region) {
        std::scoped_lock all(monitor, forbid, table);
        region();
      },
      [&](auto& region) {
        std::scoped_lock all(table, forbid, monitor);
        region();
      });
  Check(
      FreeForAnotherThread(monitor) && FreeForAnotherThread(forbid) && FreeForAnotherThread(table),
      "scoped_lock left a lock held");
}

// QzHoldBoth: std::scoped_lock of two, in the annotated form.
void HoldBothTwo() {
  QzLightThread::Lock a;
  QzLightThread::CriticalSection b;
  TakeInOppositeOrders(
      [&](auto& region) {
        QzHoldBoth both(a, b);
        region();
      },
      [&](auto& region) {
        QzHoldBoth both(b, a);
        region();
      });
  Check(FreeForAnotherThread(a) && FreeForAnotherThread(b), "QzHoldBoth left a lock held");
}

void StdLockAndTryLock() {
  QzLightThread::CriticalSection section;
  QzLightThread::Lock lock;
  TakeInOppositeOrders(
      [&](auto& region) {
        std::lock(section, lock);
        std::lock_guard holdSection(section, std::adopt_lock);
        std::lock_guard holdLock(lock, std::adopt_lock);
        region();
      },
      [&](auto& region) {
        std::lock(lock, section);
        std::lock_guard holdLock(lock, std::adopt_lock);
        std::lock_guard holdSection(section, std::adopt_lock);
        region();
      });
  {
    HeldElsewhere held(lock);
    Check(std::try_lock(section, lock) == 1, "std::try_lock names the held lock");
    Check(FreeForAnotherThread(section), "std::try_lock kept the first lock after failing");
  }
  Check(std::try_lock(section, lock) == -1, "std::try_lock of two free locks");
  section.unlock();
  lock.unlock();
  Check(FreeForAnotherThread(section) && FreeForAnotherThread(lock), "left held");
}

// ---------------------------------------------------------------------------
// std::shared_lock and the writer's std::unique_lock over ReadWriteLock

void SharedLockReaders() {
  QzLightThread::ReadWriteLock table;
  {
    std::shared_lock reader(table);
    Check(reader.owns_lock(), "shared_lock took no share");
    Check(FreeForAnotherReader(table), "a second reader was kept out");
    Check(!FreeForAnotherThread(table), "a writer got in beside a reader");
    Check(OnAnotherThread([&] {
            std::unique_lock writer(table, kShort);
            return !writer.owns_lock();
          }),
          "a timed writer got in beside a reader");
  }
  Check(FreeForAnotherThread(table), "the shared_lock's end left its share out");
  {
    HeldElsewhere writer(table);
    std::shared_lock reader(table, std::try_to_lock);
    Check(!reader.owns_lock(), "shared_lock(try_to_lock) got in beside a writer");
    Check(!reader.try_lock_for(kShort), "shared_lock::try_lock_for got in beside a writer");
    Check(!reader.try_lock_until(steady_clock::now() + kShort), "try_lock_until beside a writer");
  }
  std::shared_lock reader(table, kLong);
  Check(reader.owns_lock(), "shared_lock of a free lock");
}

void UniqueLockWriter() {
  QzLightThread::ReadWriteLock table;
  {
    std::unique_lock writer(table);
    Check(!FreeForAnotherReader(table), "a reader got in beside the writer");
    Check(!FreeForAnotherThread(table), "a second writer got in");
  }
  Check(FreeForAnotherThread(table) && FreeForAnotherReader(table), "the writer left it held");
  {
    HeldElsewhere reader([&] { table.lock_shared(); }, [&] { table.unlock_shared(); });
    std::unique_lock writer(table, std::defer_lock);
    Check(!writer.try_lock(), "a writer's try_lock got in beside a reader");
    Check(!writer.try_lock_for(kShort), "a writer's try_lock_for got in beside a reader");
    reader.Release();
    writer.lock();
    Check(writer.owns_lock() && !FreeForAnotherReader(table), "the writer after the reader left");
  }
  Check(FreeForAnotherThread(table), "the writer's unique_lock left it held");
}

// ---------------------------------------------------------------------------
// std::condition_variable_any over our locks: a producer hands numbers to a
// consumer through a one-place slot, each side waiting for the other.

template <typename Mutex>
void ConditionVariableAnyHandshake() {
  constexpr int kItems = 2000;
  Mutex mutex;
  std::condition_variable_any changed;
  int slot = 0;
  bool full = false;
  {
    std::unique_lock hold(mutex);
    Check(!changed.wait_for(hold, kShort, [&] { return full; }), "an empty slot seen full");
    Check(hold.owns_lock() && !FreeForAnotherThread(mutex), "wait_for returned without the lock");
  }
  QzCallableThread producer([&] {
    for (int i = 1; i <= kItems; ++i) {
      std::unique_lock hold(mutex);
      changed.wait(hold, [&] { return !full; });
      slot = i;
      full = true;
      changed.notify_one();
    }
  });
  Check(producer.Start(), "start the producer");
  long sum = 0;
  for (int i = 1; i <= kItems; ++i) {
    std::unique_lock hold(mutex);
    changed.wait(hold, [&] { return full; });
    Check(slot == i, "the consumer saw the numbers out of order");
    sum += slot;
    full = false;
    changed.notify_one();
  }
  producer.WaitDone();
  Check(sum == long{kItems} * (kItems + 1) / 2, "the sum of the numbers handed over");
  Check(FreeForAnotherThread(mutex), "the handshake left the lock held");
}

// ---------------------------------------------------------------------------
// Code written for std::counting_semaphore, run on both.

template <typename CountingSemaphore>
void CountingSemaphoreInterface() {
  static_assert(CountingSemaphore::max() >= 1);
  CountingSemaphore units(0);
  Check(!units.try_acquire(), "an empty semaphore gave a unit");
  Check(!units.try_acquire_for(kShort), "an empty semaphore gave a unit in try_acquire_for");
  Check(!units.try_acquire_until(steady_clock::now() + kShort), "try_acquire_until on empty");
  units.release(3);
  units.acquire();
  Check(units.try_acquire(), "the second of three units");
  Check(units.try_acquire_for(kLong), "the third of three units");
  Check(!units.try_acquire(), "a fourth unit out of three");

  // A one-place buffer between two threads: `room` and `items` hand it over.
  constexpr int kItems = 2000;
  CountingSemaphore room(1);
  CountingSemaphore items(0);
  int slot = 0;
  QzCallableThread producer([&] {
    for (int i = 1; i <= kItems; ++i) {
      room.acquire();
      slot = i;
      items.release();
    }
  });
  Check(producer.Start(), "start the producer");
  long sum = 0;
  for (int i = 1; i <= kItems; ++i) {
    items.acquire();
    Check(slot == i, "the consumer saw the numbers out of order");
    sum += slot;
    room.release();
  }
  producer.WaitDone();
  Check(sum == long{kItems} * (kItems + 1) / 2, "the sum of the numbers handed over");
  Check(room.try_acquire() && !room.try_acquire() && !items.try_acquire(), "units left over");
}

void CountingSemaphoreOurs() {
  CountingSemaphoreInterface<QzLightThread::Semaphore>();
  constexpr long long kLargest = 0xFFFFFFFFll;
  constexpr long long kRoom = std::numeric_limits<std::ptrdiff_t>::max();
  Check(QzLightThread::Semaphore::max() == (kLargest < kRoom ? kLargest : kRoom),
        "max() is the largest count");
}

// ---------------------------------------------------------------------------
// The library's own guards give back what they took when an exception leaves
// their scope. `enterAndThrow` builds the guard and throws; `held` says,
// without changing anything, whether what the guard takes is taken.

template <typename EnterAndThrow, typename Held>
void ReleasesOnException(EnterAndThrow enterAndThrow, Held held) {
  Check(!held(), "taken before the guard");
  bool caught = false;
  try {
    enterAndThrow();
  } catch (const Leaving&) {
    caught = true;
  }
  Check(caught, "the exception did not come out of the guarded scope");
  Check(!held(), "the guard kept what it took after the exception");
}

void SynchronizeOnException() {
  QzLightThread::Monitor monitor;
  auto held = [&] { return !FreeForAnotherThread(monitor); };
  ReleasesOnException(
      [&] {
        QzLightThread::Synchronize outer(monitor);
        QzLightThread::Synchronize inner(monitor);
        Check(held(), "Synchronize does not hold the monitor");
        throw Leaving{};
      },
      held);
}

void HoldLockOnException() {
  QzLightThread::Lock lock;
  auto held = [&] { return !FreeForAnotherThread(lock); };
  ReleasesOnException(
      [&] {
        QzLightThread::HoldLock hold(lock);
        Check(held(), "HoldLock does not hold the lock");
        throw Leaving{};
      },
      held);
}

void HoldUnitsOnException() {
  QzLightThread::Semaphore units(3);
  // Taken: fewer than the three units are there.
  auto held = [&] {
    if (!units.TryDecrement(3)) return true;
    units.Increment(3);
    return false;
  };
  ReleasesOnException(
      [&] {
        QzLightThread::HoldUnits hold(units, 2);
        Check(held() && units.TryDecrement(1) && !units.TryDecrement(1),
              "HoldUnits(2) of 3 did not leave exactly one unit");
        units.Increment(1);
        throw Leaving{};
      },
      held);
  Check(!units.TryDecrement(4), "HoldUnits gave back more than it took");
}

void HoldReaderOnException() {
  QzLightThread::ReadWriteLock table;
  auto held = [&] { return !FreeForAnotherThread(table); };
  ReleasesOnException(
      [&] {
        QzLightThread::HoldReader hold(table);
        Check(held() && FreeForAnotherReader(table), "HoldReader does not hold a read share");
        throw Leaving{};
      },
      held);
}

void HoldWriterOnException() {
  QzLightThread::ReadWriteLock table;
  auto held = [&] { return !FreeForAnotherThread(table); };
  ReleasesOnException(
      [&] {
        QzLightThread::HoldWriter hold(table);
        Check(held() && !FreeForAnotherReader(table), "HoldWriter does not hold the write lock");
        throw Leaving{};
      },
      held);
  Check(FreeForAnotherReader(table), "HoldWriter left readers out");
}

void HoldForbidOnException() {
  QzMutexSemaphore forbid;
  auto held = [&] { return !FreeForAnotherThread(forbid); };
  ReleasesOnException(
      [&] {
        QzHoldForbid outer(forbid);
        QzHoldForbid inner(forbid);
        Check(held(), "QzHoldForbid does not hold the lock");
        throw Leaving{};
      },
      held);
}

// ---------------------------------------------------------------------------
// Light threads from callables: the std::thread habit.

int gCalls = 0;
void CountCall() { ++gCalls; }

void CallableThreadLambda() {
  int answer = 0;
  // A move-only lambda: the light thread keeps it by value.
  QzCallableThread worker([&answer, base = std::make_unique<int>(41)] { answer = *base + 1; });
  Check(worker.IsDone(), "a light thread not yet started counts as done");
  Check(worker.Start(), "Start");
  worker.WaitDone();
  Check(answer == 42, "the lambda's work did not run");
  answer = 0;
  Check(worker.Start(), "a second Start of a done light thread answers true");
  worker.WaitDone();
  Check(answer == 0, "the work ran a second time");

  QzCallableThread pointer(&CountCall);
  Check(pointer.Start(), "Start of a function pointer's thread");
  pointer.WaitDone();
  Check(gCalls == 1, "the function pointer was not called once");
}

// Sums 1..mLast into *mSum: a function object for std::function.
struct SumTo {
  long mLast;
  long* mSum;
  void operator()() const {
    for (long n = 1; n <= mLast; ++n) *mSum += n;
  }
};

void FunctionThreadsInVector() {
  // A light thread can be neither copied nor moved, so the vector holds them
  // by pointer; QzFunctionThread gives every callable the same type.
  constexpr int kThreads = 8;
  std::vector<long> sums(kThreads, 0);
  std::vector<std::unique_ptr<QzFunctionThread>> threads;
  for (int i = 0; i < kThreads; ++i) {
    const long last = 100L * (i + 1);
    long* sum = &sums[static_cast<std::size_t>(i)];
    if (i % 2 == 0) {
      threads.push_back(std::make_unique<QzFunctionThread>(SumTo{last, sum}));
    } else {
      threads.push_back(
          std::make_unique<QzFunctionThread>([last, sum] { *sum = last * (last + 1) / 2; }));
    }
  }
  for (auto& thread : threads) Check(thread->Start(), "Start");
  for (auto& thread : threads) thread->WaitDone();
  for (int i = 0; i < kThreads; ++i) {
    const long last = 100L * (i + 1);
    Check(sums[static_cast<std::size_t>(i)] == last * (last + 1) / 2, "a thread's sum");
  }
  threads.clear();  // each destructor finds its work done
}

// Join with a time limit: WaitDoneFor.
void WaitDoneWithLimit() {
  QzFunctionThread idle([] {});
  Check(idle.WaitDoneFor(0.0), "a never-started light thread is done");

  QzLightThread::SharedCondition finish;
  QzCallableThread worker([&] { finish.Get(); });
  Check(worker.Start(), "Start");
  Check(!worker.WaitDoneFor(kShort), "WaitDoneFor said done while the work waits");
  Check(!worker.WaitDoneUntil(steady_clock::now() + kShort), "WaitDoneUntil said done early");
  Check(!worker.WaitDoneFor(0.0), "WaitDoneFor(0) said done while the work waits");
  Check(!worker.IsDone(), "IsDone while the work waits");
  finish.Put();
  Check(worker.WaitDoneFor(kLong), "WaitDoneFor after the work was let finish");
  Check(worker.WaitDoneFor(0.0) && worker.IsDone(), "a done light thread");
}

// ---------------------------------------------------------------------------
// Monitor::WaitFor and WaitUntil

void MonitorWaitForTimesOut() {
  QzLightThread::Monitor monitor;
  {
    QzLightThread::Synchronize outer(monitor);
    QzLightThread::Synchronize inner(monitor);
    Check(!monitor.WaitFor(kShort), "WaitFor with nobody notifying said notified");
    Check(!monitor.WaitUntil(steady_clock::now() + kShort), "WaitUntil said notified");
    Check(!monitor.WaitFor(0.0), "WaitFor(0) said notified");
    Check(!monitor.WaitFor(0.005), "WaitFor(seconds) said notified");
    Check(!FreeForAnotherThread(monitor), "the monitor is not held again after the time-out");
  }
  Check(FreeForAnotherThread(monitor), "both levels given back after the time-outs");
}

void MonitorWaitForNotified() {
  QzLightThread::Monitor monitor;
  for (int round = 0; round < 2; ++round) {
    bool ready = false;
    int waits = 0;
    QzCallableThread notifier([&] {
      QzLightThread::Synchronize hold(monitor);
      ready = true;
      if (round == 0) {
        monitor.Notify();
      } else {
        monitor.NotifyAll();
      }
    });
    {
      QzLightThread::Synchronize hold(monitor);
      // The notifier gets the monitor only once this thread waits.
      Check(notifier.Start(), "start the notifier");
      while (!ready) {
        const bool notified =
            round == 0 ? monitor.WaitFor(kLong) : monitor.WaitUntil(system_clock::now() + kLong);
        Check(notified, "a notified WaitFor or WaitUntil said timed out");
        ++waits;
      }
    }
    notifier.WaitDone();
    Check(waits >= 1, "this thread never waited");
  }
}

// The predicate waits: cv.wait(lock, pred) and its timed forms.
void MonitorPredicateWaits() {
  QzLightThread::Monitor monitor;
  bool ready = false;
  QzCallableThread notifier([&] {
    QzLightThread::Synchronize hold(monitor);
    ready = true;
    monitor.Notify();
  });
  {
    QzLightThread::Synchronize hold(monitor);
    Check(!monitor.WaitFor(kShort, [&] { return ready; }), "WaitFor(d, pred) with pred false");
    Check(!monitor.WaitFor(0.0, [&] { return ready; }), "WaitFor(0, pred) with pred false");
    // The notifier gets the monitor only once this thread waits.
    Check(notifier.Start(), "start the notifier");
    monitor.Wait([&] { return ready; });
    Check(monitor.WaitFor(kLong, [&] { return ready; }), "WaitFor(d, pred) with pred true");
    Check(monitor.WaitUntil(steady_clock::now() - kLong, [&] { return ready; }),
          "WaitUntil(past, pred) with pred true");
  }
  notifier.WaitDone();
}

// The owner queries: lock.owns_lock() and an assertion that the caller holds.
void OwnerQueries() {
  QzLightThread::Monitor monitor;
  QzMutexSemaphore forbid;
  Check(!monitor.IsHeldByCaller() && !forbid.IsHeldByCaller(), "free locks said held");
  {
    QzHoldBoth both(monitor, forbid);
    monitor.AssertHeld();
    forbid.AssertHeld();
    Check(monitor.IsHeldByCaller() && forbid.IsHeldByCaller(), "held locks said free");
    Check(!OnAnotherThread([&] { return monitor.IsHeldByCaller() || forbid.IsHeldByCaller(); }),
          "another thread was told it holds them");
  }
  Check(!monitor.IsHeldByCaller() && !forbid.IsHeldByCaller(), "given back, still said held");
}

// A one-shot notification, or std::latch(1): a SharedCondition put once.
void OneShotNotification() {
  QzLightThread::SharedCondition done;
  Check(!done.TryGet() && !done.GetFor(0.0), "notified before the Put");
  QzCallableThread worker([&] { done.Put(); });
  Check(worker.Start(), "start the worker");
  done.Get();
  Check(done.TryGet() && done.GetFor(kShort) && done.IsReady(), "the notification did not stay");
  worker.WaitDone();
}

// ---------------------------------------------------------------------------
// Time limits: seconds as a double, durations, deadlines of any clock; 0, a
// negative limit and NaN only try; infinity waits without limit.

void TimeLimitForms() {
  QzLightThread::Lock lock;
  QzLightThread::CriticalSection section;
  {
    HeldElsewhere heldLock(lock);
    HeldElsewhere heldSection(section);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Check(!lock.GetFor(0.0) && !lock.GetFor(-1.0) && !lock.GetFor(nan), "Lock tries");
    Check(!lock.GetFor(0.02) && !lock.GetFor(kShort), "Lock::GetFor a held lock");
    Check(!lock.GetUntil(steady_clock::now() + kShort), "Lock::GetUntil, steady clock");
    Check(!lock.GetUntil(system_clock::now() + kShort), "Lock::GetUntil, system clock");
    Check(!lock.GetUntil(steady_clock::now() - kLong), "Lock::GetUntil, a past deadline");
    Check(!section.EnterFor(0.0) && !section.EnterFor(nan), "CriticalSection tries");
    Check(!section.EnterFor(kShort), "CriticalSection::EnterFor a held section");
    Check(!section.EnterUntil(system_clock::now() + kShort), "EnterUntil, system clock");
  }
  const double infinity = std::numeric_limits<double>::infinity();
  Check(lock.GetFor(0.0), "GetFor(0) of a free lock");
  lock.Put();
  Check(lock.GetFor(infinity), "GetFor(infinity) of a free lock");
  lock.Put();
  Check(section.EnterFor(0.0) && section.EnterFor(infinity), "EnterFor of a free section");
  section.Exit();
  section.Exit();
  Check(FreeForAnotherThread(lock) && FreeForAnotherThread(section), "left held");
}

struct Idiom {
  const char* name;
  void (*run)();
};

constexpr Idiom kIdioms[] = {
    {"std::lock_guard<CriticalSection>", &LockGuardOver<QzLightThread::CriticalSection>},
    {"std::lock_guard<Monitor>, then WaitFor under it", &LockGuardMonitorThenWait},
    {"std::lock_guard<Lock>", &LockGuardOver<QzLightThread::Lock>},
    {"std::lock_guard<QzMutexSemaphore>", &LockGuardOver<QzMutexSemaphore>},
    {"std::unique_lock, defer_lock and move", &UniqueLockDeferred},
    {"std::unique_lock try_to_lock, Lock", &UniqueLockTryToLock<QzLightThread::Lock>},
    {"std::unique_lock try_to_lock, CriticalSection",
     &UniqueLockTryToLock<QzLightThread::CriticalSection>},
    {"std::unique_lock try_to_lock, QzMutexSemaphore", &UniqueLockTryToLock<QzMutexSemaphore>},
    {"std::unique_lock timed, Lock", &UniqueLockTimed<QzLightThread::Lock>},
    {"std::unique_lock timed, CriticalSection", &UniqueLockTimed<QzLightThread::CriticalSection>},
    {"std::unique_lock timed, Monitor", &UniqueLockTimed<QzLightThread::Monitor>},
    {"std::unique_lock timed, QzMutexSemaphore", &UniqueLockTimed<QzMutexSemaphore>},
    {"std::unique_lock timed, ReadWriteLock writer",
     &UniqueLockTimed<QzLightThread::ReadWriteLock>},
    {"std::scoped_lock of two Locks, opposite orders", &ScopedLockTwo},
    {"std::scoped_lock of Monitor, QzMutexSemaphore, ReadWriteLock", &ScopedLockThree},
    {"std::lock and std::try_lock", &StdLockAndTryLock},
    {"QzHoldBoth over two Locks, opposite orders", &HoldBothTwo},
    {"std::shared_lock<ReadWriteLock>", &SharedLockReaders},
    {"std::unique_lock<ReadWriteLock> writer", &UniqueLockWriter},
    {"std::condition_variable_any with unique_lock<Lock>",
     &ConditionVariableAnyHandshake<QzLightThread::Lock>},
    {"std::condition_variable_any with unique_lock<CriticalSection>",
     &ConditionVariableAnyHandshake<QzLightThread::CriticalSection>},
    {"counting-semaphore code on std::counting_semaphore",
     &CountingSemaphoreInterface<std::counting_semaphore<>>},
    {"counting-semaphore code on Semaphore", &CountingSemaphoreOurs},
    {"Synchronize on an exception", &SynchronizeOnException},
    {"HoldLock on an exception", &HoldLockOnException},
    {"HoldUnits on an exception", &HoldUnitsOnException},
    {"HoldReader on an exception", &HoldReaderOnException},
    {"HoldWriter on an exception", &HoldWriterOnException},
    {"QzHoldForbid on an exception", &HoldForbidOnException},
    {"QzCallableThread from a lambda and a function pointer", &CallableThreadLambda},
    {"QzFunctionThread in a std::vector", &FunctionThreadsInVector},
    {"join with a limit: WaitDoneFor", &WaitDoneWithLimit},
    {"Monitor::WaitFor timing out", &MonitorWaitForTimesOut},
    {"Monitor::WaitFor notified", &MonitorWaitForNotified},
    {"Monitor::Wait, WaitFor, WaitUntil with a predicate", &MonitorPredicateWaits},
    {"IsHeldByCaller and AssertHeld", &OwnerQueries},
    {"SharedCondition as a one-shot notification", &OneShotNotification},
    {"time limits: seconds, durations, deadlines", &TimeLimitForms},
};

}  // namespace

int main() {
  for (const Idiom& idiom : kIdioms) {
    qz_consumer::gStep = idiom.name;
    idiom.run();
    std::printf("ok %s\n", idiom.name);
  }
  std::fflush(stdout);
  return 0;
}
