// SPDX-License-Identifier: Apache-2.0
// Internal header, not installed.
//
// The slow path that Semaphore, Lock and ReadWriteLock share. Each keeps its
// state in one atomic word beside its own monitor. The word holds the
// primitive's own bits (the held flag; the count; the shares and the writer
// flag) and the bits of this file, which say who waits:
//
// | parked | woken | the word says                   | set by              | cleared by          |
// |--------|-------|---------------------------------|---------------------|---------------------|
// | 0      | 0     | nobody waits: a give-back wakes |                     |                     |
// |        |       | nobody                          |                     |                     |
// | 1      | 0     | waiters may sleep: a give-back  | parked: a waiter's  | parked: a waker     |
// |        |       | that lets one go on enters the  | park step, under    | that leaves the     |
// |        |       | monitor and wakes the newest    | the monitor         | stack empty, under  |
// |        |       |                                 |                     | the monitor         |
// | 1      | 1     | waiters sleep and a released    | woken: a waker that | woken: the released |
// |        |       | one is on its way: a give-back  | popped a waiter,    | waiter's take, park |
// |        |       | of one lock or unit wakes       | under the monitor   | or give-up step     |
// |        |       | nobody                          |                     |                     |
// | 0      | 1     | as above, the stack empty       |                     |                     |
//
// Beside them Lock and Semaphore keep a wake count: wakes given, wrapping,
// one more at each wake that popped somebody (under the monitor), read by the
// overtaken test; and two bits for the fair hand-over (see Fairness below):
//
// | claimed | handed | the word says                 | set by              | cleared by          |
// |---------|--------|-------------------------------|---------------------|---------------------|
// | 0       | 0      | no hand-over under way        |                     |                     |
// | 1       | 0      | an overtaken waiter, off the  | claimed: that       | claimed: a give-    |
// |         |        | stack, waits for the next     | waiter, under the   | back that hands     |
// |         |        | give-back                     | monitor             | over, or the        |
// |         |        |                               |                     | claimant's own take |
// |         |        |                               |                     | or withdrawal       |
// | 0       | 1      | a give-back took the lock or  | handed: that give-  | handed: the         |
// |         |        | one unit for it: nobody else  | back, in the step   | claimant, taking    |
// |         |        | may take that                 | that clears claimed | what it was given   |
//
// The invariants, each checked where it is kept in the testing and checked
// builds (platform/invariant.h), and in the models of verification/:
//   S1  A thread on the monitor's stack implies parked set. A waiter sets
//       parked in the step that finds the word unable to serve it, before it
//       pushes itself; only a waker that finds the stack empty clears it.
//   S2  Woken set implies a waiter that a wake released has not yet
//       re-tested. Only a waker that popped somebody sets it, and not while
//       the primitive's whole bit is set (see SlowPathBits::mWhole); only a
//       released waiter's take, park, claim or give-up clears it.
//   S3  Parked and the wake count change only under the monitor, and woken is
//       set only under it. A step outside (a fast path, the spin) keeps them.
//   H1  Claimed and handed are never both set, and while a claimant waits for
//       its hand-over exactly one of them is: only a caller that finds both
//       clear claims (under the monitor, so that claims do not race), and a
//       hand-over clears claimed in the step that sets handed.
//   H2  Only the claimant clears handed, and what a hand-over took is its.
//
// No wake is lost. A give-back is one atomic step on the word. If it comes
// after a waiter's park step, it reads parked (S1, S3), enters the monitor,
// which the waiter holds until it has pushed itself, and finds it on the
// stack. If it comes before, the park step sees what it gave and takes
// instead. Woken only ever skips a wake that a released waiter will pass on
// (S2): it takes, and its own give-back wakes; or it parks again, and the
// next give-back wakes. A wake that sets no woken bit (the whole bit set)
// is skipped by nobody: every give-back after it wakes as if it had not been
// given. A waiter whose wake came from outside the primitive
// (one without a light thread) may clear woken early; that costs an extra
// wake, never a lost one.
//
// ThreadSanitizer (platform/sanitizer_hooks.h): the primitives' public
// operations report their takes, these included, and their gives; here only
// a timed-out caller's give-back is reported, as the release it is.
//
// Fairness: the fast paths let running threads take ahead of waiters, and the
// monitor wakes the newest waiter first, so under steady contention the oldest waiters at the
// bottom of the stack would never be reached. A fair waiter (Lock, Semaphore) therefore sleeps for
// a while only, then looks at the wake count. Once many wakes have gone to others since it began to
// wait, it takes itself off the stack and claims the next give-back: the giver, instead of leaving
// the lock (or its unit) free for whoever runs for it, takes it for the claimant in the same step
// and marks it handed, and the claimant, which waits awake meanwhile, finds it so and has it. One
// claim per primitive is under way at a time, and a new one at most a millisecond after the last
// (the monitor's claim clock): a hand-over leaves the state unused while its claimant comes for it.
// An overtaken waiter that may not claim runs for the state and waits again as the newest waiter,
// where the next wake reaches it, and looks again sooner. A handful of wakes never triggers this,
// so the order of a few waiters stays last in, first out. A give-back can still lose the state to a
// running thread in the moment between its release and its hand-over; that thread's own give-back
// hands over then.
#pragma once

#include <qzthread/lightthread/light_thread.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "checked/contract.h"
#include "platform/compiler.h"
#include "platform/fault_seam.h"
#include "platform/invariant.h"
#include "platform/platform.h"
#include "platform/sanitizer_hooks.h"
#include "platform/spin.h"

// The slow-path bits of one primitive's word: one constant per primitive.
template <typename Word>
struct SlowPathBits {
  Word mParked;
  Word mWoken;
  Word mWakeOne;    // one wake in the wake count; 0 when the word keeps none
  int mWakeShift;   // the wake count's lowest bit
  Word mClaimed{};  // an overtaken waiter waits for a hand-over; 0: no hand-overs
  Word mHanded{};   // a give-back handed its lock or unit to that waiter
  // The primitive's bit that says a waiter may sleep that passes no wake on
  // (the semaphore's all-at-once waiter): it goes with parked, and a wake
  // given while it is set leaves the woken bit as it was, so that no give-back
  // counts on a thread that such a wake released. 0: none.
  Word mWhole{};

  // The wake count's bits; none when the word keeps no count.
  constexpr Word WakeCount() const noexcept {
    return mWakeOne == 0 ? Word{0} : static_cast<Word>(~Word{0} << mWakeShift);
  }
};

// What a primitive tells the slow path about its word, each rule given the
// word as seen. Take and Serves have no default; a primitive's rules derive
// from this and define those two, and replace a default only where they
// differ:
//   std::optional<Word> Take(Word seen)  the word once the caller has taken
//                                        what it wants; empty when the state
//                                        forbids it
//   bool Serves(Word after)              whether a waiter may be able to go on
//                                        in that state
template <typename Word>
struct SlowPathRules {
  // The word once the caller settles to wait, less the parked bit, which the
  // slow path sets: what it takes meanwhile (the semaphore takes the units
  // there are). By default nothing.
  static Word Park(Word seen) noexcept { return seen; }
  // Told once that a park is done.
  static void Parked(Word /*seen*/) noexcept {}
  // Told once that the take is done (with or without the monitor held).
  static void Taken(Word /*after*/) noexcept {}
  // The word once a caller whose time ran out has given back what its parks
  // took (the semaphore's units). By default nothing.
  static Word GiveBack(Word seen) noexcept { return seen; }
  // Whether what a caller gives back, leaving the word `after`, may serve
  // several waiters.
  static bool WakesAllOnGiveUp(Word /*after*/) noexcept { return false; }
  // Told that a hand-over gave the caller one take (the lock; one unit).
  // Returns: whether it has all it wants now.
  static bool Claimed() noexcept { return true; }

  // A collecting caller (the semaphore's all-at-once Decrement) keeps its
  // claim until it has all it wants: each hand-over adds one take to what it
  // collects, and at each look it collects what the word holds. It may claim
  // at a park step, once it is overdue, as well as when it finds itself
  // overtaken; its claim lasts until ClaimUntil, asked again after each take
  // it collects, and when it ends unfulfilled the caller gives back what it
  // collected (Withdrawn) and waits again. The defaults: no collecting, the
  // claim lasts until the caller's deadline.
  static constexpr bool kCollects = false;
  static bool Overdue() noexcept { return false; }
  static std::int64_t ClaimUntil(std::int64_t deadline) noexcept { return deadline; }
  // Whether a hand-over leaves the caller wanting more (before Claimed).
  static bool WantsMoreThanOne() noexcept { return false; }
  // The word once the caller collected what `seen` holds; empty: nothing to
  // collect.
  static std::optional<Word> Collect(Word /*seen*/) noexcept { return std::nullopt; }
  // Told that a collect from `seen` is done.
  static void Collected(Word /*seen*/) noexcept {}
  static void Withdrawn() noexcept {}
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
  // (qz::platform::kNoDeadline: no limit), by the primitive's `rules` (see
  // SlowPathRules). First, where a second CPU can run the holder, the caller
  // spins briefly for the word, and only while nobody waits. Then, holding
  // the monitor, it takes, or parks and waits; a woken caller leaves the
  // monitor and spins again, longer and also while others wait (it runs
  // already, and would sleep only to be woken again), before it waits again;
  // an overtaken one claims the next give-back, if it may (see Fairness),
  // and waits for it awake, or else spins as a woken one does.
  // Returns: true once taken; false when the deadline passed first, with the
  // word as if the call had never been made (see GiveUp).
  template <typename Word, typename Rules>
  static bool Acquire(Monitor& monitor, std::atomic<Word>& word, const SlowPathBits<Word>& bits,
                      Rules& rules, std::int64_t deadline) {
    Word woken = 0;  // bits.mWoken once a wake has released this caller
    bool eager = false;
    bool overtaken = false;
    bool claimed = false;  // this caller set bits.mClaimed (see Fair hand-over)
    for (;;) {
      // The testing library's stop (platform/fault_seam.h); false elsewhere.
      if (woken != 0 && deadline != qz::platform::kNoDeadline && QZ_TEST_STOP(WokenCallerRetests)) {
        deadline = qz::platform::MonotonicNanoseconds();
      }
      if (qz::platform::SpinningHelps() && Spin(word, bits, eager, woken, rules)) return true;
      {
        qz::checked::InnerHold hold(monitor);
        for (;;) {
          // Relaxed: a start for the compare-exchanges below, which decide.
          Word seen = word.load(std::memory_order_relaxed);
          QZ_INVARIANT(!HasWaiters(monitor) || (seen & bits.mParked) != 0, kS1, "Acquire");
          if (const std::optional<Word> next = rules.Take(seen)) {
            // Acquire: pairs with the release of the give-back whose state this
            // take builds on. Keeps S2 (a released caller clears woken) and S3.
            const Word after = static_cast<Word>(*next & ~woken);
            CheckStep(bits, seen, after, woken, "Acquire (take)");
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
          // A collecting caller that has waited long enough claims instead of
          // parking again, if it may (see Claim).
          if constexpr (Rules::kCollects) {
            if (rules.Overdue() && Claim(monitor, word, bits, woken)) {
              claimed = true;
              woken = 0;
              break;
            }
          }
          // Cannot take: mark this caller as waiting in the same step that saw
          // so, then sleep (keeps S1: parked is set before the push, which Wait
          // makes before it leaves the monitor). Acquire, for what a park takes.
          const Word after = static_cast<Word>((rules.Park(seen) | bits.mParked) & ~woken);
          CheckStep(bits, seen, after, woken, "Acquire (park)");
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
          claimed = overtaken && Claim(monitor, word, bits, Word{0});
          break;  // running again: spin before waiting again
        }
      }  // the monitor is left before a claimant waits for its hand-over
      if (claimed && AwaitHandOver(word, bits, rules, deadline)) return true;
      claimed = false;
      eager = true;
    }
  }

  // A caller whose time ran out, holding the monitor, with the word as seen:
  // gives back what its parks took and, if a wake released it, the woken bit,
  // in one step (release: what it gives back carries what the givers did);
  // then wakes as a give-back would, since the Puts and Increments made while
  // it was on its way woke nobody, counting on it to pass the wake on (S2). A
  // stack left empty clears the parked bit.
  template <typename Word, typename Rules>
  static void GiveUp(Monitor& monitor, std::atomic<Word>& word, const SlowPathBits<Word>& bits,
                     Rules& rules, Word seen, Word woken) QZ_REQUIRES(monitor) {
    qz::platform::HappensBefore(&word);
    Word after;
    do {
      after = static_cast<Word>(rules.GiveBack(seen) & ~woken);
      CheckStep(bits, seen, after, woken, "GiveUp");
    } while (!word.compare_exchange_weak(seen, after, std::memory_order_release,
                                         std::memory_order_relaxed));
    if ((after & bits.mParked) == 0) return;
    // A caller that gave back nothing, not even the woken bit, owes no wake.
    const bool all = rules.WakesAllOnGiveUp(after);
    const bool owed = after != seen && (all || (after & bits.mWoken) == 0) && rules.Serves(after);
    const bool woke = owed && Release(monitor, all);
    // Relaxed: Mark's compare-exchange decides.
    Mark(monitor, word, bits, word.load(std::memory_order_relaxed), woke);
  }

  // Wakes the newest waiter, unless a woken thread is on its way, nobody is
  // marked as waiting, or `skip(seen)` says the state needs no wake now (the
  // lock was taken again, and whoever took it wakes in turn).
  template <typename Word, typename Skip>
  static void WakeNewest(Monitor& monitor, std::atomic<Word>& word, const SlowPathBits<Word>& bits,
                         Skip skip) {
    WakeNewest(monitor, word, bits, skip, [](Word) { return false; });
  }

  // As above; wakes every waiter instead where `all(seen)` says so.
  template <typename Word, typename Skip, typename All>
  static void WakeNewest(Monitor& monitor, std::atomic<Word>& word, const SlowPathBits<Word>& bits,
                         Skip skip, All all) {
    qz::checked::InnerHold hold(monitor);
    // Relaxed: the step that led here read the parked bit on this word just
    // before, so this load sees it or a later change; the parked bit is
    // settled under the monitor we hold (S3), and a woken bit seen set belongs
    // to a thread that re-tests after that step (S2).
    const Word seen = word.load(std::memory_order_relaxed);
    QZ_INVARIANT(!HasWaiters(monitor) || (seen & bits.mParked) != 0, kS1, "WakeNewest");
    if ((seen & (bits.mParked | bits.mWoken)) != bits.mParked || skip(seen)) return;
    // Popped now, woken when this hold ends; it cannot leave Wait before it
    // re-enters the monitor we hold.
    Mark(monitor, word, bits, seen, Release(monitor, all(seen)));
  }

  // A give-back that found a claim (see Fair hand-over): takes, by `take`,
  // what one take of the claimant's would take, on its behalf, and marks it
  // handed in the same step (keeps H1). Release: what the giver did, and the
  // givers before it, reach the claimant with the handed bit.
  // Returns: whether it handed over; not when no claim is left, or the state
  // was taken again meanwhile (that holder's give-back hands over then).
  template <typename Word, typename Take>
  static bool HandOver(std::atomic<Word>& word, const SlowPathBits<Word>& bits, Take take) {
    // Relaxed: the compare-exchange decides.
    Word seen = word.load(std::memory_order_relaxed);
    while ((seen & bits.mClaimed) != 0) {
      const std::optional<Word> next = take(seen);
      if (!next) return false;
      const Word after = static_cast<Word>((*next & ~bits.mClaimed) | bits.mHanded);
      if (word.compare_exchange_weak(seen, after, std::memory_order_release,
                                     std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  // Wakes every waiter.
  template <typename Word>
  static void WakeAll(Monitor& monitor, std::atomic<Word>& word, const SlowPathBits<Word>& bits) {
    qz::checked::InnerHold hold(monitor);
    const bool woke = Release(monitor, true);
    // Relaxed: Mark's compare-exchange decides.
    Mark(monitor, word, bits, word.load(std::memory_order_relaxed), woke);
  }

  // Releases the newest waiter (every waiter, with `all`), if there is one.
  // Returns: whether it popped somebody. Requires: the caller holds `monitor`.
  static bool Release(Monitor& monitor, bool all) QZ_REQUIRES(monitor) {
    if (!HasWaiters(monitor)) return false;
    if (all) {
      monitor.NotifyAll();
    } else {
      monitor.Notify();
    }
    return true;
  }

  // The word `seen` once a waker holding `monitor` has released somebody
  // (`woke`) or nobody: woken set (unless the whole bit is, see SlowPathBits)
  // and one wake counted if it popped somebody (keeps S2), parked and the
  // whole bit cleared once the stack is empty (keeps S1). The one marking
  // step of every waker; a waker that changes the primitive's own bits in
  // the same step (Increment's units) passes the word with them.
  template <typename Word>
  QZ_ALWAYS_INLINE static Word Marked(const Monitor& monitor, const SlowPathBits<Word>& bits,
                                      Word seen, bool woke) QZ_REQUIRES(monitor) {
    Word after = seen;
    if (!HasWaiters(monitor)) after = static_cast<Word>(after & ~(bits.mParked | bits.mWhole));
    if (woke) {
      const Word woken = (seen & bits.mWhole) != 0 ? Word{0} : bits.mWoken;
      after = static_cast<Word>((after | woken) + bits.mWakeOne);
    }
    QZ_INVARIANT(ContractAccess::CallerHolds(monitor), kS3, "Marked");
    QZ_INVARIANT(!HasWaiters(monitor) || (after & bits.mParked) != 0, kS1, "Marked");
    QZ_INVARIANT(woke || (after & ~seen & bits.mWoken) == 0, kS2, "Marked");
    return after;
  }

  // Marks the word (see Marked) in one step on the word as it is then.
  template <typename Word>
  QZ_ALWAYS_INLINE static void Mark(const Monitor& monitor, std::atomic<Word>& word,
                                    const SlowPathBits<Word>& bits, Word seen, bool woke)
      QZ_REQUIRES(monitor) {
    // Relaxed: the woken thread reads the flags under the monitor. As a
    // read-modify-write it leaves the givers' releases in force.
    while (!word.compare_exchange_weak(seen, Marked(monitor, bits, seen, woke),
                                       std::memory_order_relaxed, std::memory_order_relaxed)) {
    }
  }

 private:
  static constexpr const char* kS1 = "S1 (a thread on the monitor's stack has the parked bit)";
  static constexpr const char* kS2 =
      "S2 (the woken bit is set by a wake that popped a waiter and cleared by that waiter)";
  static constexpr const char* kS3 =
      "S3 (the parked bit and the wake count change only under the monitor)";
  static constexpr const char* kH1 =
      "H1 (while a claimant waits for a hand-over, exactly one of claimed and handed is set)";

  // The overtaken test: the first look after this long asleep, the next after
  // twice the sleep before, up to the last figure; overtaken once this many
  // wakes have gone to others since the caller began to wait. A caller that
  // was overtaken once and lost the race again looks sooner: it has waited
  // long already.
  static constexpr std::uint32_t kFirstLookMs = 4;
  static constexpr std::uint32_t kOvertakenLookMs = 2;
  static constexpr std::uint32_t kLongestLookMs = 1024;
  static constexpr std::uint32_t kOvertakingWakes = 16;
  // The claimant's looks at the word: the first ones a spin apart, then a
  // yield of the CPU apart, then a sleep apart (see AwaitHandOver).
  static constexpr std::uint32_t kClaimEveryMs = 1;
  static constexpr int kClaimSpinRounds = 12;
  static constexpr int kClaimYieldRounds = 64;
  static constexpr std::int64_t kClaimFirstSleepNs = 16000;
  static constexpr std::int64_t kClaimLongestSleepNs = 1000000;

  // The invariants of a caller's take, park or give-up step from `seen` to
  // `after`, `woken` its woken mask. S2: a caller that a wake released clears
  // the woken bit, any other keeps it. S3: the step keeps the wake count, and
  // keeps the parked bit or (a park, under the monitor) sets it.
  template <typename Word>
  QZ_ALWAYS_INLINE static void CheckStep(const SlowPathBits<Word>& bits, Word seen, Word after,
                                         Word woken, const char* where) noexcept {
    QZ_INVARIANT((after & bits.mWoken) == (woken != 0 ? Word{0} : (seen & bits.mWoken)), kS2,
                 where);
    QZ_INVARIANT(
        ((seen ^ after) & bits.WakeCount()) == 0 && (after & bits.mParked) >= (seen & bits.mParked),
        kS3, where);
  }

  template <typename Word, typename Rules>
  static bool Spin(std::atomic<Word>& word, const SlowPathBits<Word>& bits, bool eager, Word woken,
                   Rules& rules) {
    // Relaxed loads: they only watch the word; the compare-exchange takes.
    Word seen = word.load(std::memory_order_relaxed);
    const int most = eager ? qz::platform::spin::kWordEagerPauses : qz::platform::spin::kWordPauses;
    for (int pauses = 1;;) {
      if (const std::optional<Word> next = rules.Take(seen)) {
        const Word after = static_cast<Word>(*next & ~woken);
        // Outside the monitor: keeps the parked bit and the wake count (S3).
        CheckStep(bits, seen, after, woken, "Spin");
        QZ_INVARIANT((after & bits.mParked) == (seen & bits.mParked), kS3, "Spin");
        // Acquire: as the take under the monitor in Acquire.
        if (word.compare_exchange_weak(seen, after, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
          rules.Taken(after);
          return true;
        }
        continue;  // `seen` holds what the failed compare-exchange saw
      }
      // Others wait already: the state is in demand, queue behind them. (A
      // fresh caller that spun on beside sleepers would keep the word's line
      // moving between CPUs at every take, where the running threads take a
      // briefly held state many times in a row while the others sleep.) A
      // woken or overtaken caller spins regardless.
      if (!eager && (seen & bits.mParked) != 0) return false;
      if (pauses > most) return false;
      qz::platform::CpuPause(pauses);
      pauses *= 2;
      seen = word.load(std::memory_order_relaxed);
    }
  }

  // An overtaken caller, holding the monitor and off its stack, asks for the
  // next give-back to be handed to it: sets the claimed bit, unless another
  // caller's claim or hand-over is under way (H1), or the last claim on this
  // monitor was made less than kClaimEveryMs ago (its claim clock). A
  // hand-over leaves the state unused while its claimant comes to take it, so
  // they are spaced out; between them the overtaken waiters wait again as the
  // newest, where the next wake reaches them. A caller that a wake released
  // (`woken` its woken mask) and that claims instead of parking again clears
  // the woken bit in the claiming step, as its park would have (S2): it
  // collects what the word holds at its looks, so nothing it leaves sits
  // unused. Relaxed: a flag; the hand-over's own steps order the data.
  template <typename Word>
  static bool Claim(Monitor& monitor, std::atomic<Word>& word, const SlowPathBits<Word>& bits,
                    Word woken) QZ_REQUIRES(monitor) {
    QZ_INVARIANT(ContractAccess::CallerHolds(monitor), kH1, "Claim");
    if (bits.mClaimed == 0) return false;
    const auto nowMs = static_cast<std::uint32_t>(qz::platform::MonotonicNanoseconds() / 1000000);
    // The milliseconds wrap every 49.7 days: the clock forbids a claim only in
    // the kClaimEveryMs before the next claim may be made, so that neither a
    // monitor that never had a claim (0) nor one whose last claim is long past
    // forbids one for days, whatever the clock reads.
    const std::uint32_t untilNext = monitor.mNextClaimMs - nowMs;
    if (untilNext != 0 && untilNext <= kClaimEveryMs) return false;
    Word seen = word.load(std::memory_order_relaxed);
    do {
      if ((seen & (bits.mClaimed | bits.mHanded)) != 0) return false;
    } while (!word.compare_exchange_weak(seen, static_cast<Word>((seen | bits.mClaimed) & ~woken),
                                         std::memory_order_relaxed, std::memory_order_relaxed));
    monitor.mNextClaimMs = nowMs + kClaimEveryMs;
    return true;
  }

  // The claimant's wait, outside the monitor and off its stack: until a
  // give-back hands it what it gave (the handed bit), or it finds the state
  // free and takes it itself, ending its claim in the same step, or its
  // deadline passes, when it withdraws the claim (or takes the hand-over that
  // came first). Between looks it spins briefly, then yields the CPU (the
  // holder may need it; a hold usually ends within microseconds), then
  // sleeps, twice as long each time up to kClaimLongestSleepNs: a hold that
  // long costs a sleeping claimant next to nothing, and a hand-over waits at
  // most one such sleep for it.
  // Returns: true once the caller has all it wants; false when it should
  // wait again (a withdrawn claim; a semaphore waiter that wants more units).
  // A collecting caller (SlowPathRules::kCollects) claims again in the step
  // that takes a hand-over, while it wants more, collects what the word holds
  // at each look, and when its claim runs out (ClaimUntil) withdraws it and
  // gives back what it collected (Withdrawn).
  template <typename Word, typename Rules>
  static bool AwaitHandOver(std::atomic<Word>& word, const SlowPathBits<Word>& bits, Rules& rules,
                            std::int64_t deadline) {
    const bool spin = qz::platform::SpinningHelps();
    std::int64_t sleepNs = kClaimFirstSleepNs;
    std::int64_t until = rules.ClaimUntil(deadline);
    bool expired = false;
    for (int round = 0;; ++round) {
      // Relaxed: the compare-exchanges below decide.
      Word seen = word.load(std::memory_order_relaxed);
      QZ_INVARIANT(((seen & bits.mClaimed) != 0) != ((seen & bits.mHanded) != 0), kH1,
                   "AwaitHandOver");
      if ((seen & bits.mHanded) != 0) {
        // Only the claimant clears the handed bit (H2); a collector that wants
        // more claims again in the same step (keeps H1). Acquire: pairs with
        // the release of the give-back that handed it.
        const bool again = Rules::kCollects && !expired && rules.WantsMoreThanOne();
        const Word after =
            static_cast<Word>((seen & ~bits.mHanded) | (again ? bits.mClaimed : Word{0}));
        if (!word.compare_exchange_weak(seen, after, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
          continue;
        }
        if (!rules.Claimed()) {
          if (again) {
            until = rules.ClaimUntil(deadline);  // it came in time: the claim goes on
            continue;
          }
          if constexpr (Rules::kCollects) rules.Withdrawn();
          return false;
        }
        rules.Taken(after);
        return true;
      }
      if (expired) {
        // Withdrawn; a hand-over that came first is taken on the next round.
        if (word.compare_exchange_weak(seen, static_cast<Word>(seen & ~bits.mClaimed),
                                       std::memory_order_relaxed, std::memory_order_relaxed)) {
          if constexpr (Rules::kCollects) rules.Withdrawn();
          return false;
        }
        continue;
      }
      if (const std::optional<Word> next = rules.Take(seen)) {
        // Taken without a hand-over: the claim ends in the same step.
        const Word after = static_cast<Word>(*next & ~bits.mClaimed);
        if (word.compare_exchange_weak(seen, after, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
          rules.Taken(after);
          return true;
        }
        continue;
      }
      if constexpr (Rules::kCollects) {
        if (const std::optional<Word> next = rules.Collect(seen)) {
          // Acquire: as a take.
          if (!word.compare_exchange_weak(seen, *next, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            continue;
          }
          rules.Collected(seen);
          until = rules.ClaimUntil(deadline);
          continue;
        }
      }
      const std::int64_t now = until != qz::platform::kNoDeadline || round >= kClaimYieldRounds
                                   ? qz::platform::MonotonicNanoseconds()
                                   : 0;
      if (until != qz::platform::kNoDeadline && now >= until) {
        expired = true;
        continue;
      }
      if (spin && round < kClaimSpinRounds) {
        qz::platform::CpuPause(1 << (round < 6 ? round : 6));
      } else if (round < kClaimYieldRounds) {
        qz::platform::YieldTimeSlice();
      } else {
        qz::platform::SleepNanoseconds(until - now < sleepNs ? until - now : sleepNs);
        if (sleepNs < kClaimLongestSleepNs) sleepNs *= 2;
      }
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
      // Relaxed: the wake count changes only under the monitor, held here (S3).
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
