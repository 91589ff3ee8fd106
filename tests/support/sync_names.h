// SPDX-License-Identifier: Apache-2.0
// Test support: the short names the tests of the synchronisation objects use,
// for a test file to take with one using-directive: the objects' classes,
// their test peer, and the partner thread and waits that stage their waiters.
#pragma once

#include <qzthread/lightthread/light_thread.h>

#include "support/partner_thread.h"
#include "support/sync_peer.h"
#include "support/wait_until.h"

namespace qz_test::sync_names {

using CriticalSection = QzLightThread::CriticalSection;
using Synchronize = QzLightThread::Synchronize;
using Monitor = QzLightThread::Monitor;
using Semaphore = QzLightThread::Semaphore;
using Lock = QzLightThread::Lock;
using ReadWriteLock = QzLightThread::ReadWriteLock;
using Condition = QzLightThread::Condition;
using SharedCondition = QzLightThread::SharedCondition;
using ExclusiveCondition = QzLightThread::ExclusiveCondition;

using Peer = SyncTestPeer;

using qz_test::PartnerThread;
using qz_test::WaitUntil;
using qz_test::WaitUntilDone;
using qz_test::WaitUntilWaiting;

}  // namespace qz_test::sync_names
