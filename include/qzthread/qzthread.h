// qzthread: light threads, monitors and the locks built on them, Forbid/Permit
// locks, the lockable list, and thread nodes with their manager.
//
// This umbrella header brings in every public class. Each family also has a
// header of its own:
//   <qzthread/lightthread/light_thread.h>  QzLightThread, CriticalSection, Monitor
//   <qzthread/sync/semaphore.h>            QzLightThread::Semaphore and ::Lock
//   <qzthread/sync/read_write_lock.h>      QzLightThread::ReadWriteLock
//   <qzthread/sync/conditions.h>           the conditions and HoldConditionClear
//   <qzthread/listlib/list.h>              QzNode, QzNamedNode, QzList
//   <qzthread/locks/forbid_permit.h>       QzSemaphore, QzSyncSemaphore, QzMutexSemaphore
//   <qzthread/locks/shared_list.h>         QzSharedList
//   <qzthread/threads/thread.h>            QzThread
//   <qzthread/threads/thread_manager.h>    QzThreadMgr
// and <qzthread/thread_annotations.h> has the QZ_ lock annotations with which
// clang++ -Wthread-safety checks an application's own locking.
#pragma once

#include <qzthread/lightthread/light_thread.h>
#include <qzthread/listlib/list.h>
#include <qzthread/locks/forbid_permit.h>
#include <qzthread/locks/shared_list.h>
#include <qzthread/sync/conditions.h>
#include <qzthread/sync/critical_section.h>
#include <qzthread/sync/monitor.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>
#include <qzthread/thread_annotations.h>
#include <qzthread/threads/thread.h>
#include <qzthread/threads/thread_manager.h>
