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
// (Acquired; platform/sanitizer_hooks.h).
// Both sides are also reported as the steps of a mutex at the address of its word
// (AcquiredAsMutex, ReleasedAsMutex, in the sanitizer's shared mode, since
// another thread may give a share or the write lock back), so that the
// sanitizer's lock-order checking covers them.
#include <qzthread/sync/read_write_lock.h>

#include <optional>

#include "checked/contract.h"
#include "platform/compiler.h"
#include "platform/sanitizer_hooks.h"
#include "sync/slow_path.h"

namespace {

constexpr std::uint64_t kMaxReaders = 0x7FFFFFFF;  // the share count is a signed 32-bit number

inline std::uint64_t Readers(std::uint64_t word) noexcept { return word >> 32; }

}  // namespace

// The slow path's view of the word: its bits, in one constant (no wake
// count), and the rules of the shares and the writer flag.
struct QzLightThread::ReadWriteLock::SlowPath : SlowPathRules<std::uint64_t> {
  static constexpr SlowPathBits<std::uint64_t> kBits{kParked, kWoken, 0, 0};

  bool mWriter;

  explicit SlowPath(bool writer) noexcept : mWriter(writer) {}

  std::optional<std::uint64_t> Take(std::uint64_t seen) const noexcept {
    if (mWriter) {
      if ((seen & (kReaders | kWriter)) != 0) return std::nullopt;
      return seen | kWriter;
    }
    if ((seen & kWriter) != 0 || Readers(seen) >= kMaxReaders) return std::nullopt;
    return seen + kReaderOne;
  }
  // Out of time: nothing of the caller's is in the word. A wake it was given
  // goes to everybody, as PutWriter's would: readers and writers may wait.
  static bool WakesAllOnGiveUp(std::uint64_t /*after*/) noexcept { return true; }
  static bool Serves(std::uint64_t after) noexcept { return (after & kWriter) == 0; }
};

QzLightThread::ReadWriteLock::~ReadWriteLock() {
  QZ_CONTRACT(!ContractAccess::HasWaiters(mMonitor), this, "ReadWriteLock::~ReadWriteLock",
              "destroyed while a thread waits on it");
  // Relaxed: the destroying thread is ordered after the last Put by whatever
  // told it that the lock is done with.
  QZ_CONTRACT((mReadersAndWriter.load(std::memory_order_relaxed) & (kReaders | kWriter)) == 0, this,
              "ReadWriteLock::~ReadWriteLock",
              "destroyed while a read share or the write lock is held");
  QZ_CHECKED_ONLY(qz::checked::ForgetObject(this));
  // A new lock at this address is a new mutex to ThreadSanitizer.
  qz::platform::MutexDestroy(&mReadersAndWriter, 0);
}

void QzLightThread::ReadWriteLock::SetName(const char* name) noexcept {
  QZ_CHECKED_ONLY(qz::checked::NameObject(this, name));
  static_cast<void>(name);
}

// The checked build records the writer (the holder table) and each read
// share's taker, follows the order of takes on both sides (a blocking take
// adds its edges before it may wait, a timed one once it has the lock, a try
// none: it cannot wait) and watches the wait for a hang.

void QzLightThread::ReadWriteLock::GetReader() {
  QZ_CONTRACT(!qz::checked::CallerIsHolder(this), this, "ReadWriteLock::GetReader",
              "the calling thread holds the write lock");
  QZ_CHECKED_ONLY(qz::checked::CheckOrder(this, "ReadWriteLock", "ReadWriteLock::GetReader", true,
                                          QZ_CALLER_ADDRESS(), false));
  QZ_CHECKED_ONLY(const qz::checked::WaitingOn waiting(
      this, "ReadWriteLock", "ReadWriteLock::GetReader", QZ_CALLER_ADDRESS(), true));
  qz::platform::AcquiredAsMutex(&mReadersAndWriter, qz::platform::kMutexReadLock, [this] {
    // One atomic add takes a share whenever no writer holds the lock: no retry
    // however many readers come at once. Acquire: pairs with the release of the
    // PutWriter that freed the lock.
    const std::uint64_t before = mReadersAndWriter.fetch_add(kReaderOne, std::memory_order_acquire);
    // The second test is false unless 2^31 - 1 shares are out; the PutReader
    // that makes room again wakes everybody.
    if (QZ_LIKELY((before & kWriter) == 0 && Readers(before) < kMaxReaders)) return true;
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
    // holders before are in force).
    std::uint64_t word = mReadersAndWriter.load(std::memory_order_relaxed);
    if ((word & (kReaders | kWriter)) != 0 ||
        !mReadersAndWriter.compare_exchange_strong(word, word | kWriter, std::memory_order_acquire,
                                                   std::memory_order_relaxed)) {
      GetContended(true, qz::platform::kNoDeadline);
    }
    return true;
  });
  QZ_CHECKED_ONLY(qz::checked::RecordHolder(this, "ReadWriteLock", QZ_CALLER_ADDRESS()));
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
            std::uint64_t word = mReadersAndWriter.load(std::memory_order_relaxed);
            while ((word & kWriter) == 0 && Readers(word) < kMaxReaders) {
              // Acquire: as GetReader.
              if (mReadersAndWriter.compare_exchange_weak(word, word + kReaderOne,
                                                          std::memory_order_acquire,
                                                          std::memory_order_relaxed)) {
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
            [this, seconds] { return GetContended(true, qz::platform::DeadlineAfter(seconds)); })) {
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
  // Relaxed: a check, and a start for GiveBackShare's compare-exchange.
  QZ_CONTRACT(Readers(mReadersAndWriter.load(std::memory_order_relaxed)) != 0, this,
              "ReadWriteLock::PutReader", "no read share is out");
  QZ_CHECKED_ONLY(qz::checked::NoteShareGiven(this));
  GiveBackShare(mReadersAndWriter.load(std::memory_order_relaxed));
}

// Takes one share off the count and wakes whom that lets in. A count that is
// already 0 is left alone: an unbalanced PutReader is ignored, so that the
// count never goes below 0 and a later reader cannot bring it back to 0 with a
// writer let in beside it. (A failed GetReader's own share cannot be missing
// unless an unbalanced PutReader took it, which is then the one ignored.)
// `seen` is the word as last seen. (An ignored PutReader still reports a
// release to ThreadSanitizer: one order more than the program has, and only
// for a misuse.)
void QzLightThread::ReadWriteLock::GiveBackShare(std::uint64_t seen) {
  qz::platform::ReleasedAsMutex(&mReadersAndWriter, qz::platform::kMutexReadLock, [this, seen] {
    std::uint64_t word = seen;
    std::uint64_t after;
    do {
      if (Readers(word) == 0) return;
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
  });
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
