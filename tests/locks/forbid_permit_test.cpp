// SPDX-License-Identifier: Apache-2.0
// The Forbid/Permit locks: the class tree and its virtual slots, Init's
// results and its direct (not virtual) call, recursion held against another
// thread until the last Permit, and mutual exclusion under contention.
#include <gtest/gtest.h>
#include <qzthread/locks/forbid_permit.h>
#include <qzthread/locks/shared_list.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/blocked_thread.h"
#include "support/copy_and_move.h"
#include "support/vtable_slot.h"
#include "support/wait_until.h"

namespace {

using qz_test::LockSleepers;
using qz_test::VtableSlot;
using qz_test::WaitUntil;

// The base is abstract (its Init is pure); both concrete classes are not.
static_assert(std::is_abstract_v<QzSemaphore>, "QzSemaphore cannot be built by itself");
static_assert(!std::is_abstract_v<QzSyncSemaphore> && !std::is_abstract_v<QzMutexSemaphore>,
              "both concrete locks can be built");
static_assert(std::is_base_of_v<QzSyncSemaphore, QzMutexSemaphore> &&
                  std::is_base_of_v<QzSemaphore, QzSyncSemaphore>,
              "the class tree");
static_assert(std::has_virtual_destructor_v<QzSemaphore>, "destroyed through the base");
// A copy of a live lock would share or half-copy its OS record.
static_assert(!qz_test::kCopyable<QzSyncSemaphore>, "a QzSyncSemaphore is not copied");
static_assert(!qz_test::kCopyable<QzMutexSemaphore>, "a QzMutexSemaphore is not copied");
static_assert(!std::is_move_constructible_v<QzMutexSemaphore>, "nor moved");
// A class derived straight from the base must define Init to be built.
struct WithoutInit : QzSemaphore {};
static_assert(std::is_abstract_v<WithoutInit>, "a class without Init stays abstract");

// --- Virtual slots ---------------------------------------------------------------------

#if defined(__GXX_ABI_VERSION)
// Forbid, Permit and Init follow the destructor in every class of the family,
// in that order.
template <typename Lock>
void ExpectSlots() {
  EXPECT_EQ(VtableSlot(&Lock::Forbid), 2);  // entries 0 and 1: the destructor
  EXPECT_EQ(VtableSlot(&Lock::Permit), 3);
  EXPECT_EQ(VtableSlot(&Lock::Init), 4);
}

TEST(ForbidPermitSlots, DestructorForbidPermitInitInThatOrderInEveryClass) {
  {
    SCOPED_TRACE("QzSemaphore");
    ExpectSlots<QzSemaphore>();
  }
  {
    SCOPED_TRACE("QzSyncSemaphore");
    ExpectSlots<QzSyncSemaphore>();
  }
  {
    SCOPED_TRACE("QzMutexSemaphore");
    ExpectSlots<QzMutexSemaphore>();
  }
  {
    SCOPED_TRACE("QzSharedList");
    ExpectSlots<QzSharedList>();
  }
}
#endif

// --- Init --------------------------------------------------------------------------------

// Another thread takes and gives back the lock; if the lock is not free this
// never returns and the test's timeout reports it.
void TakeOnAnotherThread(QzSemaphore& lock) {
  std::thread([&] {
    lock.Forbid();
    lock.Permit();
  }).join();
}

TEST(ForbidPermitInit, ReturnsTrueForAnyCountAndChangesNothing) {
  for (int count : {0, 1, -1, 2, 1000, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(count);
    QzSyncSemaphore sync;
    QzMutexSemaphore mutex;
    for (QzSemaphore* lock : std::array<QzSemaphore*, 2>{&sync, &mutex}) {
      EXPECT_TRUE(lock->Init(count));
      EXPECT_TRUE(lock->Init(count));  // again: still true
      lock->Forbid();
      lock->Forbid();
      lock->Permit();
      lock->Permit();
      TakeOnAnotherThread(*lock);
    }
  }
}

TEST(ForbidPermitInit, IsNotNeededBeforeForbid) {
  QzSyncSemaphore sync;
  QzMutexSemaphore mutex;
  for (QzSemaphore* lock : std::array<QzSemaphore*, 2>{&sync, &mutex}) {
    lock->Forbid();
    lock->Permit();
    TakeOnAnotherThread(*lock);
  }
}

// An Init override that counts its calls and reports false, so a test can see
// whether a call went through the virtual slot.
class CountingInit : public QzMutexSemaphore {
 public:
  bool Init(int count) override {
    ++mCalls;
    mLast = count;
    return false;
  }
  int mCalls = 0;
  int mLast = 0;
};

TEST(ForbidPermitInit, MutexInitCallsTheSyncInitDirectlyNotVirtually) {
  CountingInit lock;
  // The slot is virtual: a call through the base reaches the override.
  QzSemaphore& base = lock;
  EXPECT_FALSE(base.Init(5));
  EXPECT_EQ(lock.mCalls, 1);
  EXPECT_EQ(lock.mLast, 5);
  // QzMutexSemaphore's own Init reaches QzSyncSemaphore's directly: the
  // override is bypassed, and the result is the sync version's true.
  EXPECT_TRUE(lock.QzMutexSemaphore::Init(7));
  EXPECT_EQ(lock.mCalls, 1);
}

// --- Recursion against another thread ---------------------------------------------------

// A lock that marks a thread's arrival in Forbid and its return from it.
template <typename Base>
class Watched : public Base {
 public:
  void Forbid() override {
    mArrived.fetch_add(1);
    Base::Forbid();
    mPassed.fetch_add(1);
  }
  std::atomic<int> mArrived{0};
  std::atomic<int> mPassed{0};
};

// One test body for every class of the family, the shared list included.
template <typename Lock>
class ForbidPermitLockTest : public testing::Test {};

using ForbidPermitLocks = testing::Types<QzSyncSemaphore, QzMutexSemaphore, QzSharedList>;
TYPED_TEST_SUITE(ForbidPermitLockTest, ForbidPermitLocks);

TYPED_TEST(ForbidPermitLockTest, ASecondThreadsForbidWaitsForTheHoldersLastPermit) {
  for (int depth : {1, 2, 3}) {
    SCOPED_TRACE(depth);
    Watched<TypeParam> lock;
    for (int i = 0; i < depth; ++i) lock.Forbid();  // returns at once each time
    ASSERT_EQ(lock.mPassed.load(), depth);

    std::atomic<bool> released{false};
    std::thread other([&] {
      lock.Forbid();
      // The holder is gone: it gave up every level before we got here.
      EXPECT_TRUE(released.load());
      lock.Permit();
    });
    // The other thread is inside Forbid and asleep in the lock.
    ASSERT_TRUE(WaitUntil([&] { return lock.mArrived.load() == depth + 1; }));
    ASSERT_TRUE(WaitUntil([&] { return LockSleepers(lock) == 1; }));
    EXPECT_EQ(lock.mPassed.load(), depth);
    for (int level = depth; level > 1; --level) {
      lock.Permit();  // not the last level: the other thread stays asleep
      EXPECT_EQ(LockSleepers(lock), 1U);
      EXPECT_EQ(lock.mPassed.load(), depth);
    }
    released.store(true);
    lock.Permit();
    ASSERT_TRUE(WaitUntil([&] { return lock.mPassed.load() == depth + 1; }));
    other.join();
    TakeOnAnotherThread(lock);
  }
}

// Threads increment a plain counter inside the lock, nesting it `mDepth`
// deep; a second holder would lose increments (and ThreadSanitizer would
// report the race).
struct ContentionCase {
  int mThreads;
  int mIterations;
  int mDepth;
};

constexpr std::array<ContentionCase, 3> kContention{{{2, 5000, 1}, {4, 2000, 2}, {8, 500, 3}}};

TYPED_TEST(ForbidPermitLockTest, CountsEveryIncrementAndEndsFree) {
  for (const ContentionCase& contention : kContention) {
    SCOPED_TRACE(testing::Message() << contention.mThreads << " threads x "
                                    << contention.mIterations << ", depth " << contention.mDepth);
    TypeParam lock;
    long counter = 0;
    int inside = 0;
    bool overlapped = false;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(contention.mThreads));
    for (int t = 0; t < contention.mThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < contention.mIterations; ++i) {
          for (int d = 0; d < contention.mDepth; ++d) lock.Forbid();
          if (++inside != 1) overlapped = true;
          ++counter;
          --inside;
          for (int d = 0; d < contention.mDepth; ++d) lock.Permit();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(counter, static_cast<long>(contention.mThreads) * contention.mIterations);
    EXPECT_FALSE(overlapped);
    TakeOnAnotherThread(lock);
  }
}

}  // namespace
