/*
 * The POSIX wake semaphore (WakeSemaphoreWait and WakeSemaphoreRelease in
 * src/platform/posix/platform_posix.cpp): one 32-bit word, 0 no unit, 1 one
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
 * Properties:
 * - a wait returns only with a unit released for it;
 * - the word never receives a release while it holds a unit (never raised
 *   past 1);
 * - every wait returns (no invalid end state), including across stale
 *   FUTEX_WAKEs left over from an earlier round.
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
#define FUTEX_RETURN                                                        \
  if                                                                        \
  :: inKernel == 0 -> skip                                                  \
  :: spurious < SPURIOUS -> atomic { spurious++; inKernel = 0 }             \
  fi

active proctype Owner() {
  byte seen, round = 0, spins;
  do
  :: round < ROUNDS ->
     registered = 1;
     /* WakeSemaphoreWait */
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
