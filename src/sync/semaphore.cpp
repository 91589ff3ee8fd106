// SPDX-License-Identifier: Apache-2.0
// QzLightThread::Semaphore and QzLightThread::Lock.
//
// Each keeps its state in one atomic word beside its monitor. An operation
// that can finish at once (a unit or the lock is there; nobody waits to be
// woken) is one atomic operation on that word and never enters the monitor.
// Everything else goes through the slow path they share with ReadWriteLock
// (slow_path.h, which has the table of the word's parked and woken bits and
// the invariants S1-S3 cited below): hold the monitor, test the word, wait on
// the monitor while the state forbids progress, and wake within the hold that
// changed it.
//
// Every give (Put, Increment) tells ThreadSanitizer of its release on the
// word before it makes it (Released), and every successful take (Get,
// Decrement and their try and timed forms, by the fast path or the slow one)
// of its acquire after it (Acquired), with the word's address
// (platform/sanitizer_hooks.h): the sanitizer cannot see the library's own
// atomics. A Lock's takes and Puts are also reported as the steps of a mutex
// at the address of its word (AcquiredAsMutex, ReleasedAsMutex, in the sanitizer's
// shared mode, since any thread may Put), so that the sanitizer's own
// lock-order checking covers Lock as it covers CriticalSection.
#include <qzthread/sync/semaphore.h>

#include <cstddef>
#include <limits>
#include <optional>

#include "checked/contract.h"
#include "platform/compiler.h"
#include "platform/sanitizer_hooks.h"
#include "sync/slow_path.h"

namespace {

constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// count + n, stopping at the maximum instead of wrapping (see the header).
inline std::uint32_t SaturatingAdd(std::uint32_t count, unsigned long n) noexcept {
  const unsigned long room = kMaxCount - count;
  return n >= room ? kMaxCount : static_cast<std::uint32_t>(count + n);
}

inline std::uint32_t Units(std::uint64_t word) noexcept {
  return static_cast<std::uint32_t>(word & 0xFFFFFFFFu);
}

// The word with its count replaced.
inline std::uint64_t WithUnits(std::uint64_t word, std::uint32_t units) noexcept {
  return (word & ~std::uint64_t{0xFFFFFFFFu}) | units;
}

// Takes n > 0 units from the semaphore's word if they are all there: the
// whole of an uncontended Decrement, and of TryDecrement.
inline bool TakeAtOnce(std::atomic<std::uint64_t>& count, unsigned long n) noexcept {
  // Relaxed: a start for the compare-exchange, which decides.
  std::uint64_t word = count.load(std::memory_order_relaxed);
  while (Units(word) >= n) {
    // Acquire: pairs with the release of the Increment that gave the units.
    if (count.compare_exchange_weak(word, word - n, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The slow path's view of each word: its bits, in one constant, and the
// rules of the word's own bits (see SlowPathRules).
struct QzLightThread::Semaphore::SlowPath {
  static constexpr SlowPathBits<std::uint64_t> kBits{kParked,  kWoken,  kWakeOne, kWakeShift,
                                                     kClaimed, kHanded, kWhole};

  // The rules of DecrementAtOnce (see DecrementAtOnceContended).
  struct AtOnce : SlowPathRules<std::uint64_t> {
    static constexpr bool kCollects = true;
    static constexpr std::int64_t kFirstClaimNs = 4000000;
    static constexpr std::int64_t kFirstIdleNs = 1000000;
    static constexpr std::int64_t kLongestIdleNs = 64000000;

    Semaphore& mSemaphore;
    const unsigned long mRequested;
    unsigned long mCollected = 0;   // units collected by the claim under way
    std::int64_t mFirstParkNs = 0;  // 0 until the first park
    std::int64_t mNextClaimNs = 0;
    std::int64_t mClaimStartNs = 0;  // 0 while no claim is under way
    std::int64_t mIdleNs = kFirstIdleNs;

    AtOnce(Semaphore& semaphore, unsigned long n) noexcept : mSemaphore(semaphore), mRequested(n) {}

    unsigned long Wanted() const noexcept { return mRequested - mCollected; }
    std::optional<std::uint64_t> Take(std::uint64_t seen) const noexcept {
      // Wanted() <= the count here, so it fits the count's width.
      if (Units(seen) < Wanted()) return std::nullopt;
      return seen - Wanted();
    }
    static std::uint64_t Park(std::uint64_t seen) noexcept { return seen | kWhole; }
    void Parked(std::uint64_t /*seen*/) noexcept {
      if (mFirstParkNs != 0) return;
      mFirstParkNs = qz::platform::MonotonicNanoseconds();
      mNextClaimNs = mFirstParkNs + kFirstClaimNs;
    }
    bool Overdue() const noexcept {
      return mFirstParkNs != 0 && qz::platform::MonotonicNanoseconds() >= mNextClaimNs;
    }
    // A claim goes on while units come: it ends once none has come for the
    // idle time since it began or since the last one came.
    std::int64_t ClaimUntil(std::int64_t deadline) noexcept {
      const std::int64_t now = qz::platform::MonotonicNanoseconds();
      if (mClaimStartNs == 0) mClaimStartNs = now;
      return deadline != qz::platform::kNoDeadline && deadline - now < mIdleNs ? deadline
                                                                               : now + mIdleNs;
    }
    bool WantsMoreThanOne() const noexcept { return Wanted() > 1; }
    bool Claimed() noexcept { return ++mCollected == mRequested; }
    std::optional<std::uint64_t> Collect(std::uint64_t seen) const noexcept {
      // Fewer than wanted (Take failed): all of them.
      if (Units(seen) == 0) return std::nullopt;
      return WithUnits(seen, 0);
    }
    void Collected(std::uint64_t seen) noexcept { mCollected += Units(seen); }
    // A claim that ended short: what it collected goes back, the next claim
    // waits for units to come for longer, and it comes no sooner than this
    // one lasted.
    void Withdrawn() {
      if (mCollected != 0) {
        mSemaphore.GiveBack(mCollected);
        mCollected = 0;
      }
      const std::int64_t now = qz::platform::MonotonicNanoseconds();
      mNextClaimNs = now + (now - mClaimStartNs);
      mClaimStartNs = 0;
      if (mIdleNs < kLongestIdleNs) mIdleNs *= 2;
    }
    void Taken(std::uint64_t after) const {
      if (Units(after) != 0 && (after & (kParked | kWoken)) == kParked) mSemaphore.Wake();
    }
    static bool WakesAllOnGiveUp(std::uint64_t after) noexcept { return (after & kWhole) != 0; }
    static bool Serves(std::uint64_t after) noexcept { return Units(after) != 0; }
  };
};

struct QzLightThread::Lock::SlowPath : SlowPathRules<std::uint32_t> {
  static constexpr SlowPathBits<std::uint32_t> kBits{kParked,    kWoken,   kWakeOne,
                                                     kWakeShift, kClaimed, kHanded};

  static std::optional<std::uint32_t> Take(std::uint32_t seen) noexcept {
    if ((seen & kHeld) != 0) return std::nullopt;
    return seen | kHeld;
  }
  static bool Serves(std::uint32_t after) noexcept { return (after & kHeld) == 0; }
};

// --- Semaphore -----------------------------------------------------------------
//
// The slow paths are kept out of line, so that the fast paths stay leaf
// functions that save no registers.

QzLightThread::Semaphore::~Semaphore() {
  QZ_CONTRACT(!ContractAccess::HasWaiters(mMonitor), this, "Semaphore::~Semaphore",
              "destroyed while a thread waits in Decrement");
  QZ_CHECKED_ONLY(qz::checked::ForgetObject(this));
}

void QzLightThread::Semaphore::SetName(const char* name) noexcept {
  QZ_CHECKED_ONLY(qz::checked::NameObject(this, name));
  static_cast<void>(name);
}

void QzLightThread::Semaphore::Increment() { Increment(1); }

void QzLightThread::Semaphore::Increment(unsigned long n) {
  if (n == 0) return;
  // Reported before the release, whichever of the two paths makes it.
  qz::platform::Released(&mCount, [this, n] {
    // Relaxed: a start for the compare-exchange, which reads the word anew;
    // a stale parked bit costs one trip through the slow path.
    std::uint64_t word = mCount.load(std::memory_order_relaxed);
    for (;;) {
      // Several units with waiters, which they may all serve, or a claimant
      // to hand a unit to: the slow path, which gives them under the monitor.
      if (((word & kParked) != 0 && n > 1) || (word & kClaimed) != 0) {
        IncrementContended(n);
        return;
      }
      // Release: what this thread did is visible to whoever takes the unit.
      if (mCount.compare_exchange_weak(word, WithUnits(word, SaturatingAdd(Units(word), n)),
                                       std::memory_order_release, std::memory_order_relaxed)) {
        // One unit given with waiters asleep: wake the newest, as Lock's Put
        // does, unless a woken thread is on its way (it passes the wake on if
        // it leaves a unit). The unit is out first, so that a running thread
        // takes it while the monitor is still to be had.
        if (QZ_UNLIKELY((word & (kParked | kWoken)) == kParked)) Wake();
        return;
      }
    }
  });
}

void QzLightThread::Semaphore::release(std::ptrdiff_t update) {
  QZ_CONTRACT(update >= 0, this, "Semaphore::release", "the update is negative");
  // A negative update is dropped: cast to unsigned it would add (nearly) the
  // maximum. Every positive one fits unsigned long.
  static_assert(sizeof(std::ptrdiff_t) <= sizeof(unsigned long), "an update fits Increment");
  if (update > 0) Increment(static_cast<unsigned long>(update));
}

QZ_NOINLINE void QzLightThread::Semaphore::IncrementContended(unsigned long n) {
  qz::checked::InnerHold hold(mMonitor);
  // Relaxed: a start for the compare-exchange below, which decides.
  std::uint64_t seen = mCount.load(std::memory_order_relaxed);
  bool woke = false;
  for (;;) {
    // A claimant gets one unit, handed (keeps H1); the rest go to the count.
    const bool hand = (seen & kClaimed) != 0;
    const unsigned long rest = hand ? n - 1 : n;
    // Decided anew from the word as each attempt finds it: the woken bit may
    // be cleared meanwhile outside the monitor, by a woken thread taking a unit
    // in its spin, and that thread then no longer sees the units added here.
    // Several units may serve several waiters, and their requests are not
    // known here, so all of them re-test; one unit serves at most one, and none
    // is woken while a woken thread is on its way, since that one passes it on
    // (S2). While a waiter that wants its units all at once sleeps (the whole
    // bit), a wake goes to all: the newest may want more than are there while
    // one below it could go on. Such a wake sets no woken bit (Marked), so
    // nobody counts on its threads to pass it on. The bit is set only under
    // the monitor, held here.
    if (!woke && rest != 0 && (rest > 1 || (seen & kWoken) == 0)) {
      woke = MonitorSlowPath::Release(mMonitor, rest > 1 || (seen & kWhole) != 0);
    }
    std::uint64_t given = WithUnits(seen, SaturatingAdd(Units(seen), rest));
    if (hand) given = (given & ~kClaimed) | kHanded;
    // The units and the mark go in one step and within one hold: a woken
    // thread re-tests only after we leave the monitor (its wake is given then),
    // so it sees the units. Release: what this thread did is visible to whoever
    // takes them, the claimant too.
    const std::uint64_t after = MonitorSlowPath::Marked(mMonitor, SlowPath::kBits, given, woke);
    if (mCount.compare_exchange_weak(seen, after, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
}

void QzLightThread::Semaphore::Decrement() { Decrement(1); }

// A Semaphore counts units, which any thread may give: it is no lock, so it
// is not in the lock order (a wait for units is a wait for an event, shown in
// the wait-for picture of a hang but not one that starts it).
void QzLightThread::Semaphore::Decrement(unsigned long n) {
  if (n == 0) return;
  QZ_CHECKED_ONLY(const qz::checked::WaitingOn waiting(this, "Semaphore", "Semaphore::Decrement",
                                                       QZ_CALLER_ADDRESS(), false));
  qz::platform::Acquired(&mCount, [this, n] {
    if (!TakeAtOnce(mCount, n)) DecrementContended(n, qz::platform::kNoDeadline);
    return true;
  });
}

bool QzLightThread::Semaphore::TryDecrement() { return TryDecrement(1); }

bool QzLightThread::Semaphore::TryDecrement(unsigned long n) {
  if (n == 0) return true;
  return qz::platform::Acquired(&mCount, [this, n] { return TakeAtOnce(mCount, n); });
}

bool QzLightThread::Semaphore::DecrementFor(unsigned long n, double seconds) {
  if (n == 0) return true;
  QZ_CHECKED_ONLY(const qz::checked::WaitingOn waiting(this, "Semaphore", "Semaphore::DecrementFor",
                                                       QZ_CALLER_ADDRESS(), false));
  return qz::platform::Acquired(&mCount, [this, n, seconds] {
    // Read the clock only when the units are not there at once.
    return TakeAtOnce(mCount, n) || DecrementContended(n, qz::platform::DeadlineAfter(seconds));
  });
}

QZ_NOINLINE bool QzLightThread::Semaphore::DecrementContended(unsigned long n,
                                                              std::int64_t deadline) {
  // Units still wanted: every unit there is taken before each wait, so when
  // this caller sleeps the count is 0 and no unit sits idle beside a waiter.
  struct Rules : SlowPathRules<std::uint64_t> {
    Semaphore& mSemaphore;
    const unsigned long mRequested;
    unsigned long mWanted;

    Rules(Semaphore& semaphore, unsigned long n) noexcept
        : mSemaphore(semaphore), mRequested(n), mWanted(n) {}

    std::optional<std::uint64_t> Take(std::uint64_t seen) const noexcept {
      // mWanted <= the count here, so it fits the count's width.
      if (Units(seen) < mWanted) return std::nullopt;
      return seen - mWanted;
    }
    // Too few: take all there are, then wait for the rest.
    static std::uint64_t Park(std::uint64_t seen) noexcept { return WithUnits(seen, 0); }
    void Parked(std::uint64_t seen) noexcept { mWanted -= Units(seen); }
    // A woken thread that leaves units while others sleep and nobody else is
    // on the way passes the wake on: nobody sleeps beside a unit.
    void Taken(std::uint64_t after) const {
      if (Units(after) != 0 && (after & (kParked | kWoken)) == kParked) mSemaphore.Wake();
    }
    // Out of time: the units taken at the parks go back, so that a timed
    // call takes all its units or none, and they wake as an Increment of
    // them would.
    unsigned long TakenSoFar() const noexcept { return mRequested - mWanted; }
    std::uint64_t GiveBack(std::uint64_t seen) const noexcept {
      return WithUnits(seen, SaturatingAdd(Units(seen), TakenSoFar()));
    }
    // Several units, or any while a waiter that wants its units at once sleeps.
    bool WakesAllOnGiveUp(std::uint64_t after) const noexcept {
      return TakenSoFar() > 1 || (after & kWhole) != 0;
    }
    // A handed unit counts as one taken at a park.
    bool Claimed() noexcept { return --mWanted == 0; }
    static bool Serves(std::uint64_t after) noexcept { return Units(after) != 0; }
  } rules{*this, n};
  return MonitorSlowPath::Acquire(mMonitor, mCount, SlowPath::kBits, rules, deadline);
}

void QzLightThread::Semaphore::DecrementAtOnce(unsigned long n) {
  // One unit is all at once whichever way it is waited for.
  if (n <= 1) {
    Decrement(n);
    return;
  }
  qz::platform::Acquired(&mCount, [this, n] {
    if (!TakeAtOnce(mCount, n)) DecrementAtOnceContended(n, qz::platform::kNoDeadline);
    return true;
  });
}

bool QzLightThread::Semaphore::DecrementAtOnceFor(unsigned long n, double seconds) {
  if (n <= 1) return DecrementFor(n, seconds);
  return qz::platform::Acquired(&mCount, [this, n, seconds] {
    return TakeAtOnce(mCount, n) ||
           DecrementAtOnceContended(n, qz::platform::DeadlineAfter(seconds));
  });
}

QZ_NOINLINE bool QzLightThread::Semaphore::DecrementAtOnceContended(unsigned long n,
                                                                    std::int64_t deadline) {
  // A waiter that takes no unit until all n are there. It parks with the whole
  // bit set: while that is set, a wake goes to all waiters and sets no woken
  // bit (IncrementContended, Wake, and the slow path's Marked), since such a
  // waiter, woken, may find too few and park again without passing the wake
  // on; nobody then counts on it to.
  //
  // Its fairness: a stream of smaller takes could always leave fewer than n.
  // So once it has waited a while (kFirstClaimNs, or the overtaken test),
  // it claims: every give-back hands it a unit while the claim lasts, and at
  // each look it collects the units there are, until it has n. A claim goes
  // on while units come, and ends once none has come for its idle time (1 ms
  // for the first claim, twice as long for each next one, up to 64 ms). One
  // that ends unfulfilled gives back what it collected, as an Increment
  // would, and the next claim comes no sooner than that one lasted. So a
  // large n is served once the units come back to it with no gap longer than
  // the idle time, and a caller that cannot be served yet (its units are not
  // out there) holds back what it collected for one idle time, and claims at
  // most half of the time; between its claims the units go to the others.
  SlowPath::AtOnce rules{*this, n};
  return MonitorSlowPath::Acquire(mMonitor, mCount, SlowPath::kBits, rules, deadline);
}

// Units a claim collected and could not complete, given back as an
// Increment of them would give them: a release of what the claimant's
// givers did.
void QzLightThread::Semaphore::GiveBack(unsigned long n) {
  qz::platform::HappensBefore(&mCount);
  IncrementContended(n);
}

// Wakes the newest waiter unless a woken thread is on its way, nobody waits,
// or the units have gone meanwhile; every waiter while one that wants its
// units all at once sleeps (see IncrementContended).
QZ_NOINLINE void QzLightThread::Semaphore::Wake() {
  MonitorSlowPath::WakeNewest(
      mMonitor, mCount, SlowPath::kBits, [](std::uint64_t seen) { return Units(seen) == 0; },
      [](std::uint64_t seen) { return (seen & kWhole) != 0; });
}

// --- Lock ------------------------------------------------------------------------

QzLightThread::Lock::~Lock() {
  QZ_CONTRACT(!ContractAccess::HasWaiters(mMonitor), this, "Lock::~Lock",
              "destroyed while a thread waits in Get");
  // Relaxed: the destroying thread is ordered after the last Put by whatever
  // told it that the lock is done with.
  QZ_CONTRACT((mHeld.load(std::memory_order_relaxed) & kHeld) == 0, this, "Lock::~Lock",
              "destroyed while the lock is held");
  QZ_CHECKED_ONLY(qz::checked::ForgetObject(this));
  // A new lock at this address is a new mutex to ThreadSanitizer.
  qz::platform::MutexDestroy(&mHeld, 0);
}

void QzLightThread::Lock::SetName(const char* name) noexcept {
  QZ_CHECKED_ONLY(qz::checked::NameObject(this, name));
  static_cast<void>(name);
}

// The checked build records the taker (the holder table), follows the order
// of takes (a Get adds its edges before it may wait, GetFor once it has the
// lock, TryGet none: it cannot wait) and watches the wait for a hang.
void QzLightThread::Lock::Get() {
  QZ_CONTRACT(!qz::checked::CallerIsHolder(this), this, "Lock::Get",
              "the calling thread holds this lock already");
  QZ_CHECKED_ONLY(
      qz::checked::CheckOrder(this, "Lock", "Lock::Get", false, QZ_CALLER_ADDRESS(), false));
  QZ_CHECKED_ONLY(
      const qz::checked::WaitingOn waiting(this, "Lock", "Lock::Get", QZ_CALLER_ADDRESS(), true));
  qz::platform::AcquiredAsMutex(&mHeld, qz::platform::kMutexReadLock, [this] {
    // Uncontended: one atomic operation that sets the held bit and reports
    // whether it was set already. Acquire: pairs with the release in Put.
    if (QZ_UNLIKELY((mHeld.fetch_or(kHeld, std::memory_order_acquire) & kHeld) != 0)) {
      GetContended(qz::platform::kNoDeadline);
    }
    return true;
  });
  QZ_CHECKED_ONLY(qz::checked::RecordHolder(this, "Lock", QZ_CALLER_ADDRESS()));
}

bool QzLightThread::Lock::TryGet() {
  // A held lock is left alone, without a write to the word: a loop of tries
  // does not take the line from the holder. The load is relaxed: the fetch_or
  // takes, acquiring as Get's.
  if (!qz::platform::AcquiredAsMutex(
          &mHeld, qz::platform::kMutexReadLock | qz::platform::kMutexTryLock, [this] {
            return (mHeld.load(std::memory_order_relaxed) & kHeld) == 0 &&
                   (mHeld.fetch_or(kHeld, std::memory_order_acquire) & kHeld) == 0;
          })) {
    return false;
  }
  QZ_CHECKED_ONLY(qz::checked::RecordHolder(this, "Lock", QZ_CALLER_ADDRESS()));
  return true;
}

bool QzLightThread::Lock::GetFor(double seconds) {
  QZ_CONTRACT(!qz::checked::CallerIsHolder(this), this, "Lock::GetFor",
              "the calling thread holds this lock already");
  QZ_CHECKED_ONLY(const qz::checked::WaitingOn waiting(this, "Lock", "Lock::GetFor",
                                                       QZ_CALLER_ADDRESS(), false));
  if (!qz::platform::AcquiredAsMutex(
          &mHeld, qz::platform::kMutexReadLock | qz::platform::kMutexTryLock, [this, seconds] {
            // Acquire: as Get.
            if ((mHeld.fetch_or(kHeld, std::memory_order_acquire) & kHeld) == 0) return true;
            // The clock is read only here.
            return MonitorSlowPath::OutOfLine(
                [this, seconds] { return GetContended(qz::platform::DeadlineAfter(seconds)); });
          })) {
    return false;
  }
  QZ_CHECKED_ONLY(
      qz::checked::CheckOrder(this, "Lock", "Lock::GetFor", false, QZ_CALLER_ADDRESS(), false));
  QZ_CHECKED_ONLY(qz::checked::RecordHolder(this, "Lock", QZ_CALLER_ADDRESS()));
  return true;
}

QZ_NOINLINE bool QzLightThread::Lock::GetContended(std::int64_t deadline) {
  SlowPath rules;
  return MonitorSlowPath::Acquire(mMonitor, mHeld, SlowPath::kBits, rules, deadline);
}

void QzLightThread::Lock::Put() {
  // Relaxed: a check only; a Put of a lock taken by another thread follows
  // that Get by an order of the program's own.
  QZ_CONTRACT((mHeld.load(std::memory_order_relaxed) & kHeld) != 0, this, "Lock::Put",
              "the lock is not held");
  QZ_CHECKED_ONLY(qz::checked::ForgetHolder(this));
  // Release: what the holder did is visible to the next Get. On a free lock
  // this changes nothing, and any waiter is woken as after any Put.
  qz::platform::ReleasedAsMutex(&mHeld, qz::platform::kMutexReadLock, [this] {
    const std::uint32_t before = mHeld.fetch_and(~kHeld, std::memory_order_release);
    if (QZ_UNLIKELY((before & (kParked | kWoken)) == kParked || (before & kClaimed) != 0)) Wake();
  });
}

// Hands the lock to a claimant, if one waits for it; otherwise wakes the
// newest waiter, unless a woken thread is on its way, nobody waits, or the
// lock has been taken again meanwhile (its next Put wakes instead).
QZ_NOINLINE void QzLightThread::Lock::Wake() {
  if (MonitorSlowPath::HandOver(mHeld, SlowPath::kBits, &SlowPath::Take)) return;
  MonitorSlowPath::WakeNewest(mMonitor, mHeld, SlowPath::kBits,
                              [](std::uint32_t seen) { return (seen & kHeld) != 0; });
}
