/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The Windows backend's first use of a constant-initialised lock
 * (InitialiseOnFirstUse and ReadySection in src/platform/win32/
 * platform_win32.cpp): the record is all zeros, and the state word beside
 * the CRITICAL_SECTION says 0 not yet, 1 being initialised, 2 ready. Each of
 * N threads takes the section once: it loads the word (acquire); on 2 it
 * uses the section; otherwise one compare-exchange from 0 to 1 decides who
 * initialises: the winner initialises the section and stores 2 (release),
 * the others load the word until it reads 2 (the Sleep(0)/Sleep(1) loop is
 * any number of loads). RecursiveLockDelete deletes the section only when
 * the word reads 2.
 *
 * What is abstracted: the acquire/release pair is modelled as sequential
 * consistency on the word and the section's "initialised" flag, which is
 * what the pair gives a thread that reads 2. The section's own locking is
 * not modelled: only whether it was initialised, and how often.
 *
 * Properties: the section is initialised exactly once; no thread uses it
 * before that; every thread gets to use it; the delete at the end finds it
 * ready.
 *
 * Planted faults: MUTANT_READY_BEFORE_INIT (the winner publishes 2 before it
 * initialises the section), MUTANT_LOSER_GOES_ON (a loser that reads 1 uses
 * the section without waiting for 2), MUTANT_NO_CAS (the test and the set of
 * 1 are two steps, so two threads may both initialise).
 */
#ifndef N
#define N 3
#endif

byte state = 0;    /* the record's state word */
byte inits = 0;    /* ghost: InitializeCriticalSection calls */
bit ready = 0;     /* ghost: the section's fields are initialised */
byte used = 0;     /* ghost: threads that took the section */

proctype Taker() {
  byte seen;
  seen = state;
  if
  :: seen == 2 -> skip
  :: else ->
#ifdef MUTANT_NO_CAS
     if
     :: state == 0 -> state = 1; seen = 0
     :: else -> seen = state
     fi;
#else
     atomic {
       if
       :: state == 0 -> state = 1; seen = 0
       :: else -> seen = state
       fi
     };
#endif
     if
     :: seen == 0 ->
#ifdef MUTANT_READY_BEFORE_INIT
        state = 2;
        atomic { inits++; ready = 1 };
#else
        atomic { inits++; ready = 1 };
        state = 2;
#endif
     :: else ->
#ifdef MUTANT_LOSER_GOES_ON
        skip
#else
        do
        :: state == 2 -> break
        :: else -> skip
        od
#endif
     fi
  fi;
  /* EnterCriticalSection on the section */
  atomic { assert(ready && inits == 1); used++ }
}

init {
  byte i;
  atomic { for (i : 1 .. N) { run Taker() } }
  (used == N);
  /* RecursiveLockDelete: deletes only a ready section */
  assert(state == 2 && inits == 1)
}
