// Internal header, not installed.
//
// The slow path that Semaphore, Lock and ReadWriteLock share. Each keeps its
// state in one atomic word beside its monitor: bits of its own for what it
// guards (the held flag; the count; the shares and the writer flag) and bits
// that belong to this file:
//
//   parked  set while threads wait on the monitor's stack. A waiter sets it in
//           the same compare-exchange that finds the word unable to serve it,
//           while it holds the monitor, and only then pushes itself and
//           sleeps (inside Wait, before the monitor is left). A give-back
//           changes the same word later, so its own atomic step reads the bit;
//           it then enters the monitor, which the waiter holds until it has
//           pushed itself, and finds it on the stack. Cleared under the
//           monitor by a waker that finds the stack empty; a waiter that took
//           itself off the stack (see Fairness) may leave it set until then,
//           which costs the next give-back one trip through the monitor.
//   woken   set while a thread that a wake released has not yet re-tested:
//           one woken thread on its way at a time. Set by the waker under the
//           monitor; cleared by the woken thread in the compare-exchange with
//           which it takes (in its spin, outside the monitor, or under it) or
//           parks again. A waker that decides to wake nobody because the bit
//           is set decides again on every attempt of its compare-exchange,
//           since the woken thread may have cleared it meanwhile without
//           seeing what the waker is about to give. A woken thread that the primitive's
//           own wakes have not accounted for (one that waited without a light
//           thread) may clear it early; that costs an extra wake, never a
//           lost one, since the bit is only ever a reason to skip a wake.
//   wakes   (Lock and Semaphore) a count of the wakes given, wrapping, for the
//           overtaken test below.
//
// ThreadSanitizer (platform/sanitizer_hooks.h): the primitives' public
// operations report their takes, these included, and their gives; here only
// a timed-out caller's give-back is reported, as the release it is.
//
// The parked bit and the wake count change only under the monitor, so a thread
// that holds it reads them as settled; the woken bit is set only under it; the
// primitive's own bits change also outside.
//
// Fairness: the fast paths let running threads take ahead of waiters, and the
// monitor wakes the newest waiter first, so under steady contention the
// oldest waiters at the bottom of the stack would never be reached. A fair
// waiter (Lock, Semaphore) therefore sleeps for a while only, then looks at
// the wake count: once many wakes have gone to others since it began to wait,
// it takes itself off the stack, runs for what it wants and, failing that,
// waits again as the newest waiter. Being overtaken by a handful of wakes never
// triggers this, so the order of a few waiters stays last in, first out.
#pragma once

#include <qzthread/lightthread/light_thread.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/compiler.h"
#include "platform/platform.h"
#include "platform/sanitizer_hooks.h"

// The slow-path bits of one primitive's word.
template <typename Word>
struct SlowPathBits {
  Word mParked;
  Word mWoken;
  Word mWakeOne;   // one wake in the wake count; 0 when the word keeps none
  int mWakeShift;  // the wake count's lowest bit
};

// The shared slow path. A friend of Monitor: it reads the waiter stack and
// waits with the monitor's overtaken test, which applications never see.
class MonitorSlowPath {
 public:
  using Monitor = QzLightThread::Monitor;

  // Monitor::WaitFor on a deadline of the platform layer instead of a limit,
  // for the library's own waits that re-test in a loop (the conditions'
  // GetFor, WaitDoneFor): each round waits for what is left of one deadline.
  // Returns: true when a Notify released the caller, false when the deadline
  // passed first.
  static bool WaitUntil(Monitor& monitor, std::int64_t deadline) QZ_REQUIRES(monitor) {
    return monitor.WaitTimed(deadline, 0, nullptr, nullptr) == Monitor::WaitEnd::Notified;
  }

  // Runs `step` in a function of its own and returns what it returns. A fast
  // path that hands its slow path over this way, as its last step, keeps no
  // frame for it: the compiler may leave a frame that only the slow path
  // needs on the fast path too, once the operation has its test for
  // ThreadSanitizer in front (platform/sanitizer_hooks.h).
  template <typename Step>
  QZ_NOINLINE static auto OutOfLine(Step step) {
    return step();
  }

  // Whether a thread waits on `monitor`. Requires: the caller holds it.
  static bool HasWaiters(const Monitor& monitor) noexcept QZ_REQUIRES(monitor) {
    return monitor.mWaiters != nullptr;
  }

  // Takes what the caller wants from `word`, waiting on `monitor` as long as
  // it must, until the platform layer's monotonic `deadline` at most
  // (qz::platform::kNoDeadline: no limit). The primitive says what its word
  // allows through `rules`, each given the word as seen:
  //   std::optional<Word> Take(Word seen)  the word once the caller has taken
  //                                         what it wants; empty when the
  //                                         state forbids it
  //   Word Park(Word seen)                 the word once the caller settles to
  //                                         wait: the parked bit set, and
  //                                         whatever it takes meanwhile (the
  //                                         semaphore takes the units there are)
  //   void Parked(Word seen)               told once that park is done
  //   void Taken(Word after)               told once the take is done (with or
  //                                         without the monitor held)
  //   Word GiveBack(Word seen)             the word once a caller whose time
  //                                         ran out has given back what its
  //                                         parks took (the semaphore's units)
  //   bool WakesAllOnGiveUp()              whether what it gives back may serve
  //                                         several waiters
  //   bool Serves(Word after)              whether a waiter may be able to go
  //                                         on in that state
  // First, where a second CPU can run the holder, the caller spins briefly
  // for the word, and only while nobody waits. Then, holding the monitor, it
  // takes, or parks and waits; a woken or overtaken caller leaves the monitor
  // and spins again, longer and also while others wait (it runs already, and
  // would sleep only to be woken again), before it waits again.
  // Returns: true once taken; false when the deadline passed first, with the
  // word as if the call had never been made (see GiveUp).
  template <typename Word, typename Rules>
  static bool Acquire(Monitor& monitor, std::atomic<Word>& word, const SlowPathBits<Word>& bits,
                      Rules& rules, std::int64_t deadline) {
    Word woken = 0;  // bits.mWoken once a wake has released this caller
    bool eager = false;
    bool overtaken = false;
    for (;;) {
      if (qz::platform::SpinningHelps() && Spin(word, bits, eager, woken, rules)) return true;
      Synchronize hold(monitor);
      for (;;) {
        // Relaxed: a start for the compare-exchanges below, which decide.
        Word seen = word.load(std::memory_order_relaxed);
        if (const std::optional<Word> next = rules.Take(seen)) {
          // Acquire: pairs with the release of the give-back whose state this
          // take builds on.
          const Word after = static_cast<Word>(*next & ~woken);
          if (!word.compare_exchange_weak(seen, after, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            continue;
          }
          rules.Taken(after);
          return true;
        }
        if (deadline != qz::platform::kNoDeadline &&
            qz::platform::MonotonicNanoseconds() >= deadline) {
          GiveUp(monitor, word, bits, rules, seen, woken);
          return false;
        }
        // Cannot take: mark this caller as waiting in the same step that saw
        // so (the handshake above), then sleep. Acquire, for what a park takes.
        const Word after = static_cast<Word>(rules.Park(seen) & ~woken);
        if (!word.compare_exchange_weak(seen, after, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
          continue;
        }
        rules.Parked(seen);
        Monitor::WaitEnd end;
        if (bits.mWakeOne != 0) {
          end = WaitFairly(monitor, word, bits, after, overtaken, deadline);
        } else if (deadline != qz::platform::kNoDeadline) {
          end = monitor.WaitTimed(deadline, 0, nullptr, nullptr);
        } else {
          monitor.Wait();
          end = Monitor::WaitEnd::Notified;
        }
        // Timed out: off the stack, no wake of ours on its way; one more look
        // in this hold, then give up.
        woken = end == Monitor::WaitEnd::Notified ? bits.mWoken : Word{0};
        if (end == Monitor::WaitEnd::TimedOut) continue;
        overtaken = end == Monitor::WaitEnd::Overtaken;
        break;  // running again: spin before waiting again
      }
      eager = true;
    }
  }

  // A caller whose time ran out, holding the monitor, with the word as seen:
  // gives back what its parks took and, if a wake released it, the woken bit,
  // in one step (release: what it gives back carries what the givers did);
  // then wakes as a give-back would, since the Puts and Increments made while
  // it was on its way woke nobody, counting on it to pass the wake on. A
  // stack left empty clears the parked bit.
  template <typename Word, typename Rules>
  static void GiveUp(Monitor& monitor, std::atomic<Word>& word, const SlowPathBits<Word>& bits,
                     Rules& rules, Word seen, Word woken) QZ_REQUIRES(monitor) {
    qz::platform::HappensBefore(&word);
    Word after;
    do {
      after = static_cast<Word>(rules.GiveBack(seen) & ~woken);
    } while (!word.compare_exchange_weak(seen, after, std::memory_order_release,
                                         std::memory_order_relaxed));
    if ((after & bits.mParked) == 0) return;
    // A caller that gave back nothing, not even the woken bit, owes no wake.
    const bool all = rules.WakesAllOnGiveUp();
    const bool woke = after != seen && (all || (after & bits.mWoken) == 0) && rules.Serves(after) &&
                      HasWaiters(monitor);
    if (woke) {
      if (all) {
        monitor.NotifyAll();
      } else {
        monitor.Notify();
      }
    }
    // Relaxed: Mark's compare-exchange decides.
    Mark(word, bits, word.load(std::memory_order_relaxed), woke, !HasWaiters(monitor));
  }

  // Wakes the newest waiter, unless a woken thread is on its way, nobody is
  // marked as waiting, or `skip(seen)` says the state needs no wake now (the
  // lock was taken again, and whoever took it wakes in turn).
  template <typename Word, typename Skip>
  static void WakeNewest(Monitor& monitor, std::atomic<Word>& word, const SlowPathBits<Word>& bits,
                         Skip skip) {
    Synchronize hold(monitor);
    // Relaxed: the step that led here read the parked bit on this word just
    // before, so this load sees it or a later change; the parked bit is
    // settled under the monitor we hold, and a woken bit seen set belongs to a
    // thread that re-tests after that step.
    Word seen = word.load(std::memory_order_relaxed);
    if ((seen & (bits.mParked | bits.mWoken)) != bits.mParked || skip(seen)) return;
    // Popped now, woken when this hold ends; it cannot leave Wait before it
    // re-enters the monitor we hold.
    const bool woke = HasWaiters(monitor);
    if (woke) monitor.Notify();
    Mark(word, bits, seen, woke, !HasWaiters(monitor));
  }

  // Wakes every waiter.
  template <typename Word>
  static void WakeAll(Monitor& monitor, std::atomic<Word>& word, const SlowPathBits<Word>& bits) {
    Synchronize hold(monitor);
    const bool woke = HasWaiters(monitor);
    monitor.NotifyAll();
    // Relaxed: Mark's compare-exchange decides.
    Mark(word, bits, word.load(std::memory_order_relaxed), woke, true);
  }

  // After a wake given with the monitor held: sets the woken bit and counts
  // the wake if anybody was popped, and clears the parked bit once the stack
  // is empty, in one step on the word as it is then.
  template <typename Word>
  static void Mark(std::atomic<Word>& word, const SlowPathBits<Word>& bits, Word seen, bool woke,
                   bool empty) {
    Word after;
    do {
      after = seen;
      if (empty) after = static_cast<Word>(after & ~bits.mParked);
      if (woke) after = static_cast<Word>((after | bits.mWoken) + bits.mWakeOne);
      // Relaxed: the woken thread reads the flags under the monitor.
      // As a read-modify-write it leaves the givers' releases in force.
    } while (!word.compare_exchange_weak(seen, after, std::memory_order_relaxed,
                                         std::memory_order_relaxed));
  }

 private:
  using Synchronize = QzLightThread::Synchronize;

  // The longest pause between loads of the word while spinning, in CpuPause
  // steps (about 20 ns each on the x86 machines measured); loads come
  // at 1, 2, 4, ... pauses apart, so about 2.5 us in all for a caller that has
  // not waited yet, and 10 us for one that a wake released.
  static constexpr int kSpinPauses = 64;
  static constexpr int kEagerSpinPauses = 256;

  // The overtaken test: the first look after this long asleep, the next after
  // twice the sleep before, up to the last figure; overtaken once this many
  // wakes have gone to others since the caller began to wait. A caller that
  // was overtaken once and lost the race again looks sooner: it has waited
  // long already.
  static constexpr std::uint32_t kFirstLookMs = 16;
  static constexpr std::uint32_t kOvertakenLookMs = 2;
  static constexpr std::uint32_t kLongestLookMs = 1024;
  static constexpr std::uint32_t kOvertakingWakes = 64;

  template <typename Word, typename Rules>
  static bool Spin(std::atomic<Word>& word, const SlowPathBits<Word>& bits, bool eager, Word woken,
                   Rules& rules) {
    // Relaxed loads: they only watch the word; the compare-exchange takes.
    Word seen = word.load(std::memory_order_relaxed);
    for (int pauses = 1;;) {
      if (const std::optional<Word> next = rules.Take(seen)) {
        const Word after = static_cast<Word>(*next & ~woken);
        // Acquire: as the take under the monitor in Acquire.
        if (word.compare_exchange_weak(seen, after, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
          rules.Taken(after);
          return true;
        }
        continue;  // `seen` holds what the failed compare-exchange saw
      }
      // Others wait already: the state is in demand, queue behind them.
      if ((!eager && (seen & bits.mParked) != 0) ||
          pauses > (eager ? kEagerSpinPauses : kSpinPauses)) {
        return false;
      }
      qz::platform::CpuPause(pauses);
      pauses *= 2;
      seen = word.load(std::memory_order_relaxed);
    }
  }

  // A waiter's turn, for the monitor's overtaken test: the word, the wake
  // count when the wait began, and the sleep before the next look.
  template <typename Word>
  struct Turn {
    const std::atomic<Word>* mWord;
    const SlowPathBits<Word>* mBits;
    Word mWakesAtStart;
    std::uint32_t mSleepMs;

    // Monitor::OvertakenTest, run by the waiter with the monitor held.
    static std::uint32_t Overtaken(void* context) {
      Turn& turn = *static_cast<Turn*>(context);
      const Word count = static_cast<Word>(~Word{0} >> turn.mBits->mWakeShift);
      // Relaxed: the wake count changes only under the monitor, held here.
      const Word wakes =
          static_cast<Word>(turn.mWord->load(std::memory_order_relaxed) >> turn.mBits->mWakeShift);
      if (static_cast<Word>((wakes - turn.mWakesAtStart) & count) >= kOvertakingWakes) return 0;
      turn.mSleepMs = turn.mSleepMs < kLongestLookMs ? turn.mSleepMs * 2 : kLongestLookMs;
      return turn.mSleepMs;
    }
  };

  // Waits as a fair waiter, until `deadline` at most; `parked` is the word as
  // the caller's park left it.
  template <typename Word>
  static Monitor::WaitEnd WaitFairly(Monitor& monitor, const std::atomic<Word>& word,
                                     const SlowPathBits<Word>& bits, Word parked,
                                     bool overtakenBefore, std::int64_t deadline)
      QZ_REQUIRES(monitor) {
    const std::uint32_t firstLook = overtakenBefore ? kOvertakenLookMs : kFirstLookMs;
    Turn<Word> turn{&word, &bits, static_cast<Word>(parked >> bits.mWakeShift), firstLook};
    return monitor.WaitTimed(deadline, firstLook, &Turn<Word>::Overtaken, &turn);
  }
};
