// SPDX-License-Identifier: Apache-2.0
// The Win32 backend of the platform layer.
//
// Each operation is the one kernel or runtime call it stands for, with no
// layer of its own in between: the recursive lock is a CRITICAL_SECTION that
// lives in the caller's record (initialised at its first use when the record
// was constant-initialised, see SectionRecord), a wake semaphore is the HANDLE of an unnamed
// kernel semaphore (initial count 0, maximum 1), a thread is a CreateThread
// thread that holds a reference to this module until it exits, a thread's end
// is watched with a fiber-local storage callback. Only the fault seam's
// counting sits in front of the cold creation, start and allocation paths.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "platform/compiler.h"
#include "platform/fault_seam.h"
#include "platform/platform.h"
#include "platform/seam_backend.h"

namespace qz::platform {
namespace {

using seam::backend::ShouldFail;

// The record of the public headers is sized for a CRITICAL_SECTION of both
// 32- and 64-bit Windows; this checks the target we build for.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(RecursiveLockRecord),
              "a CRITICAL_SECTION must fit the opaque record of the public headers");
static_assert(alignof(CRITICAL_SECTION) <= alignof(RecursiveLockRecord),
              "a CRITICAL_SECTION must be no more aligned than the opaque record");

// Thread identifiers are DWORDs, 32 bits on every Windows target, although a
// DWORD is an unsigned long there; the conversion below loses nothing.
static_assert(sizeof(DWORD) == sizeof(std::uint32_t), "thread identifiers are 32 bits");
// unsigned long is 32 bits on every Windows target (64 on LP64 Linux), so the
// processor count passes through unchanged, and in the 32-bit DLL a pointer,
// a HANDLE and so a wake semaphore are 32 bits as well.
static_assert(sizeof(unsigned long) == 4, "Windows is LLP64 or ILP32");
static_assert(sizeof(DWORD) == sizeof(unsigned long), "a DWORD is an unsigned long");
#if !defined(_WIN64)
static_assert(sizeof(void*) == 4 && sizeof(HANDLE) == 4, "the 32-bit DLL has 32-bit pointers");
#endif

// The record as this backend uses it: the CRITICAL_SECTION, then a state
// word in the bytes the 32-bit section leaves free, which says whether the
// section has been initialised. A constant-initialised lock's record is all
// zeros and nothing ran on it, yet a CRITICAL_SECTION must be initialised by
// the kernel before its first use; so the first Enter, TryEnter or
// EnterUntil of a record in kNotYet initialises it. The thread whose
// compare-exchange moves the word to kInitialising calls
// InitializeCriticalSection and publishes kReady; a thread that comes
// meanwhile waits for kReady. Init does the same at once, so a lock that ran
// Init pays only the test. The record is an aggregate, so the zero bytes
// provide it without construction; mState is accessed only through
// std::atomic_ref. A 64-bit CRITICAL_SECTION fills the whole record and
// leaves no room for the word: this backend is the 32-bit DLL's.
struct SectionRecord {
  CRITICAL_SECTION mSection;
  LONG mState;
};
constexpr LONG kNotYet = 0;
constexpr LONG kInitialising = 1;
constexpr LONG kReady = 2;
static_assert(sizeof(SectionRecord) <= sizeof(RecursiveLockRecord),
              "the state word must fit the record beside the 32-bit CRITICAL_SECTION");
static_assert(std::is_aggregate_v<SectionRecord> && std::is_trivially_destructible_v<SectionRecord>,
              "the record lives in zero-filled bytes with no construction and no destruction");
static_assert(std::atomic_ref<LONG>::is_always_lock_free &&
                  std::atomic_ref<LONG>::required_alignment <= alignof(LONG),
              "the state word is a lock-free atomic in place");

inline SectionRecord& AsRecord(RecursiveLockRecord& record) noexcept {
  return *std::launder(reinterpret_cast<SectionRecord*>(&record));
}
inline const SectionRecord& AsRecord(const RecursiveLockRecord& record) noexcept {
  return *std::launder(reinterpret_cast<const SectionRecord*>(&record));
}

// Acquire: pairs with the release that published kReady, so that a thread
// that reads it sees the section as InitializeCriticalSection left it.
inline LONG StateOf(const SectionRecord& record) noexcept {
  return std::atomic_ref<LONG>(const_cast<LONG&>(record.mState)).load(std::memory_order_acquire);
}

// The first use of a record in kNotYet, and any use while another thread is
// initialising it. The losers of the race wait with Sleep(0) a while, which
// only lets threads of their own priority or higher run, then with Sleep(1),
// which lets the initialising thread run also when its priority is lower (a
// light thread's is one step below normal) and the machine has one CPU.
QZ_COLD_PATH void InitialiseOnFirstUse(SectionRecord& record) noexcept {
  std::atomic_ref<LONG> state(record.mState);
  LONG seen = kNotYet;
  // Acquire on failure: a loser that reads kReady here goes on at once.
  if (state.compare_exchange_strong(seen, kInitialising, std::memory_order_acquire,
                                    std::memory_order_acquire)) {
    InitializeCriticalSection(&record.mSection);
    // Release: the section's fields before the word that says they are ready.
    state.store(kReady, std::memory_order_release);
    return;
  }
  for (int tries = 0; seen != kReady; ++tries) {
    Sleep(tries < 64 ? 0 : 1);
    seen = state.load(std::memory_order_acquire);
  }
}

// The section of a record that is about to be taken, initialised first if
// this is its first use.
inline CRITICAL_SECTION* ReadySection(RecursiveLockRecord& raw) noexcept {
  SectionRecord& record = AsRecord(raw);
  if (StateOf(record) != kReady) InitialiseOnFirstUse(record);
  return &record.mSection;
}

// The section of a record that the caller holds, which is therefore ready.
inline CRITICAL_SECTION* HeldSection(RecursiveLockRecord& raw) noexcept {
  return &AsRecord(raw).mSection;
}

// A wake semaphore is its kernel handle; the library never looks behind the
// pointer. A handle of null is the failure value of CreateSemaphoreA, which
// matches the null that WakeSemaphoreCreate promises on failure.
inline HANDLE AsHandle(WakeSemaphore* semaphore) noexcept { return static_cast<HANDLE>(semaphore); }

}  // namespace

// --- Recursive lock -------------------------------------------------------------------

void RecursiveLockInit(RecursiveLockRecord& raw) noexcept {
  // Begins the record's lifetime, then lets the kernel fill the section.
  // InitializeCriticalSection cannot fail on any Windows the library runs on
  // (since Vista it never raises). Relaxed: other threads reach the lock only
  // through whatever hands them the record, which orders this store for them.
  SectionRecord* record = new (&raw) SectionRecord{};
  InitializeCriticalSection(&record->mSection);
  std::atomic_ref<LONG>(record->mState).store(kReady, std::memory_order_relaxed);
}

void RecursiveLockEnter(RecursiveLockRecord& record) noexcept {
  EnterCriticalSection(ReadySection(record));
}

void RecursiveLockLeave(RecursiveLockRecord& record) noexcept {
  LeaveCriticalSection(HeldSection(record));
}

bool RecursiveLockTryEnter(RecursiveLockRecord& record) noexcept {
  return TryEnterCriticalSection(ReadySection(record)) != FALSE;
}

bool RecursiveLockEnterUntil(RecursiveLockRecord& record, std::int64_t deadline) noexcept {
  CRITICAL_SECTION* const section = ReadySection(record);
  if (deadline == kNoDeadline) {
    EnterCriticalSection(section);
    return true;
  }
  // A critical section has no timed wait: try, then sleep a little longer
  // each round (yield, then 1, 2, 4 and at most 8 ms), never past the
  // deadline. A waiter that gives up was never queued, so it leaves nothing
  // behind in the lock.
  for (DWORD sleep = 0;; sleep = sleep == 0 ? 1 : (sleep < 8 ? sleep * 2 : 8)) {
    if (TryEnterCriticalSection(section) != FALSE) return true;
    const std::int64_t now = MonotonicNanoseconds();
    if (now >= deadline) return false;
    const std::int64_t leftMs = (deadline - now + 999999) / 1000000;
    Sleep(leftMs < sleep ? static_cast<DWORD>(leftMs) : sleep);
  }
}

bool RecursiveLockHeldByCaller(const RecursiveLockRecord& raw) noexcept {
  const SectionRecord& record = AsRecord(raw);
  // A section that is not ready has never been taken, and is not read while
  // another thread may be initialising it.
  if (StateOf(record) != kReady) return false;
  // OwningThread holds the holder's thread identifier (a HANDLE-typed field
  // that holds the identifier, not a handle). It equals ours only through our
  // own store, so the answer is exact.
  return static_cast<const volatile CRITICAL_SECTION*>(&record.mSection)->OwningThread ==
         reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
}

// Windows has no fork: no child ever calls this.
void RecursiveLockResetInChild(RecursiveLockRecord& /*raw*/) noexcept {}

void RecursiveLockDelete(RecursiveLockRecord& raw) noexcept {
  SectionRecord& record = AsRecord(raw);
  // A record that was never used (constant-initialised, never entered) has
  // no section for the kernel to delete.
  if (StateOf(record) == kReady) DeleteCriticalSection(&record.mSection);
}

LockHolder RecursiveLockHolder(const RecursiveLockRecord& raw) noexcept {
  const SectionRecord& record = AsRecord(raw);
  // Nobody takes a section before it is ready.
  if (StateOf(record) != kReady) return LockHolder::Nobody;
  if (RecursiveLockHeldByCaller(raw)) return LockHolder::Caller;
  // OwningThread alone would call a lock Nobody's while a leaver has cleared
  // it but not yet given the lock up or handed it to a waiter, and while a
  // taker has the lock but has not stored itself yet. LockCount covers those:
  // it is -1 only for a lock that no thread holds, takes or waits for (in the
  // counting layout, where it counts holders and waiters from -1, as in the
  // bit layout of later Windows, where -1 is "unlocked, no waiters").
  const LONG count = static_cast<const volatile CRITICAL_SECTION*>(&record.mSection)->LockCount;
  return count == -1 ? LockHolder::Nobody : LockHolder::Another;
}

// --- Wake semaphore ---------------------------------------------------------------------

WakeSemaphore* WakeSemaphoreCreate() noexcept {
  if (ShouldFail(seam::Fault::SemaphoreCreate)) return nullptr;
  HANDLE handle = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  if (handle == nullptr) return nullptr;
  seam::backend::CountSemaphores(+1);
  return static_cast<WakeSemaphore*>(handle);
}

void WakeSemaphoreWait(WakeSemaphore* semaphore) noexcept {
  // Acquire and release ordering come with the kernel object: what the
  // releasing thread wrote before ReleaseSemaphore is visible after the wait.
  WaitForSingleObject(AsHandle(semaphore), INFINITE);
}

bool WakeSemaphoreWaitUntil(WakeSemaphore* semaphore, std::int64_t deadline) noexcept {
  if (deadline == kNoDeadline) {
    WakeSemaphoreWait(semaphore);
    return true;
  }
  // WaitForSingleObject counts whole milliseconds and may return a little
  // early: sleep the rest, rounded up, until the deadline has passed. A
  // time-out leaves the kernel's count as it was; only WAIT_OBJECT_0 took
  // the unit.
  for (;;) {
    const std::int64_t now = MonotonicNanoseconds();
    const std::int64_t left = deadline > now ? deadline - now : 0;
    const std::int64_t leftMs = (left + 999999) / 1000000;
    const DWORD wait = leftMs > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(leftMs);
    if (WaitForSingleObject(AsHandle(semaphore), wait) == WAIT_OBJECT_0) return true;
    if (left == 0 || MonotonicNanoseconds() >= deadline) return false;
  }
}

void WakeSemaphoreRelease(WakeSemaphore* semaphore) noexcept {
  // At count 1 the kernel refuses the unit (ERROR_TOO_MANY_POSTS) and the
  // count stays 1, which is what a release of a full wake semaphore means.
  ReleaseSemaphore(AsHandle(semaphore), 1, nullptr);
}

void WakeSemaphoreClose(WakeSemaphore* semaphore) noexcept {
  if (semaphore == nullptr) return;
  seam::backend::CountSemaphores(-1);
  CloseHandle(AsHandle(semaphore));
}

// --- Threads --------------------------------------------------------------------------------

namespace {

struct ThreadLaunch {
  ThreadProcedure mProcedure;
  void* mArgument;
  HMODULE mModule;  // this library, referenced once more for the thread
};

DWORD WINAPI ThreadStart(void* raw) {
  const ThreadLaunch launch = *static_cast<ThreadLaunch*>(raw);
  delete static_cast<ThreadLaunch*>(raw);
  launch.mProcedure(launch.mArgument);
  // The testing library's stop (platform/fault_seam.h); false elsewhere.
  static_cast<void>(QZ_TEST_STOP(ThreadLeaves));
  seam::backend::CountThreads(-1);
  // Drops the thread's reference and exits without returning here: if it was
  // the last one, the library is unloaded by a call that never comes back
  // into its code.
  FreeLibraryAndExitThread(launch.mModule, 0);
}

}  // namespace

bool StartDetachedThread(ThreadProcedure procedure, void* argument) noexcept {
  if (ShouldFail(seam::Fault::ThreadStart)) return false;
  // One more reference to the module that holds this code, taken by address,
  // for the new thread to drop as it exits.
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                          reinterpret_cast<LPCWSTR>(&StartDetachedThread), &module)) {
    return false;
  }
  auto* launch = new (std::nothrow) ThreadLaunch{procedure, argument, module};
  if (launch == nullptr) {
    FreeLibrary(module);
    return false;
  }
  seam::backend::CountThreads(+1);
  HANDLE thread = CreateThread(nullptr, 0, &ThreadStart, launch, 0, nullptr);
  if (thread == nullptr) {
    seam::backend::CountThreads(-1);
    delete launch;
    FreeLibrary(module);
    return false;
  }
  // Nobody waits for the thread by its handle; the thread lives on without it.
  CloseHandle(thread);
  return true;
}

namespace {

// The thread-end procedures and the fiber-local storage slots whose
// callbacks call them, one per watch (a thread's end runs the callbacks of the
// slots it set). Stopped before the slots are freed, because freeing one
// would call its callback for every thread that still has a value there.
constexpr int kWatches = 2;
std::atomic<ThreadEndProcedure> gThreadEndProcedure[kWatches]{};
std::atomic<bool> gThreadEndStopped{false};

// The procedure's release and acquire pair the store in WatchThreadEnd with
// the call here. The stop flag hands on no data of its own: a call that reads
// it clear overlaps the stop, a thread ending during the unload, which the
// library's owner must not let happen.
template <ThreadEndWatch kWatch>
void NTAPI CallThreadEnd(void* argument) {
  const ThreadEndProcedure procedure =
      gThreadEndProcedure[static_cast<int>(kWatch)].load(std::memory_order_acquire);
  if (argument != nullptr && procedure != nullptr &&
      !gThreadEndStopped.load(std::memory_order_acquire)) {
    procedure(argument);
  }
}

DWORD ThreadEndSlot(ThreadEndWatch watch) noexcept {
  static const DWORD partner = FlsAlloc(&CallThreadEnd<ThreadEndWatch::Partner>);
  static const DWORD heldLocks = FlsAlloc(&CallThreadEnd<ThreadEndWatch::HeldLocks>);
  return watch == ThreadEndWatch::Partner ? partner : heldLocks;
}

}  // namespace

bool WatchThreadEnd(ThreadEndWatch watch, ThreadEndProcedure procedure, void* argument) noexcept {
  // The flag and the procedure: see CallThreadEnd. The slot reaches us through
  // the compiler's guard of ThreadEndSlot.
  if (gThreadEndStopped.load(std::memory_order_acquire)) return false;
  const DWORD slot = ThreadEndSlot(watch);
  if (slot == FLS_OUT_OF_INDEXES) return false;
  gThreadEndProcedure[static_cast<int>(watch)].store(procedure, std::memory_order_release);
  return FlsSetValue(slot, argument) != FALSE;
}

void StopWatchingThreadEnds() noexcept {
  // The first call alone frees the slots.
  if (gThreadEndStopped.exchange(true, std::memory_order_acq_rel)) return;
  for (const ThreadEndWatch watch : {ThreadEndWatch::Partner, ThreadEndWatch::HeldLocks}) {
    const DWORD slot = ThreadEndSlot(watch);
    if (slot != FLS_OUT_OF_INDEXES) FlsFree(slot);
  }
}

void DescribeCodeAddress(const void* address, char* text, std::size_t size) noexcept {
  if (size == 0) return;
  HMODULE module = nullptr;
  char path[MAX_PATH];
  if (GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address), &module) == FALSE ||
      GetModuleFileNameA(module, path, MAX_PATH) == 0) {
    std::snprintf(text, size, "%p", address);
    return;
  }
  const char* name = path;
  for (const char* c = path; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/') name = c + 1;
  }
  const auto offset = static_cast<unsigned long>(static_cast<const char*>(address) -
                                                 reinterpret_cast<const char*>(module));
  std::snprintf(text, size, "%s+0x%lx", name, offset);
}

// Windows has no fork, so there is nothing to watch.
void WatchForks(const ForkProcedures& /*procedures*/) noexcept {}

int CaptureCallStack(void** frames, int count) noexcept {
  if (count <= 0) return 0;
  // Skips none: the caller finds its own frame by its return address.
  return static_cast<int>(
      CaptureStackBackTrace(0, static_cast<DWORD>(count > 62 ? 62 : count), frames, nullptr));
}

// Thread descriptions (SetThreadDescription) are not on every Windows the
// library runs on; the checked variant keeps its own copy of the name.
void SetCurrentThreadName(const char* /*name*/) noexcept {}

bool CurrentThreadName(char* text, std::size_t size) noexcept {
  if (size != 0) text[0] = '\0';
  return false;
}

std::uint32_t CurrentThreadId() noexcept {
  return static_cast<std::uint32_t>(GetCurrentThreadId());
}

void LowerThreadPriority() noexcept {
  // Failure leaves the thread at its priority, which the interface allows.
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

void YieldTimeSlice() noexcept { Sleep(0); }

void SleepNanoseconds(std::int64_t nanoseconds) noexcept {
  const std::int64_t ms = (nanoseconds + 999999) / 1000000;
  Sleep(static_cast<DWORD>(ms < 1 ? 1 : ms));
}

bool SpinningHelps() noexcept {
  // A second CPU in the process's affinity mask: the mask has more than one bit.
  static const bool helps = [] {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return false;
    return (process & (process - 1)) != 0;
  }();
  return helps;
}

std::int64_t MonotonicNanoseconds() noexcept {
  // The performance counter is monotonic and its frequency fixed at boot.
  static const std::int64_t frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return static_cast<std::int64_t>(value.QuadPart);
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  const std::int64_t ticks = counter.QuadPart;
  return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

unsigned long ProcessorCount() noexcept {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1UL;
}

// --- Fault seam: what only this backend can read -----------------------------------------------

namespace seam {
namespace {

// The kernel's own view of a semaphore, read without taking a unit. There is
// no Win32 call for it, so the test seam asks ntdll, which every process has
// loaded. Only tests call Units.
struct SemaphoreBasicInformation {
  LONG mCurrentCount;
  LONG mMaximumCount;
};
using NtQuerySemaphoreProcedure = LONG(WINAPI*)(HANDLE semaphore, int informationClass,
                                                void* information, ULONG length,
                                                ULONG* returnedLength);

NtQuerySemaphoreProcedure QuerySemaphoreProcedure() noexcept {
  static const NtQuerySemaphoreProcedure procedure = [] {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr) return NtQuerySemaphoreProcedure{nullptr};
    // A procedure's address is converted to its real type through the
    // generic FARPROC, as GetProcAddress requires.
    return reinterpret_cast<NtQuerySemaphoreProcedure>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtQuerySemaphore")));
  }();
  return procedure;
}

}  // namespace

int Units(WakeSemaphore* semaphore) noexcept {
  NtQuerySemaphoreProcedure query = QuerySemaphoreProcedure();
  if (query == nullptr) return -1;
  SemaphoreBasicInformation information{};
  constexpr int kSemaphoreBasicInformation = 0;
  if (query(AsHandle(semaphore), kSemaphoreBasicInformation, &information, sizeof information,
            nullptr) != 0) {
    return -1;
  }
  return information.mCurrentCount > 0 ? 1 : 0;
}

namespace {

// Whether critical sections count in LockCount from -1, one more for each
// Enter, the holder's further levels included (Wine, and Windows before Vista
// SP1), rather than in the bit layout of later Windows, where bit 0 clear
// means held, bit 1 clear means a waiter was woken, and the bits above hold
// the ones' complement of the number of waiters. A section held once with
// nobody waiting tells them apart: 0 in the first, -2 in the second.
bool CountingLayout() noexcept {
  static const bool counting = [] {
    CRITICAL_SECTION probe;
    InitializeCriticalSection(&probe);
    EnterCriticalSection(&probe);
    const LONG count = static_cast<volatile CRITICAL_SECTION&>(probe).LockCount;
    LeaveCriticalSection(&probe);
    DeleteCriticalSection(&probe);
    return count == 0;
  }();
  return counting;
}

}  // namespace

std::uint32_t LockSleepers(const RecursiveLockRecord& record) noexcept {
  const auto* section = static_cast<const volatile CRITICAL_SECTION*>(
      std::launder(reinterpret_cast<const CRITICAL_SECTION*>(&record)));
  const LONG count = section->LockCount;
  if (CountingLayout()) {
    // Every Enter counted, less the holder's levels: the threads waiting.
    const LONG waiters = count == -1 ? 0 : count + 1 - section->RecursionCount;
    return waiters > 0 ? static_cast<std::uint32_t>(waiters) : 0;
  }
  return static_cast<std::uint32_t>(~count) >> 2;
}

}  // namespace seam
}  // namespace qz::platform
