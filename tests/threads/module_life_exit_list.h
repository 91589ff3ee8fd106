// SPDX-License-Identifier: Apache-2.0
// The module-life test's window on the exit lists of loaded modules.
//
// The test program defines __cxa_atexit itself and exports it, so every
// module it loads registers its static destructions here first. While a
// capture is on, each registration is recorded and registered in turn with a
// wrapper that notes when, relative to the others, the destruction ran, and
// what the library's own live counts were right after it. The real exit list
// still runs them: at dlclose for a module's own registrations, latest first.
#pragma once

#include <vector>

namespace qz_module_life {

struct Registration {
  void (*mFunc)(void*);
  void* mArg;
  const void* mModuleBase;  // load address of the module that registered it
  int mRunOrder;            // -1 until run; then 0, 1, 2, ... across all runs
  long mSemaphoresAfter;    // the library's live wake semaphores after the run
  long mAllocationsAfter;   // the library's live allocations after the run
};

using CountFn = long (*)();

// Starts recording (RecordedBy then shows only what comes from now on); `semaphores` and
// `allocations` are read after every recorded destruction while set.
void BeginCapture();
void SetCounters(CountFn semaphores, CountFn allocations);
void EndCapture();
// The registrations recorded so far by the module loaded at `base`, in the
// order they were made.
std::vector<Registration> RecordedBy(const void* base);

}  // namespace qz_module_life
