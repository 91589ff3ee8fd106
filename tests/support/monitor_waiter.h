// SPDX-License-Identifier: Apache-2.0
// Test support: a thread that waits on a monitor for a flag, and notes how it
// came back from its wait: the depth and the owner it found (a waiter holds
// the monitor once, and owns it again when Wait returns).
#pragma once

#include <qzthread/sync/monitor.h>

#include <atomic>
#include <cstdint>

#include "support/monitor_peer.h"
#include "support/partner_thread.h"

namespace qz_test {

// A thread that enters `monitor` once and waits until `released` is set.
// Records, on return from Wait, the depth and owner it found.
struct MonitorWaiter {
  MonitorWaiter(QzLightThread::Monitor& monitor, std::atomic<bool>& released)
      : mThread([&monitor, &released, this] {
          QzLightThread::Synchronize hold(monitor);
          while (!released.load()) monitor.Wait();
          mDepthOnReturn.store(MonitorTestPeer::EnterCount(monitor));
          mOwnerOnReturn.store(MonitorTestPeer::Owner(monitor));
        }) {}

  std::atomic<std::uint32_t> mDepthOnReturn{0};
  std::atomic<QzLightThread*> mOwnerOnReturn{nullptr};
  PartnerThread mThread;  // last: the fields above exist before the body runs
};

}  // namespace qz_test
