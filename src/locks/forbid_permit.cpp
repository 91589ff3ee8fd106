// SPDX-License-Identifier: Apache-2.0
// Forbid/Permit locks: one recursive lock of the platform layer per object.
#include <qzthread/locks/forbid_permit.h>

#include "checked/contract.h"
#include "platform/platform.h"

namespace platform = qz::platform;

QzSemaphore::QzSemaphore() noexcept { platform::RecursiveLockInit(mSection); }

QzSemaphore::~QzSemaphore() {
  QZ_CONTRACT(platform::RecursiveLockHolder(mSection) == platform::LockHolder::Nobody, this,
              "QzSemaphore::~QzSemaphore", "destroyed while a thread holds it");
  QZ_CHECKED_ONLY(qz::checked::ForgetObject(this));
  platform::RecursiveLockDelete(mSection);
}

// The checked build also follows the order of takes and watches the wait
// (checked/contract.h).
void QzSemaphore::Forbid() {
#if defined(QZ_CHECKED)
  qz::checked::EnterRecorded(this, mSection, "QzSemaphore", "QzSemaphore::Forbid",
                             QZ_CALLER_ADDRESS());
#else
  platform::RecursiveLockEnter(mSection);
#endif
}

void QzSemaphore::Permit() {
  QZ_CONTRACT(platform::RecursiveLockHolder(mSection) == platform::LockHolder::Caller, this,
              "QzSemaphore::Permit", "the calling thread does not hold this lock");
  QZ_CHECKED_ONLY(qz::checked::NoteLeaving(this));
  platform::RecursiveLockLeave(mSection);
}

namespace {

// The lock taken by the caller, then once more through the virtual Forbid,
// which a holder gets at once, and the first level given back. Unchecked by
// the thread-safety analysis, as CriticalSection's EnterTaken: it sees only
// the Forbid, held on one path and not on the other.
QZ_NO_THREAD_SAFETY_ANALYSIS bool ForbidTaken(QzSemaphore& semaphore,
                                              qz::platform::RecursiveLockRecord& lock, bool taken) {
  if (!taken) return false;
  semaphore.Forbid();
  platform::RecursiveLockLeave(lock);
  return true;
}

}  // namespace

// The checked build records the caller of TryForbid or ForbidFor, not the
// Forbid inside, as where a first level was taken; the order as
// CriticalSection's TryEnter and EnterFor follow it.
bool QzSemaphore::TryForbid() {
  QZ_CHECKED_ONLY(const bool held = platform::RecursiveLockHeldByCaller(mSection));
  const bool taken = ForbidTaken(*this, mSection, platform::RecursiveLockTryEnter(mSection));
  QZ_CHECKED_ONLY(if (taken && !held) qz::checked::NoteTakenAt(this, QZ_CALLER_ADDRESS()));
  return taken;
}

bool QzSemaphore::ForbidFor(double seconds) {
  QZ_CHECKED_ONLY(const bool held = platform::RecursiveLockHeldByCaller(mSection));
  const std::int64_t deadline = platform::DeadlineAfter(seconds);
  const bool taken =
      ForbidTaken(*this, mSection, platform::RecursiveLockEnterUntil(mSection, deadline));
  QZ_CHECKED_ONLY(if (taken && !held) {
    qz::checked::NoteTakenAt(this, QZ_CALLER_ADDRESS());
    qz::checked::CheckOrder(this, "QzSemaphore", "QzSemaphore::ForbidFor", false,
                            QZ_CALLER_ADDRESS(), true);
  });
  return taken;
}

bool QzSemaphore::IsHeldByCaller() const noexcept {
  return platform::RecursiveLockHeldByCaller(mSection);
}

void QzSemaphore::AssertHeld() const noexcept {
  QZ_CONTRACT(platform::RecursiveLockHeldByCaller(mSection), this, "QzSemaphore::AssertHeld",
              "the calling thread does not hold this lock");
}

void QzSemaphore::SetName(const char* name) noexcept {
  QZ_CHECKED_ONLY(qz::checked::NameObject(this, name));
  static_cast<void>(name);
}

bool QzSyncSemaphore::Init(int /*count*/) { return true; }

bool QzMutexSemaphore::Init(int /*count*/) { return QzSyncSemaphore::Init(1); }
