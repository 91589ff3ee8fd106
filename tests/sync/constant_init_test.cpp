// SPDX-License-Identifier: Apache-2.0
// Constant initialisation: every lock type of the library is usable as a
// constinit global, so its state is in place before any code of the program
// runs, and such a global then behaves as one built at run time. The
// globals' declarations are the compile-time half of the test: a constructor
// that is not constexpr, or one that calls into the library, fails them.
#include <gtest/gtest.h>
#include <qzthread/sync/conditions.h>
#include <qzthread/sync/critical_section.h>
#include <qzthread/sync/monitor.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>

#include <cstdint>
#include <limits>
#include <thread>

#include "support/monitor_peer.h"
#include "support/sync_names.h"

namespace {

using namespace qz_test::sync_names;

constinit CriticalSection gSection;
constinit Monitor gMonitor;
constinit Semaphore gEmpty;
constinit Semaphore gThree(3);
constinit Semaphore gSaturated(std::numeric_limits<unsigned long>::max());
constinit Lock gLock;
constinit ReadWriteLock gReadWrite;
constinit SharedCondition gShared;
constinit SharedCondition gSharedReady(Condition::Ready);
constinit ExclusiveCondition gExclusive;
constinit ExclusiveCondition gExclusiveReady(Condition::Ready);

// Whether a thread other than the caller can take the lock now.
template <typename Try>
bool OtherThreadGets(Try take) {
  bool got = false;
  std::thread([&] { got = take(); }).join();
  return got;
}

TEST(ConstantInit, CriticalSectionExcludesAndRecurses) {
  gSection.Enter();
  gSection.Enter();
  EXPECT_FALSE(OtherThreadGets([] {
    const bool got = gSection.TryEnter();
    if (got) gSection.Exit();
    return got;
  }));
  gSection.Exit();
  gSection.Exit();
  EXPECT_TRUE(OtherThreadGets([] {
    const bool got = gSection.TryEnter();
    if (got) gSection.Exit();
    return got;
  }));
}

TEST(ConstantInit, MonitorWaitsAndIsNotified) {
  bool ready = false;
  PartnerThread waiter([&] {
    Synchronize hold(gMonitor);
    while (!ready) gMonitor.Wait();
  });
  const QzLightThread* self = waiter.Self();
  ASSERT_TRUE(WaitUntil([&] { return MonitorTestPeer::IsWaiting(gMonitor, self); }));
  {
    Synchronize hold(gMonitor);
    ready = true;
    gMonitor.Notify();
  }
  waiter.Join();
  EXPECT_TRUE(ready);
}

TEST(ConstantInit, SemaphoresStartWithTheirCounts) {
  EXPECT_EQ(Peer::Count(gEmpty), 0u);
  EXPECT_FALSE(gEmpty.TryDecrement());
  EXPECT_EQ(Peer::Count(gThree), 3u);
  EXPECT_TRUE(gThree.TryDecrement(3));
  EXPECT_FALSE(gThree.TryDecrement());
  gThree.Increment(3);
  // A count past the maximum saturates, as at run time.
  EXPECT_EQ(Peer::Count(gSaturated), std::numeric_limits<std::uint32_t>::max());
}

TEST(ConstantInit, LockExcludesAnotherThread) {
  EXPECT_FALSE(Peer::Held(gLock));
  gLock.Get();
  EXPECT_FALSE(OtherThreadGets([] {
    const bool got = gLock.TryGet();
    if (got) gLock.Put();
    return got;
  }));
  gLock.Put();
  EXPECT_TRUE(OtherThreadGets([] {
    const bool got = gLock.TryGet();
    if (got) gLock.Put();
    return got;
  }));
}

TEST(ConstantInit, ReadWriteLockSharesReadersAndExcludesTheWriter) {
  gReadWrite.GetReader();
  EXPECT_TRUE(OtherThreadGets([] {
    const bool got = gReadWrite.TryGetReader();
    if (got) gReadWrite.PutReader();
    return got;
  }));
  EXPECT_FALSE(OtherThreadGets([] {
    const bool got = gReadWrite.TryGetWriter();
    if (got) gReadWrite.PutWriter();
    return got;
  }));
  gReadWrite.PutReader();
  EXPECT_TRUE(gReadWrite.TryGetWriter());
  gReadWrite.PutWriter();
}

TEST(ConstantInit, ConditionsStartInTheirStates) {
  EXPECT_FALSE(gShared.IsReady());
  EXPECT_FALSE(gShared.TryGet());
  EXPECT_TRUE(gSharedReady.IsReady());
  EXPECT_TRUE(gSharedReady.TryGet());
  EXPECT_TRUE(gSharedReady.TryGet());  // a shared condition stays ready
  EXPECT_FALSE(gExclusive.TryGet());
  EXPECT_TRUE(gExclusiveReady.TryGet());
  EXPECT_FALSE(gExclusiveReady.TryGet());  // one Ready lets one Get through
  gExclusive.Put();
  EXPECT_TRUE(gExclusive.TryGet());
}

}  // namespace
