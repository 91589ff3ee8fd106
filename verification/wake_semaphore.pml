/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The Linux backend's wake semaphore (WakeSemaphoreWait and WakeSemaphoreRelease in
 * src/platform/linux/wake_semaphore.cpp): one 32-bit word, 0 no unit, 1 one
 * unit, 2 no unit and the owner is (about to be) asleep in the kernel. Only
 * the owner waits; it may spin a little (the C++ spins only after handing
 * work on, and only with a second CPU; the model lets the checker choose
 * from none to two spin loads), takes a 1 with a compare-exchange,
 * announces a sleep by turning 0 into 2, and sleeps in FUTEX_WAIT while the
 * word is 2. A release exchanges in 1 and calls FUTEX_WAKE when it replaced
 * a 2. Weak compare-exchanges may fail spuriously, and FUTEX_WAIT may return
 * without a wake; both are part of the search.
 *
 * The monitor model assumes exactly this of the semaphore: a wait returns
 * once per release, and a release given before the wait, or while the owner
 * spins or sleeps, is never lost. The protocol here is the monitor's: the
 * owner registers (pushes itself), one of two releasers takes the
 * registration (pops it) and releases, and the owner waits; ROUNDS times.
 *
 * With TIMED the owner waits as Monitor::WaitTimed does, with
 * WakeSemaphoreWaitUntil (no spin; FUTEX_WAIT_BITSET with a deadline, which
 * may return ETIMEDOUT at most TIMEOUTS times in a run; then the 2 is turned
 * back into 0 by a strong compare-exchange, and false returned, unless a
 * release got in first, whose 1 is taken and true returned). On false it
 * looks, as under the monitor, whether a releaser has taken its
 * registration: if so, that release is coming or has come, and it takes it
 * with WakeSemaphoreWait; if not, it either withdraws the registration
 * (the overtaken test said leave) or waits again.
 *
 * Properties:
 * - a wait returns only with a unit released for it;
 * - the word never receives a release while it holds a unit (never raised
 *   past 1), and no unit is left over when a round begins: with TIMED, a
 *   timed wait that returned false left the word without a unit, and the
 *   unit of a release that came after the time-out was taken in its round;
 * - every wait returns (no invalid end state), including across stale
 *   FUTEX_WAKEs left over from an earlier round.
 * Planted faults: MUTANT_NO_FUTEX_WAKE (a release that replaced a 2 wakes
 * nobody), MUTANT_TIMEOUT_STORES_ZERO (the time-out stores 0 over a release
 * that came in), MUTANT_TIMED_NO_LATE_TAKE (the unit of a release after the
 * time-out is not taken).
 */
#ifndef ROUNDS
#define ROUNDS 3
#endif

byte word = 0;            /* mState */
bit inKernel = 0;         /* the owner sleeps in FUTEX_WAIT */
bit registered = 0;       /* the owner waits for a release (is on a stack) */
byte released = 0;        /* ghost: releases made */
byte taken = 0;           /* ghost: units taken by waits */
bit ownerDone = 0;
byte spurious = 0;        /* returns of FUTEX_WAIT without a wake so far */

/* FUTEX_WAIT returns when woken, or (at most SPURIOUS times in a run, so
 * that a lost wake still shows as a sleeper that never returns) without. */
#ifndef SPURIOUS
#define SPURIOUS 2
#endif
#ifndef TIMEOUTS
#define TIMEOUTS 2
#endif
byte timeouts = 0;        /* ETIMEDOUT returns so far (TIMED) */
#define FUTEX_RETURN                                                        \
  if                                                                        \
  :: inKernel == 0 -> skip                                                  \
  :: spurious < SPURIOUS -> atomic { spurious++; inKernel = 0 }             \
  fi

/* FUTEX_WAIT_BITSET(word, 2, deadline): returns when woken, spuriously, or
 * with ETIMEDOUT (whether or not a wake came too). */
#define FUTEX_WAIT_TIMED                                                    \
  atomic { if :: word == 2 -> inKernel = 1 :: else -> skip fi };            \
  if                                                                        \
  :: inKernel == 0 -> skip                                                  \
  :: spurious < SPURIOUS -> atomic { spurious++; inKernel = 0 }             \
  :: timeouts < TIMEOUTS -> atomic { timeouts++; inKernel = 0; late = 1 }   \
  fi

/* WakeSemaphoreWait: an optional spin of loads, then take a 1, or turn 0
 * into 2 and sleep while the word is 2. */
inline WakeSemaphoreWait() {
  seen = word;
  spins = 0;
  do
  :: seen != 1 && spins < 2 -> seen = word; spins++
  :: true -> break
  od;
  do
  :: seen == 1 ->
     atomic {
       if
       :: word == seen -> word = 0; taken++; assert(taken <= released); break
       :: true -> seen = word  /* failed, spuriously or not */
       fi
     }
  :: seen == 0 ->
     atomic {
       if
       :: word == 0 -> word = 2; seen = 2
       :: true -> seen = word
       fi
     };
     if
     :: seen == 2 ->
        /* FUTEX_WAIT(word, 2): sleeps only if the word still holds 2 */
        atomic { if :: word == 2 -> inKernel = 1 :: else -> skip fi };
        FUTEX_RETURN;
        seen = word
     :: else -> skip
     fi
  :: seen == 2 ->
     atomic { if :: word == 2 -> inKernel = 1 :: else -> skip fi };
     FUTEX_RETURN;
     seen = word
  od;
  spins = 0
}

/* WakeSemaphoreWaitUntil: no spin; take a 1 (true), or turn 0 into 2 and
 * sleep in FUTEX_WAIT_BITSET until the deadline; once the deadline has
 * passed (ETIMEDOUT, at most TIMEOUTS times in a run), turn the 2 back into
 * 0 with a strong compare-exchange (false), unless a release got in first,
 * in which case the 1 is taken (true). MUTANT_TIMEOUT_STORES_ZERO stores 0
 * instead of the compare-exchange, wiping a release that came in. */
inline WakeSemaphoreWaitUntil() {
  seen = word;
  late = 0;
  do
  :: seen == 1 ->
     atomic {
       if
       :: word == seen -> word = 0; taken++; assert(taken <= released); got = 1; break
       :: true -> seen = word
       fi
     }
  :: seen != 1 && late ->
     atomic {
#ifdef MUTANT_TIMEOUT_STORES_ZERO
       word = 0; got = 0; break
#else
       if
       :: word == seen -> word = 0; got = 0; break
       :: else -> seen = word
       fi
#endif
     }
  :: seen == 0 && !late ->
     atomic {
       if
       :: word == 0 -> word = 2; seen = 2
       :: true -> seen = word
       fi
     };
     if
     :: seen == 2 -> FUTEX_WAIT_TIMED; seen = word
     :: else -> skip
     fi
  :: seen == 2 && !late -> FUTEX_WAIT_TIMED; seen = word
  od;
  late = 0
}

active proctype Owner() {
  byte seen, round = 0, spins;
  bit late, got;
  do
  :: round < ROUNDS ->
     /* no unit is left over from an earlier round */
     assert(word != 1);
     registered = 1;
#ifndef TIMED
     WakeSemaphoreWait();
#else
     /* Monitor::WaitTimed's sleep: timed waits until released,
      * or until the overtaken test takes the owner off the stack */
     do
     :: WakeSemaphoreWaitUntil();
        if
        :: got -> got = 0; break
        :: else ->
           /* the time ran out: look, holding the monitor, whether a
            * releaser has popped the registration */
           if
           :: atomic { registered == 0 -> skip };
              /* popped after the time-out: its release comes; take it */
#ifndef MUTANT_TIMED_NO_LATE_TAKE
              WakeSemaphoreWait();
#endif
              break
           :: atomic { registered == 1 -> registered = 0 }; break  /* leave */
           :: atomic { registered == 1 -> skip }  /* sleep on */
           fi
        fi
     od;
#endif
     round++
  :: else -> break
  od;
  ownerDone = 1
}

active [2] proctype Releaser() {
  byte old;
  do
  :: atomic { registered == 1 -> registered = 0 } ->
     /* WakeSemaphoreRelease */
     atomic { old = word; word = 1; released++ };
     assert(old != 1);
     if
#ifndef MUTANT_NO_FUTEX_WAKE
     :: old == 2 -> atomic { inKernel = 0 }  /* FUTEX_WAKE, one sleeper */
#endif
     :: else -> skip
     fi
  :: ownerDone -> break
  od
}
