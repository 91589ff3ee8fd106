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

#if defined(__SANITIZE_THREAD__)
#define QZ_TEST_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QZ_TEST_THREAD_SANITIZED 1
#endif
#endif

// Whether ThreadSanitizer sees Lock and ReadWriteLock as mutexes: under the
// sanitizer with the library's reports to it (the tsan preset; the
// tsan-atomics library reports nothing). Its deadlock detector then keeps,
// for each thread, the mutexes it took and has not unlocked itself, so a
// share or Lock that another thread gives back stays in its taker's record
// (platform/sanitizer_hooks.h), which holds 64 at most.
#if defined(QZ_TEST_THREAD_SANITIZED) && !defined(QZ_TEST_NO_TSAN_ANNOTATIONS)
inline constexpr bool kSanitizerSeesMutexes = true;
#else
inline constexpr bool kSanitizerSeesMutexes = false;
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
