// SPDX-License-Identifier: Apache-2.0
// Internal header, not installed.
//
// The platform layer: the only code of qzthread that calls the operating
// system. It offers, in the vocabulary of what the library needs, a recursive
// critical section, a wake semaphore (count 0 or 1, one sleeper), detached
// thread start (a thread that keeps the library loaded while it runs its
// code), the watching of a thread's end, the 32-bit thread identifier, a
// one-step priority drop, a time-slice yield, the processor count, the end of
// the process and raw allocation. Each backend implements it in its own
// folder (platform/linux/, on Linux's futexes: queued_lock.cpp with
// queued_lock_contended.cpp, wake_semaphore.cpp, threads.cpp; platform/win32/
// platform_win32.cpp); the build system picks the backend, so nothing above
// this header knows which one runs.
//
// Where the Linux backend differs from the Windows kernel calls these stand for:
// - Thread identifiers are Linux thread ids (gettid): 32-bit, unique among
//   live threads, and reused after a thread ends, as Windows ids are.
// - "One step below normal" is one nice level (+1) on the calling thread.
// - The wake semaphore never reports EINTR: an interrupted sleep resumes.
// - Releasing a wake semaphore whose count is already 1 leaves it at 1, as a
//   Windows semaphore with maximum count 1 does (the release then fails there).
#pragma once

#include <qzthread/platform_types.h>

#include <cstddef>
#include <cstdint>

namespace qz::platform {

// --- Time ----------------------------------------------------------------------
// Deadlines are absolute times on the monotonic clock, in nanoseconds, so
// that a wait made of several sleeps (woken, beaten to the lock, asleep
// again) never stretches its time limit and a change of the wall clock
// does not move it. kNoDeadline means no time limit.
constexpr std::int64_t kNoDeadline = INT64_MAX;
std::int64_t MonotonicNanoseconds() noexcept;

// The deadline `seconds` from now: now itself for 0, a negative number or
// NaN (the wait only tries), kNoDeadline for infinity and for a limit so far
// off that the clock would not reach it.
inline std::int64_t DeadlineAfter(double seconds) noexcept {
  const std::int64_t now = MonotonicNanoseconds();
  if (!(seconds > 0)) return now;
  const double nanoseconds = seconds * 1e9;
  if (nanoseconds >= static_cast<double>(kNoDeadline - now)) return kNoDeadline;
  return now + static_cast<std::int64_t>(nanoseconds);
}

// --- Recursive critical section --------------------------------------------
// Lives in caller-provided storage (RecursiveLockRecord) so that objects that
// embed a lock need no allocation and public headers need no OS header.
// Init prepares a free lock; Enter blocks until the caller owns it and counts
// one more level if it already does; Leave removes one level and frees the
// lock at zero; Delete is the last operation on the record. Cannot fail.
// A record whose bytes are all zero, as a constant-initialised lock's are
// before any code runs, is a free lock without Init on every backend, and
// its Delete is clean also when it was never used: on Linux all zeros is the
// free lock itself; on Windows the first Enter, TryEnter or EnterUntil
// initialises the CRITICAL_SECTION, once, however many threads race to it.
void RecursiveLockInit(RecursiveLockRecord& lock) noexcept;
void RecursiveLockEnter(RecursiveLockRecord& lock) noexcept;
void RecursiveLockLeave(RecursiveLockRecord& lock) noexcept;
// TryEnter takes the lock, or one level more, only if that needs no wait:
// true when it did. EnterUntil waits for the lock until `deadline` at most:
// true when the caller holds it (one level more), false when the time ran out
// first, the lock untouched. A waiter that gives up leaves nobody waiting
// beside a free lock. Linux: the waiter leaves the lock's queue; Windows,
// whose critical section has no timed wait: tries again with growing sleeps.
bool RecursiveLockTryEnter(RecursiveLockRecord& lock) noexcept;
bool RecursiveLockEnterUntil(RecursiveLockRecord& lock, std::int64_t deadline) noexcept;
void RecursiveLockDelete(RecursiveLockRecord& lock) noexcept;
// A thread that ends while it holds the lock leaves it held for good: no
// later thread counts as its holder, whatever it shares with the ended one
// (Linux: glibc gives a new thread an ended thread's stack and thread
// pointer, and thread ids are reused; the holder is recorded by an identity
// that is never given twice, queued_lock.h).
// Who holds the lock right now: the checked build's test of "the caller holds
// this lock" and "nobody holds this lock". Exact about the calling thread;
// about other threads it may be out of date at once. A lock that another
// thread is in the middle of taking or leaving counts as held by Another.
enum class LockHolder { Nobody, Caller, Another };
LockHolder RecursiveLockHolder(const RecursiveLockRecord& lock) noexcept;
// Whether the calling thread holds the lock: exact, and one load on the
// paths that test it before they act (a Leave or a Notify by a thread that
// does not hold the lock is refused there).
bool RecursiveLockHeldByCaller(const RecursiveLockRecord& lock) noexcept;
// For the child of a fork() only, on a lock that the calling thread (the one
// that forked) holds: forgets every claim on it of the threads that do not
// exist in the child, which waited in its queue, spun for it or were woken and
// on their way at the fork, so that the caller's Leave frees it for the
// child's own threads instead of waking a thread that is not there. The
// caller keeps its hold at its depth. Windows has no fork; nothing calls it.
void RecursiveLockResetInChild(RecursiveLockRecord& lock) noexcept;

// --- Wake semaphore ----------------------------------------------------------
// Unnamed, initial count 0, maximum 1, waited on by one thread only.
// Create returns null on failure. Wait blocks without time-out until the count
// is 1, then takes it. WaitUntil does the same but gives up at `deadline`
// (kNoDeadline: never): it returns true when it took the unit, false when the
// time ran out first, leaving the count as it was (a unit released just after
// the time ran out stays there for the next wait); a unit that is there is
// taken also when the deadline has passed. Release adds one
// unit (the count stays at most 1). Close is the last operation on the handle.
WakeSemaphore* WakeSemaphoreCreate() noexcept;
void WakeSemaphoreWait(WakeSemaphore* semaphore) noexcept;
bool WakeSemaphoreWaitUntil(WakeSemaphore* semaphore, std::int64_t deadline) noexcept;
void WakeSemaphoreRelease(WakeSemaphore* semaphore) noexcept;
void WakeSemaphoreClose(WakeSemaphore* semaphore) noexcept;

// --- Threads -------------------------------------------------------------------
using ThreadProcedure = void (*)(void* argument);

// Starts a detached thread with the default stack that runs procedure(argument)
// and ends when it returns. No handle is kept. False when no thread could be
// started. The thread keeps this library loaded until it has left the
// library's code for good, so that a module unloaded as soon as the procedure
// has signalled its end is never unmapped under the thread's last steps: on
// POSIX through a thread-local destructor that the C runtime runs after the
// procedure has returned (glibc defers a module's unload while one is
// pending), on Windows through a module reference that the thread drops as it
// exits (FreeLibraryAndExitThread).
bool StartDetachedThread(ThreadProcedure procedure, void* argument) noexcept;

// Calls procedure(argument) on the calling thread when it ends (a thread's
// exit, not the end of the process), once per call of WatchThreadEnd; a later
// call for the same watch on the same thread replaces the argument, and a null
// argument stops watching that thread's end for it. Each watch has its own
// procedure, which every caller of that watch passes: Partner gives an adopted
// thread's partner back to the registry; HeldLocks is the checked variant's
// test that a thread ends holding no lock. False when the thread's end cannot
// be watched; it then goes unnoticed. POSIX: a thread-specific key's
// destructor per watch; Windows: a fiber-local storage callback per watch.
// Never for a thread the library started, whose end comes after it has left
// the library's code for good (StartDetachedThread): such a thread stops
// watching before its procedure returns. StopWatchingThreadEnds ends all
// watching for good, before what the procedures touch is destroyed at unload:
// from its return no procedure starts, not even for threads that end later;
// a second call changes nothing.
enum class ThreadEndWatch { Partner, HeldLocks };
using ThreadEndProcedure = void (*)(void* argument);
bool WatchThreadEnd(ThreadEndWatch watch, ThreadEndProcedure procedure, void* argument) noexcept;
void StopWatchingThreadEnds() noexcept;

// The calling thread's 32-bit identifier: the same on every call from one
// thread, different for threads that run at the same time.
std::uint32_t CurrentThreadId() noexcept;

// --- Fork ----------------------------------------------------------------------
// The library's procedures around a fork() of the process, so that the child
// of a parent whose threads were inside the library's process-wide locks can
// still take them. WatchForks registers them with the operating system once,
// at the first call (later calls change nothing, whatever they pass; the
// library passes the same ones every time): mPrepare runs on the forking
// thread just before the fork, mParent on it in the parent after the fork,
// and mChild on the child's only thread, after the platform layer has reset
// what it keeps about threads: the calling thread's cached identifier (the
// child's thread has an identifier of its own) and the count of live threads
// the library started (only the forking thread is left). POSIX:
// pthread_atfork, whose registration a module's unload withdraws; Windows,
// which has no fork: nothing.
using ForkProcedure = void (*)() noexcept;
struct ForkProcedures {
  ForkProcedure mPrepare;
  ForkProcedure mParent;
  ForkProcedure mChild;
};
void WatchForks(const ForkProcedures& procedures) noexcept;

// Lowers the calling thread's priority one step below normal. Failure is
// ignored: the thread then keeps its priority.
void LowerThreadPriority() noexcept;

// Gives the rest of the calling thread's time slice to other ready threads.
void YieldTimeSlice() noexcept;

// Sleeps for about `nanoseconds` (> 0), or for the system's shortest sleep if
// that is longer (Windows: a millisecond).
void SleepNanoseconds(std::int64_t nanoseconds) noexcept;

// The number of processors of the machine, asked anew at every call.
unsigned long ProcessorCount() noexcept;

// --- Spinning ----------------------------------------------------------------
// Whether a spinning wait can pay off at all: the process may run on more
// than one CPU, so the thread it waits for can run meanwhile. On one CPU a
// spin only delays that thread. Asked of the system once; a process pinned to
// one CPU is pinned from its start.
bool SpinningHelps() noexcept;

// Executes `count` spin-wait pauses: the CPU then knows it is in a busy-wait,
// saves power, lets a sibling hyperthread run, and each pause delays the next
// load of the watched word, so the spin counts above mean a time rather than
// a number of loads. x86: the pause instruction (tens of cycles; some 20 ns on
// the machines measured). ARMv8: an instruction barrier (isb), which stalls
// the core for a few tens of cycles, the nearest ARM has to a pause; ARM's own
// "yield" hint is a no-op on cores without hardware threads (nearly all of
// them), so spins counted in it would end many times sooner than on x86 and
// send waiters to sleep that a pause would have let through. Not an
// operating-system call; it lives here with the other machine specifics.
inline void CpuPause(int count) noexcept {
  for (int i = 0; i < count; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("isb sy" ::: "memory");
#endif
  }
}

// --- Code addresses ------------------------------------------------------------
// Writes where `address` lies in the program's code, for a report: the module
// (its file name without the directory) and the offset into it, and the
// function's name where the module exports it, e.g.
// "libapp.so+0x1a2f0 (RunJob+0x30)", or the bare address when no module holds
// it. Always ends `text` with a zero (for `size` above 0), cutting what does not
// fit. POSIX: dladdr, the function's name demangled (a program's own functions
// have names there when it is linked with -rdynamic, CMake's ENABLE_EXPORTS);
// Windows: the module that holds the address, without names.
void DescribeCodeAddress(const void* address, char* text, std::size_t size) noexcept;

// The return addresses of the calling thread's stack, innermost first, at
// most `count` of them: the checked variant's record of where a finding was
// made. Returns how many were written (0 when none can be had). POSIX:
// backtrace (glibc's, which unwinds without frame pointers), warmed up once
// so that its own first-use loading is not done inside a report; Windows:
// CaptureStackBackTrace. DescribeCodeAddress names each.
int CaptureCallStack(void** frames, int count) noexcept;

// --- Thread names --------------------------------------------------------------
// Gives the calling thread `name`, as the system's tools show it (cut to
// what the system keeps: 15 characters on Linux), where the system has such
// a name. Linux: pthread_setname_np; Windows, whose thread descriptions are
// not on every system the library runs on: nothing.
void SetCurrentThreadName(const char* name) noexcept;
// Writes the calling thread's name as the system keeps it, with a final
// zero; false, and `text` empty, when there is none. Linux:
// pthread_getname_np (by default the program's name); Windows: none.
bool CurrentThreadName(char* text, std::size_t size) noexcept;

// --- Environment -----------------------------------------------------------------
// The value of the environment variable `name`, or null when it is not set:
// the C runtime's getenv, so read it once, before threads may change the
// environment.
const char* EnvironmentValue(const char* name) noexcept;

// --- Process -------------------------------------------------------------------
// Ends the whole process normally with `status` (the runtime's exit): the
// process's exit handlers run first, this library's static destructors among
// them. Does not return.
[[noreturn]] void EndProcess(int status) noexcept;

// --- Allocation ----------------------------------------------------------------
// malloc and free, with the fault seam in front of Allocate. Null on failure.
void* Allocate(std::size_t bytes) noexcept;
void Free(void* memory) noexcept;

}  // namespace qz::platform
