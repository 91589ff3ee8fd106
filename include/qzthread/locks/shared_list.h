// SPDX-License-Identifier: Apache-2.0
// QzSharedList: a list of the core list library that several threads may use
// at once.
//
// A shared list is both a QzList and a QzMutexSemaphore. Each of its eight
// locked list operations calls the virtual Forbid, runs the QzList operation
// of the same name with the same arguments, calls the virtual Permit and
// returns the list operation's result unchanged; a derived class that
// overrides Forbid and Permit changes the locking of all eight. The lock is
// given back on every way out, also if an Iterate callback throws.
//
// Costs: no field of its own beyond its two bases; each locked operation is
// one uncontended Forbid/Permit pair around the list operation, and nothing
// allocates. Every locked operation may block while another thread holds the
// list.
//
// | state                 | locked operation           | Remove (unlocked) |
// |-----------------------|----------------------------|-------------------|
// | free                  | takes and gives back       | runs, no lock     |
// | held by me, depth n   | nests: depth n+1, then n   | runs, no lock     |
// | held by another       | blocks until free          | races: invalid    |
//
// The lock covers one operation. A node pointer returned by RemHead, RemTail,
// FindByName or FindByIndex reaches the caller after Permit, when another
// thread may already have changed the list; a caller that needs several steps
// to act as one (a lookup and the use of its node, or a removal) brackets them
// with Forbid and Permit itself, and the operations' own Forbid/Permit nest
// inside that hold. Remove is not wrapped: call it between Forbid and Permit
// when other threads use the list.
//
// Iterate holds the lock for the whole walk and runs the callback on the
// calling thread with the lock held. The callback is handed the list part
// (a QzList*, on which the plain, unlocked operations run); to use the locked
// operations it may static_cast that pointer back to the QzSharedList, or
// receive the shared list through the data pointer: the lock nests, so the
// callback does not block on its own list. Requires: the callback does not
// wait for another thread that is itself waiting for this list.
// Memory: everything a thread did to the list before an operation's Permit is
// visible to the next thread when its Forbid returns.
// Lifetime: destroy only when no thread holds or waits for the list. The
// destructor deletes the lock first, then the QzList destructor unlinks the
// nodes still in the list (it destroys none). Never delete a shared list
// through a QzList pointer (QzList has no virtual destructor).
// Copying is refused at compile time.
#pragma once

#include <qzthread/listlib/list.h>
#include <qzthread/locks/forbid_permit.h>
#include <qzthread/qzthread_export.h>

class QZTHREAD_EXPORT QzSharedList : public QzList, public QzMutexSemaphore {
 public:
  // An empty list with a free lock.
  QzSharedList() noexcept = default;
  ~QzSharedList() override;
  QzSharedList(const QzSharedList&) = delete;
  QzSharedList& operator=(const QzSharedList&) = delete;

  // Calls QzMutexSemaphore::Init(1) directly, not through the virtual
  // operation, and nothing else. Optional. Returns: true.
  bool InitList();

  // The locked operations: Forbid, the QzList operation, Permit; see
  // listlib/list.h for what each list operation does and returns.
  QzNode* RemHead();
  QzNode* RemTail();
  void AddHead(QzNode* node);
  void AddTail(QzNode* node);
  void Insert(QzNode* node, QzNode* after);
  QzNamedNode* FindByName(const char* name);
  QzNode* FindByIndex(long index);
  QzListIteratorStatus Iterate(IteratorCallback callback, void* data);
};
