// SPDX-License-Identifier: Apache-2.0
// Test support: the vtable entry that a pointer to a virtual member function
// names, for the tests that hold the library's classes to their slot order.
//
// Under the Itanium C++ ABI (GCC and clang on Linux, mingw-w64 on Windows) a
// pointer to member function is two words, a pointer and an adjustment of
// `this`. For a virtual function the pointer holds the entry's byte offset in
// the vtable, and one of the words says "virtual" in its lowest bit:
// - on most targets (x86 among them) the pointer itself holds 1 plus the
//   offset (a function's address is never odd there);
// - on ARM, where the lowest bit of a code address selects the instruction
//   set, the adjustment holds twice the adjustment plus 1 instead, and the
//   pointer holds the plain offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qz_test {

#if defined(__aarch64__) || defined(__arm__)
inline constexpr bool kVirtualBitInAdjustment = true;
#else
inline constexpr bool kVirtualBitInAdjustment = false;
#endif

// The entry `member` names (0 is the vtable's first entry, after the offset
// to top and the type information), or -1 when it names no virtual function.
template <typename Member>
std::ptrdiff_t VtableSlot(Member member) {
  struct Representation {
    std::uintptr_t mPointer;
    std::ptrdiff_t mAdjust;
  } representation;
  static_assert(sizeof(Member) == sizeof(Representation),
                "an Itanium C++ ABI pointer to member function is two words");
  std::memcpy(&representation, &member, sizeof representation);
  const bool isVirtual = kVirtualBitInAdjustment ? (representation.mAdjust & 1) != 0
                                                 : (representation.mPointer & 1u) != 0;
  if (!isVirtual) return -1;
  const std::uintptr_t offset =
      kVirtualBitInAdjustment ? representation.mPointer : representation.mPointer - 1;
  return static_cast<std::ptrdiff_t>(offset / sizeof(void*));
}

}  // namespace qz_test
