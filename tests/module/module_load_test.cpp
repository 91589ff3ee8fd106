// SPDX-License-Identifier: Apache-2.0
// The module's life: the library is loaded with the probe that links it and
// unloaded with it, and each load starts from freshly built static objects.
// At unload the partner registry (built at the first adoption) is destroyed
// and closes its partners' wake semaphores.
//
// This program does not link qzthread: the library enters the process only
// with the probe.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "support/module_loader.h"
#include "support/windows_api.h"

namespace {

using qz_test::IsModuleLoaded;
using qz_test::LoadedModule;

// The probe's functions, found by name after each load.
struct Probe {
  explicit Probe(const LoadedModule& module)
      : mAdopt(module.Find<bool (*)()>("qz_probe_adopt")),
        mHasPartner(module.Find<bool (*)()>("qz_probe_has_partner")),
        mPartnerCount(module.Find<std::int32_t (*)()>("qz_probe_partner_count")),
        mPartnerSemaphore(module.Find<void* (*)()>("qz_probe_partner_semaphore")),
        mLiveSemaphores(module.Find<long (*)()>("qz_probe_live_semaphores")) {}

  bool Complete() const {
    return mAdopt != nullptr && mHasPartner != nullptr && mPartnerCount != nullptr &&
           mPartnerSemaphore != nullptr && mLiveSemaphores != nullptr;
  }

  bool (*mAdopt)();
  bool (*mHasPartner)();
  std::int32_t (*mPartnerCount)();
  void* (*mPartnerSemaphore)();
  long (*mLiveSemaphores)();
};

#if defined(_WIN32)
bool HandleIsOpen(void* handle) {
  DWORD flags = 0;
  return GetHandleInformation(static_cast<HANDLE>(handle), &flags) != FALSE;
}
#endif

// What one load of the library looks like from a fresh start: no partner
// anywhere, nothing live; adopting two threads registers two partners.
// Returns the main thread's partner's wake semaphore.
void* AdoptTwoThreads(const Probe& probe) {
  EXPECT_FALSE(probe.mHasPartner());
  EXPECT_EQ(probe.mPartnerCount(), 0);
  EXPECT_EQ(probe.mLiveSemaphores(), 0);

  EXPECT_TRUE(probe.mAdopt());
  EXPECT_TRUE(probe.mHasPartner());
  bool otherAdopted = false;
  std::thread([&] { otherAdopted = probe.mAdopt(); }).join();
  EXPECT_TRUE(otherAdopted);
  EXPECT_EQ(probe.mPartnerCount(), 2);
  EXPECT_EQ(probe.mLiveSemaphores(), 2);  // one per partner, kept until unload
  return probe.mPartnerSemaphore();
}

TEST(ModuleLife, UnloadDestroysThePartnerRegistryAndALoadStartsAfresh) {
  ASSERT_FALSE(IsModuleLoaded(QZ_LIBRARY_FILE_NAME)) << "this program must not link the library";

  for (int load = 1; load <= 2; ++load) {
    SCOPED_TRACE("load " + std::to_string(load));
    LoadedModule module(QZ_PROBE_PATH);
    ASSERT_TRUE(module.Loaded()) << QZ_PROBE_PATH;
    ASSERT_TRUE(IsModuleLoaded(QZ_LIBRARY_FILE_NAME));
    const Probe probe(module);
    ASSERT_TRUE(probe.Complete());

    void* semaphore = AdoptTwoThreads(probe);
    ASSERT_NE(semaphore, nullptr);
#if defined(_WIN32)
    EXPECT_TRUE(HandleIsOpen(semaphore));
#endif

    module.Unload();
    EXPECT_FALSE(IsModuleLoaded(QZ_LIBRARY_FILE_NAME));
#if defined(_WIN32)
    // The registry's destruction at unload deleted the partners, and each
    // partner closed its kernel semaphore.
    EXPECT_FALSE(HandleIsOpen(semaphore));
#endif
  }
}

}  // namespace
