// SPDX-License-Identifier: Apache-2.0
// Internal header, not installed.
//
// The compiler's spellings that the library's code uses, in one place. GCC
// and clang (mingw-w64's GCC among them) take them all.
#pragma once

// Thread-local data reached with one load relative to the thread pointer (%fs
// on x86-64, TPIDR_EL0 on aarch64), with no call to the C library's TLS
// lookup, also in a library opened with dlopen: the C library keeps static
// TLS room for such small needs.
// (mingw-w64 has no such model: there it is the toolchain's thread_local.)
#if defined(_WIN32)
#define QZ_TLS thread_local
#else
#define QZ_TLS __attribute__((tls_model("initial-exec"))) thread_local
#endif

// Branch weights for the fast paths: the uncontended case is the likely one.
#define QZ_LIKELY(condition) __builtin_expect(!!(condition), 1)
#define QZ_UNLIKELY(condition) __builtin_expect(!!(condition), 0)

// A contended or rare path kept out of its caller, so that the caller stays a
// leaf function of a few instructions; QZ_COLD_PATH also moves it away from
// the hot code.
#define QZ_NOINLINE [[gnu::noinline]]
#define QZ_COLD_PATH [[gnu::noinline, gnu::cold]]
// A small step that must stay inside its caller, as if written there: the
// slow path's shared marking step, whose call would otherwise cost the
// wakers a frame on every wake.
#define QZ_ALWAYS_INLINE [[gnu::always_inline]] inline
