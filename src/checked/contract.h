// SPDX-License-Identifier: Apache-2.0
// Internal header, not installed.
//
// The checked build's contract checks. Configured with QZ_CHECKED, the library
// tests the preconditions its headers state (who must hold which lock, what
// must be free before it is destroyed, balanced take and give-back), follows
// the order in which threads take locks, and reports what breaks a rule: one
// line naming the operation that was called, the broken rule, the object (its
// address and given name), the calling thread and the code that made the call,
// for example
//
//   qzthread: Monitor::Exit: the calling thread does not hold this monitor
//     [Monitor 0x55d3c1f0a060 "jobs"; thread 4711 "worker"; at app+0x1a5c (RunJob()+0x3c)]
//
// (one line, broken here). Then it aborts, or logs and goes on, as the user
// chose (qzthread/checked.h, checked/report.h). In the normal build
// QZ_CONTRACT expands to an unevaluated sizeof: the condition is still
// compiled, so it cannot rot, but no code is generated and the object layouts
// are the same in both builds, so a checked library can stand in for a normal
// one under an unchanged program.
#pragma once

#include <qzthread/lightthread/light_thread.h>

#include <cstddef>
#include <cstdint>

#include "checked/report.h"
#include "platform/platform.h"

namespace qz::checked {

// Reports that `operation`, called on `object` from `where`, broke `rule`:
// "qzthread: <operation>: <rule> [<object>; <thread>; at <where>]", the
// object's kind being the part of `operation` before "::". Returns when the
// user chose to log or ignore findings (the call then goes on as in the
// normal library); aborts by default.
void Fail(const void* object, const char* operation, const char* rule, const void* where) noexcept;

// The calling thread's name for reports: the one given with
// qz::SetThreadName, else the system's; empty when there is neither.
void CallerName(char* text, std::size_t size) noexcept;
void NameCaller(const char* name) noexcept;

// The holder table: which thread took a lock that keeps no owner of its own
// (Lock, the write side of ReadWriteLock), so that the same thread asking
// again is caught instead of waiting for itself for ever. Keyed by the
// object's address, valued by an identity of the taking thread. An object's
// entry is made right after its take and dropped just before its give-back,
// which the lock itself orders.
// RecordHolder also puts the lock among the locks its taker holds (`kind`,
// taken at `where`), which the lock order and the wait-for picture follow;
// ForgetHolder takes it out again, from whichever thread took it.
void RecordHolder(const void* object, const char* kind, const void* where) noexcept;
void ForgetHolder(const void* object) noexcept;
bool CallerIsHolder(const void* object) noexcept;
// A read share of a ReadWriteLock, taken by the calling thread at `where`,
// and one given back (by the caller if it holds one, else by whichever
// thread does: shares may be given back by another thread).
void NoteShareTaken(const void* lock, const void* where) noexcept;
void NoteShareGiven(const void* lock) noexcept;

// The recursive locks that the calling thread holds (CriticalSection, Monitor
// and the QzSemaphore family: the locks that know their holder), so that a
// thread that ends holding one is stopped where it ends, with the lock, the
// thread and where it took the lock; a later thread is never taken for its
// holder, so the lock would otherwise stay held for good without a word.
// Kept per thread, outermost level first (`where` is the code that called the
// outermost take), and only in the checked variant. NoteEntered counts one
// level more of `lock` taken by the caller, NoteLeaving one level less, just
// before the caller gives it back. TakenAt is the outermost take's `where`
// (null when the caller does not hold `lock`); NoteTakenAt puts one there,
// for a take whose last step was an inner one (TryEnter's), or after a wait
// that left the lock and took it back. A thread's end is watched from its
// first take (platform::ThreadEndWatch::HeldLocks), and a lock still held
// then is reported; a light thread the library started has CallerEnds do
// that as its work returns instead, and stops the watch (its own end comes
// after it has left the library's code).
void NoteEntered(const void* lock, const char* kind, const void* where) noexcept;
void NoteLeaving(const void* lock) noexcept;
const void* TakenAt(const void* lock) noexcept;
void NoteTakenAt(const void* lock, const void* where) noexcept;
void CallerEnds() noexcept;
// Run as the calling thread begins to end, by a thread-end procedure that
// takes a lock (the partner registry's): the thread's record stays the one
// its end is checked with.
void CallerEnding() noexcept;

// The lock order (checked/lock_order.h): the calling thread is about to take
// `lock` of `kind` with `operation` (a read share when `shared`), called from
// `where`. Adds an edge to it from every other lock the caller holds, and
// reports the cycle that one of them closes. Nothing when the caller holds
// `lock` already: taking it again (a recursive level, one more read share)
// cannot wait for another thread. Called before a take that may block, and
// after a timed take that succeeded (`taken`: the caller's record of the
// lock already counts this take, and its other levels, if any, were there
// before); never for a try (which cannot wait) or a take that failed.
void CheckOrder(const void* lock, const char* kind, const char* operation, bool shared,
                const void* where, bool taken) noexcept;

// The whole of a blocking take of a recursive lock in the checked build:
// the order checked (unless the caller holds `lock` already), the wait
// watched, and the level recorded (NoteEntered).
void EnterRecorded(const void* object, platform::RecursiveLockRecord& lock, const char* kind,
                   const char* operation, const void* where) noexcept;

// A lock object or semaphore being destroyed: its name and its place in the
// lock-order graph go, so that nothing about it is said of a later object
// at the same address.
void ForgetObject(const void* object) noexcept;

// The wait the calling thread is in, for the wait-for picture of a hang:
// on `object` of `kind`, by `operation`, called from `where`; `take` when it
// waits to take a lock (a wait that is over a threshold then reports the
// picture), not for an event (a Notify, units, a condition). A wait inside
// another (the monitor a Lock waits on, a monitor taken back after Wait) keeps
// the outer one.
class WaitingOn {
 public:
  WaitingOn(const void* object, const char* kind, const char* operation, const void* where,
            bool take) noexcept;
  ~WaitingOn();
  WaitingOn(const WaitingOn&) = delete;
  WaitingOn& operator=(const WaitingOn&) = delete;

 private:
  bool mOuter;
};

// The blocking steps, watched: each behaves as the platform layer's call it
// stands for, and, when the calling thread waits to take a lock (WaitingOn)
// for longer than the hang threshold (QZ_CHECKED_HANG_SECONDS, default 10,
// 0 for never), first reports the wait-for picture of the process, once per
// process: every waiting thread, what it waits on, who holds that and where
// each took it, and a deadlock where those waits form a cycle.
void EnterWatched(platform::RecursiveLockRecord& lock) noexcept;
bool SleepWatched(platform::WakeSemaphore* semaphore, std::int64_t deadline) noexcept;

// Keeps the outermost take's `where` of a lock across a wait, which leaves
// the lock and takes it back.
class KeepTakenAt {
 public:
  explicit KeepTakenAt(const void* lock) noexcept : mLock(lock), mWhere(TakenAt(lock)) {}
  ~KeepTakenAt() { NoteTakenAt(mLock, mWhere); }
  KeepTakenAt(const KeepTakenAt&) = delete;
  KeepTakenAt& operator=(const KeepTakenAt&) = delete;

 private:
  const void* mLock;
  const void* mWhere;
};

// A hold of a monitor or critical section that the library keeps inside one
// of its objects (a Lock's, a condition's, a light thread's monitor, the
// partner registry's lock), taken by the library's own code and given back
// before it returns, with no code of the program's run in between. Such a
// lock takes no part in the lock order and is no lock a thread holds: it
// has the address of the object around it (a Lock and its monitor start at
// one address), whose own takes are followed instead. In the normal build
// it is Synchronize itself.
#if defined(QZ_CHECKED)
void EnterInner() noexcept;
void LeaveInner() noexcept;
// A scoped capability for clang++ -Wthread-safety, as Synchronize.
class QZ_SCOPED_CAPABILITY InnerHold {
 public:
  explicit InnerHold(QzLightThread::CriticalSection& section) noexcept QZ_ACQUIRE(section)
      : mSection(section) {
    EnterInner();
    mSection.Enter();
  }
  ~InnerHold() QZ_RELEASE() {
    mSection.Exit();
    LeaveInner();
  }
  InnerHold(const InnerHold&) = delete;
  InnerHold& operator=(const InnerHold&) = delete;

 private:
  QzLightThread::CriticalSection& mSection;
};
#else
using InnerHold = QzLightThread::Synchronize;
#endif

// The checked build's tables around a fork() (the library's fork procedures,
// lightthread/partner_list.h): every lock of theirs taken in a fixed order
// before it (the tables are built first if they are not yet), given back in
// the reverse order in the parent; in the child, the records of every thread
// but the forking one are dropped (their threads are not there) and the
// locks reset for the child's threads, then given back.
void LockTableForFork() noexcept;
void UnlockTableAfterFork() noexcept;
void ResetTableInChild() noexcept;

}  // namespace qz::checked

// Reads the private state that the checks need. A friend of CriticalSection
// and Monitor; nothing else uses it.
class ContractAccess {
 public:
  // Exact: whether the calling thread holds the section's lock.
  static bool CallerHolds(const QzLightThread::CriticalSection& section) noexcept {
    return qz::platform::RecursiveLockHolder(section.mSection) == qz::platform::LockHolder::Caller;
  }
  // Whether no thread holds, takes or leaves the section's lock.
  static bool Free(const QzLightThread::CriticalSection& section) noexcept {
    return qz::platform::RecursiveLockHolder(section.mSection) == qz::platform::LockHolder::Nobody;
  }
  // Whether a thread is on the monitor's waiter stack. Read without the lock
  // by destructors: under the lifetime rule every user's last step happened
  // before the destruction began, so a correct program reads a settled value.
  static bool HasWaiters(const QzLightThread::Monitor& monitor) noexcept {
    return monitor.mWaiters != nullptr;
  }
};

// The address that the calling function returns to: in the code that called
// it (a guard's constructor, inline, counts as that code).
#define QZ_CALLER_ADDRESS() __builtin_extract_return_addr(__builtin_return_address(0))

// QZ_CONTRACT(condition, object, operation, rule): reports, in the checked
// build, that `operation` on `object` broke `rule` when `condition` is false,
// naming the code that called the function it stands in.
#if defined(QZ_CHECKED)
#define QZ_CONTRACT(condition, object, operation, rule) \
  ((condition) ? static_cast<void>(0)                   \
               : ::qz::checked::Fail(object, operation, rule, QZ_CALLER_ADDRESS()))
#define QZ_CHECKED_ONLY(statement) statement
#else
#define QZ_CONTRACT(condition, object, operation, rule) \
  (static_cast<void>(sizeof((condition) ? 1 : 0)), static_cast<void>(object))
#define QZ_CHECKED_ONLY(statement) static_cast<void>(0)
#endif
