// SPDX-License-Identifier: Apache-2.0
// The checked build's reports: their words and what happens to them.
// Compiled only into a library configured with QZ_CHECKED.
#include "checked/report.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "checked/contract.h"
#include "platform/platform.h"

namespace qz::checked {
namespace {

// A lock of the platform layer's, held for a scope. The records below are
// constant-initialised (all zeros is a free lock on every backend), so they
// work before any constructor has run and after the static destructors.
class Hold {
 public:
  explicit Hold(platform::RecursiveLockRecord& lock) noexcept : mLock(lock) {
    platform::RecursiveLockEnter(mLock);
  }
  ~Hold() { platform::RecursiveLockLeave(mLock); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  platform::RecursiveLockRecord& mLock;
};

// --- The user's choice ------------------------------------------------------------

// -1 until the environment has been read or the choice made by a call.
constexpr int kUnread = -1;
std::atomic<int> gChoice{kUnread};

CheckedOnError ChoiceFromEnvironment() noexcept {
  const char* const value = platform::EnvironmentValue("QZ_CHECKED_ON_ERROR");
  if (value == nullptr || std::strcmp(value, "abort") == 0) return CheckedOnError::Abort;
  if (std::strcmp(value, "log") == 0) return CheckedOnError::Log;
  if (std::strcmp(value, "ignore") == 0) return CheckedOnError::Ignore;
  std::fprintf(stderr,
               "qzthread: QZ_CHECKED_ON_ERROR=%s is none of abort, log and ignore: the checked "
               "build aborts on a finding\n",
               value);
  return CheckedOnError::Abort;
}

// --- Where reports go, and the findings already logged ------------------------------

platform::RecursiveLockRecord gReportLock;  // guards the two below
CheckedReportHandler gHandler = nullptr;
void* gHandlerContext = nullptr;

// The keys of the findings logged so far, in an open-addressed table of
// fixed size (no allocation while reporting). Once it is full every further
// finding is logged again rather than dropped.
constexpr std::size_t kLoggedSlots = 4096;
std::uint64_t gLogged[kLoggedSlots];

// Whether `key` was logged before; records it if not. Key 0 stands for an
// empty slot, so it is moved to 1.
bool LoggedBefore(std::uint64_t key) noexcept {
  if (key == 0) key = 1;
  for (std::size_t probe = 0; probe < kLoggedSlots; ++probe) {
    std::uint64_t& slot = gLogged[(key + probe) % kLoggedSlots];
    if (slot == key) return true;
    if (slot == 0) {
      slot = key;
      return false;
    }
  }
  return false;
}

// --- The names given with SetName -----------------------------------------------------

// The table's own value type, so that the map's code is this file's (over
// standard types alone it would be an instantiation that the standard
// library's default visibility exports from the library).
struct GivenName {
  char mText[48];
};
platform::RecursiveLockRecord gNamesLock;  // guards gNames
// Never destroyed: a lock may be named or destroyed after static destructors
// have begun.
std::unordered_map<const void*, GivenName>* gNames = nullptr;

}  // namespace

CheckedOnError OnError() noexcept {
  int choice = gChoice.load(std::memory_order_acquire);
  if (choice == kUnread) {
    // The first reader sets it; a call of SetCheckedOnError made meanwhile
    // wins. Acquire and release: the choice is one word, the order only
    // keeps the environment read before its result is seen.
    const int read = static_cast<int>(ChoiceFromEnvironment());
    if (gChoice.compare_exchange_strong(choice, read, std::memory_order_acq_rel)) choice = read;
  }
  return static_cast<CheckedOnError>(choice);
}

void SetOnError(CheckedOnError choice) noexcept {
  gChoice.store(static_cast<int>(choice), std::memory_order_release);
}

void SetReportHandler(CheckedReportHandler handler, void* context) noexcept {
  Hold hold(gReportLock);
  gHandler = handler;
  gHandlerContext = context;
}

void Emit(std::uint64_t key, FindingKind kind, const ReportText& text) noexcept {
  const CheckedOnError choice = OnError();
  if (choice == CheckedOnError::Ignore) return;
  CheckedReportHandler handler;
  void* context;
  {
    Hold hold(gReportLock);
    // Abort stops at the first fault, so only logging can meet one again.
    const bool once = choice == CheckedOnError::Log || kind == FindingKind::Picture;
    if (once && LoggedBefore(key)) return;
    handler = gHandler;
    context = gHandlerContext;
  }
  if (handler != nullptr) {
    handler(text.Text(), context);
  } else {
    std::fprintf(stderr, "%s\n", text.Text());
    std::fflush(stderr);
  }
  if (choice == CheckedOnError::Abort && kind == FindingKind::Fault) std::abort();
}

std::uint64_t KeyOf(std::uint64_t key, const void* bytes, std::size_t size) noexcept {
  const auto* const byte = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < size; ++i) key = (key ^ byte[i]) * 1099511628211ull;
  return key;
}

std::uint64_t KeyOfText(std::uint64_t key, const char* text) noexcept {
  return text != nullptr ? KeyOf(key, text, std::strlen(text)) : key;
}

void NameObject(const void* object, const char* name) noexcept {
  Hold hold(gNamesLock);
  if (name == nullptr || name[0] == '\0') {
    if (gNames != nullptr) gNames->erase(object);
    return;
  }
  // An allocation failure here ends the process, as misuse does in this
  // variant.
  using Names = std::unordered_map<const void*, GivenName>;
  if (gNames == nullptr) gNames = new Names;  // NOLINT(bugprone-unhandled-exception-at-new)
  GivenName given{};
  std::snprintf(given.mText, sizeof given.mText, "%s", name);
  (*gNames)[object] = given;
}

bool ObjectName(const void* object, char* text, std::size_t size) noexcept {
  if (size == 0) return false;
  text[0] = '\0';
  Hold hold(gNamesLock);
  if (gNames == nullptr) return false;
  const auto found = gNames->find(object);
  if (found == gNames->end()) return false;
  std::snprintf(text, size, "%s", found->second.mText);
  return true;
}

void ForgetName(const void* object) noexcept {
  Hold hold(gNamesLock);
  if (gNames != nullptr) gNames->erase(object);
}

void LockReportsForFork() noexcept {
  platform::RecursiveLockEnter(gReportLock);
  platform::RecursiveLockEnter(gNamesLock);
}

void UnlockReportsAfterFork() noexcept {
  platform::RecursiveLockLeave(gNamesLock);
  platform::RecursiveLockLeave(gReportLock);
}

void ResetReportsInChild() noexcept {
  platform::RecursiveLockResetInChild(gNamesLock);
  platform::RecursiveLockResetInChild(gReportLock);
  UnlockReportsAfterFork();
}

void ReportText::Add(const char* format, ...) noexcept {
  if (mUsed + 1 >= kSize) return;
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vsnprintf(mText + mUsed, kSize - mUsed, format, arguments);
  va_end(arguments);
  if (written > 0) mUsed += static_cast<std::size_t>(written);
  if (mUsed >= kSize) mUsed = kSize - 1;
}

void ReportText::AddObject(const char* kind, const void* object) noexcept {
  char name[64];
  if (ObjectName(object, name, sizeof name)) {
    Add("%s %p \"%s\"", kind, object, name);
  } else {
    Add("%s %p", kind, object);
  }
}

void ReportText::AddThread(std::uint32_t id, const char* name) noexcept {
  if (name != nullptr && name[0] != '\0') {
    Add("thread %u \"%s\"", static_cast<unsigned>(id), name);
  } else {
    Add("thread %u", static_cast<unsigned>(id));
  }
}

void ReportText::AddCallingThread() noexcept {
  char name[64];
  CallerName(name, sizeof name);
  AddThread(platform::CurrentThreadId(), name);
}

void ReportText::AddSite(const void* where) noexcept {
  if (where == nullptr) {
    Add("an unknown place");
    return;
  }
  char site[256];
  platform::DescribeCodeAddress(where, site, sizeof site);
  Add("%s", site);
}

void ReportText::AddStackFrom(const void* where) noexcept {
  constexpr int kFrames = 48;
  constexpr int kShown = 12;
  void* frames[kFrames];
  const int count = platform::CaptureCallStack(frames, kFrames);
  int first = 0;
  while (first < count && frames[first] != where) ++first;
  if (first == count) first = 0;
  for (int i = first; i < count && i < first + kShown; ++i) {
    Add("\n    #%d ", i - first);
    AddSite(frames[i]);
  }
}

}  // namespace qz::checked
