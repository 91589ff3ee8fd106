/*
 * QzLightThread::Lock (src/sync/semaphore.cpp, on the slow path it shares
 * with Semaphore and ReadWriteLock, MonitorSlowPath in src/sync/slow_path.h)
 * on the monitor model: N threads each take the lock ROUNDS times, touch a
 * counter that only the holder may touch, and put the lock back.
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
 *   WaitUnlessOvertaken (MonitorSlowPath::WaitFairly). Woken (true):
 *   woken := 1, leave the monitor, spin
 *   eagerly with kwoken still set; overtaken (false): woken := 0, the same.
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
 * - the monitor's own assertions (W1, W2, no wake semaphore raised past 1).
 *
 * Planted faults: MUTANT_PARK_AFTER_TEST (parked set by a separate step
 * after the step that saw the lock held), MUTANT_PUT_IGNORES_PARKED (Put
 * never calls Wake), MUTANT_PUT_WAKES_NOBODY (Wake pops nobody),
 * MUTANT_WOKEN_WITHOUT_POP (Wake sets kwoken also when nobody was popped),
 * MUTANT_WOKEN_NEVER_CLEARED (a woken thread leaves kwoken set), and
 * MUTANT_TIMED_NO_LATE_TAKE (monitor.pml).
 */
#ifndef N
#define N 3
#endif
#ifndef ROUNDS
#define ROUNDS 2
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

proctype Thread(byte self) {
  MONITOR_LOCALS;
  TIMED_LOCALS;
  byte round = 0;
  bit took, woken, eager, go, woke, spinning;
  do
  :: round < ROUNDS ->
     /* Get: the fast path */
     atomic { took = !held; held = 1 };
     if
     :: took -> skip
     :: else ->
        /* GetContended */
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
#ifdef MUTANT_PARK_AFTER_TEST
           :: held -> atomic { parked = 1; CLEAR_WOKEN };
#else
           :: atomic { held -> parked = 1; CLEAR_WOKEN };
#endif
              MON_WAIT_UNLESS_OVERTAKEN(self, sleep, woken);
              break
           od;
           MonExit(self);
           if
           :: took -> break
           :: else -> eager = 1
           fi
        od;
        atomic { woken = 0; eager = 0 }
     fi;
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
       held = 0;
       round++
     };
     if
     :: go -> Wake(self)
     :: else -> skip
     fi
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
