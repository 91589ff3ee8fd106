// SPDX-License-Identifier: Apache-2.0
// The module's life, for real: this program does not link qzthread. It opens
// the built library with dlopen, uses it from several threads through a
// helper module, closes it with dlclose, and watches on the exit list what
// the module built and in which order it was destroyed; then it does it all
// again in the same process.
//
// Expected, per load: at load the library registers exactly two destructions,
// sThreadList's and then the private manager object's; the partner registry
// registers a third at the first adoption; at unload they run latest first,
// and after the registry's run no wake semaphore and no allocation of the
// library is left. After dlclose the library is gone from the process.
#include "threads/module_life.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/wait_until.h"
#include "threads/module_life_exit_list.h"

namespace {

namespace life = qz_module_life;
using qz_test::WaitUntil;

constexpr const char* kLibrary = QZ_LIBRARY_PATH;
constexpr const char* kHelper = QZ_HELPER_PATH;
constexpr int kWorkers = 4;

// Mangled names of what the test looks up in the library.
constexpr const char* kThreadListSymbol = "_ZN11QzThreadMgr11sThreadListE";
constexpr const char* kManagerDestructorSymbol = "_ZN11QzThreadMgrD1Ev";
constexpr const char* kLiveSemaphoresSymbol = "_ZN2qz8platform4seam14LiveSemaphoresEv";
constexpr const char* kLiveAllocationsSymbol = "_ZN2qz8platform4seam15LiveAllocationsEv";

template <typename Fn>
Fn Lookup(void* module, const char* name) {
  void* symbol = dlsym(module, name);
  EXPECT_NE(symbol, nullptr) << name << ": " << dlerror();
  Fn fn = nullptr;
  static_assert(sizeof fn == sizeof symbol);
  std::memcpy(&fn, &symbol, sizeof fn);
  return fn;
}

bool Loaded(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);  // NOLOAD took a reference of its own
  return true;
}

const void* ModuleBaseOf(const void* address) {
  Dl_info info{};
  return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

void LoadUseUnload(int cycle) {
  SCOPED_TRACE("load " + std::to_string(cycle + 1));
  ASSERT_FALSE(Loaded(kLibrary)) << "the library must start out not loaded";

  // Load: exactly two registrations, sThreadList's, then the private manager's.
  life::BeginCapture();
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  void* const threadList = dlsym(library, kThreadListSymbol);
  ASSERT_NE(threadList, nullptr);
  const void* const base = ModuleBaseOf(threadList);
  auto managerDestructor = Lookup<void (*)(void*)>(library, kManagerDestructorSymbol);
  life::SetCounters(Lookup<life::CountFn>(library, kLiveSemaphoresSymbol),
                    Lookup<life::CountFn>(library, kLiveAllocationsSymbol));
  {
    const auto atLoad = life::RecordedBy(base);
    ASSERT_EQ(atLoad.size(), 2u);
    EXPECT_EQ(atLoad[0].mArg, threadList) << "sThreadList is built first";
    EXPECT_EQ(atLoad[1].mFunc, managerDestructor) << "then a manager object";
    EXPECT_NE(atLoad[1].mArg, threadList);
    EXPECT_EQ(ModuleBaseOf(atLoad[1].mArg), base) << "the manager object is the module's own";
  }

  // The helper links the library and shares this loaded copy of it.
  void* helper = dlopen(kHelper, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(helper, nullptr) << dlerror();
  auto freshState = Lookup<QzModuleFreshStateFn>(helper, "qz_module_fresh_state");
  auto use = Lookup<QzModuleUseFn>(helper, "qz_module_use");
  ASSERT_TRUE(freshState != nullptr && use != nullptr);

  life::FreshState fresh{};
  freshState(&fresh);
  EXPECT_EQ(fresh.mThreadList, threadList) << "the helper uses the same copy";
  EXPECT_FALSE(fresh.mInitFlag) << "Init is not run at load";
  EXPECT_TRUE(fresh.mListEmpty);
  EXPECT_FALSE(fresh.mCallerHasPartner) << "no light thread survives an unload";
  EXPECT_EQ(life::RecordedBy(base).size(), 2u) << "nothing else is built before first use";

  // Use: this thread and the workers adopt partners, each worker starts and
  // waits for a light thread, and all of them use sThreadList.
  life::Use used{};
  use(kWorkers, &used);
  EXPECT_TRUE(used.mInitFlag);
  EXPECT_EQ(used.mAdopted, kWorkers + 1);
  EXPECT_EQ(used.mLightThreadsDone, kWorkers);
  EXPECT_EQ(used.mFoundByName, kWorkers);
  EXPECT_EQ(used.mKills, kWorkers);
  EXPECT_TRUE(used.mListEmpty);
  EXPECT_EQ(used.mRegistryEntries, kWorkers + 1);
  const auto afterUse = life::RecordedBy(base);
  ASSERT_EQ(afterUse.size(), 3u) << "the partner registry is built once, at first use";
  EXPECT_EQ(afterUse[2].mArg, used.mRegistry);

  // A light thread is done before its OS thread has left the library's code;
  // unloading is safe only once those threads are gone.
  for (int i = 0; i < kWorkers; ++i) {
    const std::string task = "/proc/self/task/" + std::to_string(used.mLightThreadIds[i]);
    ASSERT_TRUE(WaitUntil([&] { return !std::filesystem::exists(task); })) << task;
  }

  ASSERT_EQ(dlclose(helper), 0) << dlerror();
  EXPECT_TRUE(Loaded(kLibrary)) << "our own handle still holds the library";

  // Unload: latest first, and the registry leaves nothing behind.
  ASSERT_EQ(dlclose(library), 0) << dlerror();
  life::EndCapture();
  EXPECT_FALSE(Loaded(kLibrary)) << "dlclose did not unload the library";
  Dl_info info{};
  EXPECT_EQ(dladdr(threadList, &info), 0) << "the library's pages are still mapped";

  const auto ran = life::RecordedBy(base);
  ASSERT_EQ(ran.size(), 3u);
  for (const auto& r : ran) EXPECT_GE(r.mRunOrder, 0) << "a registered destruction did not run";
  EXPECT_LT(ran[2].mRunOrder, ran[1].mRunOrder) << "the registry goes before the manager object";
  EXPECT_LT(ran[1].mRunOrder, ran[0].mRunOrder) << "the manager object goes before sThreadList";
  EXPECT_EQ(ran[2].mSemaphoresAfter, 0) << "a partner's wake semaphore outlived the registry";
  EXPECT_EQ(ran[2].mAllocationsAfter, 0) << "memory of the library outlived the registry";
}

TEST(ModuleLife, LoadsUsesAndUnloadsTwiceDestroyingWhatItBuiltLatestFirst) {
  for (int cycle = 0; cycle < 2; ++cycle) {
    LoadUseUnload(cycle);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
