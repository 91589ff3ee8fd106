// SPDX-License-Identifier: Apache-2.0
// The module's life: a module that links the library may be unloaded as soon
// as the light threads it started are done. WaitDone returns once the work has
// returned and the light thread is marked done, while the operating-system
// thread behind it may still be on its way out of the library's code (out of
// the thread entry and the platform layer's start routine); the library must
// stay mapped until that thread has left it, or the unload pulls the code out
// from under the thread and the process dies (SIGSEGV, or an access violation
// on Windows). Every thread the library starts holds the library for that:
// on Linux by a thread-local destructor it registers, on Windows by a module
// reference it drops as it exits.
//
// The test holds such a thread in that window on every run, at the testing
// library's stop where the thread's procedure has returned and it is about to
// leave the library's code: the thread calls a function of this program
// there, which waits while the test unloads the probe (and with it the
// library). The library must still be loaded then, and the thread must get out
// of it and end once it is let go. Without the thread's hold the library is
// gone at the unload; the test then leaves the thread waiting in this
// program's code, where it does no harm, instead of sending it back into
// unmapped code.
//
// This program does not link qzthread: the library enters the process only
// with the probe, and leaves with it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/module_loader.h"
#include "support/wait_until.h"

#if defined(_WIN32)
#include "support/windows_api.h"
#else
#include <pthread.h>
#endif

namespace {

using qz_test::IsModuleLoaded;
using qz_test::LoadedModule;
using qz_test::WaitUntil;

// Rounds of load, held thread, unload: the second loads the probe again
// while the library may still be in the process, kept by the first round's
// thread until the next unload.
constexpr int kRounds = 2;

// --- The held thread, in this program's code -------------------------------------------------

std::atomic<bool> gHeld{false};
std::atomic<bool> gLetGo{false};
std::atomic<bool> gEnded{false};

#if defined(_WIN32)

HANDLE gHeldThread = nullptr;

// Keeps a handle of the calling thread, signalled when it has ended.
void WatchThisThreadsEnd() { gHeldThread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()); }

bool HeldThreadEnded() {
  if (gHeldThread == nullptr || WaitForSingleObject(gHeldThread, 0) != WAIT_OBJECT_0) return false;
  CloseHandle(gHeldThread);
  gHeldThread = nullptr;
  return true;
}

#else

// A key of this program's own, whose destructor runs among the thread's last
// steps: after the thread-local destructors, the library's hold among them.
pthread_key_t gEndKey;

void RecordThreadEnd(void* /*value*/) { gEnded.store(true, std::memory_order_release); }

void WatchThisThreadsEnd() {
  static const bool sKeyMade = pthread_key_create(&gEndKey, &RecordThreadEnd) == 0;
  if (sKeyMade) pthread_setspecific(gEndKey, &gEnded);
}

bool HeldThreadEnded() { return gEnded.load(std::memory_order_acquire); }

#endif

// What the library's thread calls at the stop: it waits here, in code that
// stays mapped, until the test lets it go back into the library's.
void HoldLeavingThread(void* /*context*/) {
  WatchThisThreadsEnd();
  gHeld.store(true, std::memory_order_release);
  while (!gLetGo.load(std::memory_order_acquire)) std::this_thread::yield();
}

// --- The test -------------------------------------------------------------------------------

TEST(ModuleUnload, KeepsTheLibraryWhileALightThreadThatIsDoneLeavesIt) {
  ASSERT_FALSE(IsModuleLoaded(QZ_LIBRARY_FILE_NAME)) << "this program must not link the library";
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    gHeld.store(false);
    gLetGo.store(false);
    gEnded.store(false);

    LoadedModule module(QZ_PROBE_PATH);
    ASSERT_TRUE(module.Loaded()) << QZ_PROBE_PATH;
    const auto stopNext =
        module.Find<void (*)(void (*)(void*), void*)>("qz_probe_stop_next_thread_leaving");
    const auto run = module.Find<bool (*)(int)>("qz_probe_run_light_threads");
    ASSERT_NE(stopNext, nullptr);
    ASSERT_NE(run, nullptr);
    stopNext(&HoldLeavingThread, nullptr);
    ASSERT_TRUE(run(1)) << "the light thread started and is done";
    ASSERT_TRUE(WaitUntil([] { return gHeld.load(std::memory_order_acquire); }))
        << "the light thread's thread reached the stop on its way out";

    module.Unload();
    // Left waiting if the library went: its way back is into unmapped code.
    ASSERT_TRUE(IsModuleLoaded(QZ_LIBRARY_FILE_NAME))
        << "the library was unloaded while a thread it started was still in its code";
    gLetGo.store(true, std::memory_order_release);
    ASSERT_TRUE(WaitUntil(HeldThreadEnded)) << "the held thread left the library and ended";
  }
}

}  // namespace
