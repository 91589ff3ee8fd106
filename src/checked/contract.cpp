// The checked build's failure report and holder table. Compiled only into a
// library configured with QZ_CHECKED.
#include "checked/contract.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <unordered_map>

#include "platform/sanitizer_hooks.h"

namespace qz::checked {
namespace {

// The table in a few shards, each behind a lock of its own, so that threads
// working on different objects seldom meet here.
constexpr std::size_t kShards = 16;

// The holder's identity: a number given to each thread at its first take and
// never given again. Operating-system thread ids are reused once a thread has
// ended, and a thread may end while a lock it took is still out (any thread
// may give it back), so a reused id would pass a newcomer off as the holder.
std::atomic<std::uint64_t> gNextSerial{1};
thread_local std::uint64_t tSerial = 0;

std::uint64_t CallerSerial() noexcept {
  // Relaxed: only uniqueness matters, which the atomic increment gives.
  if (tSerial == 0) tSerial = gNextSerial.fetch_add(1, std::memory_order_relaxed);
  return tSerial;
}

// The table's own value type: a type of this file, so that the map's code is
// this file's too. Over standard types alone it would be an instantiation
// that the standard library's default visibility exports from the library.
struct Holder {
  std::uint64_t mSerial;
};

struct Shard {
  Shard() noexcept { platform::RecursiveLockInit(mLock); }
  platform::RecursiveLockRecord mLock;
  std::unordered_map<const void*, Holder> mHolders;
};

Shard* Shards() noexcept {
  // Never destroyed: threads still running when the process exits may take
  // or give back a lock after static destructors have begun. Made by the
  // first caller; the compiler's guard hands the shards to the others, which
  // ThreadSanitizer is told of as it cannot see the guard's check
  // (platform/sanitizer_hooks.h).
  static Shard* const shards = [] {
    // An allocation failure here ends the process, as misuse does in this
    // variant: nothing can be checked without the shards.
    Shard* const made = new Shard[kShards];  // NOLINT(bugprone-unhandled-exception-at-new)
    platform::HappensBefore(made);
    return made;
  }();
  platform::HappensAfter(shards);
  return shards;
}

Shard& ShardOf(const void* object) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(object);
  return Shards()[(address >> 6) % kShards];
}

class ShardHold {
 public:
  explicit ShardHold(Shard& shard) noexcept : mShard(shard) {
    platform::RecursiveLockEnter(mShard.mLock);
  }
  ~ShardHold() { platform::RecursiveLockLeave(mShard.mLock); }
  ShardHold(const ShardHold&) = delete;
  ShardHold& operator=(const ShardHold&) = delete;

 private:
  Shard& mShard;
};

// The recursive locks the calling thread holds (see NoteEntered), each with
// its levels, its kind and the code that took its outermost level, oldest
// first. Beyond kHeldRecords locks at once the levels of further locks are
// only counted (mUntracked); a thread seldom holds more than a few.
constexpr int kHeldRecords = 32;
struct HeldRecord {
  const void* mLock;
  const char* mKind;
  const void* mWhere;
  std::uint32_t mLevels;
};
struct HeldLocks {
  int mCount = 0;
  std::uint32_t mUntracked = 0;
  HeldRecord mRecords[kHeldRecords];
};

// The calling thread's record, made at its first take and watched from then
// on (platform::ThreadEndWatch::HeldLocks), the watch holding it too: the
// record reaches the thread-end procedure as its argument, since a thread's
// own thread-local data may be gone by then (on Windows, where it is
// emulated and freed before the system's thread-end callbacks run). Null
// before the first take, and again once the thread's end has been checked.
thread_local HeldLocks* tHeld = nullptr;
// Set once the calling thread has begun to end (its thread-end procedures
// run): a lock it takes from then on (the partner registry's, as its partner
// goes back) makes no record of its own. Where the thread's own data is gone
// by then, such a record would take the watch's place, and the thread's
// record, with what it still holds, would go unchecked.
thread_local bool tEnding = false;

// Says what the thread holds and aborts; `held` is not empty.
[[noreturn]] void ReportHeldAtEnd(const HeldLocks& held) noexcept {
  const unsigned thread = platform::CurrentThreadId();
  char rule[512];
  if (held.mCount == 0) {
    std::snprintf(rule, sizeof rule,
                  "thread %u ends holding %u levels of recursive locks (beyond the %d this "
                  "build follows by name); no later thread can take them: they stay held for good",
                  thread, static_cast<unsigned>(held.mUntracked), kHeldRecords);
  } else {
    // The oldest hold, and how many more there are.
    const HeldRecord& first = held.mRecords[0];
    char where[256];
    platform::DescribeCodeAddress(first.mWhere, where, sizeof where);
    char more[64] = "";
    const unsigned others = static_cast<unsigned>(held.mCount - 1) + held.mUntracked;
    if (others != 0) std::snprintf(more, sizeof more, " (and %u more)", others);
    std::snprintf(rule, sizeof rule,
                  "thread %u ends holding %s %p, taken at %s%s; no later thread can take it: it "
                  "stays held for good",
                  thread, first.mKind, first.mLock, where, more);
  }
  Fail("thread end", rule);
}

// The HeldLocks watch's procedure: the thread's end, with its record.
void HeldLocksAtThreadEnd(void* argument) {
  auto* const held = static_cast<HeldLocks*>(argument);
  if (held->mCount != 0 || held->mUntracked != 0) ReportHeldAtEnd(*held);
  // Code of the thread's that still runs (other thread-end procedures) takes
  // its locks unrecorded.
  tEnding = true;
  if (tHeld == held) tHeld = nullptr;
  delete held;
}

// Watching stops for good when the library goes (a module's unload, or the
// end of the process), before its code does. Run among the module's
// finalisers rather than registered on its exit list, which holds the
// library's static objects alone (threads/thread_manager.h). The partner
// registry stops the same watching as it goes; the second stop changes
// nothing.
[[gnu::destructor]] void StopWatchingAtUnload() { platform::StopWatchingThreadEnds(); }

// The calling thread's record, made (and its end watched) at its first take.
// Null when it cannot be made: its locks then go unchecked.
HeldLocks* CallerHeld() noexcept {
  if (HeldLocks* const held = tHeld) return held;
  if (tEnding) return nullptr;
  auto* const held = new (std::nothrow) HeldLocks;
  if (held == nullptr) return nullptr;
  tHeld = held;
  static_cast<void>(
      platform::WatchThreadEnd(platform::ThreadEndWatch::HeldLocks, &HeldLocksAtThreadEnd, held));
  return held;
}

HeldRecord* FindHeld(HeldLocks& held, const void* lock) noexcept {
  for (int i = held.mCount - 1; i >= 0; --i) {
    if (held.mRecords[i].mLock == lock) return &held.mRecords[i];
  }
  return nullptr;
}

}  // namespace

void Fail(const char* operation, const char* rule) noexcept {
  std::fprintf(stderr, "qzthread: %s: %s\n", operation, rule);
  std::fflush(stderr);
  std::abort();
}

void NoteEntered(const void* lock, const char* kind, const void* where) noexcept {
  HeldLocks* const held = CallerHeld();
  if (held == nullptr) return;
  if (HeldRecord* const record = FindHeld(*held, lock)) {
    ++record->mLevels;
  } else if (held->mCount < kHeldRecords) {
    held->mRecords[held->mCount++] = HeldRecord{lock, kind, where, 1};
  } else {
    ++held->mUntracked;
  }
}

void NoteLeaving(const void* lock) noexcept {
  HeldLocks* const held = tHeld;
  if (held == nullptr) return;
  HeldRecord* const record = FindHeld(*held, lock);
  if (record == nullptr) {
    if (held->mUntracked > 0) --held->mUntracked;
    return;
  }
  if (--record->mLevels != 0) return;
  // Locks are mostly left latest first, so this seldom moves anything.
  HeldRecord* const end = held->mRecords + --held->mCount;
  for (HeldRecord* next = record; next != end; ++next) *next = next[1];
}

const void* TakenAt(const void* lock) noexcept {
  HeldLocks* const held = tHeld;
  const HeldRecord* const record = held != nullptr ? FindHeld(*held, lock) : nullptr;
  return record != nullptr ? record->mWhere : nullptr;
}

void NoteTakenAt(const void* lock, const void* where) noexcept {
  HeldLocks* const held = tHeld;
  HeldRecord* const record = held != nullptr ? FindHeld(*held, lock) : nullptr;
  if (record != nullptr) record->mWhere = where;
}

void CallerEnding() noexcept { tEnding = true; }

void CallerEnds() noexcept {
  HeldLocks* const held = tHeld;
  if (held == nullptr) return;
  if (held->mCount != 0 || held->mUntracked != 0) ReportHeldAtEnd(*held);
  // Checked here, so its end is not watched any more: it comes after the
  // thread has left the library's code (platform::StartDetachedThread).
  static_cast<void>(platform::WatchThreadEnd(platform::ThreadEndWatch::HeldLocks,
                                             &HeldLocksAtThreadEnd, nullptr));
  tHeld = nullptr;
  delete held;
}

void RecordHolder(const void* object) noexcept {
  Shard& shard = ShardOf(object);
  ShardHold hold(shard);
  const Holder holder{CallerSerial()};
  const auto [entry, added] = shard.mHolders.insert({object, holder});
  if (!added) entry->second = holder;
}

void ForgetHolder(const void* object) noexcept {
  Shard& shard = ShardOf(object);
  ShardHold hold(shard);
  shard.mHolders.erase(object);
}

bool CallerIsHolder(const void* object) noexcept {
  Shard& shard = ShardOf(object);
  ShardHold hold(shard);
  const auto found = shard.mHolders.find(object);
  return found != shard.mHolders.end() && found->second.mSerial == CallerSerial();
}

void LockTableForFork() noexcept {
  Shard* const shards = Shards();
  for (std::size_t i = 0; i < kShards; ++i) platform::RecursiveLockEnter(shards[i].mLock);
}

void UnlockTableAfterFork() noexcept {
  Shard* const shards = Shards();
  for (std::size_t i = kShards; i-- > 0;) platform::RecursiveLockLeave(shards[i].mLock);
}

void ResetTableInChild() noexcept {
  Shard* const shards = Shards();
  // A record of another thread's is a parent thread's, which the child does
  // not have: it goes, as that thread's own give-back would have removed it.
  // (A serial is never given twice, so no thread of the child could match it.)
  const std::uint64_t self = tSerial;
  for (std::size_t i = kShards; i-- > 0;) {
    Shard& shard = shards[i];
    std::erase_if(shard.mHolders,
                  [self](const auto& entry) { return self == 0 || entry.second.mSerial != self; });
    platform::RecursiveLockResetInChild(shard.mLock);
    platform::RecursiveLockLeave(shard.mLock);
  }
}

}  // namespace qz::checked
