// SPDX-License-Identifier: Apache-2.0
// QzHoldBoth: holds two locks, of any two of the library's kinds, for its
// scope and gives both back at its end; and takes them without deadlock
// against a thread that holds one of them and wants the other.
#include <gtest/gtest.h>
#include <qzthread/locks/forbid_permit.h>
#include <qzthread/sync/hold_both.h>
#include <qzthread/sync/monitor.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>

#include <atomic>
#include <utility>

#include "support/blocked_thread.h"
#include "support/copy_and_move.h"
#include "support/partner_thread.h"
#include "support/sync_names.h"
#include "support/taken_elsewhere.h"
#include "support/wait_until.h"

namespace {

using namespace qz_test::sync_names;

static_assert(!qz_test::kCopyable<QzHoldBoth<CriticalSection, Lock>>, "a guard is not copied");

template <typename Pair>
class HoldBothKinds : public ::testing::Test {};

using Pairs = ::testing::Types<std::pair<CriticalSection, Lock>,
                               std::pair<Monitor, QzMutexSemaphore>, std::pair<Lock, ReadWriteLock>,
                               std::pair<Lock, Lock>, std::pair<QzSyncSemaphore, Monitor>>;
TYPED_TEST_SUITE(HoldBothKinds, Pairs);

TYPED_TEST(HoldBothKinds, HoldsBothForTheScopeAndGivesBothBack) {
  typename TypeParam::first_type first;
  typename TypeParam::second_type second;
  {
    QzHoldBoth hold(first, second);
    EXPECT_FALSE(qz_test::FreeElsewhere(first));
    EXPECT_FALSE(qz_test::FreeElsewhere(second));
  }
  EXPECT_TRUE(qz_test::FreeElsewhere(first));
  EXPECT_TRUE(qz_test::FreeElsewhere(second));
  // Named the other way round: the same.
  {
    QzHoldBoth hold(second, first);
    EXPECT_FALSE(qz_test::FreeElsewhere(first));
    EXPECT_FALSE(qz_test::FreeElsewhere(second));
  }
  EXPECT_TRUE(qz_test::FreeElsewhere(first));
  EXPECT_TRUE(qz_test::FreeElsewhere(second));
}

// The guard finds `a` held by this thread: it must not keep `b` while it waits
// for `a`, or this thread, holding `a` and wanting `b`, would deadlock with it.
TEST(HoldBoth, WaitsForTheRefusedLockWithoutHoldingTheOther) {
  CriticalSection a;
  CriticalSection b;
  std::atomic<bool> heldBoth{false};
  a.Enter();
  PartnerThread guard([&] {
    QzHoldBoth hold(b, a);
    heldBoth.store(true);
  });
  // Asleep in a's lock, so the guard has given b back.
  ASSERT_TRUE(WaitUntil([&] { return qz_test::LockSleepers(a) == 1; }));
  EXPECT_TRUE(b.TryEnter()) << "the guard kept b while it waited for a";
  EXPECT_FALSE(heldBoth.load());
  b.Exit();
  a.Exit();
  ASSERT_TRUE(WaitUntilDone(guard));
  EXPECT_TRUE(heldBoth.load());
  EXPECT_TRUE(qz_test::FreeElsewhere(a));
  EXPECT_TRUE(qz_test::FreeElsewhere(b));
}

}  // namespace
