// SPDX-License-Identifier: Apache-2.0
// QzLightThread::CriticalSection: the recursive lock, straight onto the
// platform layer's critical section.
#include <qzthread/sync/critical_section.h>

#include "checked/contract.h"
#include "platform/platform.h"

// The constexpr constructor zero-fills the record, which every backend takes
// for a free lock (platform/platform.h).

QzLightThread::CriticalSection::~CriticalSection() {
  QZ_CONTRACT(ContractAccess::Free(*this), this, "CriticalSection::~CriticalSection",
              "destroyed while a thread holds it");
  QZ_CHECKED_ONLY(qz::checked::ForgetObject(this));
  qz::platform::RecursiveLockDelete(mSection);
}

// The checked build also follows the order of takes and watches the wait
// (checked/contract.h).
void QzLightThread::CriticalSection::Enter() {
#if defined(QZ_CHECKED)
  qz::checked::EnterRecorded(this, mSection, "CriticalSection", "CriticalSection::Enter",
                             QZ_CALLER_ADDRESS());
#else
  qz::platform::RecursiveLockEnter(mSection);
#endif
}

void QzLightThread::CriticalSection::Exit() {
  QZ_CONTRACT(ContractAccess::CallerHolds(*this), this, "CriticalSection::Exit",
              "the calling thread does not hold this critical section");
  // An Exit by a thread that does not hold the lock would free it under its
  // holder; it is refused instead.
  if (!qz::platform::RecursiveLockHeldByCaller(mSection)) return;
  QZ_CHECKED_ONLY(qz::checked::NoteLeaving(this));
  qz::platform::RecursiveLockLeave(mSection);
}

// The lock is taken here, without the virtual Enter, since Enter would wait;
// then once more through Enter, which a holder gets at once, so that a Monitor
// records its holder as after an Enter; then the first level goes back.
// Unchecked by the thread-safety analysis: it sees the Enter, but neither the
// platform layer's take before it nor the leave after, so it would report
// the section as held on one path and free on the other; TryEnter and
// EnterFor, whose annotation says what the caller gets, are checked.
namespace {

QZ_NO_THREAD_SAFETY_ANALYSIS bool EnterTaken(QzLightThread::CriticalSection& section,
                                             qz::platform::RecursiveLockRecord& lock, bool taken) {
  if (!taken) return false;
  section.Enter();
  qz::platform::RecursiveLockLeave(lock);
  return true;
}

}  // namespace

// The checked build records the caller of TryEnter or EnterFor, not the
// Enter inside, as where a first level was taken. A try adds no edge to the
// lock order (it cannot wait); a timed take adds its edges once it has the
// lock (one that timed out adds none).
bool QzLightThread::CriticalSection::TryEnter() {
  QZ_CHECKED_ONLY(const bool held = qz::platform::RecursiveLockHeldByCaller(mSection));
  const bool taken = EnterTaken(*this, mSection, qz::platform::RecursiveLockTryEnter(mSection));
  QZ_CHECKED_ONLY(if (taken && !held) qz::checked::NoteTakenAt(this, QZ_CALLER_ADDRESS()));
  return taken;
}

bool QzLightThread::CriticalSection::EnterFor(double seconds) {
  QZ_CHECKED_ONLY(const bool held = qz::platform::RecursiveLockHeldByCaller(mSection));
  const std::int64_t deadline = qz::platform::DeadlineAfter(seconds);
  const bool taken =
      EnterTaken(*this, mSection, qz::platform::RecursiveLockEnterUntil(mSection, deadline));
  QZ_CHECKED_ONLY(if (taken && !held) {
    qz::checked::NoteTakenAt(this, QZ_CALLER_ADDRESS());
    qz::checked::CheckOrder(this, "CriticalSection", "CriticalSection::EnterFor", false,
                            QZ_CALLER_ADDRESS(), true);
  });
  return taken;
}

bool QzLightThread::CriticalSection::IsHeldByCaller() const noexcept {
  return qz::platform::RecursiveLockHeldByCaller(mSection);
}

void QzLightThread::CriticalSection::AssertHeld() const noexcept {
  QZ_CONTRACT(qz::platform::RecursiveLockHeldByCaller(mSection), this,
              "CriticalSection::AssertHeld",
              "the calling thread does not hold this critical section");
}

void QzLightThread::CriticalSection::SetName(const char* name) noexcept {
  QZ_CHECKED_ONLY(qz::checked::NameObject(this, name));
  static_cast<void>(name);
}
