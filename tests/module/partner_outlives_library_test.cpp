// SPDX-License-Identifier: Apache-2.0
// A thread that the library did not start adopts a partner and outlives the
// library: the library is unloaded (its last dlclose or FreeLibrary), or the
// process has begun to exit and the library's static objects are destroyed,
// while the thread still runs; then the thread ends. The library watches an
// adopted thread's end, to give its partner back to the registry; that watch
// must end with the registry, or the thread's end calls into unloaded code
// (a crash) or into the destroyed registry (a use after free, which
// AddressSanitizer reports). Each case runs in a process of its own that
// must end normally, so that a crash fails the case, not the test program.
//
// This program does not link qzthread: the library enters the process only
// with the probe.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "support/emulator.h"
#include "support/latch.h"
#include "support/module_loader.h"

namespace {

using qz_test::Latch;
using qz_test::LoadedModule;

// What a case's own process ends with when a step before the one under test
// failed; 0 when the thread ended and nothing crashed.
enum CaseStatus : int {
  kEndedCleanly = 0,
  kLibraryAlreadyLoaded = 10,
  kProbeNotLoaded = 11,
  kProbeIncomplete = 12,
  kAdoptionFailed = 13,
  kLibraryStillLoaded = 14,
};

// A thread that adopts a partner through the probe, then waits, outside the
// library's code, until it is let go, and ends.
class AdoptedThread {
 public:
  explicit AdoptedThread(bool (*adopt)())
      : mThread([this, adopt] {
          mAdopted = adopt();
          mAdoptionDone.count_down();
          mLetGo.wait();
        }) {}
  AdoptedThread(const AdoptedThread&) = delete;
  AdoptedThread& operator=(const AdoptedThread&) = delete;

  // Whether the thread has a partner; waits for its adoption.
  bool Adopted() {
    mAdoptionDone.wait();
    return mAdopted;
  }
  // Lets the thread end, and waits until it has.
  void End() {
    mLetGo.count_down();
    mThread.join();
  }

 private:
  bool mAdopted = false;
  Latch mAdoptionDone{1};
  Latch mLetGo{1};
  std::thread mThread;  // last: the fields above exist before it runs
};

// Loads the probe, whose library the calling process must not hold yet, and
// finds its adoption; ends the process with a status of CaseStatus if either
// fails.
bool (*LoadProbe(LoadedModule& module))() {
  if (!module.Loaded()) std::exit(kProbeNotLoaded);
  const auto adopt = module.Find<bool (*)()>("qz_probe_adopt");
  if (adopt == nullptr) std::exit(kProbeIncomplete);
  return adopt;
}

// The library is unloaded while the adopted thread lives; then it ends.
[[noreturn]] void UnloadThenEnd() {
  if (qz_test::IsModuleLoaded(QZ_LIBRARY_FILE_NAME)) std::exit(kLibraryAlreadyLoaded);
  LoadedModule module(QZ_PROBE_PATH);
  AdoptedThread thread(LoadProbe(module));
  if (!thread.Adopted()) std::exit(kAdoptionFailed);
  module.Unload();
  if (qz_test::IsModuleLoaded(QZ_LIBRARY_FILE_NAME)) std::exit(kLibraryStillLoaded);
  thread.End();
  std::exit(kEndedCleanly);
}

AdoptedThread* gOutlivingThread = nullptr;

// The process exits while the adopted thread lives: its exit handlers, the
// library's static destructors among them, run; then this one, registered
// before the library built its registry and so run after the registry's
// destruction (on ELF systems every exit handler is on the one list, run
// latest first; a Windows DLL destroys its objects later, as the process
// ends, so there the thread ends beside the registry), ends the thread.
void EndTheOutlivingThread() { gOutlivingThread->End(); }

[[noreturn]] void ExitThenEnd() {
  if (qz_test::IsModuleLoaded(QZ_LIBRARY_FILE_NAME)) std::exit(kLibraryAlreadyLoaded);
  if (std::atexit(&EndTheOutlivingThread) != 0) std::abort();
  // Never unloaded: the exit destroys the library's static objects.
  auto* module = new LoadedModule(QZ_PROBE_PATH);
  gOutlivingThread = new AdoptedThread(LoadProbe(*module));
  if (!gOutlivingThread->Adopted()) std::exit(kAdoptionFailed);
  std::exit(kEndedCleanly);
}

class PartnerOutlivesTheLibrary : public ::testing::Test {
 protected:
  void SetUp() override { qz_test::UseDeathTestStyleForThreads(); }
};

TEST_F(PartnerOutlivesTheLibrary, AThreadThatEndsAfterTheUnloadEndsCleanly) {
  EXPECT_EXIT(UnloadThenEnd(), ::testing::ExitedWithCode(kEndedCleanly), "");
}

TEST_F(PartnerOutlivesTheLibrary, AThreadThatEndsAfterTheExitDestroyedTheLibraryEndsCleanly) {
  EXPECT_EXIT(ExitThenEnd(), ::testing::ExitedWithCode(kEndedCleanly), "");
}

}  // namespace
