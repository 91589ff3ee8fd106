/*
 * QzLightThread::Semaphore (src/sync/semaphore.cpp, on the slow path it
 * shares with Lock and ReadWriteLock, MonitorSlowPath in src/sync/slow_path.h)
 * on the monitor model.
 * Threads 0 .. DECS-1 (default N/2) decrement, the others increment, ROUNDS
 * times each; the requests and the increments are chosen at the start, in
 * every combination that balances (so in a correct semaphore every thread
 * returns): requests of 1 or 2, increments of 0 to what is still missing,
 * the last incrementer giving the rest. With SPLIT an incrementer gives its
 * part of a round as a series of Increment(1) and Increment(2) calls, in
 * every order the checker chooses, so that a single incrementer can serve
 * two decrementers one unit at a time. TIMEOUTS (default 0 here) bounds the
 * look time-outs of the decrementers' timed waits in a run. The first TIMED
 * decrementers (default 0) call DecrementFor, each call with a deadline of
 * its own, and go on to their next round without the units when it returns
 * false.
 *
 * The word mCount is modelled less its wake count: count (bits 0-31),
 * parked (kParked) and kwoken (kWoken).
 * - Decrement(n): the fast path takes n while count >= n. Otherwise
 *   DecrementContended (MonitorSlowPath::Acquire with the semaphore's
 *   rules), in rounds: the spin outside the monitor (skipped on
 *   one CPU; a fresh thread stops at once if its first load finds too few
 *   units and parked set, a woken or overtaken one spins regardless), then
 *   under the monitor the re-test loop: count >= wanted -> take, clearing
 *   kwoken if this thread was woken; else, in one compare-exchange, take all
 *   there is (count := 0, wanted -= those units), set parked, clear kwoken
 *   if woken, then the timed wait with the overtaken test and the call's
 *   deadline, and as Lock: woken := (notified), leave the monitor, spin
 *   eagerly, loop; timed out: the re-test loop once more in the same hold. A
 *   take that leaves units while (parked, kwoken) == (1, 0) passes the wake
 *   on: Wake (Rules::Taken).
 * - DecrementFor(n): as Decrement(n), with a deadline. In the re-test loop,
 *   a load that finds too few units once the deadline has passed gives up
 *   (GiveUp below: the units taken at the parks go back, and the wake they
 *   call for is given) and returns false, instead of parking.
 * - Increment(n), n > 0: loop: parked and (n > 1 or not kwoken) ->
 *   IncrementContended; else add n in one compare-exchange.
 *   IncrementContended under the monitor: decide on the word as read once:
 *   stack empty -> clear parked; n > 1 -> NotifyAll, set kwoken, clear
 *   parked; kwoken clear -> Notify, set kwoken, clear parked if the stack is
 *   now empty; else (n == 1 and kwoken) nothing. Then one compare-exchange
 *   (MonitorSlowPath::Mark), retried on the word as it is then but with the
 *   decision kept, adds n and applies the decision.
 * - Wake (the pass-on; MonitorSlowPath::WakeNewest with "no units" as the
 *   reason to skip), under the monitor: stop unless (parked, kwoken) ==
 *   (1, 0) and count > 0; Notify if the stack is not empty and set kwoken if
 *   somebody was popped; clear parked if the stack is now empty.
 *
 * What is abstracted, and why that is sound: as in lock.pml (the monitor
 * model, load-and-compare-exchange as one step on the word as it is then,
 * the spin as its first load plus any later moment, the wake count dropped
 * with the overtaken test's answer left to the checker). The count never
 * comes near 2^32 - 1 here, so the saturating add is a plain add.
 *
 * Properties:
 * - units conserved: no Decrement takes a unit that nobody gave, and at the
 *   end every unit given was taken, but for those of the calls that gave up,
 *   which are still there: a DecrementFor that returns false leaves the count
 *   as if it had never been called (ghost `dropped`), and no wake is on its
 *   way to its thread (AssertNoWakeComing);
 * - no lost wake-up: once nobody can move without a wake, a sleeper implies
 *   count == 0; without END_AT_SLEEP every thread must return;
 * - once quiet, kwoken is clear (nobody is on the way), and parked is set
 *   only with somebody on the stack, or after a waiter took itself off the
 *   stack by the overtaken test and nobody has cleared parked since (ghost
 *   `strayed`): a decrementer that left the stack and then took its units
 *   does not clear a parked bit that nobody else needs, and only the next
 *   IncrementContended or Wake clears it. That costs the next Increment a
 *   trip through the monitor and loses no wake (the properties above hold
 *   with it). STRICT_PARKED drops the exception, and the checker must then
 *   show such a state (a witness that the case is reached);
 * - at the end count == 0, the stack is empty and no wake semaphore holds a
 *   unit; the monitor's own assertions (W1, W2, never raised past 1).
 *
 * Planted faults: MUTANT_INCREMENT_N_WAKES_NOBODY (Increment(n > 1) with
 * waiters only adds), MUTANT_PARK_AFTER_TEST (parked set by a separate
 * step after the one that took what there was), MUTANT_NO_PASS_ON (a taker
 * that leaves units wakes nobody), MUTANT_WOKEN_NEVER_CLEARED,
 * MUTANT_GIVE_UP_KEEPS_UNITS (a DecrementFor that gives up keeps the units
 * it took at its parks), MUTANT_GIVE_UP_KEEPS_WOKEN, MUTANT_GIVE_UP_WAKES_NOBODY
 * (see GiveUp), MUTANT_TIMED_NO_LATE_TAKE (monitor.pml).
 */
#ifndef N
#define N 4
#endif
#ifndef DECS
#define DECS (N / 2)
#endif
#ifndef ROUNDS
#define ROUNDS 1
#endif
#ifndef TIMEOUTS
#define TIMEOUTS 0
#endif
#ifndef TIMED
#define TIMED 0
#endif
#define TRACK_STRAYED

#include "monitor.pml"

byte count = 0;          /* mCount's count */
bit parked;              /* kParked */
bit kwoken;              /* kWoken */
byte given = 0;          /* ghost: units incremented */
byte taken = 0;          /* ghost: units taken by decrements */
byte dropped = 0;        /* ghost: units asked for by the calls that gave up */
byte units[N];           /* per thread: the units of each of its operations */

#ifdef MUTANT_WOKEN_NEVER_CLEARED
#define CLEAR_WOKEN skip
#else
#define CLEAR_WOKEN if :: woken -> kwoken = 0 :: else -> skip fi
#endif

/* A take of `wanted` by a thread that found enough: clear kwoken if woken,
 * and note whether the wake must be passed on. */
#ifdef MUTANT_NO_PASS_ON
#define PASS_ON_TEST passon = 0
#else
#define PASS_ON_TEST passon = (count != 0 && parked && !kwoken)
#endif
#define TAKE_WANTED                                                         \
  count = count - wanted; taken = taken + wanted; assert(taken <= given);   \
  CLEAR_WOKEN; PASS_ON_TEST; took = 1

/* Semaphore::Wake: the pass-on. */
inline Wake(self) {
  MonEnter(self);
  atomic {
    go = (parked && !kwoken && count != 0);
    woke = (go && head != NONE)
  };
  if
  :: go ->
     if :: woke -> MonNotify(self) :: else -> skip fi;
     atomic {
       if :: head == NONE -> parked = 0; strayed = 0 :: else -> skip fi;
       if :: woke -> kwoken = 1 :: else -> skip fi
     }
  :: else -> skip
  fi;
  atomic { go = 0; woke = 0 };
  MonExit(self)
}

#define MODE_ADD 0
#define MODE_ONE 1
#define MODE_ALL 2

inline IncrementContended(self, n) {
  MonEnter(self);
  atomic {
    nobody = (head == NONE);
    if
    :: !nobody && n > 1 -> mode = MODE_ALL
    :: !nobody && n == 1 && !kwoken -> mode = MODE_ONE
    :: else -> mode = MODE_ADD
    fi
  };
  if
#ifdef MUTANT_INCREMENT_N_WAKES_NOBODY
  :: mode == MODE_ALL -> skip
#else
  :: mode == MODE_ALL -> MonNotifyAll(self); woke = 1; nobody = 1
#endif
  :: mode == MODE_ONE -> MonNotify(self); woke = 1; nobody = (head == NONE)
  :: mode == MODE_ADD -> skip
  fi;
  /* The compare-exchange loop: the word may have changed since it was read
   * (units taken, kwoken cleared by a spinning taker). The decision is taken
   * again on every attempt: one that decided to wake nobody because kwoken
   * was set, and finds it cleared with waiters left, wakes the newest now and
   * then adds (MUTANT_DECIDE_ONCE keeps the first decision). */
  do
#ifndef MUTANT_DECIDE_ONCE
  :: atomic { mode == MODE_ADD && !nobody && n == 1 && !kwoken -> mode = MODE_ONE };
     MonNotify(self); woke = 1; nobody = (head == NONE)
#endif
  :: atomic {
       !(mode == MODE_ADD && !nobody && n == 1 && !kwoken) ->
       count = count + n;
       given = given + n;
       if :: nobody -> parked = 0; strayed = 0 :: else -> skip fi;
       if :: woke -> kwoken = 1 :: else -> skip fi;
       nobody = 0; woke = 0; mode = 0
     }; break
#ifdef MUTANT_DECIDE_ONCE
  :: atomic {
       mode == MODE_ADD && !nobody && n == 1 && !kwoken ->
       count = count + n;
       given = given + n;
       nobody = 0; woke = 0; mode = 0
     }; break
#endif
  od;
  MonExit(self)
}

/* MonitorSlowPath::GiveUp for Semaphore, with the monitor held: the
 * compare-exchange gives back the units this call took at its parks
 * (units[self] - wanted), on the word as it is then, with release order, and
 * clears kwoken if this thread was woken. Then, on that word: (parked,
 * kwoken) == (1, 0), units there and somebody on the stack -> the wake an
 * Increment would give: NotifyAll if more than one unit came back, else
 * Notify, and Mark (kwoken set, parked cleared if the stack is now empty);
 * otherwise, more than one unit back and somebody on the stack -> NotifyAll
 * and Mark, as Increment(n > 1) always wakes all; otherwise, the stack empty
 * -> parked cleared. MUTANT_GIVE_UP_KEEPS_UNITS gives nothing back;
 * MUTANT_GIVE_UP_KEEPS_WOKEN leaves kwoken set; MUTANT_GIVE_UP_WAKES_NOBODY
 * clears it and never wakes. */
inline GiveUp(self) {
  atomic {
#ifdef MUTANT_GIVE_UP_KEEPS_UNITS
    back = 0;
#else
    back = units[self] - wanted;
#endif
    count = count + back;
    taken = taken - back;
    wanted = wanted + back;
#ifndef MUTANT_GIVE_UP_KEEPS_WOKEN
    CLEAR_WOKEN;
#endif
    nobody = (head == NONE);
    if
#ifndef MUTANT_GIVE_UP_WAKES_NOBODY
    :: !nobody && parked && !kwoken && count != 0 && back > 1 -> mode = MODE_ALL
    :: !nobody && parked && !kwoken && count != 0 && back <= 1 -> mode = MODE_ONE
#endif
    :: !nobody && !(parked && !kwoken && count != 0) && back > 1 -> mode = MODE_ALL
    :: else -> mode = MODE_ADD
    fi
  };
  if
  :: mode == MODE_ALL ->
     MonNotifyAll(self);
     atomic { parked = 0; strayed = 0; kwoken = 1 }
  :: mode == MODE_ONE ->
     MonNotify(self);
     atomic { if :: head == NONE -> parked = 0; strayed = 0 :: else -> skip fi; kwoken = 1 }
  :: mode == MODE_ADD && nobody -> atomic { parked = 0; strayed = 0 }
  :: else -> skip
  fi;
  atomic { mode = 0; nobody = 0; back = 0 }
}

proctype Decrementer(byte self) {
  MONITOR_LOCALS;
  TIMED_LOCALS;
  byte wanted, round = 0, r, back, mode;
  bit took, passon, woken, eager, spinning, go, woke, nobody, gaveup;
  do
  :: round < ROUNDS ->
     wanted = units[self];
     /* DecrementFor by the first TIMED decrementers (a deadline of its own
      * per call), Decrement by the others */
     if :: self < TIMED -> dl = DL_AHEAD :: else -> skip fi;
     /* Decrement: the fast path */
     atomic {
       if
       :: count >= wanted ->
          count = count - wanted; taken = taken + wanted; assert(taken <= given); took = 1
       :: else -> skip
       fi
     };
     if
     :: took -> skip
     :: else ->
        /* DecrementContended (MonitorSlowPath::Acquire) */
        woken = 0;
        eager = 0;
        do
        :: /* MonitorSlowPath::Spin: the first load, then any later moment */
           if
           :: skip /* one CPU, or the spin stops at once */
           :: atomic {
                if
                :: count >= wanted -> TAKE_WANTED
                :: count < wanted && parked && !eager -> skip
                :: else -> spinning = 1
                fi
              };
              do
              :: atomic { spinning && count >= wanted -> TAKE_WANTED; spinning = 0 }
              :: spinning -> spinning = 0  /* the spin runs out */
              :: else -> break
              od
           fi;
           if
           :: took ->
              if :: passon -> passon = 0; Wake(self) :: else -> skip fi;
              break
           :: else -> skip
           fi;
           MonEnter(self);
           do
           :: atomic { count >= wanted -> TAKE_WANTED };
              if :: passon -> passon = 0; Wake(self) :: else -> skip fi;
              break
           :: /* the load saw too few, and the deadline has passed */
              atomic { count < wanted && dl != DL_NONE -> dl = DL_PASSED };
              GiveUp(self);
              gaveup = 1;
              break
#ifdef MUTANT_PARK_AFTER_TEST
           :: count < wanted && dl != DL_PASSED ->
              atomic { wanted = wanted - count; taken = taken + count; count = 0 };
              atomic { parked = 1; CLEAR_WOKEN };
#else
           :: atomic {
                count < wanted && dl != DL_PASSED ->
                wanted = wanted - count; taken = taken + count; count = 0;
                parked = 1; CLEAR_WOKEN
              };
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
        /* DecrementFor returned false: the count is as if the call never
         * happened (its units were given back; checked at the end), and no
         * wake is on its way to this thread */
        atomic { assert(!took); dropped = dropped + units[self]; gaveup = 0 };
        AssertNoWakeComing(self)
     :: else -> skip
     fi;
     atomic { took = 0; wanted = 0; dl = DL_NONE; round++ }
  :: else -> break
  od;
  done[self] = 1
}

proctype Incrementer(byte self) {
  MONITOR_LOCALS;
  byte round = 0, n, left, mode;
  bit go, woke, nobody;
  do
  :: round < ROUNDS ->
     left = units[self];
     do
     :: left == 0 -> break
     :: else ->
#ifdef SPLIT
        if
        :: n = 1
        :: left >= 2 -> n = 2
        fi;
#else
        n = left;
#endif
        left = left - n;
        /* Increment(n), n > 0 */
        atomic {
          if
          :: parked && (n > 1 || !kwoken) -> go = 1
          :: else -> count = count + n; given = given + n
          fi
        };
        if
        :: go -> go = 0; IncrementContended(self, n)
        :: else -> skip
        fi;
        n = 0
     od;
     round++
  :: else -> break
  od;
  done[self] = 1
}

active proctype Watcher() {
  byte i;
end_watch:
  atomic {
    (QUIET && (ANY_ASLEEP || ALL_DONE)) ->
    assert(!ANY_ASLEEP || count == 0);
    assert(!kwoken);
#ifdef STRICT_PARKED
    assert(!parked || head != NONE);
#else
    assert(!parked || head != NONE || strayed);
#endif
    assert(!ALL_DONE || (count == dropped && head == NONE && taken + dropped == given));
    for (i : 0 .. N - 1) { assert(!ALL_DONE || wake[i] == 0) }
  }
}

/* Sorts units[lo .. hi] into nondecreasing order. */
inline SortUnits(lo, hi) {
  i = lo;
  do
  :: i < hi ->
     j = i + 1;
     do
     :: j <= hi ->
        if
        :: units[j] < units[i] -> t = units[i]; units[i] = units[j]; units[j] = t
        :: else -> skip
        fi;
        j++
     :: else -> break
     od;
     i++
  :: else -> break
  od;
  i = 0; j = 0; t = 0
}

init {
  byte i, j, t, sum = 0;
  atomic {
    /* Each decrementer asks for 1 or 2 units per round; each incrementer
     * gives 0, 1 or 2 of what is still missing, and the last one gives the
     * rest. The decrementers differ only in their ids, their requests and
     * whether they call DecrementFor, the incrementers only in their ids and
     * their increments, and every property is the same for any renaming
     * within a group of alike threads: so each group's choices are sorted
     * (the timed decrementers, the others, the incrementers), and choices
     * that differ only by such a renaming start the same run, searched
     * once. */
    for (i : 0 .. DECS - 1) {
      if :: units[i] = 1 :: units[i] = 2 fi;
      sum = sum + units[i]
    }
    for (i : DECS .. N - 2) {
      if
      :: units[i] = 0
      :: sum >= 1 -> units[i] = 1
      :: sum >= 2 -> units[i] = 2
      fi;
      sum = sum - units[i]
    }
    units[N - 1] = sum;
    sum = 0;
    SortUnits(0, TIMED - 1);
    SortUnits(TIMED, DECS - 1);
    SortUnits(DECS, N - 1);
    for (i : 0 .. DECS - 1) { run Decrementer(i) }
    for (i : DECS .. N - 1) { run Incrementer(i) }
  }
}
