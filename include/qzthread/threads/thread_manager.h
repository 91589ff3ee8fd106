// SPDX-License-Identifier: Apache-2.0
// QzThreadMgr: the thread manager, and the module's static objects.
//
// The manager has no data of its own: its operations are static, and its
// shared state is the list of thread nodes sThreadList (a QzSharedList of
// QzThread nodes, locks/shared_list.h and threads/thread.h) with the flag
// sThreadListInit. AddThread and WaitForAll do nothing, Init marks the list
// initialised, RemoveThread unlinks a thread and calls its ThreadKill. Both
// statics are protected: a class derived from the manager reaches them.
//
// What the module builds at load and destroys at unload. When the library is
// loaded (at program start, or by dlopen) it builds, in this order, each
// registering its destruction on the module's exit list as it is built:
//   1. sThreadList: empty, its lock free;
//   2. a module-private QzThreadMgr object, whose construction and
//      destruction have no effect.
// sThreadListInit holds false from load on; Init is not run at load. The
// registry of partner threads (lightthread/light_thread.h) is built, and
// registers its destruction, at the first adoption of a partner (or the first
// fork() of the process, whose procedures the library registers at load and
// which take the registry's lock around the fork). When the
// module is unloaded (at process exit, or by the last dlclose) the
// destructions run latest first: the partner registry if it was built
// (deleting every partner and closing its wake semaphore), the private
// manager object, then sThreadList (its lock, then its list part, which
// unlinks any node still in it without destroying it). Unload the module only
// once no object of its classes is left and every light thread's
// operating-system thread has ended: WaitDone returns when the work is done,
// a moment before that thread has left the library's code.
//
// | state            | Init                     | AddThread   | RemoveThread | WaitForAll |
// |------------------|--------------------------|-------------|--------------|------------|
// | not initialised  | InitList, flag set, true | true, no-op | as below     | no-op      |
// | initialised      | true at once             | true, no-op | as below     | no-op      |
//
// The list is usable in both states: its lock exists from load on, and only
// Init looks at the flag. Nothing leads back to "not initialised".
// Memory: RemoveThread's unlink runs under the list's lock, so it is ordered
// with every locked operation of sThreadList.
#pragma once

#include <qzthread/locks/shared_list.h>
#include <qzthread/qzthread_export.h>
#include <qzthread/threads/thread.h>

class QZTHREAD_EXPORT QzThreadMgr {
 public:
  // Neither has any effect.
  QzThreadMgr() noexcept;
  // Out of line: part of the library's binary interface.
  ~QzThreadMgr();  // NOLINT(performance-trivially-destructible)
  QzThreadMgr(const QzThreadMgr&) = delete;
  QzThreadMgr& operator=(const QzThreadMgr&) = delete;

  // Initialises sThreadList once: the first call runs InitList and sets
  // sThreadListInit; later calls return at once. Takes no lock; first calls
  // that overlap may each run InitList, which is harmless. Returns: true
  // (false only if InitList failed, which it does not; a later Init retries).
  static bool Init();
  // Does nothing: `thread` (null included) is not linked into sThreadList.
  // Returns: true.
  static bool AddThread(QzThread* thread);
  // Unlinks `thread` from sThreadList under the list's lock (Forbid and
  // Permit), then, with no lock held, calls its ThreadKill through the virtual
  // operation, so a derived class's override runs. For a null pointer or a
  // thread that is not in sThreadList it changes nothing and calls nothing.
  // Blocks while another thread holds sThreadList.
  static void RemoveThread(QzThread* thread);
  // Does nothing and returns at once.
  static void WaitForAll();

 protected:
  static QzSharedList sThreadList;
  static bool sThreadListInit;
};
