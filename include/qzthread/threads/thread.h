// SPDX-License-Identifier: Apache-2.0
// QzThread: the thread node, a named list node that stands for one thread.
//
// A QzThread carries a thread's identifier, its parent thread's identifier, a
// name of at most 39 characters and a killed flag, and declares the hooks of a
// thread's life (ThreadInit, ThreadProc, ThreadNotify, ThreadKill, ThreadExit,
// Sleep, WaitForExit). It starts no thread: most hooks are empty and are there
// for derived classes to fill. Being a QzNamedNode, it can sit in one list at a
// time, QzThreadMgr's sThreadList (threads/thread_manager.h) among them, and
// its name is what FindByName looks up. The class has nothing to do with the
// light threads of lightthread/light_thread.h.
//
// Costs: the node part (listlib/list.h) plus two 32-bit identifiers, the
// 40-character name buffer and a flag; nothing allocates, blocks or locks,
// except ThreadExit, which ends the process.
//
// State. Built with identifier 0, parent identifier 0, an empty name and the
// killed flag false. Only SetThreadName changes a field of this class after
// construction; mThreadId, mParentId and mKilled are protected so that a
// derived class can set them.
//
// | state             | GetNext                      | destructor                     |
// |-------------------|------------------------------|--------------------------------|
// | in no list        | null                         | base ThreadKill, nothing else  |
// | linked, not last  | the following thread         | base ThreadKill, then unlinks  |
// | linked, last      | null (the end marker is next)| base ThreadKill, then unlinks  |
//
// Requires: every node of a list walked with GetNext is a QzThread; GetNext
// takes no lock, so a walk of a list that other threads change runs under
// that list's Forbid.
// Lifetime: destroying a linked thread unlinks it without any lock (the list
// library's rule), so a thread in a list that other threads use is removed
// under that list's lock (QzThreadMgr::RemoveThread does so) before it dies.
// The destructor runs QzThread's own ThreadKill, never a derived override:
// the derived part is gone by then. QzThreadMgr::RemoveThread calls the
// override.
// Copying is refused at compile time: a copy would need links of its own and
// a name pointer into itself, and would stand for the same thread twice.
//
// Virtual operations, in slot order: the destructor, ThreadKill, Sleep,
// ThreadProc, ThreadNotify, ThreadInit, ThreadExit. The order is part of the
// binary interface; keep the declarations below in it.
#pragma once

#include <qzthread/listlib/list.h>
#include <qzthread/qzthread_export.h>

#include <cstdint>

class QZTHREAD_EXPORT QzThread : public QzNamedNode {
 public:
  // Room for the name, its terminating zero included.
  static constexpr int kNameSize = 40;

  // Identifier 0, parent identifier 0, empty name (mNodeName points at it),
  // not killed, in no list.
  QzThread() noexcept;
  // Slot 1. Calls QzThread::ThreadKill, then destroys the node part, which
  // unlinks the node if it is still in a list.
  ~QzThread() override;
  QzThread(const QzThread&) = delete;
  QzThread& operator=(const QzThread&) = delete;

  // Slot 2. Does nothing.
  virtual void ThreadKill();
  // Slot 3. Does nothing: the argument is ignored and the caller is not
  // suspended.
  virtual void Sleep(int milliseconds);

  // The thread that follows this one in its list. Returns: null when this is
  // the last one, and null when this thread is in no list.
  QzThread* GetNext() const noexcept;
  // Returns: whether GetID() equals `id`.
  bool SameThread(unsigned long id) const noexcept;
  // Returns: whether `a` equals `b`.
  static bool SameThread(unsigned long a, unsigned long b) noexcept;
  std::uint32_t GetID() const noexcept { return mThreadId; }
  std::uint32_t GetParentID() const noexcept { return mParentId; }
  bool Killed() const noexcept { return mKilled; }
  // (The name is read through QzNamedNode::GetName, which points at mName.)
  // The calling thread's operating-system identifier: the same on every call
  // from one thread, different for threads that run at the same time. (On
  // Linux ids of ended threads are reused, as on Windows.)
  static std::uint32_t GetCurrentID() noexcept;
  // Does nothing and returns at once.
  void WaitForExit();

 protected:
  // Slot 4. Pure, with a body that derived classes may call as
  // QzThread::ThreadProc(): it calls the virtual Sleep with 0.
  virtual void ThreadProc() = 0;
  // Slot 5. Does nothing.
  virtual void ThreadNotify();
  // Slot 6. Returns: true.
  virtual bool ThreadInit();
  // Slot 7. Ends the whole process, every thread of it, with exit status 0,
  // after the process's exit handlers (this library's static destructors among
  // them) have run. Does not return.
  virtual void ThreadExit();

  // Copies `name` as strncpy does with a count of 40, then zeroes the last
  // character: a name of up to 39 characters is kept whole, a longer one is
  // cut to its first 39, and the rest of the buffer is zeros. A null `name`
  // stores the empty name. Requires: `name` is null, zero-terminated, or
  // points at 40 readable characters.
  void SetThreadName(const char* name) noexcept;

  std::uint32_t mThreadId;
  std::uint32_t mParentId;
  char mName[kNameSize];
  bool mKilled;
};
