// SPDX-License-Identifier: Apache-2.0
// The parts of the platform layer that every backend takes from the C
// runtime: the registry's storage, ending the process, the environment and
// the report of a broken invariant. The fault seam sits in front of allocation, so a test can
// make the next one fail.
#include <cstdio>
#include <cstdlib>

#include "platform/fault_seam.h"
#include "platform/invariant.h"
#include "platform/platform.h"
#include "platform/seam_backend.h"

namespace qz::platform {

// --- Process ----------------------------------------------------------------------------

// The whole process ends here, on purpose: std::exit is not safe beside
// running threads, which is the caller's to accept.
void EndProcess(int status) noexcept { std::exit(status); }  // NOLINT(concurrency-mt-unsafe)

// The line names the invariant and the step that broke it; the program stops
// there, before the broken state can hang or corrupt anything further.
void InvariantBroken(const char* name, const char* where) noexcept {
  std::fprintf(stderr, "qzthread: invariant %s broken in %s\n", name, where);
  std::abort();
}

// --- Environment ----------------------------------------------------------------------

// NOLINTNEXTLINE(concurrency-mt-unsafe): callers read each variable once
const char* EnvironmentValue(const char* name) noexcept { return std::getenv(name); }

// --- Allocation -----------------------------------------------------------------------

void* Allocate(std::size_t bytes) noexcept {
  if (seam::backend::ShouldFail(seam::Fault::Allocation)) return nullptr;
  void* memory = std::malloc(bytes);
  if (memory != nullptr) seam::backend::CountAllocations(+1);
  return memory;
}

void Free(void* memory) noexcept {
  if (memory == nullptr) return;
  seam::backend::CountAllocations(-1);
  std::free(memory);
}

}  // namespace qz::platform
