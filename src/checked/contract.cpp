// SPDX-License-Identifier: Apache-2.0
// The checked build's contract reports, holder table, per-thread records of
// the locks each thread holds and the wait it is in, and the wait-for
// picture of a hang. Compiled only into a library configured with QZ_CHECKED.
#include "checked/contract.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "checked/lock_order.h"
#include "checked/report.h"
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

// What the calling thread holds (see NoteEntered, RecordHolder and
// NoteShareTaken), each lock with its levels, its kind and the code that took
// its outermost level, oldest first, and the wait it is in (WaitingOn).
// Beyond kHeldRecords locks at once the levels of further recursive locks
// are only counted (mUntracked), and further other locks not followed; a
// thread seldom holds more than a few.
constexpr int kHeldRecords = 32;
struct HeldRecord {
  const void* mLock;
  const char* mKind;
  const void* mWhere;
  std::uint32_t mLevels;
  bool mShared;  // read shares of a ReadWriteLock
  bool mOwned;   // a recursive lock: the thread must give it back before it ends
};
struct HeldLocks {
  // Guards what other threads read or change: the records (a Put by another
  // thread, the wait-for picture), the wait and the name. Taken after
  // gThreadsLock where both are held, never before it.
  platform::RecursiveLockRecord mGuard{};
  std::uint64_t mSerial = 0;
  std::uint32_t mThreadId = 0;
  char mName[32] = "";
  int mCount = 0;
  std::uint32_t mUntracked = 0;
  HeldRecord mRecords[kHeldRecords];
  // The edges of the lock order this thread knows to be in the graph.
  EdgeCache mKnownEdges;
  // The wait, while mWaitObject is not null; mWaitSince is 0 until the
  // thread has really blocked in it (EnterWatched, SleepWatched).
  const void* mWaitObject = nullptr;
  const char* mWaitKind = nullptr;
  const char* mWaitOperation = nullptr;
  const void* mWaitWhere = nullptr;
  std::int64_t mWaitSince = 0;
  bool mWaitTake = false;
  // The registry of every thread's record (gThreads).
  HeldLocks* mNext = nullptr;
  HeldLocks* mPrev = nullptr;
};

class GuardHold {
 public:
  explicit GuardHold(platform::RecursiveLockRecord& lock) noexcept : mLock(lock) {
    platform::RecursiveLockEnter(mLock);
  }
  ~GuardHold() { platform::RecursiveLockLeave(mLock); }
  GuardHold(const GuardHold&) = delete;
  GuardHold& operator=(const GuardHold&) = delete;

 private:
  platform::RecursiveLockRecord& mLock;
};

// Every live thread's record, for the wait-for picture and for a give-back
// by another thread than the taker. Constant-initialised; the records are
// linked and unlinked under gThreadsLock.
platform::RecursiveLockRecord gThreadsLock;
HeldLocks* gThreads = nullptr;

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
// How many InnerHolds the calling thread is in: while it is in one, its
// takes of recursive locks are not followed.
thread_local int tInner = 0;

void Unregister(HeldLocks* held) noexcept {
  GuardHold hold(gThreadsLock);
  if (held->mPrev != nullptr) {
    held->mPrev->mNext = held->mNext;
  } else if (gThreads == held) {
    gThreads = held->mNext;
  }
  if (held->mNext != nullptr) held->mNext->mPrev = held->mPrev;
  held->mNext = held->mPrev = nullptr;
}

// Says what the thread holds (the recursive locks: the ones that must be
// given back by their holder); `held` holds one.
void ReportHeldAtEnd(const HeldLocks& held) noexcept {
  const HeldRecord* first = nullptr;
  unsigned owned = 0;
  for (int i = 0; i < held.mCount; ++i) {
    if (!held.mRecords[i].mOwned) continue;
    if (first == nullptr) first = &held.mRecords[i];
    ++owned;
  }
  ReportText text;
  text.Add("qzthread: thread end: ");
  text.AddThread(held.mThreadId, held.mName);
  if (first == nullptr) {
    text.Add(
        " ends holding %u levels of recursive locks (beyond the %d this build follows by "
        "name); no later thread can take them: they stay held for good",
        static_cast<unsigned>(held.mUntracked), kHeldRecords);
  } else {
    // The oldest hold, and how many more there are.
    text.Add(" ends holding ");
    text.AddObject(first->mKind, first->mLock);
    text.Add(", taken at ");
    text.AddSite(first->mWhere);
    const unsigned others = owned - 1 + held.mUntracked;
    if (others != 0) text.Add(" (and %u more)", others);
    text.Add("; no later thread can take it: it stays held for good");
  }
  std::uint64_t key = KeyOfText(kKeyStart, "thread end");
  if (first != nullptr) key = KeyOf(KeyOf(key, first->mLock), first->mWhere);
  Emit(key, FindingKind::Fault, text);
}

bool HoldsOwned(const HeldLocks& held) noexcept {
  if (held.mUntracked != 0) return true;
  for (int i = 0; i < held.mCount; ++i) {
    if (held.mRecords[i].mOwned) return true;
  }
  return false;
}

// The HeldLocks watch's procedure: the thread's end, with its record.
void HeldLocksAtThreadEnd(void* argument) {
  auto* const held = static_cast<HeldLocks*>(argument);
  if (HoldsOwned(*held)) ReportHeldAtEnd(*held);
  // Code of the thread's that still runs (other thread-end procedures) takes
  // its locks unrecorded.
  tEnding = true;
  if (tHeld == held) tHeld = nullptr;
  Unregister(held);
  delete held;
}

// Watching stops for good when the library goes (a module's unload, or the
// end of the process), before its code does. Run among the module's
// finalisers rather than registered on its exit list, which holds the
// library's static objects alone (threads/thread_manager.h). The partner
// registry stops the same watching as it goes; the second stop changes
// nothing.
[[gnu::destructor]] void StopWatchingAtUnload() { platform::StopWatchingThreadEnds(); }

// The calling thread's record, made (registered, and its end watched) at its
// first take. Null when it cannot be made: its locks then go unchecked.
HeldLocks* CallerHeld() noexcept {
  if (HeldLocks* const held = tHeld) return held;
  if (tEnding) return nullptr;
  auto* const held = new (std::nothrow) HeldLocks;
  if (held == nullptr) return nullptr;
  held->mSerial = CallerSerial();
  held->mThreadId = platform::CurrentThreadId();
  tHeld = held;
  {
    GuardHold hold(gThreadsLock);
    held->mNext = gThreads;
    if (gThreads != nullptr) gThreads->mPrev = held;
    gThreads = held;
  }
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

// One level more of `lock` in `held`: its record's, or a new record.
// False when the record is full (the take is then not followed).
bool AddLevel(HeldLocks& held, const void* lock, const char* kind, const void* where, bool shared,
              bool owned) noexcept {
  GuardHold hold(held.mGuard);
  if (HeldRecord* const record = FindHeld(held, lock)) {
    ++record->mLevels;
    return true;
  }
  if (held.mCount == kHeldRecords) return false;
  held.mRecords[held.mCount++] = HeldRecord{lock, kind, where, 1, shared, owned};
  return true;
}

// One level less of `lock` in `held`; false when `held` has no record of it.
bool DropLevel(HeldLocks& held, const void* lock) noexcept {
  GuardHold hold(held.mGuard);
  HeldRecord* const record = FindHeld(held, lock);
  if (record == nullptr) return false;
  if (--record->mLevels != 0) return true;
  // Locks are mostly left latest first, so this seldom moves anything.
  HeldRecord* const end = held.mRecords + --held.mCount;
  for (HeldRecord* next = record; next != end; ++next) *next = next[1];
  return true;
}

// One level less of `lock` in the record of whichever thread holds it: the
// one with `serial` when that is not 0, else any that holds it.
void DropLevelOfHolder(const void* lock, std::uint64_t serial) noexcept {
  GuardHold hold(gThreadsLock);
  for (HeldLocks* held = gThreads; held != nullptr; held = held->mNext) {
    if (serial != 0 && held->mSerial != serial) continue;
    if (DropLevel(*held, lock)) return;
  }
}

// --- The wait-for picture --------------------------------------------------------

// The hang threshold in nanoseconds (0: never), read once.
std::int64_t HangThreshold() noexcept {
  static const std::int64_t sThreshold = [] {
    const char* const value = platform::EnvironmentValue("QZ_CHECKED_HANG_SECONDS");
    double seconds = 10.0;
    if (value != nullptr) {
      char* end = nullptr;
      const double read = std::strtod(value, &end);
      if (end != value && read >= 0) seconds = read;
    }
    return static_cast<std::int64_t>(seconds * 1e9);
  }();
  return sThreshold;
}

// Set by the first hang report of the process: there is only one.
std::atomic<bool> gHangReported{false};

// What the picture keeps of one thread: a copy of its record, taken under
// its guard, so that the picture is written with no lock held.
struct ThreadView {
  std::uint64_t mSerial;
  std::uint32_t mThreadId;
  char mName[32];
  int mCount;
  HeldRecord mRecords[kHeldRecords];
  const void* mWaitObject;
  const char* mWaitKind;
  const char* mWaitOperation;
  const void* mWaitWhere;
  std::int64_t mWaitSince;
};

constexpr int kViewedThreads = 64;

// The threads that hold `lock`, among `views`: their indexes, at most
// `room` of them; returns how many.
int HoldersOf(const ThreadView* views, int count, const void* lock, int* holders,
              int room) noexcept {
  int found = 0;
  for (int i = 0; i < count && found < room; ++i) {
    for (int k = 0; k < views[i].mCount; ++k) {
      if (views[i].mRecords[k].mLock == lock) {
        holders[found++] = i;
        break;
      }
    }
  }
  return found;
}

const HeldRecord* RecordOf(const ThreadView& view, const void* lock) noexcept {
  for (int k = 0; k < view.mCount; ++k) {
    if (view.mRecords[k].mLock == lock) return &view.mRecords[k];
  }
  return nullptr;
}

// Writes the picture of every thread that is blocked in a wait, and returns
// it as a fault when the waits for locks form a cycle (a deadlock), else as
// a picture. `reporter` is the calling thread's serial.
void ReportHang(std::uint64_t reporter) noexcept {
  auto* const views = new (std::nothrow) ThreadView[kViewedThreads];
  if (views == nullptr) return;
  int count = 0;
  int skipped = 0;
  {
    GuardHold hold(gThreadsLock);
    for (HeldLocks* held = gThreads; held != nullptr; held = held->mNext) {
      if (count == kViewedThreads) {
        ++skipped;
        continue;
      }
      GuardHold guard(held->mGuard);
      ThreadView& view = views[count++];
      view.mSerial = held->mSerial;
      view.mThreadId = held->mThreadId;
      std::memcpy(view.mName, held->mName, sizeof view.mName);
      view.mCount = held->mCount;
      std::memcpy(view.mRecords, held->mRecords,
                  sizeof(HeldRecord) * static_cast<std::size_t>(held->mCount));
      view.mWaitObject = held->mWaitSince != 0 ? held->mWaitObject : nullptr;
      view.mWaitKind = held->mWaitKind;
      view.mWaitOperation = held->mWaitOperation;
      view.mWaitWhere = held->mWaitWhere;
      view.mWaitSince = held->mWaitSince;
    }
  }
  const std::int64_t now = platform::MonotonicNanoseconds();
  ReportText text;
  int me = 0;
  while (me < count && views[me].mSerial != reporter) ++me;
  text.Add("qzthread: hang: ");
  if (me < count) {
    text.AddThread(views[me].mThreadId, views[me].mName);
    text.Add(" has waited %.1f s in %s on ", static_cast<double>(now - views[me].mWaitSince) / 1e9,
             views[me].mWaitOperation);
    text.AddObject(views[me].mWaitKind, views[me].mWaitObject);
  }
  text.Add("; every thread that waits:");
  for (int i = 0; i < count; ++i) {
    const ThreadView& view = views[i];
    if (view.mWaitObject == nullptr) continue;
    text.Add("\n  ");
    text.AddThread(view.mThreadId, view.mName);
    text.Add(" waits %.1f s in %s (at ", static_cast<double>(now - view.mWaitSince) / 1e9,
             view.mWaitOperation);
    text.AddSite(view.mWaitWhere);
    text.Add(") on ");
    text.AddObject(view.mWaitKind, view.mWaitObject);
    int holders[4];
    const int held = HoldersOf(views, count, view.mWaitObject, holders, 4);
    for (int h = 0; h < held; ++h) {
      const ThreadView& holder = views[holders[h]];
      text.Add(h == 0 ? ", held by " : " and by ");
      text.AddThread(holder.mThreadId, holder.mName);
      text.Add(" (taken at ");
      text.AddSite(RecordOf(holder, view.mWaitObject)->mWhere);
      text.Add(")");
    }
    if (held == 0) text.Add(", held by no thread it knows of");
    for (int k = 0; k < view.mCount; ++k) {
      text.Add("\n      holding ");
      text.AddObject(view.mRecords[k].mKind, view.mRecords[k].mLock);
      text.Add("%s, taken at ", view.mRecords[k].mShared ? " (a read share)" : "");
      text.AddSite(view.mRecords[k].mWhere);
    }
  }
  if (skipped != 0) text.Add("\n  (and %d more threads, not shown)", skipped);

  // A deadlock: from a waiting thread, "waits for a lock that the next one
  // holds" leads back to a thread already on the way. Followed from each
  // waiter through the first holder of what it waits on.
  int cycle[kViewedThreads];
  int length = 0;
  for (int start = 0; start < count && length == 0; ++start) {
    int path[kViewedThreads + 1];
    int steps = 0;
    int at = start;
    while (at >= 0 && steps <= count && views[at].mWaitObject != nullptr) {
      for (int k = 0; k < steps; ++k) {
        if (path[k] == at) {
          length = steps - k;
          std::memcpy(cycle, path + k, sizeof(int) * static_cast<std::size_t>(length));
          break;
        }
      }
      if (length != 0) break;
      path[steps++] = at;
      int holder = -1;
      if (HoldersOf(views, count, views[at].mWaitObject, &holder, 1) == 0) break;
      at = holder;
    }
  }
  if (length != 0) {
    text.Add("\nqzthread: deadlock: ");
    for (int k = 0; k < length; ++k) {
      const ThreadView& view = views[cycle[k]];
      const ThreadView& holder = views[cycle[(k + 1) % length]];
      if (k != 0) text.Add("; ");
      text.AddThread(view.mThreadId, view.mName);
      text.Add(" waits for ");
      text.AddObject(view.mWaitKind, view.mWaitObject);
      text.Add(", held by ");
      text.AddThread(holder.mThreadId, holder.mName);
    }
  }
  delete[] views;
  Emit(KeyOfText(kKeyStart, "hang"), length != 0 ? FindingKind::Fault : FindingKind::Picture, text);
}

// When the calling thread's wait, begun (blocked) at `since`, reports the
// picture: kNoDeadline when never (the threshold is 0, the wait is not for a
// lock, or the picture has been written).
std::int64_t HangDeadline(const HeldLocks& held) noexcept {
  const std::int64_t threshold = HangThreshold();
  if (threshold == 0 || !held.mWaitTake || gHangReported.load(std::memory_order_relaxed)) {
    return platform::kNoDeadline;
  }
  return held.mWaitSince + threshold;
}

// Marks the calling thread's wait as blocked from now, if it is in one and
// was not yet; returns its record, or null when it waits in none.
HeldLocks* BlockedNow() noexcept {
  HeldLocks* const held = tHeld;
  if (held == nullptr) return nullptr;
  GuardHold hold(held->mGuard);
  if (held->mWaitObject == nullptr) return nullptr;
  if (held->mWaitSince == 0) held->mWaitSince = platform::MonotonicNanoseconds();
  return held;
}

// The picture, by the first thread whose wait reaches the threshold.
void HangThresholdReached(const HeldLocks& held) noexcept {
  // Relaxed: only which thread reports matters, which the exchange decides.
  if (gHangReported.exchange(true, std::memory_order_relaxed)) return;
  ReportHang(held.mSerial);
}

}  // namespace

void Fail(const void* object, const char* operation, const char* rule, const void* where) noexcept {
  // The object's kind: the operation's class.
  char kind[48];
  const char* const colons = std::strstr(operation, "::");
  const std::size_t length = colons != nullptr ? static_cast<std::size_t>(colons - operation) : 0;
  std::snprintf(kind, sizeof kind, "%.*s", static_cast<int>(length), operation);
  ReportText text;
  text.Add("qzthread: %s: %s [", operation, rule);
  text.AddObject(kind, object);
  text.Add("; ");
  text.AddCallingThread();
  text.Add("; at ");
  text.AddSite(where);
  text.Add("]");
  // One finding per broken rule, object and call site.
  std::uint64_t key = KeyOfText(KeyOfText(kKeyStart, operation), rule);
  key = KeyOf(KeyOf(key, object), where);
  Emit(key, FindingKind::Fault, text);
}

void CallerName(char* text, std::size_t size) noexcept {
  if (size == 0) return;
  text[0] = '\0';
  if (HeldLocks* const held = tHeld) {
    GuardHold hold(held->mGuard);
    if (held->mName[0] != '\0') {
      std::snprintf(text, size, "%s", held->mName);
      return;
    }
  }
  static_cast<void>(platform::CurrentThreadName(text, size));
}

void NameCaller(const char* name) noexcept {
  HeldLocks* const held = CallerHeld();
  if (held == nullptr) return;
  GuardHold hold(held->mGuard);
  std::snprintf(held->mName, sizeof held->mName, "%s", name != nullptr ? name : "");
}

void EnterInner() noexcept { ++tInner; }

void LeaveInner() noexcept { --tInner; }

void NoteEntered(const void* lock, const char* kind, const void* where) noexcept {
  if (tInner != 0) return;
  HeldLocks* const held = CallerHeld();
  if (held == nullptr) return;
  if (!AddLevel(*held, lock, kind, where, false, true)) {
    GuardHold hold(held->mGuard);
    ++held->mUntracked;
  }
}

void NoteLeaving(const void* lock) noexcept {
  if (tInner != 0) return;
  HeldLocks* const held = tHeld;
  if (held == nullptr) return;
  if (DropLevel(*held, lock)) return;
  GuardHold hold(held->mGuard);
  if (held->mUntracked > 0) --held->mUntracked;
}

const void* TakenAt(const void* lock) noexcept {
  if (tInner != 0) return nullptr;
  HeldLocks* const held = tHeld;
  if (held == nullptr) return nullptr;
  GuardHold hold(held->mGuard);
  const HeldRecord* const record = FindHeld(*held, lock);
  return record != nullptr ? record->mWhere : nullptr;
}

void NoteTakenAt(const void* lock, const void* where) noexcept {
  if (tInner != 0) return;
  HeldLocks* const held = tHeld;
  if (held == nullptr) return;
  GuardHold hold(held->mGuard);
  HeldRecord* const record = FindHeld(*held, lock);
  if (record != nullptr) record->mWhere = where;
}

void CallerEnding() noexcept { tEnding = true; }

void CallerEnds() noexcept {
  HeldLocks* const held = tHeld;
  if (held == nullptr) return;
  if (HoldsOwned(*held)) ReportHeldAtEnd(*held);
  // Checked here, so its end is not watched any more: it comes after the
  // thread has left the library's code (platform::StartDetachedThread).
  static_cast<void>(platform::WatchThreadEnd(platform::ThreadEndWatch::HeldLocks,
                                             &HeldLocksAtThreadEnd, nullptr));
  tHeld = nullptr;
  Unregister(held);
  delete held;
}

void RecordHolder(const void* object, const char* kind, const void* where) noexcept {
  {
    Shard& shard = ShardOf(object);
    ShardHold hold(shard);
    const Holder holder{CallerSerial()};
    const auto [entry, added] = shard.mHolders.insert({object, holder});
    if (!added) entry->second = holder;
  }
  if (HeldLocks* const held = CallerHeld()) {
    static_cast<void>(AddLevel(*held, object, kind, where, false, false));
  }
}

void ForgetHolder(const void* object) noexcept {
  std::uint64_t serial = 0;
  {
    Shard& shard = ShardOf(object);
    ShardHold hold(shard);
    const auto found = shard.mHolders.find(object);
    if (found == shard.mHolders.end()) return;
    serial = found->second.mSerial;
    shard.mHolders.erase(found);
  }
  // Mostly the taker gives it back itself; any thread may.
  HeldLocks* const held = tHeld;
  if (held != nullptr && held->mSerial == serial && DropLevel(*held, object)) return;
  DropLevelOfHolder(object, serial);
}

bool CallerIsHolder(const void* object) noexcept {
  Shard& shard = ShardOf(object);
  ShardHold hold(shard);
  const auto found = shard.mHolders.find(object);
  return found != shard.mHolders.end() && found->second.mSerial == CallerSerial();
}

void NoteShareTaken(const void* lock, const void* where) noexcept {
  if (HeldLocks* const held = CallerHeld()) {
    static_cast<void>(AddLevel(*held, lock, "ReadWriteLock", where, true, false));
  }
}

void NoteShareGiven(const void* lock) noexcept {
  HeldLocks* const held = tHeld;
  if (held != nullptr && DropLevel(*held, lock)) return;
  DropLevelOfHolder(lock, 0);
}

void CheckOrder(const void* lock, const char* kind, const char* operation, bool shared,
                const void* where, bool taken) noexcept {
  HeldLocks* const held = CallerHeld();
  if (held == nullptr) return;
  HeldLock locks[kHeldRecords];
  int count = 0;
  char name[32];
  {
    GuardHold hold(held->mGuard);
    for (int i = 0; i < held->mCount; ++i) {
      const HeldRecord& record = held->mRecords[i];
      if (record.mLock == lock) {
        // Held already: taken again, it cannot wait for another thread.
        if (!taken || record.mLevels > 1) return;
        continue;
      }
      locks[count++] = HeldLock{record.mLock, record.mKind, record.mWhere, record.mShared};
    }
    std::memcpy(name, held->mName, sizeof name);
  }
  if (count == 0) return;
  ReportText text;
  std::uint64_t key = 0;
  if (AddOrderEdges(locks, count, lock, kind, operation, shared, where, held->mThreadId, name,
                    held->mKnownEdges, text, key)) {
    Emit(key, FindingKind::Fault, text);
  }
}

void EnterRecorded(const void* object, platform::RecursiveLockRecord& lock, const char* kind,
                   const char* operation, const void* where) noexcept {
  if (tInner != 0) {
    platform::RecursiveLockEnter(lock);
    return;
  }
  if (platform::RecursiveLockHeldByCaller(lock)) {
    platform::RecursiveLockEnter(lock);
  } else {
    CheckOrder(object, kind, operation, false, where, false);
    const WaitingOn waiting(object, kind, operation, where, true);
    EnterWatched(lock);
  }
  NoteEntered(object, kind, where);
}

void ForgetObject(const void* object) noexcept {
  ForgetLock(object);
  ForgetName(object);
}

WaitingOn::WaitingOn(const void* object, const char* kind, const char* operation, const void* where,
                     bool take) noexcept
    : mOuter(false) {
  HeldLocks* const held = CallerHeld();
  if (held == nullptr) return;
  GuardHold hold(held->mGuard);
  if (held->mWaitObject != nullptr) return;
  held->mWaitObject = object;
  held->mWaitKind = kind;
  held->mWaitOperation = operation;
  held->mWaitWhere = where;
  held->mWaitSince = 0;
  held->mWaitTake = take;
  mOuter = true;
}

WaitingOn::~WaitingOn() {
  if (!mOuter) return;
  HeldLocks* const held = tHeld;
  if (held == nullptr) return;
  GuardHold hold(held->mGuard);
  held->mWaitObject = nullptr;
  held->mWaitSince = 0;
}

void EnterWatched(platform::RecursiveLockRecord& lock) noexcept {
  if (platform::RecursiveLockTryEnter(lock)) return;
  if (HeldLocks* const held = BlockedNow()) {
    const std::int64_t hangAt = HangDeadline(*held);
    if (hangAt != platform::kNoDeadline) {
      if (platform::RecursiveLockEnterUntil(lock, hangAt)) return;
      HangThresholdReached(*held);
    }
  }
  platform::RecursiveLockEnter(lock);
}

bool SleepWatched(platform::WakeSemaphore* semaphore, std::int64_t deadline) noexcept {
  if (HeldLocks* const held = BlockedNow()) {
    const std::int64_t hangAt = HangDeadline(*held);
    if (hangAt < deadline) {
      if (platform::WakeSemaphoreWaitUntil(semaphore, hangAt)) return true;
      HangThresholdReached(*held);
    }
  }
  if (deadline == platform::kNoDeadline) {
    platform::WakeSemaphoreWait(semaphore);
    return true;
  }
  return platform::WakeSemaphoreWaitUntil(semaphore, deadline);
}

void LockTableForFork() noexcept {
  LockReportsForFork();
  LockGraphForFork();
  platform::RecursiveLockEnter(gThreadsLock);
  Shard* const shards = Shards();
  for (std::size_t i = 0; i < kShards; ++i) platform::RecursiveLockEnter(shards[i].mLock);
}

void UnlockTableAfterFork() noexcept {
  Shard* const shards = Shards();
  for (std::size_t i = kShards; i-- > 0;) platform::RecursiveLockLeave(shards[i].mLock);
  platform::RecursiveLockLeave(gThreadsLock);
  UnlockGraphAfterFork();
  UnlockReportsAfterFork();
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
  // Only the forking thread's record stays. The others' threads are not in
  // the child (their guards may have been held at the fork: they are
  // dropped unread).
  HeldLocks* const mine = tHeld;
  for (HeldLocks* held = gThreads; held != nullptr;) {
    HeldLocks* const next = held->mNext;
    if (held != mine) delete held;
    held = next;
  }
  gThreads = mine;
  if (mine != nullptr) mine->mNext = mine->mPrev = nullptr;
  platform::RecursiveLockResetInChild(gThreadsLock);
  platform::RecursiveLockLeave(gThreadsLock);
  ResetGraphInChild();
  ResetReportsInChild();
}

}  // namespace qz::checked
