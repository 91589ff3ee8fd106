// SPDX-License-Identifier: Apache-2.0
// The check of the installed-package consumer programs (idioms/ and
// tsan_consumer/): the first check that fails prints what failed in which
// step of the program and ends it with status 1.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qz_consumer {

// The step the program is in, named by a failed check.
inline const char* gStep = "";

inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "FAILED %s: %s\n", gStep, what);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);  // no destructor runs: one of them could wait for a stuck thread
}

}  // namespace qz_consumer
