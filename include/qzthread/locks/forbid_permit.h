// SPDX-License-Identifier: Apache-2.0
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
// Forbid blocks while another thread holds the lock, with no time limit;
// TryForbid never blocks and ForbidFor waits at most a given time.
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
// A thread that ends holding the lock leaves it held for good: no later
// thread is taken for the holder (see CriticalSection in
// lightthread/light_thread.h), and a library built with QZ_CHECKED stops the
// program as such a thread ends.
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
#include <qzthread/thread_annotations.h>
#include <qzthread/time_limit.h>

#include <chrono>

class LockTestPeer;

// QzSemaphore: the abstract base holding the recursive lock; a capability for
// clang++ -Wthread-safety (qzthread/thread_annotations.h), as are the classes
// derived from it.
class QZTHREAD_EXPORT QZ_CAPABILITY("mutex") QzSemaphore {
 public:
  // Creates the lock, free and owned by no thread.
  QzSemaphore() noexcept;
  // Requires: the lock is free. Deletes it.
  virtual ~QzSemaphore();
  QzSemaphore(const QzSemaphore&) = delete;
  QzSemaphore& operator=(const QzSemaphore&) = delete;

  // Blocks until the calling thread holds the lock; a holder takes it again
  // at once, one level deeper.
  virtual void Forbid() QZ_ACQUIRE();
  // Requires: the calling thread holds the lock. Gives up one level; with the
  // last one the lock is free and one thread blocked in Forbid, if any, takes it.
  virtual void Permit() QZ_RELEASE();
  // Every concrete class defines it; see the two below.
  virtual bool Init(int count) = 0;

  // Forbid without waiting: true when the caller now holds the lock (one
  // level deeper if it held it already), false when another thread holds
  // it. Never blocks.
  bool TryForbid() QZ_TRY_ACQUIRE(true);
  // Forbid, waiting at most `seconds` (see qzthread/time_limit.h): true when
  // the caller now holds the lock, false when the time ran out first.
  bool ForbidFor(double seconds) QZ_TRY_ACQUIRE(true);
  bool ForbidFor(qz::Duration limit) QZ_TRY_ACQUIRE(true) { return ForbidFor(limit.Seconds()); }
  bool ForbidUntil(qz::Deadline deadline) QZ_TRY_ACQUIRE(true) {
    return ForbidFor(deadline.Seconds());
  }
  // TryForbid, ForbidFor and ForbidUntil are not virtual: each takes the
  // lock itself, then one level more through the virtual Forbid (which a
  // holder gets at once, so a class that overrides Forbid sees its call) and
  // gives the first level back.

  // Whether the calling thread holds the lock, at any depth. Exact for the
  // caller: true only when this very thread holds it, whatever other threads
  // do meanwhile; a false says nothing about who else holds it. Never blocks,
  // takes no lock; one relaxed load of the holder and a compare (the holder
  // equals the caller only through the caller's own store). Not virtual: it
  // asks the lock itself, whatever a derived class does in Forbid.
  bool IsHeldByCaller() const noexcept;
  // Requires: the calling thread holds the lock. Tells clang++
  // -Wthread-safety that it does from here on. A library built with
  // QZ_CHECKED stops the program with a message when the caller does not
  // hold it; the normal library tests nothing and returns.
  void AssertHeld() const noexcept QZ_ASSERT_CAPABILITY(this);

  // Names the lock in the checked variant's reports, which then show the
  // name beside its address (a copy of up to 47 characters, kept beside the
  // object until it is destroyed; null forgets it). The normal library keeps
  // nothing: an exported call that returns at once, and no change to the
  // object.
  void SetName(const char* name) noexcept;

  // The standard library's names (the shape of std::recursive_timed_mutex):
  // lock() is Forbid, unlock() is Permit, try_lock() is TryForbid,
  // try_lock_for and try_lock_until are ForbidFor and ForbidUntil.
  void lock() QZ_ACQUIRE() { Forbid(); }
  void unlock() QZ_RELEASE() { Permit(); }
  bool try_lock() QZ_TRY_ACQUIRE(true) { return TryForbid(); }
  bool try_lock_for(qz::Duration limit) QZ_TRY_ACQUIRE(true) { return ForbidFor(limit); }
  bool try_lock_until(qz::Deadline deadline) QZ_TRY_ACQUIRE(true) { return ForbidUntil(deadline); }

 private:
  friend class ::LockTestPeer;  // the tests' view of who sleeps in the lock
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

// QzHoldForbid: holds one level of a Forbid/Permit lock for the guard's scope,
// through the lock's virtual Forbid and Permit, so that the lock is given
// back on every way out of the scope, an exception's included. It lives in
// one thread's scope and is never shared. Copying is refused. A scoped
// capability for clang++ -Wthread-safety.
class QZ_SCOPED_CAPABILITY QzHoldForbid {
 public:
  // Inline also in unoptimised code, as Synchronize's (light_thread.h).
  __attribute__((always_inline)) explicit QzHoldForbid(QzSemaphore& lock) QZ_ACQUIRE(lock)
      : mLock(lock) {
    mLock.Forbid();
  }
  ~QzHoldForbid() QZ_RELEASE() { mLock.Permit(); }
  QzHoldForbid(const QzHoldForbid&) = delete;
  QzHoldForbid& operator=(const QzHoldForbid&) = delete;

 private:
  QzSemaphore& mLock;
};
