// Forbid/Permit locks: QzSemaphore, QzSyncSemaphore and QzMutexSemaphore.
//
// Despite the word semaphore, each object of this family is a recursive
// mutual-exclusion lock with no counting: Forbid takes it, Permit gives one
// level back. QzSemaphore is the abstract base that holds the lock; its pure
// Init is the one thing its two concrete classes add, and the integer Init
// takes has no effect. The family stands apart from the monitor family: it
// needs no light thread or partner and works from any thread of the process,
// including threads the library did not start. QzSharedList
// (locks/shared_list.h) is a QzMutexSemaphore joined with a list.
//
// Costs: the lock lives inside the object (no allocation, ever); an
// uncontended Forbid or Permit is one atomic operation and no system call.
// Forbid blocks while another thread holds the lock, with no time limit and
// no non-blocking form.
//
// | state                 | Forbid                     | Permit                  |
// |-----------------------|----------------------------|-------------------------|
// | free                  | held by me, depth 1        | invalid                 |
// | held by me, depth n   | depth n+1, returns at once | depth n-1 (free at 0)   |
// | held by another       | blocks until free          | invalid                 |
//
// An invalid Permit is not detected; it corrupts the lock's state.
// A library built with QZ_CHECKED stops the program there instead, with a message.
// Memory: everything a holder did before its last Permit is visible to the
// next thread when its Forbid returns.
// Lifetime: the lock exists, free, from the end of construction. Destroy the
// object only when it is free and no thread waits in Forbid. Init is optional:
// Forbid and Permit work whether or not it was called.
// Copying is refused at compile time: a copy of a live lock would share, or
// half-copy, its operating-system record.
//
// Virtual operations, in slot order, the same four in all three classes:
// the destructor, Forbid, Permit, Init. Forbid and Permit are virtual so that
// a derived class (a QzSharedList in particular) can change the locking.
#pragma once

#include <qzthread/platform_types.h>
#include <qzthread/qzthread_export.h>

// QzSemaphore: the abstract base holding the recursive lock.
class QZTHREAD_EXPORT QzSemaphore {
 public:
  // Creates the lock, free and owned by no thread.
  QzSemaphore() noexcept;
  // Requires: the lock is free. Deletes it.
  virtual ~QzSemaphore();
  QzSemaphore(const QzSemaphore&) = delete;
  QzSemaphore& operator=(const QzSemaphore&) = delete;

  // Blocks until the calling thread holds the lock; a holder takes it again
  // at once, one level deeper.
  virtual void Forbid();
  // Requires: the calling thread holds the lock. Gives up one level; with the
  // last one the lock is free and one thread blocked in Forbid, if any, takes it.
  virtual void Permit();
  // Every concrete class defines it; see the two below.
  virtual bool Init(int count) = 0;

 private:
  qz::platform::RecursiveLockRecord mSection;
};

// QzSyncSemaphore: the plain concrete lock.
class QZTHREAD_EXPORT QzSyncSemaphore : public QzSemaphore {
 public:
  QzSyncSemaphore() noexcept = default;
  ~QzSyncSemaphore() override = default;
  QzSyncSemaphore(const QzSyncSemaphore&) = delete;
  QzSyncSemaphore& operator=(const QzSyncSemaphore&) = delete;

  // Ignores `count` and does nothing else. Returns: true.
  bool Init(int count) override;
};

// QzMutexSemaphore: the same lock; its Init stands for "one holder at a time".
class QZTHREAD_EXPORT QzMutexSemaphore : public QzSyncSemaphore {
 public:
  QzMutexSemaphore() noexcept = default;
  ~QzMutexSemaphore() override = default;
  QzMutexSemaphore(const QzMutexSemaphore&) = delete;
  QzMutexSemaphore& operator=(const QzMutexSemaphore&) = delete;

  // Ignores `count` and calls QzSyncSemaphore::Init(1) directly, not through
  // the virtual operation, so an override of Init in a further derived class
  // is bypassed. Returns: that result, true.
  bool Init(int count) override;
};
