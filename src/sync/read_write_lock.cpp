// SPDX-License-Identifier: Apache-2.0
// QzLightThread::ReadWriteLock.
//
// The share count and the writer flag live in one atomic word beside the
// monitor (see the header). An operation that can finish at once is one
// atomic operation on that word and never enters the monitor: a reader takes
// a share while no writer holds the lock, a writer takes the lock while it is
// free, and a Put that leaves nobody to wake gives its part back. Everything
// else goes through the monitor as the family's pattern has it: hold it, test
// the word, wait on the monitor while the state forbids progress, and wake
// within the hold that changed the state.
//
// The slow path is the one Semaphore and Lock use (slow_path.h, which has the
// table of the parked and woken bits and the invariants S1-S3); waiters here
// sleep in their place without the overtaken test, since every PutWriter
// wakes them all.
//
// The wakes are those of the monitor pattern: the last read share wakes the
// newest waiter (while shares are out only writers wait), unless a woken
// thread is still on its way (it either takes the lock, and wakes in turn
// when it gives it back, or finds it taken and waits again, and the taker
// wakes in turn); PutWriter wakes every waiter.
//
// As in Semaphore and Lock, every give-back tells ThreadSanitizer of its
// release on the word before it makes it (Released), and every share or write
// lock taken, by the fast path or the slow one, of its acquire after it
// (Acquired; platform/sanitizer_hooks.h). A deferred share is reported on the
// word's address as well, although it never touches the word: the writer
// that moves it or finds it given back reports its acquire there.
// Both sides are also reported as the steps of a mutex at the address of its
// word (AcquiredAsMutex, ReleasedAsMutex, in the sanitizer's shared mode,
// since another thread may give a share or the write lock back), so that the
// sanitizer's lock-order checking covers them: every share's take and give-back,
// deferred or in the word, is one read lock and one read unlock of it.
//
// Deferred readers. A reader's read-modify-write of the word makes every
// reader on another core pass the word's line on, which under many readers
// costs more than the work they share. So a lock that readers hold together
// lets them record their shares in the deferred-reader slots instead
// (deferred_readers.h: one process-wide array, a slot per thread, each on a
// line pair no other thread writes), and a writer, before it waits for the
// count, moves the recorded shares into it. The handshake is a store-load
// pair on each side: the reader records its share in its slot, then reads
// the word again; the writer marks the word, then reads the slots. Being
// sequentially consistent, at least one of them sees the other's step: the
// reader sees the mark and withdraws its record, or the writer sees the record
// and moves it.
//
// | bit       | the word says                    | set by               | cleared by            |
// |-----------|----------------------------------|----------------------|-----------------------|
// | kMayDefer | a reader may record its share in | a reader that took   | every writer, right   |
// |           | its slot                         | shares beside others | after its mark (D1)   |
// |           |                                  | (NoteDeferring), no  |                       |
// |           |                                  | writer in or marked  |                       |
// | kDeferred | the slots may hold shares of     | with kMayDefer, in   | a marked writer, once |
// |           | this lock                        | one step             | it has moved them     |
// | marks     | writers between their mark and   | a writer's mark      | its take, in the step |
// | (8-31)    | their take or give-up            |                      | that sets kWriter, or |
// |           |                                  |                      | its give-up           |
//
//   D1  kMayDefer implies kDeferred and no kWriter. It is set only in a
//       step that finds no writer in and no marks, and every marked writer
//       clears it right after its mark, before it sweeps or takes; so while
//       a writer is marked and past its mark step it stays clear.
//   D2  A share that a reader keeps in its slot was recorded before its
//       re-check saw kMayDefer, and so (D1) before the mark of every writer
//       now marked or in: that writer's move reads the slot after its mark,
//       and moves the share. Records made later are withdrawn by their
//       reader, or moved, and then count as a share taken from the word.
//   D3  Every share is in the count or in a slot, sometimes both for a
//       moment, never in neither: a move adds it to the count before it
//       empties the slot, and gives the addition back if the slot was
//       emptied meanwhile; a PutReader that finds no share of the lock in its
//       own slot gives back one of the count's, and any give-back that finds
//       the count at 0 looks in the other slots, then at the count again.
//   D4  A slot is filled (0 to the lock) and emptied (the lock to 0) only by
//       compare-exchange: one share per slot, and each share leaves it once,
//       by its PutReader or by a move, never by both.
//
// The readers' choice: a reader defers while kMayDefer is set, once it has
// seen so (a thread looks at the word before its add only for the lock it
// last saw deferring: tDeferringLock). A reader that has taken
// kMeetingsToDefer shares in a row in the word beside other shares, while no
// writer was in or marked, sets it; a writer's mark clears it. So a lock whose
// readers come one at a time, or whose writers come or wait so often that its
// readers rarely meet that many times between them, keeps its shares in the
// word, and a writer sweeps the slots only when shares were deferred since
// the last sweep (kDeferred).
#include <qzthread/sync/read_write_lock.h>

#include <cstdint>
#include <optional>

#include "checked/contract.h"
#include "platform/compiler.h"
#include "platform/fault_seam.h"
#include "platform/invariant.h"
#include "platform/sanitizer_hooks.h"
#include "sync/deferred_readers.h"
#include "sync/slow_path.h"

namespace {

using qz::sync::kDeferredSlots;

constexpr std::uint64_t kMaxReaders = 0x7FFFFFFF;  // the share count is a signed 32-bit number

inline std::uint64_t Readers(std::uint64_t word) noexcept { return word >> 32; }

constexpr const char* kD1 = "D1 (kMayDefer clear once a marked writer is past its mark)";

// One slot: 0, or the address of the lock one of whose shares it holds.
// Two lines apart, so that the adjacent-line prefetch of one core does not
// pull in another's.
struct alignas(128) DeferredSlot {
  std::atomic<std::uintptr_t> mLock;
};

constinit DeferredSlot gDeferredSlots[kDeferredSlots] = {};
// Slots given to threads so far (the next one's number). Sequentially
// consistent: a writer reads it after its mark, a reader gets its slot before
// it records (D2 needs the writer to look at the reader's slot).
constinit std::atomic<std::uint32_t> gSlotsGiven{0};
// The calling thread's slot, plus 1; 0 before its first use. A hint only: its
// value is taken modulo the array's size.
constinit QZ_TLS std::uint32_t tDeferredSlot = 0;
// The lock whose readers the calling thread last saw deferring: only there
// does its GetReader look at the word before it takes a share. Elsewhere it
// adds its share at once, as a lock without deferred readers does: a load
// before the add would cost a contended word a second transfer of its line.
// A hint only, never dereferenced (a lock at the same address later is at
// worst looked at once).
constinit QZ_TLS const void* tDeferringLock = nullptr;
// The lock whose shares the calling thread last took in the word beside
// others, and how many it took so in a row with no writer in or marked (a
// hint, like the above).
constinit QZ_TLS const void* tMeetingLock = nullptr;
constinit QZ_TLS std::uint32_t tMeetings = 0;

QZ_NOINLINE std::uint32_t GiveSlot() noexcept {
  const std::uint32_t given = gSlotsGiven.fetch_add(1, std::memory_order_seq_cst);
  tDeferredSlot = given % kDeferredSlots + 1;
  return tDeferredSlot;
}

inline std::atomic<std::uintptr_t>& OwnSlot() noexcept {
  std::uint32_t slot = tDeferredSlot;
  if (QZ_UNLIKELY(slot == 0)) slot = GiveSlot();
  return gDeferredSlots[(slot - 1) % kDeferredSlots].mLock;
}

inline std::uint32_t SlotsInUse() noexcept {
  const std::uint32_t given = gSlotsGiven.load(std::memory_order_seq_cst);
  return given < kDeferredSlots ? given : kDeferredSlots;
}

}  // namespace

std::uint32_t qz::sync::DeferredShares(const void* lock) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(lock);
  std::uint32_t shares = 0;
  for (std::uint32_t i = 0; i < SlotsInUse(); ++i) {
    if (gDeferredSlots[i].mLock.load(std::memory_order_seq_cst) == address) ++shares;
  }
  return shares;
}

// The slow path's view of the word: its bits, in one constant (no wake
// count), and the rules of the shares and the writer flag. A writer comes
// here marked (MarkForWriter), and its take ends its mark.
struct QzLightThread::ReadWriteLock::SlowPath : SlowPathRules<std::uint64_t> {
  static constexpr SlowPathBits<std::uint64_t> kBits{kParked, kWoken, 0, 0};

  bool mWriter;

  explicit SlowPath(bool writer) noexcept : mWriter(writer) {}

  std::optional<std::uint64_t> Take(std::uint64_t seen) const noexcept {
    if (mWriter) {
      if ((seen & (kReaders | kWriter)) != 0) return std::nullopt;
      QZ_INVARIANT((seen & kMayDefer) == 0 && (seen & kMarks) != 0, kD1, "SlowPath::Take");
      return (seen | kWriter) - kMarkOne;
    }
    if ((seen & kWriter) != 0 || Readers(seen) >= kMaxReaders) return std::nullopt;
    return seen + kReaderOne;
  }
  // Out of time: nothing of the caller's is in the word but a writer's mark,
  // which the caller takes off after. A wake it was given goes to everybody,
  // as PutWriter's would: readers and writers may wait.
  static bool WakesAllOnGiveUp(std::uint64_t /*after*/) noexcept { return true; }
  static bool Serves(std::uint64_t after) noexcept { return (after & kWriter) == 0; }
};

QzLightThread::ReadWriteLock::~ReadWriteLock() {
  QZ_CONTRACT(!ContractAccess::HasWaiters(mMonitor), this, "ReadWriteLock::~ReadWriteLock",
              "destroyed while a thread waits on it");
  // Relaxed: the destroying thread is ordered after the last Put by whatever
  // told it that the lock is done with.
  QZ_CONTRACT((mReadersAndWriter.load(std::memory_order_relaxed) & (kReaders | kWriter)) == 0 &&
                  qz::sync::DeferredShares(this) == 0,
              this, "ReadWriteLock::~ReadWriteLock",
              "destroyed while a read share or the write lock is held");
  QZ_CHECKED_ONLY(qz::checked::ForgetObject(this));
  // A new lock at this address is a new mutex to ThreadSanitizer.
  qz::platform::MutexDestroy(&mReadersAndWriter, 0);
}

void QzLightThread::ReadWriteLock::SetName(const char* name) noexcept {
  QZ_CHECKED_ONLY(qz::checked::NameObject(this, name));
  static_cast<void>(name);
}

// Records a share in the caller's slot and re-checks the word (D2). True: the
// caller holds a share. False: it holds none and takes one from the word.
QZ_ALWAYS_INLINE bool QzLightThread::ReadWriteLock::RecordDeferred() {
  std::atomic<std::uintptr_t>& slot = OwnSlot();
  // The testing library's stops (platform/fault_seam.h); nothing elsewhere.
  static_cast<void>(QZ_TEST_STOP(DeferredReaderRecords));
  std::uintptr_t empty = 0;
  // Sequentially consistent: the record and the re-check below against the
  // writer's mark and its look at the slots (D2). A slot that holds a share
  // already (the caller's own further share, or another thread's that shares
  // the slot) leaves this share to the word (D4).
  if (!slot.compare_exchange_strong(empty, reinterpret_cast<std::uintptr_t>(this),
                                    std::memory_order_seq_cst, std::memory_order_relaxed)) {
    return false;
  }
  static_cast<void>(QZ_TEST_STOP(DeferredReaderRecorded));
  // Acquire (as sequentially consistent): kMayDefer was set after the last
  // PutWriter, by a read-modify-write of the release sequence that PutWriter
  // heads, so reading it orders this share after that writer.
  // Near the share limit a share is not deferred, so that the count's test
  // of the limit sees all but at most kDeferredSlots of the shares.
  const std::uint64_t word = mReadersAndWriter.load(std::memory_order_seq_cst);
  if (QZ_LIKELY((word & kMayDefer) != 0 && Readers(word) < kMaxReaders - kDeferredSlots)) {
    return true;
  }
  return MonitorSlowPath::OutOfLine([this] { return WithdrawDeferred(); });
}

// A writer marked the word after the caller's record (or the count is near
// its limit): the record may have been missed. Withdraws it, or, if the writer's move took it into
// the count already, keeps that share unless a writer holds the lock.
bool QzLightThread::ReadWriteLock::WithdrawDeferred() {
  std::atomic<std::uintptr_t>& slot = OwnSlot();
  auto mine = reinterpret_cast<std::uintptr_t>(this);
  // Acquire on failure: pairs with the move's release of the slot, after its
  // addition to the count, so the load below sees the moved share. (On
  // success the record never granted anything; C++ asks no weaker order for
  // it than for the failure.)
  if (slot.compare_exchange_strong(mine, 0, std::memory_order_acquire, std::memory_order_acquire)) {
    return false;
  }
  // Acquire: pairs with the release of the PutWriter that left the lock
  // without a writer, if one held it when the share was moved.
  const std::uint64_t word = mReadersAndWriter.load(std::memory_order_acquire);
  if ((word & kWriter) == 0) return true;
  // Moved in beside a writer, as a passing share: given back as one.
  GiveBackShare(word);
  return false;
}

// The deferred share of a thread that last saw this lock's readers
// deferring: tried if they still do (relaxed: whether to try; the re-check
// decides), and the hint dropped if they no longer do.
QZ_ALWAYS_INLINE bool QzLightThread::ReadWriteLock::TryDeferred() {
  if ((mReadersAndWriter.load(std::memory_order_relaxed) & kMayDefer) == 0) {
    tDeferringLock = nullptr;
    return false;
  }
  return RecordDeferred();
}

// After a share taken in the word beside another, from the word the add
// left: the caller's next share of this lock is tried in its slot if readers
// defer. If they do not yet, and this thread has taken kMeetingsToDefer
// shares of the lock in a row beside others with no writer in or marked, it
// lets them defer, with one try (D1). Fewer meetings between two writers mean
// writers come too often for deferring to pay: each writer's sweep of the
// slots costs more than the readers' deferred shares save. Relaxed: a hint;
// the handshake's steps decide, and as a read-modify-write it continues
// PutWriter's release sequence.
QZ_NOINLINE void QzLightThread::ReadWriteLock::NoteDeferring(std::uint64_t seen) noexcept {
  if ((seen & kMayDefer) == 0) {
    if (tMeetingLock != this || (seen & (kWriter | kMarks)) != 0) {
      tMeetingLock = this;
      tMeetings = 0;
      if ((seen & (kWriter | kMarks)) != 0) return;
    }
    if (++tMeetings < qz::sync::kMeetingsToDefer) return;
    tMeetings = 0;
    if (!mReadersAndWriter.compare_exchange_strong(seen, seen | kMayDefer | kDeferred,
                                                   std::memory_order_relaxed,
                                                   std::memory_order_relaxed)) {
      return;
    }
  }
  tDeferringLock = this;
}

// The checked build records the writer (the holder table) and each read
// share's taker, whether the share is deferred in a slot or in the word,
// follows the order of takes on both sides (a blocking take adds its edges
// before it may wait, a timed one once it has the lock, a try none: it cannot
// wait) and watches the wait for a hang.
void QzLightThread::ReadWriteLock::GetReader() {
  QZ_CONTRACT(!qz::checked::CallerIsHolder(this), this, "ReadWriteLock::GetReader",
              "the calling thread holds the write lock");
  QZ_CHECKED_ONLY(qz::checked::CheckOrder(this, "ReadWriteLock", "ReadWriteLock::GetReader", true,
                                          QZ_CALLER_ADDRESS(), false));
  QZ_CHECKED_ONLY(const qz::checked::WaitingOn waiting(
      this, "ReadWriteLock", "ReadWriteLock::GetReader", QZ_CALLER_ADDRESS(), true));
  qz::platform::AcquiredAsMutex(&mReadersAndWriter, qz::platform::kMutexReadLock, [this] {
    if (tDeferringLock == this && TryDeferred()) return true;
    // One atomic add takes a share whenever no writer holds the lock: no retry
    // however many readers come at once. Acquire: pairs with the release of the
    // PutWriter that freed the lock.
    const std::uint64_t before = mReadersAndWriter.fetch_add(kReaderOne, std::memory_order_acquire);
    // The second test is false unless 2^31 - 1 shares are out; the PutReader
    // that makes room again wakes everybody.
    if (QZ_LIKELY((before & kWriter) == 0 && Readers(before) < kMaxReaders)) {
      // Readers defer, or this one met another: the next share may be deferred.
      if (QZ_UNLIKELY((before & kMayDefer) != 0 || Readers(before) != 0)) {
        NoteDeferring(before + kReaderOne);
      }
      return true;
    }
    // A writer holds the lock (or the count is full): the share was never
    // granted. Give it back as a PutReader would, then wait for one.
    return MonitorSlowPath::OutOfLine([this, before] {
      GiveBackShare(before + kReaderOne);
      GetContended(false, qz::platform::kNoDeadline);
      return true;
    });
  });
  QZ_CHECKED_ONLY(qz::checked::NoteShareTaken(this, QZ_CALLER_ADDRESS()));
}

// Marks the word for a writer: no share is deferred from now until its take
// or give-up (D1), and the shares deferred so far move into the count. Two
// blind steps rather than a compare-exchange, which readers' adds would make
// retry: the mark, from which on no reader sets kMayDefer (NoteDeferring's
// compare-exchange expects no marks), then, only if it was set, kMayDefer
// cleared. Sequentially consistent: the clearing against the readers'
// records and re-checks (D2); a reader whose re-check comes before it keeps
// its share, and the sweep after it sees that share's record.
QZ_NOINLINE void QzLightThread::ReadWriteLock::MarkForWriter() {
  std::uint64_t word = mReadersAndWriter.fetch_add(kMarkOne, std::memory_order_seq_cst);
  if ((word & kMayDefer) != 0) {
    word = mReadersAndWriter.fetch_and(~kMayDefer, std::memory_order_seq_cst);
  }
  if ((word & kDeferred) == 0) return;
  MoveDeferredShares();
  // Every share deferred before the mark is in the count now or given back,
  // and none is deferred while a writer is marked (D1), so until a reader
  // sets kMayDefer again the slots hold no share of this lock that a writer
  // must move. Relaxed: the move's own steps carry the order.
  mReadersAndWriter.fetch_and(~kDeferred, std::memory_order_relaxed);
}

// The writer's sweep: each slot that holds a share of this lock has it moved
// into the count, added there first and then emptied (D3); a slot emptied
// meanwhile by its PutReader has the addition given back as a share.
void QzLightThread::ReadWriteLock::MoveDeferredShares() {
  const auto mine = reinterpret_cast<std::uintptr_t>(this);
  const std::uint32_t slots = SlotsInUse();
  for (std::uint32_t i = 0; i < slots; ++i) {
    std::atomic<std::uintptr_t>& slot = gDeferredSlots[i].mLock;
    // Sequentially consistent: after the mark (D2). Acquire for a slot that
    // its PutReader emptied: pairs with that release.
    if (slot.load(std::memory_order_seq_cst) != mine) continue;
    mReadersAndWriter.fetch_add(kReaderOne, std::memory_order_seq_cst);
    std::uintptr_t expected = mine;
    // Release: the addition above is visible to whoever reads the slot empty
    // (a PutReader that then looks at the count, WithdrawDeferred). Acquire on
    // failure: pairs with the PutReader's release.
    if (!slot.compare_exchange_strong(expected, 0, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      GiveBackShareUnreported(mReadersAndWriter.load(std::memory_order_seq_cst));
    }
  }
}

void QzLightThread::ReadWriteLock::GetWriter() {
  QZ_CONTRACT(!qz::checked::CallerIsHolder(this), this, "ReadWriteLock::GetWriter",
              "the calling thread holds the write lock already");
  QZ_CHECKED_ONLY(qz::checked::CheckOrder(this, "ReadWriteLock", "ReadWriteLock::GetWriter", false,
                                          QZ_CALLER_ADDRESS(), false));
  QZ_CHECKED_ONLY(const qz::checked::WaitingOn waiting(
      this, "ReadWriteLock", "ReadWriteLock::GetWriter", QZ_CALLER_ADDRESS(), true));
  qz::platform::AcquiredAsMutex(&mReadersAndWriter, qz::platform::kMutexReadLock, [this] {
    // The load is a start for the compare-exchange. Acquire: pairs with the
    // release of the PutWriter or PutReader that left the lock free (every
    // change of the word is a read-modify-write, so the releases of all the
    // holders before are in force). A lock whose slots may hold shares
    // (kDeferred) is free only once the writer has looked.
    std::uint64_t word = mReadersAndWriter.load(std::memory_order_relaxed);
    if ((word & (kReaders | kWriter | kDeferred)) != 0 ||
        !mReadersAndWriter.compare_exchange_strong(word, word | kWriter, std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
      return MonitorSlowPath::OutOfLine(
          [this] { return GetWriterMarked(qz::platform::kNoDeadline); });
    }
    return true;
  });
  QZ_CHECKED_ONLY(qz::checked::RecordHolder(this, "ReadWriteLock", QZ_CALLER_ADDRESS()));
}

// GetWriter and GetWriterFor beyond the fast path: marks, moves the deferred
// shares, then takes as the slow path allows; a give-up takes the mark off.
bool QzLightThread::ReadWriteLock::GetWriterMarked(std::int64_t deadline) {
  MarkForWriter();
  if (GetContended(true, deadline)) return true;
  // Relaxed: the mark orders nothing; a reader that finds none left may let
  // readers defer again.
  mReadersAndWriter.fetch_sub(kMarkOne, std::memory_order_relaxed);
  return false;
}

bool QzLightThread::ReadWriteLock::TryGetReader() {
  // A compare-exchange rather than GetReader's add: a try that fails leaves
  // the word as it was, with no passing share for others to see.
  // The checked build records the share it took (the normal build returns
  // what the take says, as it is).
#if defined(QZ_CHECKED)
  const bool taken =
#else
  return
#endif
      qz::platform::AcquiredAsMutex(
          &mReadersAndWriter, qz::platform::kMutexReadLock | qz::platform::kMutexTryLock, [this] {
            if (tDeferringLock == this && TryDeferred()) return true;
            std::uint64_t word = mReadersAndWriter.load(std::memory_order_relaxed);
            while ((word & kWriter) == 0 && Readers(word) < kMaxReaders) {
              // Acquire: as GetReader.
              if (mReadersAndWriter.compare_exchange_weak(word, word + kReaderOne,
                                                          std::memory_order_acquire,
                                                          std::memory_order_relaxed)) {
                if (QZ_UNLIKELY((word & kMayDefer) != 0 || Readers(word) != 0)) {
                  NoteDeferring(word + kReaderOne);
                }
                return true;
              }
            }
            return false;
          });
#if defined(QZ_CHECKED)
  if (taken) qz::checked::NoteShareTaken(this, QZ_CALLER_ADDRESS());
  return taken;
#endif
}

bool QzLightThread::ReadWriteLock::TryGetWriter() {
  if (!qz::platform::AcquiredAsMutex(
          &mReadersAndWriter, qz::platform::kMutexReadLock | qz::platform::kMutexTryLock, [this] {
            std::uint64_t word = mReadersAndWriter.load(std::memory_order_relaxed);
            while ((word & (kReaders | kWriter)) == 0) {
              // The slots may hold shares: the writer marks and looks first.
              if ((word & kDeferred) != 0) return TryGetWriterMarked();
              // Acquire: as GetWriter.
              if (mReadersAndWriter.compare_exchange_weak(
                      word, word | kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
                return true;
              }
            }
            return false;
          })) {
    return false;
  }
  QZ_CHECKED_ONLY(qz::checked::RecordHolder(this, "ReadWriteLock", QZ_CALLER_ADDRESS()));
  return true;
}

// TryGetWriter of a lock whose slots may hold shares: marks, moves them into
// the count, takes the lock if it is free then, and takes the mark off (in
// the take's step, or after).
QZ_NOINLINE bool QzLightThread::ReadWriteLock::TryGetWriterMarked() {
  MarkForWriter();
  std::uint64_t word = mReadersAndWriter.load(std::memory_order_relaxed);
  while ((word & (kReaders | kWriter)) == 0) {
    QZ_INVARIANT((word & kMayDefer) == 0, kD1, "TryGetWriterMarked");
    // Acquire: as GetWriter.
    if (mReadersAndWriter.compare_exchange_weak(word, (word | kWriter) - kMarkOne,
                                                std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
      return true;
    }
  }
  // Relaxed: as GetWriterMarked's.
  mReadersAndWriter.fetch_sub(kMarkOne, std::memory_order_relaxed);
  return false;
}

bool QzLightThread::ReadWriteLock::GetReaderFor(double seconds) {
  QZ_CONTRACT(!qz::checked::CallerIsHolder(this), this, "ReadWriteLock::GetReaderFor",
              "the calling thread holds the write lock");
#if defined(QZ_CHECKED)
  // Recorded as taken here, by the caller; its edges once it has the share,
  // unless it held one already (one more cannot wait).
  const void* const where = QZ_CALLER_ADDRESS();
  const qz::checked::WaitingOn waiting(this, "ReadWriteLock", "ReadWriteLock::GetReaderFor", where,
                                       false);
  const bool first = qz::checked::TakenAt(this) == nullptr;
  if (TryGetReader()) {
    if (first) {
      qz::checked::NoteTakenAt(this, where);
      qz::checked::CheckOrder(this, "ReadWriteLock", "ReadWriteLock::GetReaderFor", true, where,
                              true);
    }
    return true;
  }
  if (!qz::platform::AcquiredAsMutex(
          &mReadersAndWriter, qz::platform::kMutexReadLock | qz::platform::kMutexTryLock,
          [this, seconds] { return GetContended(false, qz::platform::DeadlineAfter(seconds)); })) {
    return false;
  }
  qz::checked::CheckOrder(this, "ReadWriteLock", "ReadWriteLock::GetReaderFor", true, where, false);
  qz::checked::NoteShareTaken(this, where);
  return true;
#else
  // The try reports its own take; the wait, its own.
  return TryGetReader() ||
         qz::platform::AcquiredAsMutex(
             &mReadersAndWriter, qz::platform::kMutexReadLock | qz::platform::kMutexTryLock,
             [this, seconds] { return GetContended(false, qz::platform::DeadlineAfter(seconds)); });
#endif
}

bool QzLightThread::ReadWriteLock::GetWriterFor(double seconds) {
  QZ_CONTRACT(!qz::checked::CallerIsHolder(this), this, "ReadWriteLock::GetWriterFor",
              "the calling thread holds the write lock already");
  QZ_CHECKED_ONLY(const qz::checked::WaitingOn waiting(
      this, "ReadWriteLock", "ReadWriteLock::GetWriterFor", QZ_CALLER_ADDRESS(), false));
  if (!TryGetWriter()) {
    // The try reports its own take; the wait, its own.
    if (!qz::platform::AcquiredAsMutex(
            &mReadersAndWriter, qz::platform::kMutexReadLock | qz::platform::kMutexTryLock,
            [this, seconds] { return GetWriterMarked(qz::platform::DeadlineAfter(seconds)); })) {
      return false;
    }
    QZ_CHECKED_ONLY(qz::checked::RecordHolder(this, "ReadWriteLock", QZ_CALLER_ADDRESS()));
  }
  // Recorded as taken here, by the caller, with its edges.
  QZ_CHECKED_ONLY(qz::checked::NoteTakenAt(this, QZ_CALLER_ADDRESS()));
  QZ_CHECKED_ONLY(qz::checked::CheckOrder(this, "ReadWriteLock", "ReadWriteLock::GetWriterFor",
                                          false, QZ_CALLER_ADDRESS(), true));
  return true;
}

QZ_NOINLINE bool QzLightThread::ReadWriteLock::GetContended(bool writer, std::int64_t deadline) {
  SlowPath rules(writer);
  return MonitorSlowPath::Acquire(mMonitor, mReadersAndWriter, SlowPath::kBits, rules, deadline);
}

void QzLightThread::ReadWriteLock::PutReader() {
  // The count, the slots, then the count again: a share moves only from a
  // slot to the count, added there before it leaves the slot (D3), so a share
  // out all along is seen by one of the three looks.
  QZ_CONTRACT(Readers(mReadersAndWriter.load(std::memory_order_seq_cst)) != 0 ||
                  qz::sync::DeferredShares(this) != 0 ||
                  Readers(mReadersAndWriter.load(std::memory_order_seq_cst)) != 0,
              this, "ReadWriteLock::PutReader", "no read share is out");
  QZ_CHECKED_ONLY(qz::checked::NoteShareGiven(this));
  qz::platform::ReleasedAsMutex(&mReadersAndWriter, qz::platform::kMutexReadLock, [this] {
    // The caller's own slot first: a share deferred there leaves it with one
    // compare-exchange (D4). Acquire on the load: a slot a move emptied is
    // followed by a look at the count that sees the moved share (D3).
    std::atomic<std::uintptr_t>& slot = OwnSlot();
    auto mine = reinterpret_cast<std::uintptr_t>(this);
    if (slot.load(std::memory_order_acquire) == mine &&
        slot.compare_exchange_strong(mine, 0, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      return;
    }
    GiveBackShareUnreported(mReadersAndWriter.load(std::memory_order_seq_cst));
  });
}

// A share recorded in another thread's slot, given back by this PutReader
// (shares are counted, not owned). Release: what the caller did is visible to
// the writer that finds the slot empty.
bool QzLightThread::ReadWriteLock::TakeDeferredOfAnother() noexcept {
  const auto mine = reinterpret_cast<std::uintptr_t>(this);
  const std::uint32_t slots = SlotsInUse();
  for (std::uint32_t i = 0; i < slots; ++i) {
    std::atomic<std::uintptr_t>& slot = gDeferredSlots[i].mLock;
    std::uintptr_t expected = mine;
    if (slot.load(std::memory_order_relaxed) == mine &&
        slot.compare_exchange_strong(expected, 0, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void QzLightThread::ReadWriteLock::GiveBackShare(std::uint64_t seen) {
  qz::platform::ReleasedAsMutex(&mReadersAndWriter, qz::platform::kMutexReadLock,
                                [this, seen] { GiveBackShareUnreported(seen); });
}

// Takes one share off the count and wakes whom that lets in. A count that is
// already 0 is left alone: an unbalanced PutReader is ignored, so that the
// count never goes below 0 and a later reader cannot bring it back to 0 with a
// writer let in beside it. But while the slots may hold shares of the lock
// (kDeferred), a count of 0 sends the give-back to the slots: shares are
// counted, not owned, and another give-back may have taken this one's share
// from the count as its own (a PutReader whose share is in a slot, by another
// thread's PutReader, or by a move's addition while the move was under way).
// So it gives back one share recorded there, or, with none there either,
// looks at the count again, which a move may have filled meanwhile (D3), and
// is ignored only when that too is 0. Every give-back goes this way: a
// PutReader's, a reader's passing share, a move's addition taken back (the
// model's planted faults MUTANT_PUT_SKIPS_SLOTS, MUTANT_PASSING_IGNORES_SLOTS
// and MUTANT_UNDO_IGNORES_SLOTS each lose a share without it).
// `seen` is the word as last seen. (An ignored PutReader still reports a
// release to ThreadSanitizer: one order more than the program has, and only
// for a misuse.)
void QzLightThread::ReadWriteLock::GiveBackShareUnreported(std::uint64_t seen) {
  std::uint64_t word = seen;
  std::uint64_t after;
  do {
    while (Readers(word) == 0) {
      if ((word & kDeferred) == 0) return;
      if (TakeDeferredOfAnother()) return;
      const std::uint64_t again = mReadersAndWriter.load(std::memory_order_seq_cst);
      if (Readers(again) == 0) return;
      word = again;
    }
    after = word - kReaderOne;
    // Release: what the reader did is visible to the writer that gets in next.
  } while (!mReadersAndWriter.compare_exchange_weak(word, after, std::memory_order_release,
                                                    std::memory_order_relaxed));
  if ((after & kParked) == 0) return;
  if (Readers(word) >= kMaxReaders) {
    // Room for a reader again: readers held back at the limit wait beside
    // writers, and only a wake of all reaches the readers among them.
    WakeAll();
  } else if (Readers(after) == 0 && (after & kWoken) == 0) {
    // While shares were out only writers could wait, so this wakes the writer
    // that began waiting most recently; one writer is all that can get in.
    WakeNewest();
  }
}

void QzLightThread::ReadWriteLock::PutWriter() {
  // Relaxed: a check only; the holder's own Get is before it.
  QZ_CONTRACT((mReadersAndWriter.load(std::memory_order_relaxed) & kWriter) != 0, this,
              "ReadWriteLock::PutWriter", "the write lock is not held");
  QZ_CHECKED_ONLY(qz::checked::ForgetHolder(this));
  // Release: what the writer did is visible to every thread that gets in after.
  qz::platform::ReleasedAsMutex(&mReadersAndWriter, qz::platform::kMutexReadLock, [this] {
    const std::uint64_t before = mReadersAndWriter.fetch_and(~kWriter, std::memory_order_release);
    // Readers and writers may both be waiting: wake all, and let each re-test.
    if ((before & kParked) != 0) WakeAll();
  });
}

// After the last read share: wakes the newest waiter, unless a woken thread is
// on its way, nobody waits, or the lock has been taken again meanwhile (whoever
// took it wakes when it gives it back).
QZ_NOINLINE void QzLightThread::ReadWriteLock::WakeNewest() {
  MonitorSlowPath::WakeNewest(mMonitor, mReadersAndWriter, SlowPath::kBits, [](std::uint64_t seen) {
    return (seen & (kReaders | kWriter)) != 0;
  });
}

// After PutWriter, or room again at the share limit: wakes every waiter.
QZ_NOINLINE void QzLightThread::ReadWriteLock::WakeAll() {
  MonitorSlowPath::WakeAll(mMonitor, mReadersAndWriter, SlowPath::kBits);
}
