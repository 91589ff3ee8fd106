// SPDX-License-Identifier: Apache-2.0
// Opaque storage for the operating-system objects that qzthread's classes
// embed. The records are filled and read only by the library's platform layer;
// applications never look inside them. Keeping them opaque keeps every OS
// header out of the public headers.
#pragma once

namespace qz::platform {

// Room for one recursive critical section. 40 bytes with 8-byte alignment hold
// the Linux backend's lock, and a 32-bit Windows CRITICAL_SECTION with the
// word that says whether it is initialised yet; each backend checks that its
// lock fits with a static_assert. All zero bytes are a free lock on every
// backend, so a lock's constexpr constructor only zero-fills its record.
struct RecursiveLockRecord {
  alignas(8) unsigned char mBytes[40];
};

// A wake semaphore, known to the library only by its handle.
struct WakeSemaphore;

}  // namespace qz::platform
