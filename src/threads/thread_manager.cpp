// SPDX-License-Identifier: Apache-2.0
// QzThreadMgr and the module's static objects.
#include <qzthread/threads/thread_manager.h>

#include <atomic>

// The module's static objects, built at load in the order of their
// definitions below, each registering its destruction on the module's exit
// list as soon as it is built, so that unload destroys them latest first.
// Both live in this one file: only within a file is that order fixed.
// sThreadListInit is constant-initialised and needs no construction.
QzSharedList QzThreadMgr::sThreadList;
bool QzThreadMgr::sThreadListInit = false;

namespace {

// Used by nothing; its construction and destruction have no effect. It is
// built after sThreadList and so destroyed before it.
QzThreadMgr sModuleManager;

}  // namespace

// Defaulted out of line, so both are user-provided: the destructor is not
// trivial, and the private object above registers its destruction like every
// static object of this class.
QzThreadMgr::QzThreadMgr() noexcept = default;
QzThreadMgr::~QzThreadMgr() = default;

bool QzThreadMgr::Init() {
  // First calls may overlap: each then runs InitList, which has no effect
  // beyond its result, and sets the flag. The flag publishes nothing, so
  // relaxed accesses are enough; atomic_ref keeps the overlap free of a data
  // race while the member stays a plain bool for derived classes.
  std::atomic_ref<bool> initialised(sThreadListInit);
  if (initialised.load(std::memory_order_relaxed)) return true;
  if (!sThreadList.InitList()) return false;
  initialised.store(true, std::memory_order_relaxed);
  return true;
}

bool QzThreadMgr::AddThread(QzThread* /*thread*/) { return true; }

void QzThreadMgr::RemoveThread(QzThread* thread) {
  if (thread == nullptr) return;
  // The unlink rewrites the neighbours' links, so it runs under the list's
  // lock like every other change of sThreadList. Remove itself checks that
  // the node is in this list; one of another list, or of none, is left alone.
  sThreadList.Forbid();
  const bool unlinked = sThreadList.Remove(thread);
  sThreadList.Permit();
  // No lock held: the override may use sThreadList, or wait for a thread
  // that does.
  if (unlinked) thread->ThreadKill();
}

void QzThreadMgr::WaitForAll() {}
