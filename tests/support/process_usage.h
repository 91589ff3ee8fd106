// SPDX-License-Identifier: Apache-2.0
// Test support: what the process holds as the operating system counts it:
// its threads, its address space and resident memory (Linux), its handles
// (Windows). For tests that show that threads which come and go leave
// nothing behind. Asked of the system directly, never of the library.
#pragma once

#if defined(_WIN32)
#include "support/windows_api.h"
// After <windows.h>, which it needs.
#include <tlhelp32.h>

#include <vector>
#else
#include <unistd.h>

#include <fstream>
#include <string>
#endif

#include <cstdint>

namespace qz_test {

#if defined(_WIN32)

// The threads of this process (a toolhelp snapshot), or -1 if none can be had.
inline long ProcessThreadCount() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  long count = 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

// The handles this process has open, or -1 if the system does not say.
// Wine answers GetProcessHandleCount with 0 (no process has none), so there
// this process's entries in the system's handle table are counted instead.
inline long ProcessHandleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) {
    return static_cast<long>(count);
  }
  struct HandleEntry {  // SYSTEM_HANDLE_TABLE_ENTRY_INFO
    ULONG mProcessId;
    UCHAR mObjectType;
    UCHAR mFlags;
    USHORT mHandle;
    PVOID mObject;
    ACCESS_MASK mAccess;
  };
  struct HandleTable {  // SYSTEM_HANDLE_INFORMATION
    ULONG mCount;
    HandleEntry mEntries[1];
  };
  using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  constexpr ULONG kSystemHandleInformation = 16;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004L);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return -1;
  const auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  std::vector<unsigned char> buffer(1u << 16);
  for (;;) {
    ULONG needed = 0;
    const LONG status =
        query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == kInfoLengthMismatch && buffer.size() < (1u << 28)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0) return -1;
    break;
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  const ULONG self = GetCurrentProcessId();
  long own = 0;
  for (ULONG i = 0; i < table->mCount; ++i) {
    if (table->mEntries[i].mProcessId == self) ++own;
  }
  return own;
}

#else

// The threads of this process ("Threads:" of /proc/self/status), or -1. A
// thread counts until its kernel task has exited; a joinable thread that has
// ended but was never joined does not count, though its stack stays mapped.
inline long ProcessThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      long count = -1;
      status >> count;
      return count;
    }
    std::string rest;
    std::getline(status, rest);
  }
  return -1;
}

// The first two fields of /proc/self/statm, in bytes: the whole address
// space (mapped stacks included, touched or not) and the resident part.
struct MemoryUse {
  std::uint64_t mVirtual = 0;
  std::uint64_t mResident = 0;
};

inline MemoryUse ProcessMemoryUse() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return MemoryUse{size * page, resident * page};
}

#endif

}  // namespace qz_test
