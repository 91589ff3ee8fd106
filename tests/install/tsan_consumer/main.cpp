// SPDX-License-Identifier: Apache-2.0
// A program built with -fsanitize=thread against the ordinary, uninstrumented
// qzthread of an installed package. The library's own code is invisible to
// ThreadSanitizer; only the hand-offs the library reports to the sanitizer's
// run time tell it that one thread's plain writes come before another's
// reads. Each workload below hands plain, non-atomic data from thread to
// thread under one of the library's primitives, through both the fast and the
// contended paths, and checks at the end that every hand-off arrived.
//
//   tsan_consumer                 runs every workload; under the sanitizer a
//                                 report means a hand-off went unannounced
//   tsan_consumer --planted-race  two threads write one plain variable with
//                                 no synchronisation at all; the sanitizer
//                                 must report it, so the annotations have not
//                                 made it blind
//
// The program prints "ok <workload>" for each workload. A failed check prints
// what failed and ends the program with status 1; the sanitizer's own exit
// status (TSAN_OPTIONS exitcode) tells a report from that.
//
// No check depends on how fast the machine is: the timed calls are given a
// limit that no run comes near, and every loop that polls also yields.
//
// Everything the threads share lives on the heap (Heap below), reached
// through references. Clang's instrumentation leaves out some accesses a
// function makes to its own local objects, even to those whose address other
// threads were given, so data on the main thread's stack could hide a missed
// hand-off from it.
#include <qzthread/qzthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "consumer_check.h"

namespace {

using Light = QzLightThread;

// A limit meant to run out: used only where the call cannot succeed.
constexpr double kShortSeconds = 0.02;
// A limit meant never to run out in any run of this program.
constexpr auto kLong = std::chrono::hours(1);
constexpr double kLongSeconds = 3600.0;

using qz_consumer::Check;
// The workload that is running, named by a failed check.
using qz_consumer::gStep;

// Owns the heap objects of one workload and frees them, newest first, when
// it ends.
class Heap {
 public:
  Heap() = default;
  ~Heap() {
    while (!mObjects.empty()) mObjects.pop_back();
  }
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  template <typename T, typename... Args>
  T& Make(Args&&... args) {
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    T& made = *object;
    mObjects.push_back(std::move(object));
    return made;
  }

 private:
  std::vector<std::shared_ptr<void>> mObjects;
};

// Runs `work(i)` on `count` light threads at once and waits for all of them.
template <typename Work>
void RunLight(int count, Work work) {
  std::vector<std::unique_ptr<QzFunctionThread>> threads;
  for (int i = 0; i < count; ++i) {
    threads.push_back(std::make_unique<QzFunctionThread>([&work, i] { work(i); }));
  }
  for (auto& thread : threads) Check(thread->Start(), "a light thread did not start");
  for (auto& thread : threads) thread->WaitDone();
}

// The same on std::threads, which wait on the library's primitives with
// partners the library gives them.
template <typename Work>
void RunStd(int count, Work work) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back([&work, i] { work(i); });
  for (auto& thread : threads) thread.join();
}

// Plain data that moves from thread to thread: a record whose fields must
// agree with each other, so that a torn or stale hand-off shows.
struct Record {
  long mSequence = 0;
  long mDouble = 0;
  long mNegated = 0;
  int mWriter = -1;

  void Write(long sequence, int writer) {
    mSequence = sequence;
    mDouble = 2 * sequence;
    mNegated = -sequence;
    mWriter = writer;
  }
  bool Consistent() const { return mDouble == 2 * mSequence && mNegated == -mSequence; }
};

// --- Partners ------------------------------------------------------------------
// Run first, before anything else of the library's: a thread that did not
// start as a light thread adopts a partner and so builds the library's
// registry of partners, and a second thread, told by a relaxed flag (no
// synchronisation for the sanitizer), adopts one from the same registry. Then
// both hand a record through a monitor, waiting on it with their partners.

void PartnerWorkload() {
  gStep = "partners";
  Heap heap;
  auto& monitor = heap.Make<Light::Monitor>();
  auto& record = heap.Make<Record>();
  auto& adopted = heap.Make<std::atomic<bool>>(false);
  std::thread first([&] {
    Check(Light::InitializePartner(), "the first thread got no partner");
    adopted.store(true, std::memory_order_relaxed);
    Light::Synchronize hold(monitor);
    while (record.mSequence == 0) monitor.Wait();
    Check(record.Consistent() && record.mSequence == 1, "a stale record through the monitor");
    record.Write(2, 0);
    monitor.Notify();
  });
  std::thread second([&] {
    while (!adopted.load(std::memory_order_relaxed)) Light::Yield();
    Check(Light::InitializePartner(), "the second thread got no partner");
    Light::Synchronize hold(monitor);
    record.Write(1, 1);
    monitor.Notify();
    while (record.mSequence == 1) monitor.Wait();
    Check(record.Consistent() && record.mSequence == 2, "a stale record through the monitor");
  });
  first.join();
  second.join();
}

// --- Lock ----------------------------------------------------------------------
// Four threads take turns on one record; each takes the lock a different way.

void LockWorkload() {
  gStep = "lock";
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  Heap heap;
  auto& lock = heap.Make<Light::Lock>();
  auto& shared = heap.Make<Record>();
  auto& perThread = heap.Make<std::array<long, kThreads>>();
  RunLight(kThreads, [&](int id) {
    for (int round = 0; round < kRounds; ++round) {
      switch ((round + id) % 4) {
        case 0:
          lock.Get();
          break;
        case 1:
          while (!lock.TryGet()) Light::Yield();
          break;
        case 2:
          Check(lock.GetFor(kLong), "GetFor ran out of time");
          break;
        default: {
          // The standard guard, for the next scope only.
          std::lock_guard<Light::Lock> guard(lock);
          Check(shared.Consistent(), "a torn record under the lock");
          shared.Write(shared.mSequence + 1, id);
          ++perThread[id];
          continue;
        }
      }
      Check(shared.Consistent(), "a torn record under the lock");
      shared.Write(shared.mSequence + 1, id);
      ++perThread[id];
      lock.Put();
    }
  });
  long total = 0;
  for (long count : perThread) total += count;
  Check(shared.mSequence == long{kThreads} * kRounds, "a lost update under the lock");
  Check(total == shared.mSequence, "the per-thread counts do not add up");
}

// --- CriticalSection and the Forbid/Permit lock ----------------------------------

void CriticalSectionWorkload() {
  gStep = "critical section";
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  Heap heap;
  auto& section = heap.Make<Light::CriticalSection>();
  auto& forbid = heap.Make<QzMutexSemaphore>();
  auto& underSection = heap.Make<Record>();
  auto& underForbid = heap.Make<Record>();
  RunStd(kThreads, [&](int id) {
    for (int round = 0; round < kRounds; ++round) {
      if (round % 3 == 0) {
        Check(section.EnterFor(kLong), "EnterFor ran out of time");
      } else if (round % 3 == 1) {
        while (!section.TryEnter()) Light::Yield();
      } else {
        section.Enter();
      }
      {
        // One level deeper and back: the lock is recursive.
        Light::Synchronize again(section);
        underSection.Write(underSection.mSequence + 1, id);
      }
      section.Exit();

      if (round % 2 == 0) {
        forbid.Forbid();
      } else {
        Check(forbid.ForbidFor(kLongSeconds), "ForbidFor ran out of time");
      }
      Check(underForbid.Consistent(), "a torn record under Forbid");
      underForbid.Write(underForbid.mSequence + 1, id);
      forbid.Permit();
    }
  });
  Check(underSection.mSequence == long{kThreads} * kRounds, "a lost update in the section");
  Check(underForbid.mSequence == long{kThreads} * kRounds, "a lost update under Forbid");
}

// --- Monitor: a bounded queue with Wait and Notify --------------------------------
// Producers hand over heap records through the queue; consumers read them and
// free them, so the sanitizer also sees the free race with the producer's
// writes if a hand-off went unannounced.

void MonitorWorkload() {
  gStep = "monitor";
  constexpr int kProducers = 2;
  constexpr int kConsumers = 2;
  constexpr int kPerProducer = 3000;
  constexpr int kCapacity = 8;
  struct Queue {
    Light::Monitor mMonitor;
    Record* mSlots[kCapacity] = {};
    int mHead = 0;
    int mCount = 0;
    int mProducersLeft = kProducers;
  };
  Heap heap;
  auto& queue = heap.Make<Queue>();
  auto& consumed = heap.Make<std::array<long, kConsumers>>();
  auto& sums = heap.Make<std::array<long, kConsumers>>();

  std::thread producers[kProducers];
  for (int id = 0; id < kProducers; ++id) {
    producers[id] = std::thread([&queue, id] {
      for (int n = 1; n <= kPerProducer; ++n) {
        auto* record = new Record;
        record->Write(n, id);
        Light::Synchronize hold(queue.mMonitor);
        while (queue.mCount == kCapacity) {
          if (n % 2 == 0) {
            queue.mMonitor.Wait();
          } else {
            Check(queue.mMonitor.WaitFor(kLong), "Monitor::WaitFor ran out of time");
          }
        }
        queue.mSlots[(queue.mHead + queue.mCount) % kCapacity] = record;
        ++queue.mCount;
        queue.mMonitor.NotifyAll();
      }
      Light::Synchronize hold(queue.mMonitor);
      --queue.mProducersLeft;
      queue.mMonitor.NotifyAll();
    });
  }
  RunLight(kConsumers, [&](int id) {
    for (;;) {
      Record* record;
      {
        Light::Synchronize hold(queue.mMonitor);
        while (queue.mCount == 0 && queue.mProducersLeft != 0) queue.mMonitor.Wait();
        if (queue.mCount == 0) return;
        record = queue.mSlots[queue.mHead];
        queue.mHead = (queue.mHead + 1) % kCapacity;
        --queue.mCount;
        // Whoever waits now is a producer waiting for room (consumers wait
        // only on an empty queue, and every producer's NotifyAll since then
        // has taken them off the stack), and one slot is room for one.
        queue.mMonitor.Notify();
      }
      Check(record->Consistent(), "a torn record out of the queue");
      ++consumed[id];
      sums[id] += record->mSequence;
      delete record;
    }
  });
  for (auto& producer : producers) producer.join();
  long count = 0;
  long sum = 0;
  for (int id = 0; id < kConsumers; ++id) {
    count += consumed[id];
    sum += sums[id];
  }
  Check(count == long{kProducers} * kPerProducer, "records were lost in the queue");
  Check(sum == long{kProducers} * kPerProducer * (kPerProducer + 1) / 2,
        "the records' sequence numbers do not add up");
}

// --- Semaphore: a ring of plain slots between a producer and a consumer ------------
// Nothing but the two semaphores orders the slots' writes and reads.

void SemaphoreWorkload() {
  gStep = "semaphore";
  constexpr int kSlots = 16;
  constexpr int kItems = 20000;
  Heap heap;
  auto& filled = heap.Make<Light::Semaphore>();
  auto& empty = heap.Make<Light::Semaphore>(kSlots);
  auto& slots = heap.Make<std::array<Record, kSlots>>();
  auto& received = heap.Make<long>(0);
  auto& sum = heap.Make<long>(0);
  RunLight(2, [&](int id) {
    if (id == 0) {
      for (int n = 1; n <= kItems; ++n) {
        switch (n % 3) {
          case 0:
            empty.Decrement();
            break;
          case 1:
            while (!empty.TryDecrement()) Light::Yield();
            break;
          default:
            Check(empty.DecrementFor(1, kLongSeconds), "DecrementFor ran out of time");
            break;
        }
        slots[n % kSlots].Write(n, 0);
        filled.Increment();
      }
    } else {
      for (int n = 1; n <= kItems; ++n) {
        if (n % 2 == 0) {
          filled.Decrement();
        } else {
          filled.acquire();
        }
        const Record& record = slots[n % kSlots];
        Check(record.Consistent() && record.mSequence == n, "a stale slot in the ring");
        ++received;
        sum += record.mSequence;
        empty.release();
      }
    }
  });
  Check(received == kItems, "items were lost in the ring");
  Check(sum == long{kItems} * (kItems + 1) / 2, "the ring's items do not add up");

  // Units taken and given in batches, several at a time: each batch of writes
  // is handed over by one Increment(n) and taken by one Decrement(n).
  gStep = "semaphore batches";
  constexpr int kBatch = 4;
  constexpr int kBatches = 3000;
  auto& batchFilled = heap.Make<Light::Semaphore>();
  auto& batchEmpty = heap.Make<Light::Semaphore>(kSlots);
  auto& batchSum = heap.Make<long>(0);
  RunLight(2, [&](int id) {
    for (int b = 0; b < kBatches; ++b) {
      const int first = (b * kBatch) % kSlots;
      if (id == 0) {
        batchEmpty.Decrement(kBatch);
        for (int i = 0; i < kBatch; ++i) slots[first + i].Write(b * kBatch + i, 0);
        batchFilled.Increment(kBatch);
      } else {
        batchFilled.Decrement(kBatch);
        for (int i = 0; i < kBatch; ++i) {
          Check(slots[first + i].Consistent(), "a torn slot in a batch");
          batchSum += slots[first + i].mSequence;
        }
        batchEmpty.Increment(kBatch);
      }
    }
  });
  const long last = long{kBatch} * kBatches - 1;
  Check(batchSum == last * (last + 1) / 2, "the batches do not add up");
}

// --- ReadWriteLock --------------------------------------------------------------------
// Writers replace a record; readers check it is never torn and never goes back.

void ReadWriteLockWorkload() {
  gStep = "read-write lock";
  constexpr int kWriters = 2;
  constexpr int kReaders = 4;
  constexpr int kRounds = 2000;
  Heap heap;
  auto& lock = heap.Make<Light::ReadWriteLock>();
  auto& shared = heap.Make<Record>();
  auto& reads = heap.Make<std::array<long, kReaders>>();
  RunLight(kWriters + kReaders, [&](int id) {
    if (id < kWriters) {
      for (int round = 0; round < kRounds; ++round) {
        switch (round % 4) {
          case 0: {
            Light::HoldWriter hold(lock);
            shared.Write(shared.mSequence + 1, id);
            continue;
          }
          case 1:
            while (!lock.TryGetWriter()) Light::Yield();
            break;
          case 2:
            Check(lock.GetWriterFor(kLong), "GetWriterFor ran out of time");
            break;
          default:
            lock.GetWriter();
            break;
        }
        Check(shared.Consistent(), "a torn record under the write lock");
        shared.Write(shared.mSequence + 1, id);
        lock.PutWriter();
      }
      return;
    }
    const int reader = id - kWriters;
    long seen = 0;
    // Reads the record twice with a yield between, under one share: readers
    // overlap, and writers arrive while shares are out. Nothing may change
    // it meanwhile.
    auto look = [&] {
      const long sequence = shared.mSequence;
      Check(shared.Consistent(), "a torn record under a read share");
      Check(sequence >= seen, "a reader saw the record go back");
      Light::Yield();
      Check(shared.mSequence == sequence, "the record changed under a read share");
      seen = sequence;
    };
    for (int round = 0; round < kRounds; ++round) {
      switch (round % 4) {
        case 0: {
          Light::HoldReader hold(lock);
          look();
          break;
        }
        case 1: {
          std::shared_lock<Light::ReadWriteLock> hold(lock);
          look();
          break;
        }
        case 2:
          while (!lock.TryGetReader()) Light::Yield();
          look();
          lock.PutReader();
          break;
        default:
          Check(lock.GetReaderFor(kLong), "GetReaderFor ran out of time");
          look();
          lock.PutReader();
          break;
      }
      ++reads[reader];
    }
  });
  Check(shared.mSequence == long{kWriters} * kRounds, "a lost update under the write lock");
  for (long count : reads) Check(count == kRounds, "a reader missed rounds");
}

// --- Conditions ------------------------------------------------------------------------
// A request and its answer go back and forth through two exclusive
// conditions; a shared condition opens a gate for every worker at once.

void ConditionWorkload() {
  gStep = "conditions";
  constexpr int kRounds = 3000;
  Heap heap;
  auto& request = heap.Make<Light::ExclusiveCondition>();
  auto& answer = heap.Make<Light::ExclusiveCondition>();
  auto& mailbox = heap.Make<Record>();
  auto& reply = heap.Make<Record>();
  auto& answered = heap.Make<long>(0);
  RunLight(2, [&](int id) {
    for (int round = 1; round <= kRounds; ++round) {
      if (id == 0) {
        mailbox.Write(round, 0);
        request.Put();
        if (round % 2 == 0) {
          answer.Get();
        } else {
          Check(answer.GetFor(kLong), "ExclusiveCondition::GetFor ran out of time");
        }
        Check(reply.Consistent() && reply.mSequence == 10L * round, "a stale reply");
        ++answered;
      } else {
        switch (round % 3) {
          case 0:
            request.Get();
            break;
          case 1:
            while (!request.TryGet()) Light::Yield();
            break;
          default:
            Check(request.GetFor(kLong), "ExclusiveCondition::GetFor ran out of time");
            break;
        }
        Check(mailbox.Consistent() && mailbox.mSequence == round, "a stale request");
        reply.Write(10L * mailbox.mSequence, 1);
        answer.Put();
      }
    }
  });
  Check(answered == kRounds, "requests went unanswered");

  gStep = "shared condition";
  constexpr int kWorkers = 6;
  constexpr int kGates = 200;
  for (int gate = 1; gate <= kGates; ++gate) {
    Heap gateHeap;
    auto& open = gateHeap.Make<Light::SharedCondition>();
    auto& settings = gateHeap.Make<Record>();
    auto& seen = gateHeap.Make<std::array<long, kWorkers>>();
    std::vector<std::unique_ptr<QzFunctionThread>> workers;
    for (int id = 0; id < kWorkers; ++id) {
      workers.push_back(std::make_unique<QzFunctionThread>([&, id] {
        switch (id % 3) {
          case 0:
            open.Get();
            break;
          case 1:
            Check(open.GetFor(kLong), "SharedCondition::GetFor ran out of time");
            break;
          default:
            while (!open.TryGet()) Light::Yield();
            break;
        }
        Check(settings.Consistent(), "torn settings behind the gate");
        seen[id] = settings.mSequence;
      }));
      Check(workers.back()->Start(), "a worker did not start");
    }
    // Written after the workers started, so only the gate hands it over.
    settings.Write(gate, 0);
    {
      // Cleared for the scope and put at its end: the guard's Put opens it.
      Light::HoldConditionClear closed(open);
    }
    for (auto& worker : workers) worker->WaitDone();
    for (long value : seen) Check(value == gate, "a worker saw the settings of another gate");
  }
}

// --- Light threads -----------------------------------------------------------------------
// What a light thread's work wrote is read once WaitDone, WaitDoneFor or IsDone
// says it is done, or once its destructor has waited for it.

class Summer : public Light::Runable {
 public:
  void Run() override {
    for (int i = 1; i <= 100; ++i) mValues[i - 1] = i;
    mSum = 0;
    for (long value : mValues) mSum += value;
  }
  long mValues[100] = {};
  long mSum = -1;
};

void LightThreadWorkload() {
  gStep = "light threads";
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    Heap heap;
    auto& waited = heap.Make<Summer>();
    auto& polled = heap.Make<Summer>();
    auto& timed = heap.Make<Summer>();
    Light first(waited);
    Light second(polled);
    Light third(timed);
    Check(first.Start() && second.Start() && third.Start(), "a light thread did not start");
    first.WaitDone();
    Check(waited.mSum == 5050, "WaitDone returned before the work's writes");
    // IsDone takes no lock: only its own hand-off orders the reads after it.
    while (!second.IsDone()) Light::Yield();
    Check(polled.mSum == 5050, "IsDone said done before the work's writes");
    Check(third.WaitDoneFor(kLong), "WaitDoneFor ran out of time");
    Check(timed.mSum == 5050, "WaitDoneFor returned before the work's writes");

    // A heap light thread whose destructor waits for the work, then the
    // callable that the work wrote through is gone.
    auto record = std::make_unique<Record>();
    auto* callable = new QzCallableThread([&record, round] { record->Write(round, 1); });
    Check(callable->Start(), "a callable thread did not start");
    delete callable;
    Check(record->Consistent() && record->mSequence == round, "the destructor did not wait");

    // A guard that waits at the end of its scope.
    auto& guarded = heap.Make<Record>();
    {
      QzCallableThread worker([&guarded, round] { guarded.Write(round + 1, 2); });
      Light::SafeWaitDone wait(worker);
      Check(worker.Start(), "a guarded thread did not start");
    }
    Check(guarded.mSequence == round + 1, "SafeWaitDone did not wait");
  }
}

// --- QzSharedList ---------------------------------------------------------------------------
// Nodes with a plain payload go from a producer to a consumer through a shared list.

struct Item : QzNode {
  Record mRecord;
};

void SharedListWorkload() {
  gStep = "shared list";
  constexpr int kItems = 5000;
  Heap heap;
  auto& list = heap.Make<QzSharedList>();
  Check(list.InitList(), "InitList failed");
  auto& received = heap.Make<long>(0);
  auto& sum = heap.Make<long>(0);
  RunLight(2, [&](int id) {
    if (id == 0) {
      for (int n = 1; n <= kItems; ++n) {
        auto* item = new Item;
        item->mRecord.Write(n, 0);
        list.AddTail(item);
      }
      return;
    }
    while (received < kItems) {
      QzNode* node = list.RemHead();
      if (node == nullptr) {
        Light::Yield();
        continue;
      }
      auto* item = static_cast<Item*>(node);
      Check(item->mRecord.Consistent() && item->mRecord.mSequence == received + 1,
            "an item out of order or torn");
      ++received;
      sum += item->mRecord.mSequence;
      delete item;
    }
  });
  Check(sum == long{kItems} * (kItems + 1) / 2, "the list's items do not add up");
}

// --- Single hand-offs, one after the other --------------------------------------------
// One thread gives, then a second takes, through the fast paths alone: a
// relaxed atomic flag, which the sanitizer does not count as synchronisation,
// holds the taker back until the giver is done. Nothing but the primitive's
// own hand-off then orders the two threads' accesses, whatever the timing, so
// each release and acquire that the library reports is tested on its own
// here; in the workloads above, a path through a monitor may order them too.

template <typename Primitive, typename Give, typename Take>
void HandOff(const char* name, Give give, Take take) {
  gStep = name;
  Heap heap;
  auto& primitive = heap.Make<Primitive>();
  auto& data = heap.Make<Record>();
  auto& given = heap.Make<std::atomic<bool>>(false);
  QzCallableThread giver([&] {
    give(primitive, data);
    given.store(true, std::memory_order_relaxed);
  });
  Check(giver.Start(), "the giving thread did not start");
  while (!given.load(std::memory_order_relaxed)) Light::Yield();
  take(primitive, data);
  giver.WaitDone();
}

// A take to try after a give: its name and the call, true when it took.
template <typename Primitive>
struct Take {
  const char* mName;
  bool (*mTake)(Primitive&);
};

// One HandOff for each of `takes`: `give` gives, then the take takes, `use`
// reads (or writes) the data, and `putBack` gives the primitive back.
template <typename Primitive, typename Give, typename Use>
void HandOffs(const char* giveName, Give give, std::initializer_list<Take<Primitive>> takes,
              void (*putBack)(Primitive&), Use use) {
  for (const Take<Primitive>& take : takes) {
    const std::string name = std::string("hand-off: ") + giveName + ", then " + take.mName;
    const std::string failed = std::string(take.mName) + " did not take a free one";
    HandOff<Primitive>(name.c_str(), give, [&](Primitive& primitive, Record& data) {
      Check(take.mTake(primitive), failed.c_str());
      use(data);
      putBack(primitive);
    });
  }
}

void HandOffWorkload() {
  // Written by the giver under the primitive, read by the taker after its take.
  auto written = [](Record& data) { data.Write(7, 0); };
  auto read = [](const Record& data) { Check(data.mSequence == 7, "the hand-off lost a write"); };

  auto putLock = [&](Light::Lock& lock, Record& data) {
    lock.Get();
    written(data);
    lock.Put();
  };
  HandOffs<Light::Lock>(
      "Put", putLock,
      {{"Get",
        [](Light::Lock& lock) {
          lock.Get();
          return true;
        }},
       {"TryGet", [](Light::Lock& lock) { return lock.TryGet(); }},
       {"GetFor", [](Light::Lock& lock) { return lock.GetFor(kLong); }}},
      [](Light::Lock& lock) { lock.Put(); }, read);

  auto increment = [&](Light::Semaphore& semaphore, Record& data) {
    written(data);
    semaphore.Increment();
  };
  HandOffs<Light::Semaphore>(
      "Increment", increment,
      {{"Decrement",
        [](Light::Semaphore& semaphore) {
          semaphore.Decrement();
          return true;
        }},
       {"TryDecrement", [](Light::Semaphore& semaphore) { return semaphore.TryDecrement(); }},
       {"DecrementFor",
        [](Light::Semaphore& semaphore) { return semaphore.DecrementFor(1, kLongSeconds); }}},
      [](Light::Semaphore&) {}, read);
  // A timed Decrement that runs out of time gives back the unit it took while
  // it waited, and what its thread did before goes with the unit. Nothing
  // else increments, so the call cannot get its second unit.
  HandOff<Light::Semaphore>(
      "hand-off: a timed-out DecrementFor's give-back, then TryDecrement",
      [&](Light::Semaphore& semaphore, Record& data) {
        semaphore.Increment();
        written(data);
        Check(!semaphore.DecrementFor(2, kShortSeconds), "DecrementFor got a unit nobody gave");
      },
      [&](Light::Semaphore& semaphore, Record& data) {
        Check(semaphore.TryDecrement(), "the timed-out DecrementFor kept its unit");
        read(data);
      });

  using RW = Light::ReadWriteLock;
  auto putWriter = [&](RW& lock, Record& data) {
    lock.GetWriter();
    written(data);
    lock.PutWriter();
  };
  const std::initializer_list<Take<RW>> readerTakes = {
      {"GetReader",
       [](RW& lock) {
         lock.GetReader();
         return true;
       }},
      {"TryGetReader", [](RW& lock) { return lock.TryGetReader(); }},
      {"GetReaderFor", [](RW& lock) { return lock.GetReaderFor(kLong); }}};
  const std::initializer_list<Take<RW>> writerTakes = {
      {"GetWriter",
       [](RW& lock) {
         lock.GetWriter();
         return true;
       }},
      {"TryGetWriter", [](RW& lock) { return lock.TryGetWriter(); }},
      {"GetWriterFor", [](RW& lock) { return lock.GetWriterFor(kLong); }}};
  auto putReaderBack = [](RW& lock) { lock.PutReader(); };
  auto putWriterBack = [](RW& lock) { lock.PutWriter(); };
  HandOffs<RW>("PutWriter", putWriter, readerTakes, putReaderBack, read);
  HandOffs<RW>("PutWriter", putWriter, writerTakes, putWriterBack, read);
  // The other way: a reader's reads must come before the next writer's writes.
  auto putReader = [](RW& lock, Record& data) {
    lock.GetReader();
    Check(data.mSequence == 0, "a reader saw a write that had not been made");
    lock.PutReader();
  };
  HandOffs<RW>("PutReader", putReader, writerTakes, putWriterBack, written);

  using CS = Light::CriticalSection;
  auto exitSection = [&](CS& section, Record& data) {
    section.Enter();
    written(data);
    section.Exit();
  };
  HandOffs<CS>(
      "Exit", exitSection,
      {{"Enter",
        [](CS& section) {
          section.Enter();
          return true;
        }},
       {"TryEnter", [](CS& section) { return section.TryEnter(); }},
       {"EnterFor", [](CS& section) { return section.EnterFor(kLong); }}},
      [](CS& section) { section.Exit(); }, read);
  HandOff<Light::Monitor>(
      "hand-off: Monitor Exit, then Enter",
      [&](Light::Monitor& monitor, Record& data) {
        Light::Synchronize hold(monitor);
        written(data);
      },
      [&](Light::Monitor& monitor, Record& data) {
        Light::Synchronize hold(monitor);
        read(data);
      });
  HandOff<Light::ExclusiveCondition>(
      "hand-off: ExclusiveCondition Put, then TryGet",
      [&](Light::ExclusiveCondition& condition, Record& data) {
        written(data);
        condition.Put();
      },
      [&](Light::ExclusiveCondition& condition, Record& data) {
        Check(condition.TryGet(), "TryGet of a ready condition failed");
        read(data);
      });
}

// --- The planted race ---------------------------------------------------------------------------
// Two light threads each write the same plain variable as the first thing
// their work does, before either touches any lock: no order exists between
// the two writes, whichever runs first, so the sanitizer must report them.
// Afterwards both use a lock properly, which must not hide the race.

long gPlanted = 0;

int PlantedRace() {
  gStep = "planted race";
  Heap heap;
  auto& lock = heap.Make<Light::Lock>();
  auto& underLock = heap.Make<long>(0);
  QzCallableThread first([&] {
    gPlanted = 1;
    Light::HoldLock hold(lock);
    ++underLock;
  });
  QzCallableThread second([&] {
    gPlanted = 2;
    Light::HoldLock hold(lock);
    ++underLock;
  });
  Check(first.Start() && second.Start(), "a light thread did not start");
  first.WaitDone();
  second.WaitDone();
  std::printf("planted race ran: %ld %ld\n", gPlanted, underLock);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--planted-race") == 0) return PlantedRace();
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s [--planted-race]\n", argv[0]);
    return 2;
  }
  struct Workload {
    const char* mName;
    void (*mRun)();
  };
  // The partners first: they are to build the partner registry.
  const Workload workloads[] = {
      {"partners", PartnerWorkload},
      {"lock", LockWorkload},
      {"critical section", CriticalSectionWorkload},
      {"monitor", MonitorWorkload},
      {"semaphore", SemaphoreWorkload},
      {"read-write lock", ReadWriteLockWorkload},
      {"conditions", ConditionWorkload},
      {"light threads", LightThreadWorkload},
      {"shared list", SharedListWorkload},
      {"hand-offs", HandOffWorkload},
  };
  for (const Workload& workload : workloads) {
    workload.mRun();
    std::printf("ok %s\n", workload.mName);
    std::fflush(stdout);
  }
  return 0;
}
