// SPDX-License-Identifier: Apache-2.0
// Internal header, not installed.
//
// Run-time checks of the wake protocols' named invariants: the slow path's
// (S1, S2, ... in sync/slow_path.h) and the queued lock's (Q1, Q2, ... in
// platform/linux/queued_lock.h). The library the tests link
// (QZ_EXPORT_TEST_HOOKS) and the checked variant (QZ_CHECKED) evaluate each
// check where the protocol keeps its invariant, and stop the program at the
// first that fails with one line that names it, for example
//
//   qzthread: invariant S1 (a thread on the monitor's stack has the parked bit) broken in Marked
//
// so that a broken protocol fails where it breaks instead of hanging a test
// until its time-out. The normal library compiles the condition unevaluated,
// as QZ_CONTRACT does: it cannot rot, and it costs nothing.
#pragma once

namespace qz::platform {

// Writes "qzthread: invariant <name> broken in <where>" and a newline to
// stderr, then aborts. `name` is the invariant's name and its statement.
[[noreturn]] void InvariantBroken(const char* name, const char* where) noexcept;

// What the normal build makes of a check: its arguments, compiled but never
// evaluated (QZ_INVARIANT takes its size only).
constexpr int UncheckedInvariant(bool /*holds*/, const char* /*name*/,
                                 const char* /*where*/) noexcept {
  return 0;
}

}  // namespace qz::platform

#if defined(QZ_CHECKED) || defined(QZ_EXPORT_TEST_HOOKS)
#define QZ_INVARIANTS_CHECKED 1
#define QZ_INVARIANT(condition, name, where) \
  ((condition) ? static_cast<void>(0) : ::qz::platform::InvariantBroken(name, where))
#else
#define QZ_INVARIANTS_CHECKED 0
#define QZ_INVARIANT(condition, name, where) \
  static_cast<void>(sizeof(::qz::platform::UncheckedInvariant((condition), name, where)))
#endif
