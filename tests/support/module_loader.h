// SPDX-License-Identifier: Apache-2.0
// Test support: loading and unloading a shared library at run time, with the
// platform's own calls (LoadLibrary/FreeLibrary on Windows, dlopen/dlclose
// elsewhere), and asking whether a library is in the process at all.
#pragma once

#include <string>

#if defined(_WIN32)
#include "support/windows_api.h"
#else
#include <dlfcn.h>
#endif

namespace qz_test {

class LoadedModule {
 public:
  // Loads the library at `path` (a bare file name is searched for as the
  // platform searches for libraries). Loaded() is false if that failed.
  explicit LoadedModule(const std::string& path) noexcept {
#if defined(_WIN32)
    mHandle = LoadLibraryA(path.c_str());
#else
    mHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
  }
  ~LoadedModule() { Unload(); }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool Loaded() const noexcept { return mHandle != nullptr; }

  // The exported function `name` as a `Function` pointer, or null.
  template <typename Function>
  Function Find(const char* name) const noexcept {
    if (mHandle == nullptr) return nullptr;
#if defined(_WIN32)
    // Converted through the generic procedure type, as GetProcAddress requires.
    return reinterpret_cast<Function>(
        reinterpret_cast<void (*)()>(GetProcAddress(static_cast<HMODULE>(mHandle), name)));
#else
    return reinterpret_cast<Function>(dlsym(mHandle, name));
#endif
  }

  // Drops this reference; the library is unmapped when it was the last one.
  void Unload() noexcept {
    if (mHandle == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(mHandle));
#else
    dlclose(mHandle);
#endif
    mHandle = nullptr;
  }

 private:
  void* mHandle = nullptr;
};

// Whether a library of that file name is loaded in this process now, without
// loading it.
inline bool IsModuleLoaded(const std::string& fileName) noexcept {
#if defined(_WIN32)
  return GetModuleHandleA(fileName.c_str()) != nullptr;
#else
  void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
#endif
}

}  // namespace qz_test
