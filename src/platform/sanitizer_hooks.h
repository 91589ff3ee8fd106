// SPDX-License-Identifier: Apache-2.0
// Internal header of the platform layer, not installed.
//
// Tells ThreadSanitizer, when it runs, how the library hands memory from one
// thread to another, so that a program built with -fsanitize=thread can use
// the ordinary, uninstrumented library without false reports.
//
// The sanitizer sees a program's synchronisation through its instrumented
// code and its interceptors. The library's own code is not instrumented in an
// ordinary build, so the atomic operations of its locks, semaphores and flags
// are invisible to it; a program that writes plain data, Puts a Lock and
// reads the data in another thread after Get would be reported as racing.
// Each place where the library hands memory on therefore says so: a release
// point (a Put, an Increment, a give-back, a wake's release, a thread's done
// flag) reports a release on the object's address before its releasing
// atomic operation (HappensBefore, or Released around the operation), and
// the matching acquire point (a successful Get, Decrement, try or timed
// wait, a wake's return, done seen) an acquire on the same address after its
// acquiring one (HappensAfter, or Acquired around the operation). The
// recursive lock is described to the sanitizer as a reentrant mutex instead,
// through the Mutex* calls, so that its lock-order checking and its reports
// of the locks held cover it. Lock and ReadWriteLock are described as
// mutexes too (AcquiredAsMutex, ReleasedAsMutex), every take and give-back
// in the sanitizer's shared mode: neither lock has an owner (any thread may
// give it back), which the sanitizer's exclusive mode would report as a
// misuse; its lock-order checking treats both modes alike. Its deadlock
// detector still keeps, for each thread, the mutexes the thread locked and has
// not unlocked itself: a share or a Lock that another thread gives back stays
// in its taker's record, and once some 64 are there the sanitizer would stop
// on a CHECK of its own (sanitizer_deadlock_detector.h). So the library
// reports a give-back's unlock only on the thread that took, and leaves at
// most 16 takes in a thread's record (HeldAsMutex below): a thread that takes
// for others to give back stops being seen as a mutex's taker once 16 such
// takes stand, and none of its takes stops the program. A take another thread
// gave back still counts as held by its taker in the sanitizer's order of
// locks; a program that hands locks over and wants no such edges runs with
// detect_deadlocks=0.
//
// How it costs nothing without the sanitizer: the sanitizer's entry points
// are declared here as weak symbols, and every report is made only when the
// dynamic linker bound one. In a program that runs under the sanitizer its
// run time defines them (in the program itself, or in the shared run time it
// loads), the weak references bind to it, and the library reports its
// hand-offs; in any other program they stay null, and a report costs one
// load of a GOT entry and one branch that is never taken. A library built
// with -fsanitize=thread itself (the tsan preset) binds them the same way, to
// the run time it is linked with. Nothing here includes the sanitizer's own
// interface header, which an ordinary build may not have; the flag values
// below are those of that header.
//
// Where the test stands matters on the fast paths, which are leaf functions
// of a few instructions around one atomic operation. A call there, even on a
// branch never taken, makes the compiler keep what lives across it in saved
// registers, which the function then saves and restores on every run; and a
// test after the atomic operation waits for it, which under contention
// lengthens each hand-off. So the fast paths test once on entry (Acquired,
// Released, and the recursive lock's own entry points): the ordinary path is
// then the code as it would be without any report, behind one test that
// nothing waits for, and the reporting path is a copy of it in a function of
// its own that the test jumps to. HappensBefore and HappensAfter serve the
// paths that are slow anyway.
//
// Where there are no ELF weak symbols (the Windows DLL built with mingw-w64)
// every report is empty and compiles to nothing.
//
// A library that is itself built with -fsanitize=thread needs none of this:
// the sanitizer instruments its atomic operations. The reports then declare
// each hand-off whatever the memory order of the atomic operation that makes
// it, so a release or acquire weakened to relaxed goes unnoticed. Built with
// QZ_NO_TSAN_ANNOTATIONS (CMake's QZ_TSAN_ANNOTATIONS=OFF, the tsan-atomics
// preset) an instrumented library reports nothing, and the sanitizer judges
// the orders of its atomics by themselves.
#pragma once

#include "platform/compiler.h"

#if defined(QZ_NO_TSAN_ANNOTATIONS)
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QZ_INSTRUMENTED_FOR_TSAN 1
#endif
#endif
#if !defined(__SANITIZE_THREAD__) && !defined(QZ_INSTRUMENTED_FOR_TSAN)
#error "QZ_NO_TSAN_ANNOTATIONS needs -fsanitize=thread: an uninstrumented library must report"
#endif
#elif defined(__ELF__) && defined(__GNUC__)
#define QZ_SANITIZER_HOOKS 1
#endif

#if defined(QZ_SANITIZER_HOOKS)
// The ThreadSanitizer run time's entry points, as its interface header
// declares them, made weak. Default visibility: the library is built with
// hidden symbols, and a hidden reference could not bind to the run time.
extern "C" {
__attribute__((weak, visibility("default"))) void __tsan_acquire(void* address);
__attribute__((weak, visibility("default"))) void __tsan_release(void* address);
__attribute__((weak, visibility("default"))) void __tsan_mutex_destroy(void* address,
                                                                       unsigned flags);
__attribute__((weak, visibility("default"))) void __tsan_mutex_pre_lock(void* address,
                                                                        unsigned flags);
__attribute__((weak, visibility("default"))) void __tsan_mutex_post_lock(void* address,
                                                                         unsigned flags,
                                                                         int recursion);
__attribute__((weak, visibility("default"))) int __tsan_mutex_pre_unlock(void* address,
                                                                         unsigned flags);
__attribute__((weak, visibility("default"))) void __tsan_mutex_post_unlock(void* address,
                                                                           unsigned flags);
__attribute__((weak, visibility("default"))) void AnnotateIgnoreReadsBegin(const char* file,
                                                                           int line);
__attribute__((weak, visibility("default"))) void AnnotateIgnoreReadsEnd(const char* file,
                                                                         int line);
}
#endif

namespace qz::platform {

// The mutex flags the library uses, with the values of the sanitizer's
// interface.
// A mutex that its holder may lock again (given to MutexPostLock: the sanitizer
// takes it from the first lock that carries it).
constexpr unsigned kMutexWriteReentrant = 1u << 1;
// A lock that may fail rather than wait (given to MutexPreLock and MutexPostLock).
constexpr unsigned kMutexTryLock = 1u << 4;
// That lock failed: the caller does not hold the mutex (given to MutexPostLock).
constexpr unsigned kMutexTryLockFailed = 1u << 5;
// A lock of the mutex in shared mode, and its unlock (given to every step):
// the sanitizer then keeps no owner for it, so that any thread may unlock it.
constexpr unsigned kMutexReadLock = 1u << 3;

#if defined(QZ_SANITIZER_HOOKS)

// Whether the sanitizer's run time is in the process: its entry points come
// together, so one of them stands for all.
inline bool SanitizerPresent() noexcept { return QZ_UNLIKELY(__tsan_release != nullptr); }

// Everything the calling thread did so far is visible to a thread that calls
// HappensAfter with the same address afterwards. Called before the releasing
// atomic operation, so that an acquirer that sees it also finds the release.
inline void HappensBefore(const void* address) noexcept {
  if (QZ_UNLIKELY(__tsan_release != nullptr)) __tsan_release(const_cast<void*>(address));
}

// The calling thread sees everything that threads did before their calls of
// HappensBefore with the same address. Called after the acquiring atomic
// operation has succeeded.
inline void HappensAfter(const void* address) noexcept {
  if (QZ_UNLIKELY(__tsan_acquire != nullptr)) __tsan_acquire(const_cast<void*>(address));
}

// The recursive lock's end and each of its lock and unlock steps, in the
// sanitizer's mutex protocol: PreLock before the attempt, PostLock once it is
// held (or the try failed), PreUnlock before the release, PostUnlock after.
// A lock is never reported created: the sanitizer makes its record of a mutex
// at the first step on it, as for a statically initialised one, so that a
// constant-initialised lock, which runs no code before its first use, is
// described like any other.
inline void MutexDestroy(const void* address, unsigned flags) noexcept {
  if (QZ_UNLIKELY(__tsan_mutex_destroy != nullptr)) {
    __tsan_mutex_destroy(const_cast<void*>(address), flags);
  }
}
inline void MutexPreLock(const void* address, unsigned flags) noexcept {
  if (QZ_UNLIKELY(__tsan_mutex_pre_lock != nullptr)) {
    __tsan_mutex_pre_lock(const_cast<void*>(address), flags);
  }
}
inline void MutexPostLock(const void* address, unsigned flags, int recursion) noexcept {
  if (QZ_UNLIKELY(__tsan_mutex_post_lock != nullptr)) {
    __tsan_mutex_post_lock(const_cast<void*>(address), flags, recursion);
  }
}
inline void MutexPreUnlock(const void* address, unsigned flags) noexcept {
  if (QZ_UNLIKELY(__tsan_mutex_pre_unlock != nullptr)) {
    static_cast<void>(__tsan_mutex_pre_unlock(const_cast<void*>(address), flags));
  }
}
inline void MutexPostUnlock(const void* address, unsigned flags) noexcept {
  if (QZ_UNLIKELY(__tsan_mutex_post_unlock != nullptr)) {
    __tsan_mutex_post_unlock(const_cast<void*>(address), flags);
  }
}

// The calling thread's reads between the two are not checked: for the test
// hook that reads the recursive lock's queue, whose links the lock's steps
// write while the sanitizer ignores them (inside the mutex protocol above).
inline void IgnoreReadsBegin() noexcept {
  if (QZ_UNLIKELY(AnnotateIgnoreReadsBegin != nullptr)) {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  }
}
inline void IgnoreReadsEnd() noexcept {
  if (QZ_UNLIKELY(AnnotateIgnoreReadsEnd != nullptr)) {
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
}

namespace detail {

// The reporting path of Released, out of line and out of the way.
template <typename Step>
QZ_COLD_PATH void ReportThenRun(const void* address, Step step) {
  HappensBefore(address);
  step();
}

// The reporting path of Acquired.
template <typename Take>
QZ_COLD_PATH bool RunThenReport(const void* address, Take take) {
  if (!take()) return false;
  HappensAfter(address);
  return true;
}

// The locks the calling thread reported as mutexes it took and has not
// itself reported given back, at most kMost. The sanitizer's deadlock
// detector keeps such a record per thread, and stops the program on a CHECK
// of its own once some 64 takes of one mutex are in it. Lock and
// ReadWriteLock have no owner: a take that another thread gives back would
// stay in its taker's record for good, and a thread that takes a Lock again
// and again for others to give back would reach that CHECK. So a give-back
// reports the mutex's unlock only on the thread that reported its lock, and a
// thread whose record here is full takes without the mutex report (the
// acquire is still reported) until it gives back one of its own takes: the
// library leaves at most kMost takes in a thread's record.
struct HeldAsMutex {
  static constexpr int kMost = 16;
  const void* mAddresses[kMost];
  int mCount;
};
inline HeldAsMutex& ThreadHeldAsMutex() noexcept {
  static thread_local HeldAsMutex held{};
  return held;
}
// Forgets the calling thread's latest take of `address`; false when it has
// none (another thread took it, or the record was full at the take).
inline bool ForgetHeldAsMutex(const void* address) noexcept {
  HeldAsMutex& held = ThreadHeldAsMutex();
  for (int i = held.mCount - 1; i >= 0; --i) {
    if (held.mAddresses[i] != address) continue;
    held.mAddresses[i] = held.mAddresses[--held.mCount];
    return true;
  }
  return false;
}

// The reporting path of AcquiredAsMutex. The mutex's lock is reported once
// the take has succeeded, its two steps back to back: between PreLock and
// PostLock the sanitizer ignores the thread's synchronisation and memory
// accesses, and a take that waits runs through a monitor and a wake
// semaphore of the library's own, whose hand-offs it must see. (The
// lock-order check thereby comes after the take rather than before it; it is
// a check of the order, made whether or not this run deadlocks.) A try that
// failed took nothing, and is not reported.
template <typename Take>
QZ_COLD_PATH bool LockThenReport(const void* address, unsigned flags, Take take) {
  if (!take()) return false;
  HeldAsMutex& held = ThreadHeldAsMutex();
  if (held.mCount < HeldAsMutex::kMost) {
    held.mAddresses[held.mCount++] = address;
    MutexPreLock(address, flags);
    MutexPostLock(address, flags, 0);
  }
  HappensAfter(address);
  return true;
}

// The reporting path of ReleasedAsMutex: the release, then the mutex's
// unlock (where this thread reported the lock), before the step, for the same
// reason (a give-back may wake a waiter through the library's own monitor).
template <typename Step>
QZ_COLD_PATH void ReportThenUnlock(const void* address, unsigned flags, Step step) {
  HappensBefore(address);
  if (ForgetHeldAsMutex(address)) {
    MutexPreUnlock(address, flags);
    MutexPostUnlock(address, flags);
  }
  step();
}

}  // namespace detail

// Runs `take`, an acquiring step that returns whether it took (the whole of
// an operation's take, fast path and slow), and returns what it returns;
// when the sanitizer runs, reports the acquire on `address` after a take that
// succeeded.
template <typename Take>
inline bool Acquired(const void* address, Take take) {
  if (SanitizerPresent()) return detail::RunThenReport(address, take);
  return take();
}

// Runs `step`, a releasing atomic operation and whatever the caller does
// after it; when the sanitizer runs, reports the release on `address` first.
template <typename Step>
inline void Released(const void* address, Step step) {
  if (SanitizerPresent()) {
    detail::ReportThenRun(address, step);
    return;
  }
  step();
}

// As Acquired and Released, for a lock that the sanitizer is also told of as
// a mutex, at the address of its word (`address`, where the hand-offs are
// reported too), so that its lock-order checking and its reports of the
// locks a thread holds cover it: `flags` are the mutex flags of the take
// (kMutexTryLock for one that may fail) or of the give-back. The ordinary
// path is the same code as theirs, to the register: the reporting path takes
// the same arguments (the flags are constants the compiler folds into it).
template <typename Take>
inline bool AcquiredAsMutex(const void* address, unsigned flags, Take take) {
  if (SanitizerPresent()) return detail::LockThenReport(address, flags, take);
  return take();
}
template <typename Step>
inline void ReleasedAsMutex(const void* address, unsigned flags, Step step) {
  if (SanitizerPresent()) {
    detail::ReportThenUnlock(address, flags, step);
    return;
  }
  step();
}

#else

constexpr bool SanitizerPresent() noexcept { return false; }
template <typename Take>
inline bool AcquiredAsMutex(const void*, unsigned, Take take) {
  return take();
}
template <typename Step>
inline void ReleasedAsMutex(const void*, unsigned, Step step) {
  step();
}
template <typename Take>
inline bool Acquired(const void*, Take take) {
  return take();
}
template <typename Step>
inline void Released(const void*, Step step) {
  step();
}
inline void HappensBefore(const void*) noexcept {}
inline void HappensAfter(const void*) noexcept {}
inline void MutexDestroy(const void*, unsigned) noexcept {}
inline void MutexPreLock(const void*, unsigned) noexcept {}
inline void MutexPostLock(const void*, unsigned, int) noexcept {}
inline void MutexPreUnlock(const void*, unsigned) noexcept {}
inline void MutexPostUnlock(const void*, unsigned) noexcept {}
inline void IgnoreReadsBegin() noexcept {}
inline void IgnoreReadsEnd() noexcept {}

#endif

}  // namespace qz::platform
