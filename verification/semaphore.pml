/*
 * QzLightThread::Semaphore (src/sync/semaphore.cpp) on the monitor model.
 * Threads 0 .. N/2-1 decrement, the others increment; the requests and the
 * increments are chosen at the start, in every combination that balances
 * (so in a correct semaphore every thread returns), and cover Increment(0),
 * Increment(1) (one Notify), Increment(n > 1) (NotifyAll), Decrement(1) and
 * the multi-unit Decrement that takes what there is and waits for the rest.
 * MUTANT_INCREMENT_N_NOTIFIES_ONE makes Increment(n > 1) wake one waiter.
 *
 * Properties:
 * - no thread stays waiting while mCount > 0: once nobody can move without a
 *   wake, a sleeper implies mCount == 0 (the watcher);
 * - with every thread done, mCount == 0 and the waiter stack is empty, and
 *   no unit was taken that was not given;
 * - the monitor's own assertions (lock held where required, W1, W2, no wake
 *   semaphore raised past 1);
 * - without END_AT_SLEEP, no invalid end state: every thread returns.
 */
#ifndef N
#define N 4
#endif
#ifndef ROUNDS
#define ROUNDS 1
#endif

#include "monitor.pml"

byte count = 0;          /* mCount */
byte given = 0;          /* ghost: units incremented */
byte taken = 0;          /* ghost: units taken by decrements */
byte units[N];           /* per thread: the units of each of its operations */

inline Increment(self, n) {
  MonEnter(self);
  atomic { count = count + n; given = given + n };
  if
#ifdef MUTANT_INCREMENT_N_NOTIFIES_ONE
  :: n > 1 -> MonNotify(self)
#else
  :: n > 1 -> MonNotifyAll(self)
#endif
  :: n == 1 -> MonNotify(self)
  :: else -> skip
  fi;
  MonExit(self)
}

proctype Decrementer(byte self) {
  MONITOR_LOCALS;
  byte wanted, round = 0;
  do
  :: round < ROUNDS ->
     MonEnter(self);
     wanted = units[self];
     do
     :: wanted > count ->
        /* Take every unit there is before waiting: no unit sits idle beside
         * a sleeper. */
        atomic { wanted = wanted - count; taken = taken + count; count = 0 };
        MON_WAIT(self, sleep)
     :: else -> break
     od;
     atomic { count = count - wanted; taken = taken + wanted; assert(taken <= given) };
     MonExit(self);
     round++
  :: else -> break
  od;
  done[self] = 1
}

proctype Incrementer(byte self) {
  MONITOR_LOCALS;
  byte round = 0;
  do
  :: round < ROUNDS -> Increment(self, units[self]); round++
  :: else -> break
  od;
  done[self] = 1
}

active proctype Watcher() {
end_watch:
  atomic {
    (QUIET && (ANY_ASLEEP || ALL_DONE)) ->
    assert(!ANY_ASLEEP || count == 0);
    assert(!ALL_DONE || (count == 0 && head == NONE && taken == given))
  }
}

init {
  byte i, sum = 0;
  atomic {
    /* Each decrementer asks for 1 or 2 units per round; each incrementer
     * gives 0, 1 or 2 of what is still missing, and the last one gives the
     * rest. */
    for (i : 0 .. N / 2 - 1) {
      if :: units[i] = 1 :: units[i] = 2 fi;
      sum = sum + units[i]
    }
    for (i : N / 2 .. N - 2) {
      if
      :: units[i] = 0
      :: sum >= 1 -> units[i] = 1
      :: sum >= 2 -> units[i] = 2
      fi;
      sum = sum - units[i]
    }
    units[N - 1] = sum;
    for (i : 0 .. N / 2 - 1) { run Decrementer(i) }
    for (i : N / 2 .. N - 1) { run Incrementer(i) }
  }
}
