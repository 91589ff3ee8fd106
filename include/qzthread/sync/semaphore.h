// SPDX-License-Identifier: Apache-2.0
// QzLightThread::Semaphore, a counting semaphore, and QzLightThread::Lock, a
// non-recursive lock with no owner, with their scope guards HoldUnits and
// HoldLock. Lock lives here, beside Semaphore, because it is the same object
// for one unit: one Monitor and one atomic word, the same fast paths, the same
// wakes and the same fair waiters.
//
// Both guarantee:
// - No lost wake: nobody stays asleep while the lock is free or units are
//   there.
// - No waiter passed over for long: one that 16 wakes have passed over
//   claims, at its next look (the first after 4 ms asleep), the next Put or
//   Increment, which hands it the lock or a unit directly.
//
// What can finish at once does so without the monitor: a Get of a free lock,
// a Put or an Increment that has nobody to wake, a Decrement that finds its
// units, each one atomic operation on the word. Everything else holds the
// object's own monitor: test the state, wait on the monitor while the state
// forbids progress, wake within the hold that changed it. Neither class owns
// an operating-system object besides its monitor's lock, and neither records
// which thread did what: a waiting thread sleeps on its own light thread's
// wake semaphore, the lock has no owner, and any thread may Put it.
//
// Wakes: waiters are woken newest first and compete with threads arriving
// meanwhile, so nobody is served in arrival order. One woken thread is on its
// way at a time: while a thread that a Put or a single Increment woke has not
// come back to re-test, a further Put or single Increment wakes nobody else.
// The woken thread takes the lock if it is free, or waits again and is woken
// by whoever took it; it takes its unit and, if it leaves units beside
// sleepers, wakes the next itself.
//
// Fairness: a waiter sleeps in its place on the stack only while few wakes go
// to newer waiters. Once it has been overtaken by many (16) wakes, it takes
// itself off the stack at its next look (the first after 4 ms asleep, later
// ones less often) and claims the next give: the Put or Increment that comes
// next takes the lock or one unit for it in the same step, instead of leaving
// it free for the threads that run for it, and the claimant has it. One
// claim per object is under way at a time, and a new one at most a
// millisecond after the last; a waiter that may not claim runs for the lock
// or units and, failing that, waits again as the newest waiter, the next to
// be woken, and looks again sooner. So under steady traffic no waiter is
// passed over for long, while a few waiters are still woken strictly newest
// first. A claimant waits awake, spinning, then yielding its CPU, then
// sleeping at most a millisecond at a time between looks.
#pragma once

#include <qzthread/lightthread/light_thread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

class SyncTestPeer;

// -----------------------------------------------------------------------------
// Semaphore: a count of units; Increment adds units, Decrement takes them and
// waits while there are too few.
//
// Costs: one Monitor and a 64-bit word (the 32-bit count with its padding),
// no allocation. Increment never blocks; Decrement blocks while units are
// missing. A Decrement that finds its units, and an Increment with nobody
// waiting, is one compare-exchange and does not touch the monitor; the others
// hold the monitor once, plus one sleep on the caller's wake semaphore per
// wake-up. A waiter that a wake released, or that comes back from being
// overtaken, spins for a few microseconds before it sleeps again, where the
// process has more than one CPU.
//
// | state     | Increment(n)              | Decrement(n)                           |
// |-----------|---------------------------|----------------------------------------|
// | count c   | c+n (at most the maximum);| c >= n: c-n, returns at once           |
// |           | n>1 wakes all waiters,    | c < n:  takes the c units, count 0,    |
// |           | n=1 the most recent, n=0  |         waits for the n-c still wanted |
// |           | nobody                    |                                        |
//
// Increment() is Increment(1) and Decrement() is Decrement(1). Decrement(0)
// and Increment(0) change nothing and wake nobody. "Wakes the most recent
// waiter" holds unless a woken thread is still on its way (see Wakes above).
//
// Units taken by a Decrement that then waits stay taken: they are not given
// back, and they count towards that caller's request. Several waiting
// decrements share out new units as each of them gets the monitor.
// The hazard: callers that wait for several units each can hold between them
// every unit there is while each waits for more, and then none of them ever
// returns (five units, three threads each waiting in Decrement(3) with one or
// two units taken). Where several threads take several units, use
// DecrementAtOnce, which takes none until all are there.
//
// The maximum: the count is an unsigned 32-bit number. An Increment that
// would carry it past 4 294 967 295 stops at that value and drops the excess
// (never wraps, never blocks; docs/choices.md says why), and the constructor
// saturates a larger initial count the same way. A Decrement(n) larger than
// the maximum (where unsigned long is 64-bit) takes its units over several
// rounds and is served correctly.
//
// Memory: everything a thread did before an Increment is visible to a thread
// whose Decrement returns having taken one of its units.
// Lifetime: destroy only when no thread is inside one of its operations; the
// destructor neither looks at nor wakes waiters. Copying is refused: a copy
// would split one supply of units in two.
// It carries no annotation for clang++ -Wthread-safety: units belong to no
// thread (one thread may Decrement and another Increment them), so there is
// no holder for the analysis to track.
class QZTHREAD_EXPORT QzLightThread::Semaphore {
 public:
  // Builds an empty semaphore (count 0).
  // Constant-initialised: usable as a global before main.
  constexpr Semaphore() noexcept : mCount(0) {}
  // Builds a semaphore holding `count` units (at most the maximum).
  constexpr explicit Semaphore(unsigned long count) noexcept
      : mCount(count < kUnits ? count : kUnits) {}
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one unit and wakes the most recent waiter, if any (and no woken
  // thread is on its way). Never blocks; may be called from any thread.
  void Increment();
  // Adds n units. Wakes every waiter when n > 1, the most recent when n == 1,
  // nobody when n == 0. Never blocks; may be called from any thread.
  void Increment(unsigned long n);
  // Takes one unit. Blocks: while the count is 0.
  // Requires: the caller has a light thread, or one can be made for it.
  void Decrement();
  // Takes n units: at once if there are enough, otherwise all there are, then
  // waits for the rest, taking each unit as it comes.
  // Blocks: while fewer units are there than the call still wants.
  // Requires: as Decrement().
  void Decrement(unsigned long n);

  // Decrement without waiting: takes n units (one for TryDecrement()) if
  // they are all there, and then returns true; otherwise takes none and
  // returns false. Never blocks. TryDecrement(0) is true.
  bool TryDecrement();
  bool TryDecrement(unsigned long n);
  // Decrement, waiting at most `seconds` (see qzthread/time_limit.h): all n
  // units or none. Returns: true when the call took its n units; false when
  // the time ran out first, with the units it had taken meanwhile given back
  // (waking waiters as an Increment of them would), so the count is as if
  // the call had not been made. Requires: as Decrement(). (There is no
  // DecrementFor(seconds) of one unit: DecrementFor(2) would read as two
  // units. One unit for a time is DecrementFor(1, seconds), or a duration.)
  bool DecrementFor(unsigned long n, double seconds);
  bool DecrementFor(qz::Duration limit) { return DecrementFor(1, limit.Seconds()); }
  bool DecrementFor(unsigned long n, qz::Duration limit) {
    return DecrementFor(n, limit.Seconds());
  }
  bool DecrementUntil(qz::Deadline deadline) { return DecrementFor(1, deadline.Seconds()); }
  bool DecrementUntil(unsigned long n, qz::Deadline deadline) {
    return DecrementFor(n, deadline.Seconds());
  }

  // Takes n units all at once: at once if there are enough, otherwise none,
  // waiting until n are there together, then all n in one step. Waiting
  // callers hold no unit, so they cannot hold back one another's.
  // Blocks: while fewer than n units are there. Requires: as Decrement().
  // Fairness: a caller that waits long (past a few milliseconds) claims the
  // units given back: while its claim lasts, each Increment hands it a unit
  // and it collects those there are, until it has n. A claim goes on while
  // units come and ends once none has come for its idle time (1 ms, twice as
  // long for each later claim, up to 64 ms); one that ends short gives back
  // what it collected (waking waiters as an Increment would), and the next
  // comes no sooner than that one lasted. So a large n behind a stream of
  // small takes is served once its units come back with no gap longer than
  // the idle time; a call that cannot be served yet (fewer than n out there)
  // holds back what it collected for one idle time, and claims at most half
  // of the time. DecrementAtOnce(0) and (1) are Decrement(0) and (1).
  // Cost: while such a caller waits, a wake goes to all waiters.
  void DecrementAtOnce(unsigned long n);
  // DecrementAtOnce, waiting at most `seconds` (see qzthread/time_limit.h):
  // true when the call took its n units; false, with none taken and the
  // count as if the call had not been made, when the time ran out first.
  bool DecrementAtOnceFor(unsigned long n, double seconds);
  bool DecrementAtOnceFor(unsigned long n, qz::Duration limit) {
    return DecrementAtOnceFor(n, limit.Seconds());
  }
  bool DecrementAtOnceUntil(unsigned long n, qz::Deadline deadline) {
    return DecrementAtOnceFor(n, deadline.Seconds());
  }

  // Names the semaphore in the checked variant's reports, which then show the
  // name beside its address (a copy of up to 47 characters, kept beside the
  // object until it is destroyed; null forgets it). The normal library keeps
  // nothing: an exported call that returns at once, and no change to the
  // object.
  void SetName(const char* name) noexcept;

  // The shape of std::counting_semaphore: acquire is Decrement(), release(n)
  // is Increment(n), the try forms are TryDecrement and the timed
  // DecrementFor/DecrementUntil of one unit, and max() is the largest count
  // (as far as std::ptrdiff_t holds it).
  // A negative update is the caller's mistake: release then changes nothing
  // and wakes nobody (it is not read as a huge unsigned Increment); a library
  // built with QZ_CHECKED stops on it, with a message.
  void acquire() { Decrement(); }
  void release(std::ptrdiff_t update = 1);
  bool try_acquire() { return TryDecrement(); }
  bool try_acquire_for(qz::Duration limit) { return DecrementFor(limit); }
  bool try_acquire_until(qz::Deadline deadline) { return DecrementUntil(deadline); }
  static constexpr std::ptrdiff_t max() noexcept {
    constexpr unsigned long long kLargest = 0xFFFFFFFFull;
    constexpr auto kRoom =
        static_cast<unsigned long long>(std::numeric_limits<std::ptrdiff_t>::max());
    return static_cast<std::ptrdiff_t>(kLargest < kRoom ? kLargest : kRoom);
  }

 private:
  friend class ::SyncTestPeer;

  // The layout of mCount.
  static constexpr std::uint64_t kUnits = 0xFFFFFFFFu;   // bits 0-31: the count
  static constexpr std::uint64_t kParked = 1ull << 32;   // waiters on mMonitor's stack
  static constexpr std::uint64_t kWoken = 1ull << 33;    // a woken waiter is on its way
  static constexpr std::uint64_t kClaimed = 1ull << 34;  // an overtaken waiter asks for a unit
  static constexpr std::uint64_t kHanded = 1ull << 35;   // a unit was handed to it
  static constexpr std::uint64_t kWhole = 1ull << 36;    // a waiter wants its units at once
  static constexpr std::uint64_t kWakeOne = 1ull << 40;  // bits 40-63: wakes given, wrapping
  static constexpr int kWakeShift = 40;

  bool DecrementContended(unsigned long n, std::int64_t deadline);
  bool DecrementAtOnceContended(unsigned long n, std::int64_t deadline);
  void IncrementContended(unsigned long n);
  void GiveBack(unsigned long n);
  void Wake();

  // The slow path's bits and rules (semaphore.cpp).
  struct QZTHREAD_NO_EXPORT SlowPath;

  Monitor mMonitor;
  // The count and the slow path's bits (sync/slow_path.h has their table), in
  // the 32-bit count's place and its padding: sizeof is unchanged.
  std::atomic<std::uint64_t> mCount;
};

// -----------------------------------------------------------------------------
// Lock: mutual exclusion for one thread at a time, with Get and Put.
//
// Costs: one Monitor and a 32-bit word (the one-byte flag with its padding),
// no allocation. Get blocks while the lock is held; Put never blocks. A Get of
// a free lock is one atomic operation, and so is a Put with nobody waiting;
// neither touches the monitor. A Get that finds the lock held spins for up to
// a few microseconds while nobody waits (where the process has more than one
// CPU), then holds the monitor to wait; a Put with waiters holds it to wake
// one. A waiter that a Put woke spins again before it sleeps again.
//
// | state | Get                                   | Put                               |
// |-------|---------------------------------------|-----------------------------------|
// | free  | held, returns at once                 | stays free; wakes the most recent |
// |       |                                       | waiter, if any (*)                |
// | held  | waits until a Put frees it, then held | free; wakes the most recent       |
// |       |                                       | waiter, if any (*)                |
//
// (*) unless a thread that an earlier Put woke is still on its way back (see
// Wakes above); it then wakes nobody.
//
// The lock has no owner and is not recursive: any thread may Put it, also a
// thread that never called Get. Nothing is detected and nothing crashes on
// misuse: an unbalanced Put leaves the lock free (the row above), and a
// holder that calls Get again waits like any other thread, until some other
// thread Puts the lock; if no other thread ever does, that thread waits
// forever. A woken thread that finds the lock taken again (by a thread that
// arrived meanwhile) waits again, on top of the waiter stack.
// A library built with QZ_CHECKED stops instead on a Put of a free lock and on
// a holder's second Get, with a message.
//
// Memory: everything a thread did before Put is visible to the thread whose
// next Get returns.
// Lifetime: destroy only when no thread is inside Get or Put; the destructor
// neither looks at nor wakes waiters. Copying is refused.
// For clang++ -Wthread-safety it is a capability: the analysis checks that
// each Get is matched by a Put in the same thread, the way the lock is meant
// to be used, though the lock itself lets any thread Put.
// There is no owner query (no IsHeldByCaller or AssertHeld, as the recursive
// locks have): the lock records no holder, only that it is taken, and any
// thread may Put it, so "the caller holds it" has no meaning the lock could
// answer. (The checked build's record of who took it serves only to catch a
// holder's second Get.) Code that must know keeps the answer itself, or uses
// a CriticalSection.
class QZTHREAD_EXPORT QZ_CAPABILITY("mutex") QzLightThread::Lock {
 public:
  // Builds a free lock.
  // Constant-initialised: usable as a global before main.
  constexpr Lock() noexcept : mHeld(0) {}
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Takes the lock. Blocks: while it is held, by any thread.
  // Requires: the caller has a light thread, or one can be made for it.
  void Get() QZ_ACQUIRE();
  // Frees the lock and wakes the most recent waiter, if any (and no woken
  // thread is on its way). Never blocks; may be called from any thread.
  void Put() QZ_RELEASE();

  // Get without waiting: true when the caller took the lock, false when it is
  // held (also by the caller). Never blocks.
  bool TryGet() QZ_TRY_ACQUIRE(true);
  // Get, waiting at most `seconds` (see qzthread/time_limit.h): true when the
  // caller took the lock, false when the time ran out first. A waiter whose
  // time runs out leaves no wake unused: if a Put woke it, the next waiter is
  // woken in its place. Requires: as Get().
  bool GetFor(double seconds) QZ_TRY_ACQUIRE(true);
  bool GetFor(qz::Duration limit) QZ_TRY_ACQUIRE(true) { return GetFor(limit.Seconds()); }
  bool GetUntil(qz::Deadline deadline) QZ_TRY_ACQUIRE(true) { return GetFor(deadline.Seconds()); }

  // Names the lock in the checked variant's reports, which then show the
  // name beside its address (a copy of up to 47 characters, kept beside the
  // object until it is destroyed; null forgets it). The normal library keeps
  // nothing: an exported call that returns at once, and no change to the
  // object.
  void SetName(const char* name) noexcept;

  // The standard library's names (the shape of std::timed_mutex), so that
  // std::lock_guard, std::unique_lock and std::scoped_lock take the lock:
  // lock() is Get, unlock() is Put, try_lock() is TryGet, try_lock_for and
  // try_lock_until are GetFor and GetUntil.
  void lock() QZ_ACQUIRE() { Get(); }
  void unlock() QZ_RELEASE() { Put(); }
  bool try_lock() QZ_TRY_ACQUIRE(true) { return TryGet(); }
  bool try_lock_for(qz::Duration limit) QZ_TRY_ACQUIRE(true) { return GetFor(limit); }
  bool try_lock_until(qz::Deadline deadline) QZ_TRY_ACQUIRE(true) { return GetUntil(deadline); }

 private:
  friend class ::SyncTestPeer;

  // The layout of mHeld.
  static constexpr std::uint32_t kHeld = 1;           // the lock is taken
  static constexpr std::uint32_t kParked = 2;         // waiters on mMonitor's stack
  static constexpr std::uint32_t kWoken = 4;          // a woken waiter is on its way
  static constexpr std::uint32_t kClaimed = 8;        // an overtaken waiter asks for the lock
  static constexpr std::uint32_t kHanded = 16;        // the lock was handed to it
  static constexpr std::uint32_t kWakeOne = 1u << 8;  // bits 8-31: wakes given, wrapping
  static constexpr int kWakeShift = 8;

  bool GetContended(std::int64_t deadline);
  void Wake();

  // The slow path's bits and rules (semaphore.cpp).
  struct QZTHREAD_NO_EXPORT SlowPath;

  Monitor mMonitor;
  // The held flag and the slow path's bits (sync/slow_path.h has their
  // table), in the one-byte flag's place and its padding: sizeof is unchanged.
  std::atomic<std::uint32_t> mHeld;
};

// -----------------------------------------------------------------------------
// HoldUnits and HoldLock: scope guards in the style of Synchronize. HoldUnits
// takes n units of a Semaphore (Decrement(n)) when built and gives them back
// (Increment(n)) when its scope ends; HoldLock Gets a Lock and Puts it. Each
// gives back on every way out of the scope, an exception's included. They
// live in one thread's scope and are never shared; copying is refused.
// HoldLock is a scoped capability for clang++ -Wthread-safety; HoldUnits, like
// the Semaphore it takes units of, carries no annotation.
class QzLightThread::HoldUnits {
 public:
  explicit HoldUnits(Semaphore& semaphore, unsigned long n = 1) : mSemaphore(semaphore), mUnits(n) {
    mSemaphore.Decrement(mUnits);
  }
  ~HoldUnits() { mSemaphore.Increment(mUnits); }
  HoldUnits(const HoldUnits&) = delete;
  HoldUnits& operator=(const HoldUnits&) = delete;

 private:
  Semaphore& mSemaphore;
  const unsigned long mUnits;
};

class QZ_SCOPED_CAPABILITY QzLightThread::HoldLock {
 public:
  // Inline also in unoptimised code, so that the code that made the guard is
  // what calls Get: the checked build names it as where the lock was taken.
  __attribute__((always_inline)) explicit HoldLock(Lock& lock) QZ_ACQUIRE(lock) : mLock(lock) {
    mLock.Get();
  }
  ~HoldLock() QZ_RELEASE() { mLock.Put(); }
  HoldLock(const HoldLock&) = delete;
  HoldLock& operator=(const HoldLock&) = delete;

 private:
  Lock& mLock;
};

static_assert(sizeof(QzLightThread::Semaphore) == sizeof(QzLightThread::Monitor) + 8,
              "a Semaphore is its monitor and one word, as the 32-bit count took with its padding");
static_assert(sizeof(QzLightThread::Lock) == sizeof(QzLightThread::Monitor) + 8,
              "a Lock is its monitor and one word, as the one-byte flag took with its padding");
