// Internal header, not installed.
//
// The checked build's contract checks. Configured with QZ_CHECKED, the library
// tests the preconditions its headers state (who must hold which lock, what
// must be free before it is destroyed, balanced take and give-back) and stops
// a program that breaks one: it writes one line naming the class, the
// operation and the broken rule to stderr, for example
//
//   qzthread: Monitor::Exit: the calling thread does not hold this monitor
//
// and aborts, instead of hanging or corrupting the object. In the normal build
// QZ_CONTRACT expands to an unevaluated sizeof: the condition is still
// compiled, so it cannot rot, but no code is generated and the object layouts
// are the same in both builds, so a checked library can stand in for a normal
// one under an unchanged program.
#pragma once

#include <qzthread/lightthread/light_thread.h>

#include "platform/platform.h"

namespace qz::checked {

// Writes "qzthread: <operation>: <rule>" and a newline to stderr, then aborts.
[[noreturn]] void Fail(const char* operation, const char* rule) noexcept;

// The holder table: which thread took a lock that keeps no owner of its own
// (Lock, the write side of ReadWriteLock), so that the same thread asking
// again is caught instead of waiting for itself for ever. Keyed by the
// object's address, valued by an identity of the taking thread. Callers change an
// object's entry only while they hold that object's monitor.
void RecordHolder(const void* object) noexcept;
void ForgetHolder(const void* object) noexcept;
bool CallerIsHolder(const void* object) noexcept;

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
// then is reported and the program aborted; a light thread the library
// started has CallerEnds do that as its work returns instead, and stops the
// watch (its own end comes after it has left the library's code).
void NoteEntered(const void* lock, const char* kind, const void* where) noexcept;
void NoteLeaving(const void* lock) noexcept;
const void* TakenAt(const void* lock) noexcept;
void NoteTakenAt(const void* lock, const void* where) noexcept;
void CallerEnds() noexcept;
// Run as the calling thread begins to end, by a thread-end procedure that
// takes a lock (the partner registry's): the thread's record stays the one
// its end is checked with.
void CallerEnding() noexcept;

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

// The holder table around a fork() (the library's fork procedures,
// lightthread/partner_list.h): every shard's lock taken in index order before
// it (the table is built first if it is not yet), given back in the reverse
// order in the parent; in the child, the records of every thread but the
// forking one are dropped (their threads are not there) and the shards' locks
// reset for the child's threads, then given back.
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

#if defined(QZ_CHECKED)
#define QZ_CONTRACT(condition, operation, rule) \
  ((condition) ? static_cast<void>(0) : ::qz::checked::Fail(operation, rule))
#define QZ_CHECKED_ONLY(statement) statement
#else
#define QZ_CONTRACT(condition, operation, rule) static_cast<void>(sizeof((condition) ? 1 : 0))
#define QZ_CHECKED_ONLY(statement) static_cast<void>(0)
#endif
