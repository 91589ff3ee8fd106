// SPDX-License-Identifier: Apache-2.0
// The user half of the static-initialisation test (static_init_order.h): a
// global object whose constructor, run before main, takes and gives back
// each lock that the other file defines, and records what it saw. This file
// is linked first, so that its initialiser runs before those of the lock's
// own file on the toolchains the library is built with; the locks must work
// whichever runs first.
#include "static_init_order.h"
#include "support/monitor_peer.h"
#include "support/sync_peer.h"

namespace qz_test::static_init {

constinit StartupRecord gRecord{};

namespace {

struct StartupUser {
  StartupUser() {
    gRecord.mLockFileWasInitialised = gLockFileInitialised;

    gMonitor.Enter();
    gMonitor.Enter();
    gRecord.mMonitorDepth = MonitorTestPeer::EnterCount(gMonitor);
    gMonitor.Exit();
    gMonitor.Exit();
    gRecord.mMonitorFreeAfter = MonitorTestPeer::EnterCount(gMonitor) == 0;

    gLock.Get();
    gRecord.mLockHeldInside = SyncTestPeer::Held(gLock);
    gLock.Put();
    gRecord.mLockFreeAfter = !SyncTestPeer::Held(gLock);

    gRecord.mUnitsTaken = gUnits.TryDecrement(kUnits);
    gRecord.mUnitsLeft = SyncTestPeer::Count(gUnits);
    if (gRecord.mUnitsTaken) gUnits.Increment(kUnits);

    gReadWrite.GetWriter();
    gRecord.mWriterInside = SyncTestPeer::Writer(gReadWrite);
    gReadWrite.PutWriter();

    gRecord.mRan = true;
  }
};

StartupUser gUser;

}  // namespace
}  // namespace qz_test::static_init
