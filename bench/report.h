// SPDX-License-Identifier: Apache-2.0
// The text helpers of the benchmark programs that print their own tables
// (fairness.cpp, workload.cpp): numbers for the markdown tables, strings for
// the JSON files.
#pragma once

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace qz_bench {

// `value` printed by a printf `format` that takes one double.
inline std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Operations per second, in M or k where they are that many.
inline std::string FormatRate(double perSecond) {
  if (perSecond >= 1e6) return Format("%.2f M", perSecond / 1e6);
  if (perSecond >= 1e3) return Format("%.1f k", perSecond / 1e3);
  return Format("%.0f", perSecond);
}

// `text` as a JSON string: quoted, with its quotes and backslashes escaped.
inline std::string JsonString(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Writes `text` to the file at `path`; a failure is said on stderr, in the
// name of `program`, and the run goes on (its table is printed already).
inline void WriteText(const std::string& path, const std::string& text, const char* program) {
  std::ofstream file(path);
  file << text;
  if (!file) std::cerr << program << ": cannot write " << path << "\n";
}

}  // namespace qz_bench
