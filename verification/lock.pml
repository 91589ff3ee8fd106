/*
 * QzLightThread::Lock (src/sync/semaphore.cpp, on the slow path it shares
 * with Semaphore and ReadWriteLock, MonitorSlowPath in src/sync/slow_path.h)
 * on the monitor model: N threads each take the lock ROUNDS times, touch a
 * counter that only the holder may touch, and put the lock back. The first
 * TIMED threads (default 0) take it with GetFor, each call with a deadline of
 * its own, and go on to their next round without the lock when it returns
 * false.
 *
 * The word mHeld is modelled bit for bit, less its wake count: held (kHeld),
 * parked (kParked: waiters may be on the monitor's stack) and kwoken
 * (kWoken: a thread that a Put woke has not yet re-tested).
 * - Get: fetch_or(kHeld); if it was held, GetContended.
 * - GetContended (MonitorSlowPath::Acquire with Lock's rules), in rounds:
 *   first the spin outside the monitor (MonitorSlowPath::Spin; none on one
 *   CPU), then under the monitor the re-test loop. A fresh
 *   thread's spin stops at once if its first load finds the lock held and
 *   parked; a thread that was woken or overtaken spins "eagerly" regardless.
 *   Under the monitor: free -> take it, in one compare-exchange that also
 *   clears kwoken if this thread was woken; held -> set parked (and clear
 *   kwoken if woken) in the compare-exchange that saw it held, then
 *   the timed wait with the overtaken test (MonitorSlowPath::WaitFairly)
 *   and the call's deadline. Notified: woken := 1, leave the monitor, spin
 *   eagerly with kwoken still set; overtaken: woken := 0, the same; timed
 *   out (off the stack already): woken := 0, and the re-test loop once more
 *   in the same hold, which takes the lock or gives up.
 * - GetFor: as Get, with a deadline. In the re-test loop, a load that finds
 *   the lock held once the deadline has passed gives up (GiveUp below) and
 *   returns false, instead of parking; the deadline is tested there and by
 *   the timed wait (monitor.pml), and may pass at any of those tests.
 * - Put: fetch_and(~kHeld); if the old word had parked and not kwoken,
 *   Wake (MonitorSlowPath::WakeNewest, with "held again" as the reason to
 *   skip): under the monitor, re-read the word and stop unless (parked,
 *   kwoken) == (1, 0) and the lock is still free (a new holder's Put wakes
 *   instead); Notify if the stack is not empty; then one compare-exchange
 *   that clears parked if the stack is now empty and sets kwoken if somebody
 *   was popped.
 *
 * What is abstracted, and why that is sound:
 * - The monitor, the wake semaphores and the timed wait as in monitor.pml.
 * - A load followed by a compare-exchange on mHeld is one atomic step that
 *   acts on the word as it is at that step: a compare-exchange that fails
 *   (the word changed, or spuriously) makes the C++ load again and re-test,
 *   which is that step taken later on the newer word.
 * - The spin: the C++ loads at growing intervals, a bounded number of times,
 *   and a thread may be held up for any time between two loads. The model's
 *   spinner makes its first load at once and then may take the lock at any
 *   later moment it is free, or stop at any moment: every bound and every
 *   timing of the loads is covered. Whether the spin runs at all
 *   (SpinningHelps, a constant of the process) is left to the checker at
 *   every attempt, which covers both values (and is cheaper to search than
 *   one choice per run, whose two halves never share a state).
 * - The wake count (bits 8-31) is read only by the overtaken test; the test's
 *   answer is left to the checker (see monitor.pml), so the count is dropped.
 *
 * Properties:
 * - mutual exclusion: never two threads between Get and Put;
 * - no lost wake-up: once nobody can move without a wake, nobody is asleep
 *   (every holder puts the lock back, so a sleeper then waits for ever); and
 *   without END_AT_SLEEP every thread must return;
 * - once quiet, the flags match the stack: parked only with somebody on the
 *   stack, and kwoken clear (nobody is on the way);
 * - at the end the lock is free, the stack empty, both flags clear, and no
 *   wake semaphore holds a unit;
 * - a GetFor that returns false holds nothing: it did not take the lock, it
 *   is on no stack with a null link, no unit is on its semaphore or on its
 *   way there (AssertNoWakeComing), and the flags it leaves are checked by
 *   the quiet state above (a kwoken it kept, or a wake it owed and did not
 *   give, shows there as kwoken set or as a sleeper beside a free lock);
 * - the monitor's own assertions (W1, W2, no wake semaphore raised past 1).
 *
 * Planted faults: MUTANT_PARK_AFTER_TEST (parked set by a separate step
 * after the step that saw the lock held), MUTANT_PUT_IGNORES_PARKED (Put
 * never calls Wake), MUTANT_PUT_WAKES_NOBODY (Wake pops nobody),
 * MUTANT_WOKEN_WITHOUT_POP (Wake sets kwoken also when nobody was popped),
 * MUTANT_WOKEN_NEVER_CLEARED (a woken thread leaves kwoken set),
 * MUTANT_GIVE_UP_KEEPS_WOKEN (a GetFor that gives up leaves kwoken set),
 * MUTANT_GIVE_UP_WAKES_NOBODY (it clears kwoken but never wakes), and
 * MUTANT_TIMED_NO_LATE_TAKE (monitor.pml).
 */
#ifndef N
#define N 3
#endif
#ifndef ROUNDS
#define ROUNDS 2
#endif
#ifndef TIMED
#define TIMED 0
#endif

#include "monitor.pml"

bit held;                /* mHeld's kHeld */
bit parked;              /* kParked */
bit kwoken;              /* kWoken */
byte inside = 0;         /* ghost: threads between Get and Put */

/* The compare-exchange of a woken thread clears kwoken ("& ~woken"). */
#ifdef MUTANT_WOKEN_NEVER_CLEARED
#define CLEAR_WOKEN skip
#else
#define CLEAR_WOKEN if :: woken -> kwoken = 0 :: else -> skip fi
#endif

/* Lock::Wake. */
inline Wake(self) {
  MonEnter(self);
  atomic {
    go = (parked && !kwoken && !held);
#ifdef MUTANT_PUT_WAKES_NOBODY
    woke = 0
#else
    woke = (go && head != NONE)
#endif
  };
  if
  :: go ->
     if :: woke -> MonNotify(self) :: else -> skip fi;
     atomic {
       if :: head == NONE -> parked = 0 :: else -> skip fi;
#ifdef MUTANT_WOKEN_WITHOUT_POP
       kwoken = 1
#else
       if :: woke -> kwoken = 1 :: else -> skip fi
#endif
     }
  :: else -> skip
  fi;
  atomic { go = 0; woke = 0 };
  MonExit(self)
}

/* MonitorSlowPath::GiveUp for Lock, with the monitor held: the
 * compare-exchange gives the word back as it is then (the lock may have been
 * put back since the load that saw it held) and clears kwoken if this thread
 * was woken; then, if that word shows (parked, kwoken) == (1, 0) and the lock
 * free and the stack is not empty, the wake the Put skipped for this thread
 * is given: Notify and Mark. With nobody to wake and the stack empty, parked
 * is cleared. MUTANT_GIVE_UP_KEEPS_WOKEN leaves kwoken set;
 * MUTANT_GIVE_UP_WAKES_NOBODY clears it and never wakes. */
inline GiveUp(self) {
  atomic {
#ifndef MUTANT_GIVE_UP_KEEPS_WOKEN
    CLEAR_WOKEN;
#endif
#ifdef MUTANT_GIVE_UP_WAKES_NOBODY
    go = 0;
#else
    go = (parked && !kwoken && !held && head != NONE);
#endif
    woke = (head == NONE)  /* here: nobody to wake, Mark clears parked */
  };
  if
  :: go ->
     MonNotify(self);
     atomic { if :: head == NONE -> parked = 0 :: else -> skip fi; kwoken = 1 }
  :: !go && woke -> atomic { parked = 0 }
  :: else -> skip
  fi;
  atomic { go = 0; woke = 0 }
}

proctype Thread(byte self) {
  MONITOR_LOCALS;
  TIMED_LOCALS;
  byte round = 0, r;
  bit took, woken, eager, go, woke, spinning, gaveup;
  do
  :: round < ROUNDS ->
     /* GetFor by the first TIMED threads (a deadline of its own per call),
      * Get by the others */
     if :: self < TIMED -> dl = DL_AHEAD :: else -> skip fi;
     /* the fast path */
     atomic { took = !held; held = 1 };
     if
     :: took -> skip
     :: else ->
        /* GetContended (MonitorSlowPath::Acquire) */
        woken = 0;
        eager = 0;
        do
        :: /* MonitorSlowPath::Spin: the first load, then any later moment */
           if
           :: skip /* one CPU, or the spin stops at once */
           :: atomic {
                if
                :: !held -> held = 1; CLEAR_WOKEN; took = 1
                :: held && parked && !eager -> skip
                :: else -> spinning = 1
                fi
              };
              do
              :: atomic { spinning && !held -> held = 1; CLEAR_WOKEN; took = 1; spinning = 0 }
              :: spinning -> spinning = 0  /* the spin runs out */
              :: else -> break
              od
           fi;
           if
           :: took -> break
           :: else -> skip
           fi;
           MonEnter(self);
           do
           :: atomic { !held -> held = 1; CLEAR_WOKEN; took = 1 }; break
           :: /* the load saw it held, and the deadline has passed */
              atomic { held && dl != DL_NONE -> dl = DL_PASSED };
              GiveUp(self);
              gaveup = 1;
              break
#ifdef MUTANT_PARK_AFTER_TEST
           :: held && dl != DL_PASSED -> atomic { parked = 1; CLEAR_WOKEN };
#else
           :: atomic { held && dl != DL_PASSED -> parked = 1; CLEAR_WOKEN };
#endif
              MON_WAIT_TIMED(self, sleep, r, 1);
              if
              :: r == WAIT_TIMED_OUT -> woken = 0  /* once more, in this hold */
              :: else -> woken = (r == WAIT_NOTIFIED); break
              fi
           od;
           MonExit(self);
           if
           :: took || gaveup -> break
           :: else -> eager = 1
           fi
        od;
        atomic { woken = 0; eager = 0; r = 0 }
     fi;
     if
     :: gaveup ->
        /* GetFor returned false: this thread holds no lock, no wake is on
         * its way to it, and (checked at quiet) it left no woken bit */
        atomic { assert(!took); gaveup = 0 };
        AssertNoWakeComing(self)
     :: else ->
        /* the holder's work */
        atomic { took = 0; inside++; assert(inside == 1) };
        inside--;
        /* Put */
        atomic {
#ifdef MUTANT_PUT_IGNORES_PARKED
          go = 0;
#else
          go = (parked && !kwoken);
#endif
          held = 0
        };
        if
        :: go -> Wake(self)
        :: else -> skip
        fi
     fi;
     atomic { dl = DL_NONE; round++ }
  :: else -> break
  od;
  done[self] = 1
}

active proctype Watcher() {
  byte i;
end_watch:
  atomic {
    (QUIET && (ANY_ASLEEP || ALL_DONE)) ->
    assert(!ANY_ASLEEP);
    assert(!parked || head != NONE);
    assert(!kwoken);
    assert(!ALL_DONE || (!held && head == NONE));
    for (i : 0 .. N - 1) { assert(!ALL_DONE || wake[i] == 0) }
  }
}

init {
  byte i;
  atomic { for (i : 0 .. N - 1) { run Thread(i) } }
}
