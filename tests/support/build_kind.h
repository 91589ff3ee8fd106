// SPDX-License-Identifier: Apache-2.0
// Test support: what kind of build the tests run in, for the few tests that
// start so many threads that they must start fewer where a thread costs much
// more: under a sanitizer, which keeps its own record of every thread and
// of the memory it touches, in the Windows build, whose tests run under
// Wine, where every thread start and end is a round trip to the Wine server,
// and under an emulator, which runs every instruction several times slower.
#pragma once

#include "support/emulator.h"

namespace qz_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QZ_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QZ_TEST_SANITIZED 1
#endif
#endif

#if defined(QZ_TEST_SANITIZED)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

#if defined(_WIN32)
inline constexpr bool kWindowsBuild = true;
#else
inline constexpr bool kWindowsBuild = false;
#endif

// `native` in a plain native build, `slow` under a sanitizer, Wine or an
// emulator.
inline long ScaledCount(long native, long slow) {
  return kSanitizedBuild || kWindowsBuild || UnderEmulator() ? slow : native;
}

}  // namespace qz_test
