/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The conditions (src/sync/conditions.cpp) on the monitor model.
 *
 * ExclusiveCondition (default): threads 0 .. N/2-1 each Get ROUNDS times,
 * the others each Put ROUNDS times. Put stores Ready and wakes the newest
 * waiter; Get waits while NotReady and consumes the Ready in the same hold.
 * Puts are not counted, so two Puts that both land before a woken getter is
 * back serve one getter: a getter may legitimately stay asleep at the end,
 * and this model is checked with END_AT_SLEEP. Properties:
 * - each Ready lets at most one Get through: Gets never outnumber Puts;
 * - no lost wake-up: once nobody can move without a wake, a sleeper implies
 *   that the condition is NotReady (no Get sleeps on a ready condition).
 *
 * SharedCondition (-DSHARED): thread 0 puts, clears and puts again; the
 * others each Get ROUNDS times. Put stores Ready and wakes every waiter; Get
 * leaves it Ready. The last operation is a Put, so every Get must return
 * (checked without END_AT_SLEEP), and a sleeper at quiet is a lost wake-up.
 */
#ifndef N
#define N 4
#endif
#ifndef ROUNDS
#define ROUNDS 1
#endif

#include "monitor.pml"

#define NOT_READY 0
#define READY 1

byte state = NOT_READY;  /* mState */
byte putCount = 0;       /* ghost: Puts made */
byte getCount = 0;       /* ghost: Gets let through */

inline Put(self) {
  MonEnter(self);
  atomic { state = READY; putCount++ };
#ifdef SHARED
  MonNotifyAll(self);
#else
  MonNotify(self);
#endif
  MonExit(self)
}

inline Clear(self) {
  MonEnter(self);
  state = NOT_READY;
  MonExit(self)
}

proctype Getter(byte self) {
  MONITOR_LOCALS;
  byte round = 0;
  do
  :: round < ROUNDS ->
     MonEnter(self);
     do
     :: state == NOT_READY -> MON_WAIT(self, sleep)
     :: else -> break
     od;
#ifndef SHARED
     atomic {
       state = NOT_READY;  /* consumed in the hold that tested it */
       getCount++;
       assert(getCount <= putCount)
     };
#endif
     MonExit(self);
     round++
  :: else -> break
  od;
  done[self] = 1
}

proctype Putter(byte self) {
  MONITOR_LOCALS;
  byte round = 0;
#ifdef SHARED
  Put(self);
  Clear(self);
  Put(self);
#else
  do
  :: round < ROUNDS -> Put(self); round++
  :: else -> break
  od;
#endif
  done[self] = 1
}

active proctype Watcher() {
end_watch:
  atomic {
    (QUIET && ANY_ASLEEP) -> assert(state == NOT_READY)
  }
}

init {
  byte i;
  atomic {
#ifdef SHARED
    run Putter(0);
    for (i : 1 .. N - 1) { run Getter(i) }
#else
    for (i : 0 .. N / 2 - 1) { run Getter(i) }
    for (i : N / 2 .. N - 1) { run Putter(i) }
#endif
  }
}
