// SPDX-License-Identifier: Apache-2.0
// The platform layer's answer to "who holds this recursive lock", on which the
// checked build's contract checks rest: exact for the calling thread at every
// depth, and "another thread" for a lock that someone else holds, also while a
// third thread queues for it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "support/scoped_lock.h"
#include "support/wait_until.h"

namespace {

namespace platform = qz::platform;
using platform::LockHolder;
using qz_test::WaitUntil;

using qz_test::ScopedLock;

TEST(RecursiveLockHolder, CallerAtEveryDepthAndNobodyAfterTheLastLeave) {
  ScopedLock lock;
  EXPECT_EQ(lock.Holder(), LockHolder::Nobody);
  lock.Enter();
  EXPECT_EQ(lock.Holder(), LockHolder::Caller);
  lock.Enter();
  lock.Enter();
  EXPECT_EQ(lock.Holder(), LockHolder::Caller);
  lock.Leave();
  lock.Leave();
  EXPECT_EQ(lock.Holder(), LockHolder::Caller);  // one level still held
  lock.Leave();
  EXPECT_EQ(lock.Holder(), LockHolder::Nobody);
}

// The holder changes hands through a queue: we hold, B waits in Enter, we
// leave and B gets it. Each side sees itself as Caller, the other as Another.
TEST(RecursiveLockHolder, AnotherWhileAnotherThreadHoldsOrQueues) {
  ScopedLock lock;
  std::atomic<int> step{0};
  std::atomic<LockHolder> seenByB{LockHolder::Nobody};

  lock.Enter();
  std::thread b([&] {
    seenByB.store(lock.Holder());  // we hold it
    step.store(1);
    lock.Enter();  // queues until we leave
    seenByB.store(lock.Holder());
    step.store(2);
    ASSERT_TRUE(WaitUntil([&] { return step.load() == 3; }));
    lock.Leave();
  });
  ASSERT_TRUE(WaitUntil([&] { return step.load() == 1; }));
  EXPECT_EQ(seenByB.load(), LockHolder::Another);
  EXPECT_EQ(lock.Holder(), LockHolder::Caller);  // B queueing changes nothing for us
  lock.Leave();

  ASSERT_TRUE(WaitUntil([&] { return step.load() == 2; }));
  EXPECT_EQ(seenByB.load(), LockHolder::Caller);
  EXPECT_EQ(lock.Holder(), LockHolder::Another);
  step.store(3);
  b.join();
  EXPECT_EQ(lock.Holder(), LockHolder::Nobody);
}

}  // namespace
