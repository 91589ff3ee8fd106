// SPDX-License-Identifier: Apache-2.0
// The two files of the static-initialisation test: the locks, constinit
// globals of static_init_order_test.cpp, and what the global object of
// static_init_order_user.cpp saw when its constructor used them, before main
// and whatever the order in which the two files' initialisers run.
#pragma once

#include <qzthread/sync/monitor.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>

#include <cstdint>

namespace qz_test::static_init {

extern constinit QzLightThread::Monitor gMonitor;
extern constinit QzLightThread::Lock gLock;
extern constinit QzLightThread::Semaphore gUnits;  // starts with kUnits units
extern constinit QzLightThread::ReadWriteLock gReadWrite;
constexpr unsigned long kUnits = 2;

// Set by the lock file's own dynamic initialiser: still false while the
// user's constructor runs when that file's initialisers have not run yet.
extern bool gLockFileInitialised;

struct StartupRecord {
  bool mRan;                     // the user's constructor ran
  bool mLockFileWasInitialised;  // gLockFileInitialised as the constructor found it
  std::uint32_t mMonitorDepth;   // the monitor's depth inside two Enters
  bool mMonitorFreeAfter;        // the monitor's depth back at 0 after two Exits
  bool mLockHeldInside;          // the lock held between Get and Put
  bool mLockFreeAfter;           // and free after Put
  bool mUnitsTaken;              // TryDecrement(kUnits) succeeded
  std::uint32_t mUnitsLeft;      // the count then
  bool mWriterInside;            // the write lock granted between GetWriter and PutWriter
};
extern constinit StartupRecord gRecord;

}  // namespace qz_test::static_init
