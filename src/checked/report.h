// SPDX-License-Identifier: Apache-2.0
// Internal header, not installed.
//
// The checked build's reports: how a finding is put into words (the object
// with its given name, the thread, the code that made the call) and what
// happens to it then (qz::CheckedOnError: abort, log each distinct finding
// once, or ignore; to stderr or the user's handler). Compiled only into a
// library configured with QZ_CHECKED.
#pragma once

#include <qzthread/checked.h>

#include <cstddef>
#include <cstdint>

namespace qz::checked {

// A report's text, built in place: no allocation, so that a report can be
// made where memory is short. What does not fit is cut.
class ReportText {
 public:
  ReportText() noexcept { mText[0] = '\0'; }
  ReportText(const ReportText&) = delete;
  ReportText& operator=(const ReportText&) = delete;

  // printf-style, appended.
  [[gnu::format(printf, 2, 3)]] void Add(const char* format, ...) noexcept;
  // "Lock 0x55d3c1f0a060 \"jobs\"": the kind, the address and the name given
  // with SetName, if one was.
  void AddObject(const char* kind, const void* object) noexcept;
  // "thread 4711 \"worker\"": the id and the name, if the thread has one.
  void AddThread(std::uint32_t id, const char* name) noexcept;
  // The calling thread, as AddThread.
  void AddCallingThread() noexcept;
  // Where `where` lies in the program's code: module+offset (function+offset).
  void AddSite(const void* where) noexcept;
  // The calling thread's stack from the frame that returns to `where` (the
  // call into the library) outwards, one indented line per frame; the whole
  // stack when that frame is not found.
  void AddStackFrom(const void* where) noexcept;
  const char* Text() const noexcept { return mText; }

 private:
  static constexpr std::size_t kSize = 8192;
  std::size_t mUsed = 0;
  char mText[kSize];
};

// What kind of finding a report is: a Fault follows the user's choice
// (abort, log once, ignore); a Picture (the wait-for picture of a long wait
// with no deadlock in it) is written under Abort and Log alike and never
// stops the program.
enum class FindingKind { Fault, Picture };

// Hands a finished report on, as the user chose: `key` tells one finding
// from another (the same key is logged once). Returns when the program goes
// on; under Abort, a Fault does not return. Call it with none of the
// library's locks held: the handler may take locks of its own.
void Emit(std::uint64_t key, FindingKind kind, const ReportText& text) noexcept;

// The user's choice now (read from QZ_CHECKED_ON_ERROR at the first need),
// and the calls of qz::SetCheckedOnError and qz::SetCheckedReportHandler.
CheckedOnError OnError() noexcept;
void SetOnError(CheckedOnError choice) noexcept;
void SetReportHandler(CheckedReportHandler handler, void* context) noexcept;

// Folds `value` into a finding's key (FNV-1a over its bytes).
std::uint64_t KeyOf(std::uint64_t key, const void* bytes, std::size_t size) noexcept;
template <typename T>
std::uint64_t KeyOf(std::uint64_t key, const T& value) noexcept {
  return KeyOf(key, &value, sizeof value);
}
std::uint64_t KeyOfText(std::uint64_t key, const char* text) noexcept;
constexpr std::uint64_t kKeyStart = 1469598103934665603ull;

// The side table of the names given with SetName, keyed by the object's
// address. ObjectName writes the name (empty when there is none) and says
// whether there was one. ForgetName drops it: called as the object is
// destroyed, so that a new object at the same address starts without one.
void NameObject(const void* object, const char* name) noexcept;
bool ObjectName(const void* object, char* text, std::size_t size) noexcept;
void ForgetName(const void* object) noexcept;

// This file's locks around a fork(), as LockTableForFork and its partners
// (checked/contract.h) do for theirs.
void LockReportsForFork() noexcept;
void UnlockReportsAfterFork() noexcept;
void ResetReportsInChild() noexcept;

}  // namespace qz::checked
