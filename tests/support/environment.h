// SPDX-License-Identifier: Apache-2.0
// Test support: an environment variable set for a scope, for the tests of
// what the library reads from the environment. A death-test child started
// afresh (threadsafe style) inherits it. Linux: setenv and unsetenv;
// Windows: _putenv_s, where an empty value removes the variable.
#pragma once

#include <cstdlib>
#include <string>

namespace qz_test {

class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : mName(name) { Set(value); }
  ~ScopedEnvironment() { Set(nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  // Sets the variable to `value`, or removes it for null.
  void Set(const char* value) {
#if defined(_WIN32)
    static_cast<void>(_putenv_s(mName.c_str(), value != nullptr ? value : ""));
#else
    if (value != nullptr) {
      static_cast<void>(setenv(mName.c_str(), value, 1));
    } else {
      static_cast<void>(unsetenv(mName.c_str()));
    }
#endif
  }

  std::string mName;
};

}  // namespace qz_test
