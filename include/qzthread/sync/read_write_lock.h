// SPDX-License-Identifier: Apache-2.0
// QzLightThread::ReadWriteLock: any number of readers at once, or one writer
// alone, built from one Monitor, a count of read shares and a writer flag.
//
// Whatever has to wait or wake holds the lock's own monitor: a caller that
// cannot go on waits on the monitor and re-tests the share count and the
// writer flag when it is woken, and a Put that has waiters to wake wakes them
// within one hold. What can finish at once does so without the monitor: a
// GetReader while no writer holds the lock, a GetWriter of a free lock, a Put
// with nobody to wake, each one atomic operation on the word that packs the
// count and the flag. The lock has no writer preference: a reader is admitted
// whenever no writer holds the lock, also while writers wait, so a waiting
// writer gets in only at a moment when no read share is out. It counts shares,
// not the threads that hold them, so a share or the write lock may be given
// back by any thread.
//
// A lock that readers hold together defers their shares: a reader then writes
// no line of the lock's own, but records its share in one of the library's
// deferred-reader slots (a process-wide array, one slot per cache-line pair,
// each thread given one), so that readers on different cores stop passing the
// lock's word between them. A writer first marks the word, which stops new
// shares from being deferred, then moves the shares recorded in the slots
// into the count and waits for the count as before; until it is in (or gives
// up), new shares go to the word. A lock whose readers come one at a time, or
// whose writers come or wait so often that its readers rarely meet between
// them, keeps its shares in the word.
#pragma once

#include <qzthread/lightthread/light_thread.h>

#include <atomic>
#include <chrono>
#include <cstdint>

class SyncTestPeer;

// -----------------------------------------------------------------------------
// ReadWriteLock.
//
// Costs: one Monitor and a 64-bit word (the 32-bit count, the one-byte flag
// and their padding), no allocation; the deferred-reader slots are the
// library's, shared by every lock. GetReader blocks while a writer holds the
// lock, GetWriter while anybody does; the Put operations never block. A Get
// that can be granted at once, and a Put with nobody waiting, is one atomic
// operation and does not touch the monitor (a deferred share: one
// compare-exchange on the reader's slot and a load of the word to take it, one
// compare-exchange on the slot to give it back; a writer that finds deferred
// shares looks at every slot in use once); a Get that must wait spins for up
// to a few microseconds while nobody waits (where the process has more than
// one CPU), then holds the monitor to wait, plus one sleep on the caller's
// wake semaphore per wake-up; a Put with waiters holds it to wake them.
//
// | state        | GetReader  | GetWriter  | PutReader                  | PutWriter        |
// |--------------|------------|------------|----------------------------|------------------|
// | free         | 1 share    | write-held | ignored, stays free        | free, wakes all  |
// | n shares out | n+1 shares | waits      | n-1; at 0 free and wakes   | unchanged, wakes |
// |              |            |            | the most recent waiter     | all              |
// | write-held   | waits      | waits      | ignored                    | free, wakes all  |
//
// Wakes: the last read share wakes one waiter, the most recent; while shares
// are out only writers can be waiting, so that is the newest writer. It wakes
// nobody while a writer that an earlier last share woke is still on its way
// back: that writer takes the lock, or finds it taken and waits again, and
// whoever took it wakes in turn when giving it back. A PutReader that leaves
// shares out wakes nobody. PutWriter wakes every waiter; they re-test in the
// order in which they get the monitor, and each takes what the state then
// allows or waits again.
//
// A library built with QZ_CHECKED stops on an unbalanced PutReader or
// PutWriter, on the writer asking again, and on destruction in use, with a
// message. Otherwise misuse is not detected, and none of it breaks the lock's
// exclusion:
// - A PutReader with no share out (the "ignored" cells) changes nothing and
//   wakes nobody, so no later GetReader can leave a share out at a count of 0.
//   Shares are counted, not owned, deferred ones too: while shares are out, a
//   PutReader from any thread gives back one of them (its own slot's if it
//   has one there, else one of the count's, else one recorded in another
//   thread's slot); with none out anywhere it is ignored.
// - A PutWriter with no write lock granted clears an already clear flag and
//   wakes every waiter; each re-tests and waits again if it must.
// - A thread that asks again in a mode that conflicts with what it holds (a
//   reader's GetWriter, a writer's GetReader or GetWriter) waits for itself,
//   that is until some other thread gives back what it holds; a reader's
//   further GetReader returns at once, also while writers wait.
// - At most 2 147 483 647 shares can be out at once (the count is a signed
//   32-bit number). A GetReader that finds that many waits until a PutReader
//   makes room. (A share is deferred only while the count is at least 64 short
//   of that, and at most 64 are deferred, one per slot; so the limit holds to
//   within those 64, and a writer's move of them never overflows the count.)
//
// Memory: everything a writer did before PutWriter is visible to every thread
// whose GetReader or GetWriter returns after it; everything a reader did
// before its PutReader is visible to the writer that gets in after it.
// Lifetime: destroy only when no thread holds the lock or waits on it; the
// destructor neither looks at nor wakes waiters. Copying is refused.
// For clang++ -Wthread-safety it is a capability, held shared by a reader and
// exclusively by the writer.
// There is no owner query (no IsHeldByCaller or AssertHeld, as the recursive
// locks have): the lock records no holder, only a count of shares and a
// writer flag, and any thread may give back a share or the write lock, so
// "the caller holds it" has no meaning the lock could answer. (The checked
// build's record of the writer serves only to catch the writer asking again.)
class QZTHREAD_EXPORT QZ_CAPABILITY("mutex") QzLightThread::ReadWriteLock {
 public:
  // Builds a free lock.
  // Constant-initialised: usable as a global before main.
  constexpr ReadWriteLock() noexcept : mReadersAndWriter(0) {}
  ~ReadWriteLock();
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  // Takes one read share. Blocks: while a writer holds the lock.
  // Requires: the caller has a light thread, or one can be made for it.
  void GetReader() QZ_ACQUIRE_SHARED();
  // Takes the write lock. Blocks: while a writer or any reader holds it.
  // Requires: as GetReader.
  void GetWriter() QZ_ACQUIRE();
  // Gives back one read share; the last one wakes the most recent waiter.
  // Never blocks; may be called from any thread.
  void PutReader() QZ_RELEASE_SHARED();
  // Gives back the write lock and wakes every waiter. Never blocks; may be
  // called from any thread.
  void PutWriter() QZ_RELEASE();

  // GetReader and GetWriter without waiting: true when the caller took a
  // share or the write lock, false when that would have to wait. Never block.
  bool TryGetReader() QZ_TRY_ACQUIRE_SHARED(true);
  bool TryGetWriter() QZ_TRY_ACQUIRE(true);
  // GetReader and GetWriter, waiting at most `seconds` (see
  // qzthread/time_limit.h): true when the caller took a share or the write
  // lock, false when the time ran out first, leaving nothing of its own in
  // the lock. Requires: as GetReader.
  bool GetReaderFor(double seconds) QZ_TRY_ACQUIRE_SHARED(true);
  bool GetWriterFor(double seconds) QZ_TRY_ACQUIRE(true);
  bool GetReaderFor(qz::Duration limit) QZ_TRY_ACQUIRE_SHARED(true) {
    return GetReaderFor(limit.Seconds());
  }
  bool GetWriterFor(qz::Duration limit) QZ_TRY_ACQUIRE(true) {
    return GetWriterFor(limit.Seconds());
  }
  bool GetReaderUntil(qz::Deadline deadline) QZ_TRY_ACQUIRE_SHARED(true) {
    return GetReaderFor(deadline.Seconds());
  }
  bool GetWriterUntil(qz::Deadline deadline) QZ_TRY_ACQUIRE(true) {
    return GetWriterFor(deadline.Seconds());
  }

  // Names the lock in the checked variant's reports, which then show the
  // name beside its address (a copy of up to 47 characters, kept beside the
  // object until it is destroyed; null forgets it). The normal library keeps
  // nothing: an exported call that returns at once, and no change to the
  // object.
  void SetName(const char* name) noexcept;

  // The standard library's names (the shape of std::shared_timed_mutex), so
  // that std::unique_lock, std::lock_guard and std::scoped_lock take the
  // write lock and std::shared_lock a read share.
  void lock() QZ_ACQUIRE() { GetWriter(); }
  void unlock() QZ_RELEASE() { PutWriter(); }
  bool try_lock() QZ_TRY_ACQUIRE(true) { return TryGetWriter(); }
  bool try_lock_for(qz::Duration limit) QZ_TRY_ACQUIRE(true) { return GetWriterFor(limit); }
  bool try_lock_until(qz::Deadline deadline) QZ_TRY_ACQUIRE(true) {
    return GetWriterUntil(deadline);
  }
  void lock_shared() QZ_ACQUIRE_SHARED() { GetReader(); }
  void unlock_shared() QZ_RELEASE_SHARED() { PutReader(); }
  bool try_lock_shared() QZ_TRY_ACQUIRE_SHARED(true) { return TryGetReader(); }
  bool try_lock_shared_for(qz::Duration limit) QZ_TRY_ACQUIRE_SHARED(true) {
    return GetReaderFor(limit);
  }
  bool try_lock_shared_until(qz::Deadline deadline) QZ_TRY_ACQUIRE_SHARED(true) {
    return GetReaderUntil(deadline);
  }

 private:
  friend class ::SyncTestPeer;

  // The layout of mReadersAndWriter.
  static constexpr std::uint64_t kWriter = 1;  // the write lock is granted
  static constexpr std::uint64_t kParked = 2;  // waiters on mMonitor's stack
  static constexpr std::uint64_t kWoken = 4;   // a woken waiter is on its way
  // The deferred readers (read_write_lock.cpp has their table and the
  // invariants D1-D4): readers may record shares in the slots now; the slots
  // may hold shares of this lock; bits 8-31, writers between their mark and
  // their take or give-up.
  static constexpr std::uint64_t kMayDefer = 8;
  static constexpr std::uint64_t kDeferred = 16;
  static constexpr int kMarkShift = 8;
  static constexpr std::uint64_t kMarkOne = 1ull << kMarkShift;
  static constexpr std::uint64_t kMarks = 0xFFFFFFull << kMarkShift;
  static constexpr int kReaderShift = 32;  // bits 32-63: read shares out
  static constexpr std::uint64_t kReaderOne = 1ull << kReaderShift;
  static constexpr std::uint64_t kReaders = ~std::uint64_t{0} << kReaderShift;

  // Takes one share off the count, or, when the count has none, one from a
  // deferred-reader slot.
  void GiveBackShare(std::uint64_t before);
  QZTHREAD_NO_EXPORT void GiveBackShareUnreported(std::uint64_t before);

  // The deferred readers' steps (read_write_lock.cpp), not exported.
  QZTHREAD_NO_EXPORT bool TryDeferred();
  QZTHREAD_NO_EXPORT bool RecordDeferred();
  QZTHREAD_NO_EXPORT bool WithdrawDeferred();
  QZTHREAD_NO_EXPORT void NoteDeferring(std::uint64_t seen) noexcept;
  QZTHREAD_NO_EXPORT void MarkForWriter();
  QZTHREAD_NO_EXPORT void MoveDeferredShares();
  QZTHREAD_NO_EXPORT bool TakeDeferredOfAnother() noexcept;
  QZTHREAD_NO_EXPORT bool GetWriterMarked(std::int64_t deadline);
  QZTHREAD_NO_EXPORT bool TryGetWriterMarked();

  bool GetContended(bool writer, std::int64_t deadline);
  void WakeNewest();
  void WakeAll();

  // The slow path's bits and rules (read_write_lock.cpp).
  struct QZTHREAD_NO_EXPORT SlowPath;

  Monitor mMonitor;
  // The shares, the writer flag, the slow path's bits (sync/slow_path.h has
  // their table) and the deferred readers' bits, in the place of the count,
  // the flag and their padding: sizeof is unchanged. A reader that finds the
  // lock write-held adds its share and takes it back at once, so beside a
  // writer the count may show such passing attempts; the shares recorded in
  // the deferred-reader slots are not in the count until a writer moves them.
  std::atomic<std::uint64_t> mReadersAndWriter;
};

// -----------------------------------------------------------------------------
// HoldReader and HoldWriter: scope guards in the style of Synchronize that take
// a read share (GetReader) or the write lock (GetWriter) when built and give
// it back (PutReader, PutWriter) when their scope ends, on every way out of
// it, an exception's included. They live in one thread's scope and are never
// shared; copying is refused. Both are scoped capabilities for clang++
// -Wthread-safety: a HoldReader holds the lock shared, a HoldWriter alone.
class QZ_SCOPED_CAPABILITY QzLightThread::HoldReader {
 public:
  // Inline also in unoptimised code, as HoldLock's.
  __attribute__((always_inline)) explicit HoldReader(ReadWriteLock& lock) QZ_ACQUIRE_SHARED(lock)
      : mLock(lock) {
    mLock.GetReader();
  }
  ~HoldReader() QZ_RELEASE() { mLock.PutReader(); }
  HoldReader(const HoldReader&) = delete;
  HoldReader& operator=(const HoldReader&) = delete;

 private:
  ReadWriteLock& mLock;
};

class QZ_SCOPED_CAPABILITY QzLightThread::HoldWriter {
 public:
  // Inline also in unoptimised code, as HoldLock's.
  __attribute__((always_inline)) explicit HoldWriter(ReadWriteLock& lock) QZ_ACQUIRE(lock)
      : mLock(lock) {
    mLock.GetWriter();
  }
  ~HoldWriter() QZ_RELEASE() { mLock.PutWriter(); }
  HoldWriter(const HoldWriter&) = delete;
  HoldWriter& operator=(const HoldWriter&) = delete;

 private:
  ReadWriteLock& mLock;
};

static_assert(sizeof(QzLightThread::ReadWriteLock) == sizeof(QzLightThread::Monitor) + 8,
              "a ReadWriteLock is its monitor and one word, as the count and the flag took");
