/* SPDX-License-Identifier: Apache-2.0 */
/*
 * QzLightThread::Lock (src/sync/semaphore.cpp) on the slow path it shares
 * with Semaphore and ReadWriteLock (slow_path.pml, MonitorSlowPath in
 * src/sync/slow_path.h): N threads each take the lock ROUNDS times, touch a
 * counter that only the holder may touch, and put the lock back. The first
 * TIMED threads (default 0) take it with GetFor, each call with a deadline of
 * its own, and go on to their next round without the lock when it returns
 * false.
 *
 * The word mHeld is modelled bit for bit, less its wake count: held (kHeld)
 * here, parked and kwoken in slow_path.pml.
 * - Get: fetch_or(kHeld); if it was held, GetContended.
 * - GetContended: MonitorSlowPath::Acquire (SpAcquire) with Lock's rules: it
 *   may take while the lock is free, the take sets held, a park takes
 *   nothing besides, and a caller that gives up gives nothing back and wakes
 *   one. Lock is a fair waiter (its word keeps a wake count): the timed wait
 *   with the overtaken test and the call's deadline.
 * - GetFor: as Get, with a deadline (tested in the re-test loop and by the
 *   timed wait, monitor.pml, and it may pass at any of those tests).
 * - Put: fetch_and(~kHeld); if the old word had parked and not kwoken, Wake
 *   (MonitorSlowPath::WakeNewest, with "held again" as the reason to skip:
 *   a new holder's Put wakes instead).
 *
 * What is abstracted, and why that is sound: as in slow_path.pml.
 *
 * Properties:
 * - mutual exclusion: never two threads between Get and Put;
 * - no lost wake-up: once nobody can move without a wake, nobody is asleep
 *   (every holder puts the lock back, so a sleeper then waits for ever); and
 *   without END_AT_SLEEP every thread must return;
 * - once quiet, the flags match the stack: parked exactly when somebody is
 *   on the stack (S1 and its converse), and kwoken clear (nobody is on the
 *   way);
 * - at the end the lock is free, the stack empty, both flags clear, and no
 *   wake semaphore holds a unit;
 * - a GetFor that returns false holds nothing: it did not take the lock, it
 *   is on no stack with a null link, no unit is on its semaphore or on its
 *   way there (AssertNoWakeComing), and the flags it leaves are checked by
 *   the quiet state above (a kwoken it kept, or a wake it owed and did not
 *   give, shows there as kwoken set or as a sleeper beside a free lock);
 * - the slow path's S1 and S3 at the steps that keep them (slow_path.pml);
 * - the monitor's own assertions (W1, W2, no wake semaphore raised past 1).
 *
 * Planted faults: MUTANT_PUT_IGNORES_PARKED (Put never calls Wake), those of
 * the slow path (slow_path.pml: MUTANT_PARK_AFTER_TEST,
 * MUTANT_PUT_WAKES_NOBODY, MUTANT_WOKEN_WITHOUT_POP,
 * MUTANT_WOKEN_NEVER_CLEARED, MUTANT_GIVE_UP_KEEPS_WOKEN,
 * MUTANT_GIVE_UP_WAKES_NOBODY) and MUTANT_TIMED_NO_LATE_TAKE (monitor.pml).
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
byte inside = 0;         /* ghost: threads between Get and Put */

/* Lock's rules (Lock::GetContended's Rules, Lock::Wake's reason to skip). */
#define SP_FAIR
#define SP_MAY_TAKE (!held)
#define SP_TAKE held = 1
#define SP_SKIP_WAKE held
#define SP_SERVES (!held)
/* A hand-over takes the lock for the claimant, which then holds it. */
#ifdef MUTANT_HAND_OVER_WHEN_HELD
#define SP_MAY_HAND 1
#else
#define SP_MAY_HAND (!held)
#endif
#define SP_HAND held = 1

#include "slow_path.pml"

/* Lock::Wake: hands the lock to a claimant if one waits, else WakeNewest. */
inline Wake(self) {
  atomic { SP_HAND_OVER_STEP };
  if
  :: go -> go = 0
  :: else -> SpWakeNewest(self)
  fi
}

proctype Thread(byte self) {
  MONITOR_LOCALS;
  TIMED_LOCALS;
  SP_LOCALS;
  byte round = 0;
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
        /* GetContended */
        SpAcquire(self)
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
          go = claimed;
#else
          go = ((parked && !kwoken) || claimed);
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
    assert(head == NONE || parked);  /* S1 */
    assert(!kwoken);
    assert(!ALL_DONE || (!held && head == NONE && !claimed && !handed));
    for (i : 0 .. N - 1) { assert(!ALL_DONE || wake[i] == 0) }
  }
}

init {
  byte i;
  atomic { for (i : 0 .. N - 1) { run Thread(i) } }
}
