// SPDX-License-Identifier: Apache-2.0
// What one thread wrote before it gave a primitive back is what another reads
// once its take of that primitive has returned: the hand-off of plain data
// through every give and every take, by the take's own path (the fast one:
// the taker comes only once the give is made), with nothing else between the
// two threads to order them. The taker learns that the give is made from a
// relaxed flag, which orders nothing, and it was started before the giver
// wrote, so its start orders nothing either.
//
// Natively the reads are right whatever the orders (x86 orders them itself).
// These cases are for ThreadSanitizer, which reports the plain data as raced
// unless the primitive's give (a release) and take (an acquire) order it: a
// give or take whose memory order was weakened to relaxed is reported here,
// where the library itself is built with the sanitizer and its own reports
// to it are compiled out (the tsan-atomics preset), so that the atomics alone
// order the threads.
#include <gtest/gtest.h>
#include <qzthread/lightthread/light_thread.h>
#include <qzthread/locks/forbid_permit.h>
#include <qzthread/sync/conditions.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/sync_names.h"
#include "support/wait_until.h"

namespace {

using namespace qz_test::sync_names;

// Never runs out while a test goes on.
constexpr double kLong = 60.0;

// One way through a primitive: the giver's hold (if it takes one) and its
// give, then the taker's take and the give-back of what it took. `Shared`
// says the giver holds a share that may only read the data (a reader of a
// read-write lock): its reads are then handed on to a taker that writes.
class Passage {
 public:
  virtual ~Passage() = default;
  virtual void GiverHolds() = 0;
  virtual void GiverGives() = 0;
  // True when the taker got through.
  virtual bool TakerTakes() = 0;
  virtual void TakerGivesBack() = 0;
  virtual bool Shared() const { return false; }
};

// A passage through one object of type T, its steps given as callables.
template <typename T>
class PassageThrough final : public Passage {
 public:
  struct Steps {
    std::function<void(T&)> mHold;
    std::function<void(T&)> mGive;
    std::function<bool(T&)> mTake;
    std::function<void(T&)> mGiveBack;
    bool mShared = false;
  };
  explicit PassageThrough(Steps steps) : mSteps(std::move(steps)) {}
  void GiverHolds() override { mSteps.mHold(mObject); }
  void GiverGives() override { mSteps.mGive(mObject); }
  bool TakerTakes() override { return mSteps.mTake(mObject); }
  void TakerGivesBack() override { mSteps.mGiveBack(mObject); }
  bool Shared() const override { return mSteps.mShared; }

 private:
  Steps mSteps;
  T mObject;
};

struct HandOffCase {
  const char* mName;
  std::function<std::unique_ptr<Passage>()> mMake;
};

void PrintTo(const HandOffCase& handOff, std::ostream* out) { *out << handOff.mName; }

template <typename T>
HandOffCase Through(const char* name, typename PassageThrough<T>::Steps steps) {
  return {name, [steps] { return std::make_unique<PassageThrough<T>>(steps); }};
}

void Nothing(auto&) {}

std::vector<HandOffCase> HandOffCases() {
  auto exitSection = [](CriticalSection& section) { section.Exit(); };
  auto enterSection = [](CriticalSection& section) { section.Enter(); };
  auto forbid = [](QzMutexSemaphore& lock) { lock.Forbid(); };
  auto permit = [](QzMutexSemaphore& lock) { lock.Permit(); };
  auto getLock = [](Lock& lock) { lock.Get(); };
  auto putLock = [](Lock& lock) { lock.Put(); };
  auto getWriter = [](ReadWriteLock& lock) { lock.GetWriter(); };
  auto putWriter = [](ReadWriteLock& lock) { lock.PutWriter(); };
  auto getReader = [](ReadWriteLock& lock) { lock.GetReader(); };
  auto putReader = [](ReadWriteLock& lock) { lock.PutReader(); };
  auto increment = [](Semaphore& semaphore) { semaphore.Increment(); };
  return {
      Through<Lock>("LockPutThenGet", {getLock, putLock,
                                       [](Lock& lock) {
                                         lock.Get();
                                         return true;
                                       },
                                       putLock}),
      Through<Lock>("LockPutThenTryGet",
                    {getLock, putLock, [](Lock& lock) { return lock.TryGet(); }, putLock}),
      Through<Lock>("LockPutThenGetFor",
                    {getLock, putLock, [](Lock& lock) { return lock.GetFor(kLong); }, putLock}),
      Through<Semaphore>("SemaphoreIncrementThenDecrement", {Nothing<Semaphore>, increment,
                                                             [](Semaphore& semaphore) {
                                                               semaphore.Decrement();
                                                               return true;
                                                             },
                                                             Nothing<Semaphore>}),
      Through<Semaphore>(
          "SemaphoreIncrementThenTryDecrement",
          {Nothing<Semaphore>, increment,
           [](Semaphore& semaphore) { return semaphore.TryDecrement(); }, Nothing<Semaphore>}),
      Through<Semaphore>("SemaphoreIncrementThenDecrementFor",
                         {Nothing<Semaphore>, increment,
                          [](Semaphore& semaphore) { return semaphore.DecrementFor(1, kLong); },
                          Nothing<Semaphore>}),
      Through<Semaphore>("SemaphoreIncrementThreeThenDecrementThree",
                         {Nothing<Semaphore>, [](Semaphore& semaphore) { semaphore.Increment(3); },
                          [](Semaphore& semaphore) {
                            semaphore.Decrement(3);
                            return true;
                          },
                          Nothing<Semaphore>}),
      Through<ReadWriteLock>("WriterThenReader", {getWriter, putWriter,
                                                  [](ReadWriteLock& lock) {
                                                    lock.GetReader();
                                                    return true;
                                                  },
                                                  putReader}),
      Through<ReadWriteLock>("WriterThenTryReader",
                             {getWriter, putWriter,
                              [](ReadWriteLock& lock) { return lock.TryGetReader(); }, putReader}),
      Through<ReadWriteLock>(
          "WriterThenReaderFor",
          {getWriter, putWriter, [](ReadWriteLock& lock) { return lock.GetReaderFor(kLong); },
           putReader}),
      Through<ReadWriteLock>("WriterThenWriter", {getWriter, putWriter,
                                                  [](ReadWriteLock& lock) {
                                                    lock.GetWriter();
                                                    return true;
                                                  },
                                                  putWriter}),
      Through<ReadWriteLock>("WriterThenTryWriter",
                             {getWriter, putWriter,
                              [](ReadWriteLock& lock) { return lock.TryGetWriter(); }, putWriter}),
      Through<ReadWriteLock>(
          "WriterThenWriterFor",
          {getWriter, putWriter, [](ReadWriteLock& lock) { return lock.GetWriterFor(kLong); },
           putWriter}),
      Through<ReadWriteLock>("ReaderThenWriter", {getReader, putReader,
                                                  [](ReadWriteLock& lock) {
                                                    lock.GetWriter();
                                                    return true;
                                                  },
                                                  putWriter, true}),
      Through<ReadWriteLock>(
          "ReaderThenTryWriter",
          {getReader, putReader, [](ReadWriteLock& lock) { return lock.TryGetWriter(); }, putWriter,
           true}),
      Through<CriticalSection>("CriticalSectionExitThenEnter", {enterSection, exitSection,
                                                                [](CriticalSection& section) {
                                                                  section.Enter();
                                                                  return true;
                                                                },
                                                                exitSection}),
      Through<CriticalSection>(
          "CriticalSectionExitThenTryEnter",
          {enterSection, exitSection, [](CriticalSection& section) { return section.TryEnter(); },
           exitSection}),
      Through<CriticalSection>(
          "CriticalSectionExitThenEnterFor",
          {enterSection, exitSection,
           [](CriticalSection& section) { return section.EnterFor(kLong); }, exitSection}),
      Through<Monitor>("MonitorExitThenEnter", {[](Monitor& monitor) { monitor.Enter(); },
                                                [](Monitor& monitor) { monitor.Exit(); },
                                                [](Monitor& monitor) {
                                                  monitor.Enter();
                                                  return true;
                                                },
                                                [](Monitor& monitor) { monitor.Exit(); }}),
      Through<QzMutexSemaphore>("MutexSemaphorePermitThenForbid", {forbid, permit,
                                                                   [](QzMutexSemaphore& lock) {
                                                                     lock.Forbid();
                                                                     return true;
                                                                   },
                                                                   permit}),
      Through<QzMutexSemaphore>(
          "MutexSemaphorePermitThenTryForbid",
          {forbid, permit, [](QzMutexSemaphore& lock) { return lock.TryForbid(); }, permit}),
      Through<QzMutexSemaphore>(
          "MutexSemaphorePermitThenForbidFor",
          {forbid, permit, [](QzMutexSemaphore& lock) { return lock.ForbidFor(kLong); }, permit}),
      Through<SharedCondition>(
          "SharedConditionPutThenGet",
          {Nothing<SharedCondition>, [](SharedCondition& condition) { condition.Put(); },
           [](SharedCondition& condition) {
             condition.Get();
             return true;
           },
           Nothing<SharedCondition>}),
      Through<ExclusiveCondition>(
          "ExclusiveConditionPutThenGet",
          {Nothing<ExclusiveCondition>, [](ExclusiveCondition& condition) { condition.Put(); },
           [](ExclusiveCondition& condition) {
             condition.Get();
             return true;
           },
           Nothing<ExclusiveCondition>}),
  };
}

class HandOff : public ::testing::TestWithParam<HandOffCase> {};

TEST_P(HandOff, TheTakerSeesWhatTheGiverDidBeforeItsGive) {
  constexpr std::uint64_t kWritten = 0x5a5a5a5a5a5a5a5aULL;
  const std::unique_ptr<Passage> passage = GetParam().mMake();
  const bool shared = passage->Shared();
  // Plain: the primitive alone orders the accesses of the two threads.
  std::uint64_t data = shared ? kWritten : 0;
  std::uint64_t seen = 0;
  bool took = false;
  // Relaxed: says when, orders nothing.
  std::atomic<bool> given{false};
  std::thread taker([&] {
    while (!given.load(std::memory_order_relaxed)) std::this_thread::yield();
    took = passage->TakerTakes();
    if (took) {
      seen = data;
      if (shared) data = 0;  // the giver's read came first
      passage->TakerGivesBack();
    }
  });
  passage->GiverHolds();
  std::uint64_t read = 0;
  if (shared) {
    read = data;
  } else {
    data = kWritten;
  }
  passage->GiverGives();
  given.store(true, std::memory_order_relaxed);
  taker.join();
  EXPECT_TRUE(took) << "the primitive was free for the taker";
  EXPECT_EQ(seen, kWritten);
  if (shared) {
    EXPECT_EQ(read, kWritten);
  }
}

INSTANTIATE_TEST_SUITE_P(Primitives, HandOff, ::testing::ValuesIn(HandOffCases()),
                         [](const ::testing::TestParamInfo<HandOffCase>& param) {
                           return std::string(param.param.mName);
                         });

// A light thread's work hands what it did to whoever sees it done: IsDone
// without the monitor, WaitDone with it.
TEST(HandOffFromALightThread, WhatTheWorkDidIsSeenOnceItIsDone) {
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "WaitDone" : "IsDone");
    std::uint64_t data = 0;
    QzCallableThread work([&data] { data = 42; });
    ASSERT_TRUE(work.Start());
    if (wait) {
      work.WaitDone();
    } else {
      ASSERT_TRUE(qz_test::WaitUntil([&] { return work.IsDone(); }));
    }
    EXPECT_EQ(data, 42u);
  }
}

}  // namespace
