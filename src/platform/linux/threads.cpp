// SPDX-License-Identifier: Apache-2.0
// The Linux backend's threads: detached pthreads that keep the library
// loaded while they run its code, thread-end watching through a pthread key,
// the library's fork procedures through pthread_atfork, Linux thread ids
// (gettid) and nice levels; and the processors and the clock.
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/compiler.h"
#include "platform/fault_seam.h"
#include "platform/platform.h"
#include "platform/seam_backend.h"

namespace qz::platform {
namespace {

using seam::backend::ShouldFail;

// The calling thread's id, once asked for (QZ_TLS: one load, see compiler.h).
QZ_TLS std::uint32_t tThreadId;
// Whether the library started the calling thread (it runs ThreadTrampoline).
QZ_TLS bool tStartedHere;

struct ThreadLaunch {
  ThreadProcedure mProcedure;
  void* mArgument;
};

// Keeps this library loaded while a thread it started may still run its
// code. Every thread the library starts makes one of these first: a
// thread-local object whose destructor the library registers, and glibc does
// not unload a module while such a destructor is pending. The destructor runs
// after the thread's procedure has returned out of ThreadTrampoline, among
// the thread's last steps in the C runtime, when none of the library's code is
// left on its stack; only then may a dlclose that came in the meantime unmap
// the library (at the next dlclose in the process: glibc unloads an unused
// module when it next closes one).
struct ModuleHold {
  ModuleHold() noexcept = default;
  ~ModuleHold() { seam::backend::CountThreads(-1); }
  ModuleHold(const ModuleHold&) = delete;
  ModuleHold& operator=(const ModuleHold&) = delete;
};

void* ThreadTrampoline(void* raw) {
  static thread_local ModuleHold sHold;
  static_cast<void>(sHold);
  tStartedHere = true;
  ThreadLaunch launch = *static_cast<ThreadLaunch*>(raw);
  delete static_cast<ThreadLaunch*>(raw);
  launch.mProcedure(launch.mArgument);
  // The testing library's stop (platform/fault_seam.h); false elsewhere.
  static_cast<void>(QZ_TEST_STOP(ThreadLeaves));
  return nullptr;
}

// Calls the thread-end procedure of a watched thread, with its argument: the
// destructor of the watch's key. The key's value is cleared before the call,
// so a procedure that watches the thread again is called again (glibc repeats
// key destructors while values are set, up to its limit).
constexpr int kWatches = 2;
std::atomic<ThreadEndProcedure> gThreadEndProcedure[kWatches]{};
pthread_key_t gThreadEndKey[kWatches];
pthread_once_t gThreadEndKeyOnce = PTHREAD_ONCE_INIT;
std::atomic<bool> gThreadEndKeyReady{false};
std::atomic<bool> gThreadEndStopped{false};

// The procedure's release and acquire pair the store in WatchThreadEnd with
// the call here; the stop flag hands on no data of its own, and a call that
// reads it clear is one already past it (see StopWatchingThreadEnds).
template <ThreadEndWatch kWatch>
void CallThreadEnd(void* argument) {
  const ThreadEndProcedure procedure =
      gThreadEndProcedure[static_cast<int>(kWatch)].load(std::memory_order_acquire);
  if (procedure != nullptr && !gThreadEndStopped.load(std::memory_order_acquire)) {
    procedure(argument);
  }
}

void CreateThreadEndKeys() {
  if (pthread_key_create(&gThreadEndKey[0], &CallThreadEnd<ThreadEndWatch::Partner>) != 0) return;
  if (pthread_key_create(&gThreadEndKey[1], &CallThreadEnd<ThreadEndWatch::HeldLocks>) != 0) {
    pthread_key_delete(gThreadEndKey[0]);
    return;
  }
  // Release: pairs with the acquire in StopWatchingThreadEnds, which reads
  // gThreadEndKey without going through pthread_once.
  gThreadEndKeyReady.store(true, std::memory_order_release);
}

// The library's fork procedures (WatchForks), registered once. Written
// before pthread_atfork is called and never again, so the calls below, which
// pthread_atfork orders after the registration, read them as written.
ForkProcedures gForkProcedures{};
std::atomic<bool> gForksWatched{false};

void PrepareFork() { gForkProcedures.mPrepare(); }

void ParentAfterFork() { gForkProcedures.mParent(); }

void ChildAfterFork() {
  // The child's only thread is the one that forked, under an id of its own;
  // of the threads the library started, at most it is left.
  tThreadId = 0;
  seam::backend::SetThreadsInChild(tStartedHere ? 1 : 0);
  gForkProcedures.mChild();
}

}  // namespace

bool StartDetachedThread(ThreadProcedure procedure, void* argument) noexcept {
  if (ShouldFail(seam::Fault::ThreadStart)) return false;
  auto* launch = new (std::nothrow) ThreadLaunch{procedure, argument};
  if (launch == nullptr) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete launch;
    return false;
  }
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Counted before it exists, so that the count never misses a thread that
  // runs; the thread's ModuleHold takes it off again.
  seam::backend::CountThreads(+1);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, &ThreadTrampoline, launch);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    seam::backend::CountThreads(-1);
    delete launch;
    return false;
  }
  return true;
}

bool WatchThreadEnd(ThreadEndWatch watch, ThreadEndProcedure procedure, void* argument) noexcept {
  // The flag and the procedure: see CallThreadEnd. The keys reach us through
  // pthread_once, which orders their creation before our use.
  if (gThreadEndStopped.load(std::memory_order_acquire)) return false;
  pthread_once(&gThreadEndKeyOnce, &CreateThreadEndKeys);
  if (!gThreadEndKeyReady.load(std::memory_order_acquire)) return false;
  const int index = static_cast<int>(watch);
  gThreadEndProcedure[index].store(procedure, std::memory_order_release);
  return pthread_setspecific(gThreadEndKey[index], argument) == 0;
}

void StopWatchingThreadEnds() noexcept {
  // No thread-end procedure starts after this: the flag stops the calls that
  // glibc has already begun for threads ending right now, and deleting the
  // keys stops the rest. (A call already past the flag finishes; its thread
  // ends at the very moment of the unload, which its owner must not let
  // happen, as with any code of the library a thread still runs.) The first
  // call alone deletes them.
  if (gThreadEndStopped.exchange(true, std::memory_order_acq_rel)) return;
  if (gThreadEndKeyReady.load(std::memory_order_acquire)) {
    for (pthread_key_t key : gThreadEndKey) pthread_key_delete(key);
  }
}

void WatchForks(const ForkProcedures& procedures) noexcept {
  // The first caller registers; a caller that comes at the same time returns
  // at once, its procedures being the same. Relaxed: the flag guards nothing
  // but the registration itself, which pthread_atfork orders for fork().
  if (gForksWatched.exchange(true, std::memory_order_relaxed)) return;
  gForkProcedures = procedures;
  // Fails only for want of memory; forks then go unwatched, as before.
  static_cast<void>(pthread_atfork(&PrepareFork, &ParentAfterFork, &ChildAfterFork));
}

std::uint32_t CurrentThreadId() noexcept {
  if (tThreadId == 0) tThreadId = static_cast<std::uint32_t>(syscall(SYS_gettid));
  return tThreadId;
}

void LowerThreadPriority() noexcept {
  // On Linux each thread has its own nice value, addressed by its thread id.
  const auto tid = static_cast<id_t>(CurrentThreadId());
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, tid);
  if (nice == -1 && errno != 0) return;
  if (nice < 19) setpriority(PRIO_PROCESS, tid, nice + 1);
}

void YieldTimeSlice() noexcept { sched_yield(); }

void SleepNanoseconds(std::int64_t nanoseconds) noexcept {
  timespec span{static_cast<time_t>(nanoseconds / 1000000000),
                static_cast<long>(nanoseconds % 1000000000)};
  // A signal cuts the sleep short; the callers poll, so that is harmless.
  nanosleep(&span, nullptr);
}

// --- Code addresses --------------------------------------------------------------------

void DescribeCodeAddress(const void* address, char* text, std::size_t size) noexcept {
  if (size == 0) return;
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    std::snprintf(text, size, "%p", address);
    return;
  }
  const char* const slash = std::strrchr(info.dli_fname, '/');
  const char* const module = slash != nullptr ? slash + 1 : info.dli_fname;
  const auto offset = static_cast<unsigned long>(static_cast<const char*>(address) -
                                                 static_cast<const char*>(info.dli_fbase));
  if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    const auto inFunction = static_cast<unsigned long>(static_cast<const char*>(address) -
                                                       static_cast<const char*>(info.dli_saddr));
    // The C++ name as written (RunJob(int)), or the symbol as it is when it
    // is not a mangled one.
    int status = 0;
    char* const demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    const char* const function = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    std::snprintf(text, size, "%s+0x%lx (%s+0x%lx)", module, offset, function, inFunction);
    std::free(demangled);  // NOLINT(cppcoreguidelines-no-malloc): __cxa_demangle's malloc
  } else {
    std::snprintf(text, size, "%s+0x%lx", module, offset);
  }
}

int CaptureCallStack(void** frames, int count) noexcept {
  // backtrace loads the unwinder at its first call, which allocates: done
  // once here, so that a later capture (inside a report, with the library's
  // locks held) only unwinds.
  static const bool sWarmedUp = [] {
    void* frame = nullptr;
    return backtrace(&frame, 1) >= 0;
  }();
  static_cast<void>(sWarmedUp);
  return count > 0 ? backtrace(frames, count) : 0;
}

void SetCurrentThreadName(const char* name) noexcept {
  // The kernel keeps 15 characters and a zero; a longer name is cut here
  // rather than refused (pthread_setname_np fails with ERANGE on it).
  char cut[16];
  std::snprintf(cut, sizeof cut, "%s", name);
  static_cast<void>(pthread_setname_np(pthread_self(), cut));
}

bool CurrentThreadName(char* text, std::size_t size) noexcept {
  if (size == 0) return false;
  char name[16] = "";
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    text[0] = '\0';
    return false;
  }
  std::snprintf(text, size, "%s", name);
  return true;
}

// --- Processors and time -----------------------------------------------------------------

unsigned long ProcessorCount() noexcept {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned long>(count) : 1UL;
}

bool SpinningHelps() noexcept {
  // Spinning helps only when the thread we wait for can run at the same time,
  // which needs a second CPU in the process's affinity mask.
  static const bool sHelps = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    return CPU_COUNT(&set) > 1;
  }();
  return sHelps;
}

std::int64_t MonotonicNanoseconds() noexcept {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace qz::platform
