// SPDX-License-Identifier: Apache-2.0
// The interface between the module-life test and its helper module. The test
// program does not link qzthread: it opens the library and the helper with
// dlopen, and reaches the helper only through these C functions.
#pragma once

#include <cstdint>

namespace qz_module_life {

inline constexpr int kMaxWorkers = 8;

// What the library looks like right after load, before anything is used.
struct FreshState {
  bool mInitFlag;           // QzThreadMgr::sThreadListInit
  bool mListEmpty;          // sThreadList holds no node
  bool mCallerHasPartner;   // the calling thread has a light thread
  const void* mThreadList;  // &QzThreadMgr::sThreadList, as the helper sees it
};

// What using the library from several threads did.
struct Use {
  int mAdopted;           // threads (callers and workers) that got a partner
  int mLightThreadsDone;  // light threads that ran, were waited for and were done
  int mFoundByName;       // light threads that found their worker's node by name
  int mKills;             // ThreadKill overrides run by RemoveThread
  bool mInitFlag;         // sThreadListInit after Init
  bool mListEmpty;        // sThreadList empty again at the end
  const void* mRegistry;  // the partner registry's address
  int mRegistryEntries;   // entries in it
  std::uint32_t mLightThreadIds[kMaxWorkers];  // OS ids of the light threads' threads
};

}  // namespace qz_module_life

extern "C" {
using QzModuleFreshStateFn = void (*)(qz_module_life::FreshState*);
using QzModuleUseFn = void (*)(int workers, qz_module_life::Use*);
}
