// SPDX-License-Identifier: Apache-2.0
// ThreadSanitizer's own lock-order checking over the locks that have no
// owner: Lock and ReadWriteLock are told to the sanitizer as mutexes
// (platform/sanitizer_hooks.h), as CriticalSection is, so that two of them
// taken in both orders are reported as a potential deadlock, although no run
// deadlocks, and the same locks in one order are not.
//
// Only in a build under ThreadSanitizer with the library's reports to it
// (the tsan preset); elsewhere the cases step aside. Each case runs in a
// death-test child, which the sanitizer's report ends (TSAN_OPTIONS
// halt_on_error=1, as the preset sets) or whose exit it turns into its exit
// code (66) otherwise.
#include <gtest/gtest.h>
#include <qzthread/qzthread.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

#include "support/emulator.h"
#include "support/partner_thread.h"
#include "support/sync_names.h"
#include "support/sync_peer.h"
#include "sync/deferred_readers.h"

namespace {

using namespace qz_test::sync_names;

#if defined(__SANITIZE_THREAD__)
#define QZ_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QZ_TEST_UNDER_TSAN 1
#endif
#endif

// The sanitizer's exit code for a program it reported on.
constexpr int kReportedExit = 66;

// A take and a give-back of one lock, by name.
struct Side {
  std::function<void()> mTake;
  std::function<void()> mGive;
};

struct Pair {
  const char* mName;
  Side (*mFirst)();
  Side (*mSecond)();
};

std::ostream& operator<<(std::ostream& out, const Pair& pair) { return out << pair.mName; }

// Each side's lock lives on the heap, never destroyed: the child ends
// with it.
Side OfLock() {
  auto* lock = new Lock;
  return {[lock] { lock->Get(); }, [lock] { lock->Put(); }};
}
Side OfWriter() {
  auto* lock = new ReadWriteLock;
  return {[lock] { lock->GetWriter(); }, [lock] { lock->PutWriter(); }};
}
Side OfReader() {
  auto* lock = new ReadWriteLock;
  return {[lock] { lock->GetReader(); }, [lock] { lock->PutReader(); }};
}
// A lock whose readers defer (kMeetingsToDefer shares, each beside another,
// let them): each thread's first share, in the word, shows it so, and its
// second, the one the side holds, is recorded in the thread's slot and never
// touches the word. It is reported as a read lock all the same (the child
// aborts if the share was not deferred).
Side OfDeferredReader() {
  auto* lock = new ReadWriteLock;
  lock->GetReader();
  for (std::uint32_t i = 0; i < qz::sync::kMeetingsToDefer; ++i) {
    lock->GetReader();
    lock->PutReader();
  }
  lock->PutReader();
  if (!Peer::Deferring(*lock)) std::abort();
  return {[lock] {
            lock->GetReader();
            lock->PutReader();
            lock->GetReader();
            if (Peer::DeferredReaders(*lock) != 1) std::abort();
          },
          [lock] { lock->PutReader(); }};
}
Side OfSection() {
  auto* section = new CriticalSection;
  return {[section] { section->Enter(); }, [section] { section->Exit(); }};
}

const Pair kPairs[] = {
    {"TwoLocks", &OfLock, &OfLock},
    {"ALockAndAWriteLock", &OfLock, &OfWriter},
    {"AReadShareAndALock", &OfReader, &OfLock},
    {"ADeferredReadShareAndALock", &OfDeferredReader, &OfLock},
    {"ALockAndACriticalSection", &OfLock, &OfSection},
};

void Nested(const Side& first, const Side& second) {
  first.mTake();
  second.mTake();
  second.mGive();
  first.mGive();
}

class SanitizerLockOrderDeathTest : public ::testing::TestWithParam<Pair> {
 protected:
  void SetUp() override {
#if !defined(QZ_TEST_UNDER_TSAN) || defined(QZ_TEST_NO_TSAN_ANNOTATIONS)
    GTEST_SKIP() << "needs ThreadSanitizer with the library's reports to it (the tsan preset)";
#endif
    qz_test::UseDeathTestStyleForThreads();
  }
};

// Thread one takes the pair in one order, then thread two in the other:
// the sanitizer reports the inversion at thread two's second take.
TEST_P(SanitizerLockOrderDeathTest, BothOrdersAreReportedAsAnInversion) {
  EXPECT_EXIT(
      {
        const Side first = GetParam().mFirst();
        const Side second = GetParam().mSecond();
        PartnerThread([&] { Nested(first, second); }).Join();
        PartnerThread([&] { Nested(second, first); }).Join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(kReportedExit),
      "WARNING: ThreadSanitizer: lock-order-inversion \\(potential deadlock\\)");
}

TEST_P(SanitizerLockOrderDeathTest, OneOrderIsNotReported) {
  EXPECT_EXIT(
      {
        const Side first = GetParam().mFirst();
        const Side second = GetParam().mSecond();
        PartnerThread([&] { Nested(first, second); }).Join();
        PartnerThread([&] { Nested(first, second); }).Join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Pairs, SanitizerLockOrderDeathTest, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<Pair>& named) {
                           return std::string(named.param.mName);
                         });

// A Lock that one thread takes and another gives back, and read shares given
// back by another thread, far more often than the sanitizer's record of a
// thread's held mutexes holds (some 64 takes of one mutex): the takes must
// not pile up in the taker's record, where the sanitizer would stop the
// program on a CHECK of its own. Runs in every build; it shows something
// only under the sanitizer, where it used to stop at the 64th take.
TEST(SanitizerHandOver, TakesThatOtherThreadsGiveBackStopNothing) {
  constexpr int kRounds = 300;
  Lock lock;
  ReadWriteLock shared;
  Semaphore taken;
  Semaphore given;
  PartnerThread giver([&] {
    for (int round = 0; round < kRounds; ++round) {
      taken.Decrement();
      lock.Put();
      shared.PutReader();
      given.Increment();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    lock.Get();
    shared.GetReader();
    taken.Increment();
    given.Decrement();
  }
  giver.Join();
  EXPECT_TRUE(lock.TryGet());
  lock.Put();
  EXPECT_EQ(Peer::Readers(shared), 0);
}

}  // namespace
