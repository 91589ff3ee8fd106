// QzLightThread::Semaphore and QzLightThread::Lock: one hold of the monitor
// per operation; waits re-test their field, wakes follow each store within the
// same hold.
#include <qzthread/sync/semaphore.h>

#include <limits>

#include "checked/contract.h"

namespace {

constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// count + n, stopping at the maximum instead of wrapping (see the header).
inline std::uint32_t SaturatingAdd(std::uint32_t count, unsigned long n) noexcept {
  const unsigned long room = kMaxCount - count;
  return n >= room ? kMaxCount : static_cast<std::uint32_t>(count + n);
}

}  // namespace

// --- Semaphore -----------------------------------------------------------------

QzLightThread::Semaphore::Semaphore() noexcept : mCount(0) {}

QzLightThread::Semaphore::Semaphore(unsigned long count) noexcept
    : mCount(SaturatingAdd(0, count)) {}

QzLightThread::Semaphore::~Semaphore() {
  QZ_CONTRACT(!ContractAccess::HasWaiters(mMonitor), "Semaphore::~Semaphore",
              "destroyed while a thread waits in Decrement");
}

void QzLightThread::Semaphore::Increment() {
  Synchronize hold(mMonitor);
  if (mCount != kMaxCount) ++mCount;
  // The store and the wake share one hold: the woken thread tests mCount only
  // after we leave, so it sees the unit (unless a newcomer takes it first).
  mMonitor.Notify();
}

void QzLightThread::Semaphore::Increment(unsigned long n) {
  Synchronize hold(mMonitor);
  mCount = SaturatingAdd(mCount, n);
  // Several units may serve several waiters, and the waiters' requests are
  // not known here, so all of them re-test; one unit serves at most one.
  if (n > 1) {
    mMonitor.NotifyAll();
  } else if (n == 1) {
    mMonitor.Notify();
  }
}

void QzLightThread::Semaphore::Decrement() {
  Synchronize hold(mMonitor);
  while (mCount == 0) mMonitor.Wait();
  --mCount;
}

void QzLightThread::Semaphore::Decrement(unsigned long n) {
  Synchronize hold(mMonitor);
  // Units still wanted. Every unit there is taken before each wait, so when
  // this caller sleeps mCount is 0 and no unit sits idle beside a waiter.
  unsigned long wanted = n;
  while (wanted > mCount) {
    wanted -= mCount;
    mCount = 0;
    mMonitor.Wait();
  }
  // wanted <= mCount here, so it fits the count's width.
  mCount -= static_cast<std::uint32_t>(wanted);
}

// --- Lock ------------------------------------------------------------------------

QzLightThread::Lock::Lock() noexcept : mHeld(false) {}

QzLightThread::Lock::~Lock() {
  QZ_CONTRACT(!ContractAccess::HasWaiters(mMonitor), "Lock::~Lock",
              "destroyed while a thread waits in Get");
  QZ_CONTRACT(!mHeld, "Lock::~Lock", "destroyed while the lock is held");
}

void QzLightThread::Lock::Get() {
  Synchronize hold(mMonitor);
  QZ_CONTRACT(!qz::checked::CallerIsHolder(this), "Lock::Get",
              "the calling thread holds this lock already");
  while (mHeld) mMonitor.Wait();
  mHeld = true;
  QZ_CHECKED_ONLY(qz::checked::RecordHolder(this));
}

void QzLightThread::Lock::Put() {
  Synchronize hold(mMonitor);
  QZ_CONTRACT(mHeld, "Lock::Put", "the lock is not held");
  mHeld = false;
  QZ_CHECKED_ONLY(qz::checked::ForgetHolder(this));
  // Wake the most recent waiter even when the lock was free already: a Put
  // that finds no waiter costs one test of the stack head.
  mMonitor.Notify();
}
