// SPDX-License-Identifier: Apache-2.0
// Test support: whether this test program runs under a user-mode emulator,
// as the cross builds' tests do (an aarch64 build under qemu-aarch64 on an
// x86 machine), and what that changes for the tests.
//
// The emulator runs the program's own code faithfully, but three things the
// tests look at belong to the emulator instead:
// - The program cannot start itself again by its own file: the machine's
//   kernel cannot run the target's programs, only the emulator can. Copies
//   of the program are started through the emulator's command, and death
//   tests fork instead of starting the program anew.
// - /proc shows the emulator's threads and address space, not the program's.
// - Everything runs several times slower.
//
// The cross build's emulator command sets QZ_TEST_EMULATOR in the program's
// environment to the command that starts a target program under the
// emulator, words separated by spaces ("qemu-aarch64 -L /usr/aarch64-linux-gnu").
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace qz_test {

// The command that starts a target program under the emulator, word by word;
// empty when the program runs natively.
inline std::vector<std::string> EmulatorCommand() {
  std::vector<std::string> words;
  if (const char* text = std::getenv("QZ_TEST_EMULATOR")) {
    std::istringstream command(text);
    for (std::string word; command >> word;) words.push_back(word);
  }
  return words;
}

inline bool UnderEmulator() { return !EmulatorCommand().empty(); }

// The death test style for tests whose statement starts threads: the
// "threadsafe" style, which starts the program anew for each death test, so
// that no thread or lock of the test itself is copied into the dying process.
// Under the emulator the program cannot start itself anew, so there the death
// test forks ("fast"): the dying process then holds the test's own thread
// only, which is all the process has when CTest runs one test per process.
inline void UseDeathTestStyleForThreads() {
  GTEST_FLAG_SET(death_test_style, UnderEmulator() ? "fast" : "threadsafe");
}

}  // namespace qz_test
