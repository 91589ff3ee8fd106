// SPDX-License-Identifier: Apache-2.0
// A constinit lock used from another file's static initialiser: the global
// object of static_init_order_user.cpp takes and gives back the locks defined
// here before main, whatever the order of the two files' initialisers, and
// the locks work as ever afterwards.
#include "static_init_order.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/monitor_peer.h"
#include "support/sync_peer.h"

namespace qz_test::static_init {

// constinit makes the compiler reject an initialiser that is not constant, so these four objects
// are ready before any dynamic initialiser, in whichever file, can touch them.
constinit QzLightThread::Monitor gMonitor;
constinit QzLightThread::Lock gLock;
constinit QzLightThread::Semaphore gUnits(kUnits);
constinit QzLightThread::ReadWriteLock gReadWrite;

namespace {
// Not being constexpr, this call is no constant expression, which leaves the flag below to dynamic
// initialisation.
bool InitialiseLockFile() { return true; }
}  // namespace
bool gLockFileInitialised = InitialiseLockFile();

namespace {

TEST(StaticInitOrder, AnotherFilesInitialiserTookAndGaveBackEachLock) {
  // The record starts zeroed, so without this stop the check for 0 units left would pass even if
  // the constructor had never run.
  ASSERT_TRUE(gRecord.mRan);
  RecordProperty("user ran before the lock's file", gRecord.mLockFileWasInitialised ? "no" : "yes");
  EXPECT_EQ(gRecord.mMonitorDepth, 2u);
  EXPECT_TRUE(gRecord.mMonitorFreeAfter);
  EXPECT_TRUE(gRecord.mLockHeldInside);
  EXPECT_TRUE(gRecord.mLockFreeAfter);
  EXPECT_TRUE(gRecord.mUnitsTaken);
  EXPECT_EQ(gRecord.mUnitsLeft, 0u);
  EXPECT_TRUE(gRecord.mWriterInside);
}

TEST(StaticInitOrder, TheLocksWorkAfterwards) {
  // Runs the try on a fresh thread and joins it before reading the answer. The callers give back
  // what they got, so an unexpected success leaves no lock held by a finished thread.
  const auto otherThread = [](auto take) {
    bool got = false;
    std::thread([&] { got = take(); }).join();
    return got;
  };

  gMonitor.Enter();
  EXPECT_FALSE(otherThread([] {
    const bool got = gMonitor.TryEnter();
    if (got) gMonitor.Exit();
    return got;
  }));
  gMonitor.Exit();
  EXPECT_TRUE(otherThread([] {
    const bool got = gMonitor.TryEnter();
    if (got) gMonitor.Exit();
    return got;
  }));

  gLock.Get();
  EXPECT_FALSE(otherThread([] {
    const bool got = gLock.TryGet();
    if (got) gLock.Put();
    return got;
  }));
  gLock.Put();
  EXPECT_TRUE(otherThread([] {
    const bool got = gLock.TryGet();
    if (got) gLock.Put();
    return got;
  }));

  // A count of 2 shows that the startup code returned its units. They are then taken on one thread
  // and returned on another, as a semaphore has no owner.
  EXPECT_EQ(SyncTestPeer::Count(gUnits), kUnits);
  EXPECT_TRUE(otherThread([] { return gUnits.TryDecrement(kUnits); }));
  EXPECT_FALSE(gUnits.TryDecrement());
  gUnits.Increment(kUnits);

  gReadWrite.GetReader();
  EXPECT_FALSE(otherThread([] {
    const bool got = gReadWrite.TryGetWriter();
    if (got) gReadWrite.PutWriter();
    return got;
  }));
  gReadWrite.PutReader();
  EXPECT_TRUE(otherThread([] {
    const bool got = gReadWrite.TryGetWriter();
    if (got) gReadWrite.PutWriter();
    return got;
  }));
}

}  // namespace
}  // namespace qz_test::static_init
