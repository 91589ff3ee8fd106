/* SPDX-License-Identifier: Apache-2.0 */
/*
 * QzLightThread::Semaphore (src/sync/semaphore.cpp) on the slow path it
 * shares with Lock and ReadWriteLock (slow_path.pml, MonitorSlowPath in
 * src/sync/slow_path.h).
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
 * The word mCount is modelled less its wake count: count (bits 0-31) here,
 * parked and kwoken in slow_path.pml.
 * - Decrement(n): the fast path takes n while count >= n. Otherwise
 *   DecrementContended: MonitorSlowPath::Acquire (SpAcquire) with the
 *   semaphore's rules: it may take while count >= wanted; a park takes all
 *   there is (count := 0, wanted -= those units); a take that leaves units
 *   while (parked, kwoken) == (1, 0) passes the wake on (Rules::Taken: Wake).
 *   The semaphore is a fair waiter (its word keeps a wake count).
 * - DecrementFor(n): as Decrement(n), with a deadline. A caller that gives
 *   up gives back the units taken at its parks (Rules::GiveBack), and wakes
 *   as an Increment of them would: all if more than one came back.
 * - Increment(n), n > 0: loop: parked and (n > 1 or not kwoken) ->
 *   IncrementContended; else add n in one compare-exchange.
 *   IncrementContended under the monitor: decide on the word as read once:
 *   stack empty -> clear parked; n > 1 -> NotifyAll, set kwoken, clear
 *   parked; kwoken clear -> Notify, set kwoken, clear parked if the stack is
 *   now empty; else (n == 1 and kwoken) nothing. Then one compare-exchange,
 *   retried on the word as it is then, adds n and applies the decision (see
 *   IncrementContended for the decision taken again).
 * - Wake (the pass-on): MonitorSlowPath::WakeNewest with "no units" as the
 *   reason to skip.
 *
 * What is abstracted, and why that is sound: as in slow_path.pml. The count
 * never comes near 2^32 - 1 here, so the saturating add is a plain add.
 *
 * Properties:
 * - units conserved: no Decrement takes a unit that nobody gave, and at the
 *   end every unit given was taken, but for those of the calls that gave up,
 *   which are still there: a DecrementFor that returns false leaves the count
 *   as if it had never been called (ghost `dropped`), and no wake is on its
 *   way to its thread (AssertNoWakeComing);
 * - no lost wake-up: once nobody can move without a wake, a sleeper implies
 *   count == 0; without END_AT_SLEEP every thread must return;
 * - once quiet, kwoken is clear (nobody is on the way), somebody on the
 *   stack has parked set (S1), and parked is set only with somebody on the
 *   stack, or after a waiter took itself off the stack by the overtaken test
 *   and nobody has cleared parked since (ghost `strayed`): a decrementer that
 *   left the stack and then took its units does not clear a parked bit that
 *   nobody else needs, and only the next IncrementContended or Wake clears
 *   it. That costs the next Increment a trip through the monitor and loses no
 *   wake (the properties above hold with it). STRICT_PARKED drops the
 *   exception, and the checker must then show such a state (a witness that
 *   the case is reached);
 * - at the end count == 0, the stack is empty and no wake semaphore holds a
 *   unit;
 * - the slow path's S1 and S3 at the steps that keep them (slow_path.pml,
 *   and IncrementContended's own Mark);
 * - the monitor's own assertions (W1, W2, never raised past 1).
 *
 * With AT_ONCE the last AT_ONCE decrementers call DecrementAtOnce instead
 * (DecrementAtOnceContended's rules): a park takes nothing and sets the
 * whole bit, which goes with parked; while it is set every wake goes to all
 * waiters and sets no kwoken, so that no give-back counts on a thread it
 * released to pass it on; an overdue caller (the checker's choice) claims
 * at a park instead of parking (OVERDUE such claims a run, default 2: a
 * caller that is never served could claim without end), and collects
 * (SpCollect). With GREEDY=k the
 * last k decrementers ask for two units all at once that nobody gives (run
 * with END_AT_SLEEP): no other sleeper may be left beside a unit it could
 * take. A sleeper all at once may sleep beside fewer units than it wants.
 *
 * Planted faults: MUTANT_INCREMENT_N_WAKES_NOBODY (Increment(n > 1) with
 * waiters only adds), MUTANT_NO_PASS_ON (a taker that leaves units wakes
 * nobody), MUTANT_DECIDE_ONCE (see IncrementContended),
 * MUTANT_GIVE_UP_KEEPS_UNITS (a DecrementFor that gives up keeps the units
 * it took at its parks), MUTANT_WHOLE_WAKES_NEWEST, MUTANT_WHOLE_WAKE_SETS_WOKEN,
 * MUTANT_COLLECTOR_DROPS_CLAIM and
 * MUTANT_COLLECTED_NOT_GIVEN_BACK (all at once, see there), those of the slow path (slow_path.pml:
 * MUTANT_PARK_AFTER_TEST, MUTANT_WOKEN_NEVER_CLEARED,
 * MUTANT_GIVE_UP_KEEPS_WOKEN, MUTANT_GIVE_UP_WAKES_NOBODY, and more) and
 * MUTANT_TIMED_NO_LATE_TAKE (monitor.pml).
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
#ifndef AT_ONCE
#define AT_ONCE 0
#endif
#ifndef OVERDUE
#define OVERDUE 2
#endif
#define TRACK_STRAYED

#include "monitor.pml"

byte count = 0;          /* mCount's count */
byte given = 0;          /* ghost: units incremented */
byte taken = 0;          /* ghost: units taken by decrements */
byte dropped = 0;        /* ghost: units asked for by the calls that gave up */
byte units[N];           /* per thread: the units of each of its operations */
byte want[N];            /* per decrementer: the units its call still wants */
bit whole;               /* kWhole: a waiter that wants its units at once may sleep */
byte overdue = 0;        /* the claims made at a park so far, at most OVERDUE a run */

/* The last AT_ONCE decrementers call DecrementAtOnce; of one unit it is
 * Decrement(1). */
#define ATONCE(i) ((i) >= DECS - AT_ONCE && (i) < DECS && units[i] > 1)

/* The semaphore's rules (Semaphore::DecrementContended's Rules,
 * Semaphore::Wake's reason to skip), for a decrementer that still wants
 * `wanted` units of the units[self] it asked for. */
#define SP_FAIR
#define SP_MAY_TAKE (count >= wanted)
#define wanted want[self]
/* The take; the word after it (kwoken already cleared if this thread was
 * woken) tells whether the wake must be passed on. */
#ifdef MUTANT_NO_PASS_ON
#define PASS_ON_TEST passon = 0
#else
#define PASS_ON_TEST passon = (count != 0 && parked && !kwoken)
#endif
#define SP_TAKE                                                             \
  count = count - wanted; taken = taken + wanted; assert(taken <= given);   \
  PASS_ON_TEST
#define SP_TAKEN(self) if :: passon -> passon = 0; Wake(self) :: else -> skip fi
/* Too few: take all there are, then wait for the rest; all at once: take
 * nothing and set the whole bit. */
#define SP_PARK                                                             \
  if                                                                        \
  :: ATONCE(self) -> whole = 1                                              \
  :: else -> wanted = wanted - count; taken = taken + count; count = 0      \
  fi
/* The whole bit goes with parked; while it is set a wake or a give-up wakes
 * every waiter (MUTANT_WHOLE_WAKES_NEWEST: as without it), and a wake sets
 * no kwoken (MUTANT_WHOLE_WAKE_SETS_WOKEN: it does): nobody counts on a
 * thread it released to pass it on. */
#define SP_CLEAR_WITH_PARKED whole = 0
#ifdef MUTANT_WHOLE_WAKE_SETS_WOKEN
#define SP_WAKE_SETS_WOKEN 1
#else
#define SP_WAKE_SETS_WOKEN (!whole)
#endif
#ifdef MUTANT_WHOLE_WAKES_NEWEST
#define WHOLE_WAKES_ALL 0
#else
#define WHOLE_WAKES_ALL whole
#endif
#define SP_WAKE_ALL WHOLE_WAKES_ALL
/* A caller that wants its units at once may claim at a park, once overdue
 * (when is the checker's choice), and collects as a claimant (SpCollect). */
#define SP_OVERDUE (ATONCE(self) && overdue < OVERDUE)
#define SP_ON_OVERDUE overdue++
#define SP_AWAIT_HAND_OVER(self)                                            \
  if :: ATONCE(self) -> SpCollect(self) :: else -> SpAwaitHandOver(self) fi
#define SP_SKIP_WAKE (count == 0)
#define SP_SERVES (count != 0)
/* Out of time: the units taken at the parks go back, on the word as it is
 * then (MUTANT_GIVE_UP_KEEPS_UNITS keeps them), and more than one may serve
 * several waiters. */
#ifdef MUTANT_GIVE_UP_KEEPS_UNITS
#define GIVEN_BACK 0
#else
#define GIVEN_BACK (units[self] - wanted)
#endif
#define SP_GIVE_BACK                                                        \
  back = GIVEN_BACK;                                                        \
  count = count + back; taken = taken - back; wanted = wanted + back
#define SP_GIVE_UP_WAKES_ALL (back > 1 || WHOLE_WAKES_ALL)
/* A handed unit counts as one taken at a park; the last one wanted ends the
 * call as a take does (and passes the wake on as a take does). */
#define SP_CLAIM                                                            \
  taken = taken + 1; assert(taken <= given); wanted = wanted - 1;           \
  if :: wanted == 0 -> took = 1; PASS_ON_TEST :: else -> skip fi

#include "slow_path.pml"

/* Semaphore::Wake: the pass-on. */
inline Wake(self) {
  SpWakeNewest(self)
}

#define MODE_ADD 0
#define MODE_ONE 1
#define MODE_ALL 2

/* Semaphore::IncrementContended, for several units with waiters or a
 * claimant: under the monitor, decided on the word as each attempt finds it:
 * a claimant gets one unit, handed (claimed := 0, handed := 1, keeps H1), and
 * the `rest` go to the count; rest > 1 with waiters -> NotifyAll; rest == 1
 * with waiters and kwoken clear -> Notify; else nobody is woken. The
 * compare-exchange then succeeds on a word that still says the same (the
 * claim not withdrawn, and no wake now due that was not given: kwoken
 * cleared meanwhile by a spinning taker with rest == 1); otherwise the
 * decision is taken again (MUTANT_DECIDE_ONCE keeps the first one). Mark as
 * in the slow path: parked cleared if the stack is empty, kwoken set if
 * somebody was popped. */
#if defined(MUTANT_DECIDE_ONCE)
#define STILL_DECIDED 1
#elif defined(MUTANT_INCREMENT_N_WAKES_NOBODY)
#define STILL_DECIDED (woke || head == NONE || rest != 1 || kwoken)
#else
#define STILL_DECIDED (woke || head == NONE || rest == 0 || (rest == 1 && kwoken))
#endif
#ifdef MUTANT_INCREMENT_N_WAKES_NOBODY
#define WAKE_ALL skip
#else
#define WAKE_ALL MonNotifyAll(self); woke = 1
#endif
inline IncrementContended(self, n) {
  MonEnter(self);
  do
  :: atomic {
       rest = n - claimed;
       if
       :: !woke && head != NONE && (rest > 1 || (rest == 1 && !kwoken && (WHOLE_WAKES_ALL))) ->
          mode = MODE_ALL
       :: !woke && head != NONE && rest == 1 && !kwoken && !(WHOLE_WAKES_ALL) -> mode = MODE_ONE
       :: else -> mode = MODE_ADD
       fi
     };
     if
     :: mode == MODE_ALL -> WAKE_ALL
     :: mode == MODE_ONE -> MonNotify(self); woke = 1
     :: mode == MODE_ADD -> skip
     fi;
     atomic {
       if
       :: rest == n - claimed && (STILL_DECIDED) ->
          count = count + rest;
          given = given + n;
#ifdef MUTANT_HAND_OVER_KEEPS_CLAIM
          if :: claimed -> handed = 1 :: else -> skip fi;
#else
          if :: claimed -> claimed = 0; handed = 1 :: else -> skip fi;
#endif
          if :: woke && (SP_WAKE_SETS_WOKEN) -> kwoken = 1 :: else -> skip fi;
          if :: head == NONE -> parked = 0; strayed = 0; whole = 0 :: else -> skip fi;
          assert(head == NONE || parked);  /* S1 */
          woke = 0; mode = 0; rest = 0; fin = 1
       :: else -> mode = 0
       fi
     };
     if :: fin -> fin = 0; break :: else -> skip fi
  od;
  MonExit(self)
}

/* MonitorSlowPath::AwaitHandOver for a collecting claimant (the rules of
 * DecrementAtOnce), outside the monitor: a hand-over adds one unit to what
 * it collected and, while it wants more, claims again in the same step
 * (MUTANT_COLLECTOR_DROPS_CLAIM: never), or, its claim run out, does not; it
 * takes the rest when the count has it, ending the claim; it collects the
 * units the count has when they are too few; or its claim runs out at any
 * moment after its first look (withdrawn): the C++ loop's first round takes
 * or collects before it reads the clock. A claim that ends short gives back what it collected
 * as IncrementContended does (MUTANT_COLLECTED_NOT_GIVEN_BACK: kept). */
#ifdef MUTANT_COLLECTOR_DROPS_CLAIM
#define RECLAIM skip
#else
#define RECLAIM claimed = 1
#endif
inline SpCollect(self) {
  looked = 0;
  do
  :: atomic {
       handed -> assert(!claimed);  /* H1 */
       looked = 1;
       handed = 0; taken = taken + 1; assert(taken <= given);
       wanted = wanted - 1; coll = coll + 1;
       if
       :: wanted == 0 -> took = 1; coll = 0; PASS_ON_TEST
       :: else -> if :: RECLAIM; again = 1 :: skip fi
       fi
     };
     if :: again -> again = 0 :: else -> break fi
  :: atomic { claimed && (SP_MAY_TAKE) -> SP_TAKE_STEP; claimed = 0; coll = 0 }; break
  :: atomic {
       claimed && count != 0 && !(SP_MAY_TAKE) ->
       taken = taken + count; wanted = wanted - count; coll = coll + count; count = 0; looked = 1
     }
  :: atomic { claimed && !looked && count == 0 -> looked = 1 }
  :: atomic { claimed && looked -> claimed = 0 }; break
  od;
  if
  :: !took && coll != 0 ->
#ifdef MUTANT_COLLECTED_NOT_GIVEN_BACK
     wanted = wanted + coll;
#else
     atomic { taken = taken - coll; given = given - coll; wanted = wanted + coll };
     IncrementContended(self, coll);
#endif
     coll = 0
  :: else -> skip
  fi
}

proctype Decrementer(byte self) {
  MONITOR_LOCALS;
  TIMED_LOCALS;
  SP_LOCALS;
  byte round = 0, coll, mode, rest;
  bit passon, fin, again, looked;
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
        /* DecrementContended */
        SpAcquire(self)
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
  byte round = 0, n, left, mode, rest;
  bit go, woke, fin, one;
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
        /* Increment(n), n > 0: several units with waiters, or a claimant,
         * go the slow way; otherwise one compare-exchange adds them, and one
         * unit given with (parked, kwoken) == (1, 0) then wakes (Wake) */
        atomic {
          if
          :: claimed || (parked && n > 1) -> go = 1
          :: else ->
             count = count + n; given = given + n;
#ifdef MUTANT_INCREMENT_ONE_WAKES_NOBODY
             one = 0
#else
             one = (parked && !kwoken)
#endif
          fi
        };
        if
        :: go -> go = 0; IncrementContended(self, n)
        :: one -> one = 0; Wake(self)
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
    /* a sleeper wants more than there are: all at once, more than the
     * count; else any unit */
    for (i : 0 .. N - 1) { assert(!asleep[i] || count == 0 || (ATONCE(i) && count < want[i])) }
    assert(!whole || parked);
    assert(!kwoken);
    assert(head == NONE || parked);  /* S1 */
#ifdef STRICT_PARKED
    assert(!parked || head != NONE);
#else
    assert(!parked || head != NONE || strayed);
#endif
    assert(!ALL_DONE || (count == dropped && head == NONE && taken + dropped == given &&
                         !claimed && !handed));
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
#ifdef GREEDY
    /* the last GREEDY decrementers ask, all at once, for two units that
     * nobody gives: they never return, and the others must still be served */
    for (i : DECS - GREEDY .. DECS - 1) {
      sum = sum - units[i];
      units[i] = 2
    }
#endif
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
    SortUnits(TIMED, DECS - AT_ONCE - 1);
    SortUnits(DECS - AT_ONCE, DECS - 1);
    SortUnits(DECS, N - 1);
    for (i : 0 .. DECS - 1) { run Decrementer(i) }
    for (i : DECS .. N - 1) { run Incrementer(i) }
  }
}
