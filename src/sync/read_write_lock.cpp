// QzLightThread::ReadWriteLock: one hold of the monitor per operation; waits
// re-test both fields, wakes follow each store within the same hold.
#include <qzthread/sync/read_write_lock.h>

#include <limits>

#include "checked/contract.h"

namespace {

constexpr std::int32_t kMaxReaders = std::numeric_limits<std::int32_t>::max();

}  // namespace

QzLightThread::ReadWriteLock::ReadWriteLock() noexcept : mReaders(0), mWriter(false) {}

QzLightThread::ReadWriteLock::~ReadWriteLock() {
  QZ_CONTRACT(!ContractAccess::HasWaiters(mMonitor), "ReadWriteLock::~ReadWriteLock",
              "destroyed while a thread waits on it");
  QZ_CONTRACT(mReaders == 0 && !mWriter, "ReadWriteLock::~ReadWriteLock",
              "destroyed while a read share or the write lock is held");
}

void QzLightThread::ReadWriteLock::GetReader() {
  Synchronize hold(mMonitor);
  QZ_CONTRACT(!qz::checked::CallerIsHolder(this), "ReadWriteLock::GetReader",
              "the calling thread holds the write lock");
  // The second test is false unless 2^31 - 1 shares are out; PutReader wakes
  // everybody when it makes room again.
  while (mWriter || mReaders == kMaxReaders) mMonitor.Wait();
  ++mReaders;
}

void QzLightThread::ReadWriteLock::GetWriter() {
  Synchronize hold(mMonitor);
  QZ_CONTRACT(!qz::checked::CallerIsHolder(this), "ReadWriteLock::GetWriter",
              "the calling thread holds the write lock already");
  while (mWriter || mReaders != 0) mMonitor.Wait();
  mWriter = true;
  QZ_CHECKED_ONLY(qz::checked::RecordHolder(this));
}

void QzLightThread::ReadWriteLock::PutReader() {
  Synchronize hold(mMonitor);
  QZ_CONTRACT(mReaders != 0, "ReadWriteLock::PutReader", "no read share is out");
  // No share out: an unbalanced PutReader. Ignore it, so that the count never
  // goes below 0 and a later reader cannot bring it back to 0 with a writer
  // let in beside it.
  if (mReaders == 0) return;
  const bool wasFull = mReaders == kMaxReaders;
  --mReaders;
  if (mReaders == 0) {
    // While shares were out only writers could wait, so this wakes the writer
    // that began waiting most recently; one writer is all that can get in.
    mMonitor.Notify();
  } else if (wasFull) {
    // Room for a reader again: readers held back at the limit wait beside
    // writers, and only a wake of all reaches the readers among them.
    mMonitor.NotifyAll();
  }
}

void QzLightThread::ReadWriteLock::PutWriter() {
  Synchronize hold(mMonitor);
  QZ_CONTRACT(mWriter, "ReadWriteLock::PutWriter", "the write lock is not held");
  mWriter = false;
  QZ_CHECKED_ONLY(qz::checked::ForgetHolder(this));
  // Readers and writers may both be waiting: wake all, and let each re-test.
  mMonitor.NotifyAll();
}
