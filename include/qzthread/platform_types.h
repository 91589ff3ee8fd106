// Opaque storage for the operating-system objects that qzthread's classes
// embed. The records are filled and read only by the library's platform layer;
// applications never look inside them. Keeping them opaque keeps every OS
// header out of the public headers.
#pragma once

namespace qz::platform {

// Room for one recursive critical section. 40 bytes with 8-byte alignment hold
// a Windows CRITICAL_SECTION on 32- and 64-bit targets and the Linux backend's
// lock; each backend checks that its lock fits with a static_assert.
struct RecursiveLockRecord {
  alignas(8) unsigned char mBytes[40];
};

// A wake semaphore, known to the library only by its handle.
struct WakeSemaphore;

}  // namespace qz::platform
