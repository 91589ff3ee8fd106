// The parts of the platform layer that every backend takes from the C
// runtime: the registry's storage and ending the process. The fault seam sits
// in front of allocation, so a test can make the next one fail.
#include <cstdlib>

#include "platform/fault_seam.h"
#include "platform/platform.h"
#include "platform/seam_backend.h"

namespace qz::platform {

// --- Process ----------------------------------------------------------------------------

// The whole process ends here, on purpose: std::exit is not safe beside
// running threads, which is the caller's to accept.
void EndProcess(int status) noexcept { std::exit(status); }  // NOLINT(concurrency-mt-unsafe)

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
