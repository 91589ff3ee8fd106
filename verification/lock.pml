/*
 * QzLightThread::Lock (src/sync/semaphore.cpp) on the monitor model: N
 * threads each take the lock ROUNDS times, touch a counter that only the
 * holder may touch, and put the lock back. Put wakes the newest waiter.
 *
 * Properties:
 * - mutual exclusion: never two threads between Get and Put;
 * - a free lock never has sleepers while nobody can run: once nobody can
 *   move without a wake, a sleeper implies that the lock is held (the
 *   watcher); since every holder puts the lock back, that cannot happen
 *   either, and without END_AT_SLEEP every thread must return;
 * - at the end the lock is free and the stack empty;
 * - the monitor's own assertions.
 */
#ifndef N
#define N 3
#endif
#ifndef ROUNDS
#define ROUNDS 2
#endif

#include "monitor.pml"

bool held = false;       /* mHeld */
byte inside = 0;         /* ghost: threads between Get and Put */

proctype Thread(byte self) {
  MONITOR_LOCALS;
  byte round = 0;
  do
  :: round < ROUNDS ->
     /* Get */
     MonEnter(self);
     do
     :: held -> MON_WAIT(self, sleep)
     :: else -> break
     od;
     held = true;
     MonExit(self);
     /* the holder's work */
     inside++;
     assert(inside == 1);
     inside--;
     /* Put */
     MonEnter(self);
     held = false;
#ifndef MUTANT_PUT_WAKES_NOBODY
     MonNotify(self);
#endif
     MonExit(self);
     round++
  :: else -> break
  od;
  done[self] = 1
}

active proctype Watcher() {
end_watch:
  atomic {
    (QUIET && (ANY_ASLEEP || ALL_DONE)) ->
    assert(!ANY_ASLEEP || held);
    assert(!ALL_DONE || (!held && head == NONE))
  }
}

init {
  byte i;
  atomic { for (i : 0 .. N - 1) { run Thread(i) } }
}
