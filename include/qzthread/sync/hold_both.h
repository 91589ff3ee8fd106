// SPDX-License-Identifier: Apache-2.0
// QzHoldBoth: one scope guard over two locks, taken together without the risk
// of a deadlock, and annotated for clang++ -Wthread-safety.
//
// It takes any two of the library's locks that have the standard names lock,
// try_lock and unlock, of the same class or not: CriticalSection, Monitor,
// Lock, ReadWriteLock (as its writer) and the Forbid/Permit family. The
// standard library's guard over several locks does the same, but carries no
// annotation, so the analysis cannot see what it holds (README.md, "Coming
// from the standard library").
//
// Order: deadlock-free, whatever order other threads name the two in. The
// guard takes the first lock and tries the second; when that is refused it
// gives the first back, waits for the second and tries the first, and so on
// in turn, until it holds both (std::lock's way; that is what it calls), so
// it never waits for one lock while it holds the other. A thread that takes
// the two one at a time, in a guard of its own for each, is therefore no
// danger to it either. Blocks: until it holds both, with no time limit.
//
// Requires: the two are different objects, and the caller holds neither,
// unless it is recursive (CriticalSection, Monitor, Forbid/Permit): a Lock or
// a ReadWriteLock already held by the caller would make it wait for itself.
// Memory: as each lock's own take and give-back.
// Lifetime: lives within one thread's scope; both locks must outlive it.
// Copying is refused.
#pragma once

#include <qzthread/thread_annotations.h>

#include <mutex>

template <typename First, typename Second>
class QZ_SCOPED_CAPABILITY QzHoldBoth {
 public:
  // Takes both locks, in the deadlock-free way above. Unchecked inside by the
  // analysis, which does not follow std::lock; the annotation says what the
  // caller holds on return.
  QZ_NO_THREAD_SAFETY_ANALYSIS QzHoldBoth(First& first, Second& second) QZ_ACQUIRE(first, second)
      : mFirst(first), mSecond(second) {
    std::lock(mFirst, mSecond);
  }
  // Gives both back, the second first.
  QZ_NO_THREAD_SAFETY_ANALYSIS ~QzHoldBoth() QZ_RELEASE() {
    mSecond.unlock();
    mFirst.unlock();
  }
  QzHoldBoth(const QzHoldBoth&) = delete;
  QzHoldBoth& operator=(const QzHoldBoth&) = delete;

 private:
  First& mFirst;
  Second& mSecond;
};
