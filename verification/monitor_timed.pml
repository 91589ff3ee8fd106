/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The monitor's timed wait used directly (Monitor::WaitTimed with the overtaken test, in
 * src/sync/monitor.cpp, on WakeSemaphoreWaitUntil): threads 0 .. N-2 enter the
 * monitor DEPTH levels deep (default 2) and wait with it
 * while a flag is clear, re-testing the flag after every return, whether a
 * Notify released them (true) or the overtaken test took them off the stack
 * (false). The last thread sets the flag and wakes them, with one NotifyAll
 * or with one Notify per waiter in separate holds, as the checker chooses.
 * Up to TIMEOUTS sleeps (default 2) time out, each at any moment while its
 * thread has no unit; the checker answers every overtaken test both ways.
 * So the search has, among others: a time-out of a waiter that a Notify
 * then pops before the waiter has the monitor back (the unit comes only
 * after the notifier's last Exit, and the waiter takes it holding the
 * monitor); a waiter taking itself off the top, the middle or the bottom of
 * a stack of 3; a waiter that sleeps on in place and is popped later; a
 * waiter that left the stack and waits again as the newest.
 *
 * What is abstracted: as in monitor.pml (the lock, the wake semaphore as one
 * bit, steps under the lock grouped). The time-out's length and the test's
 * wake count are dropped: a time-out may come at any moment and the test may
 * answer either way, which covers every length and every count.
 *
 * Properties:
 * - every waiter returns (no invalid end state), with the depth it had;
 * - a wait that returns leaves its thread on no stack (W1), with a null
 *   link (W2);
 * - no wake semaphore is raised while it holds its unit (never past 1), and
 *   at the end no unit is left on any: the unit of a Notify that came after
 *   the time-out was taken by the wait it was given for;
 * - at the end the stack is empty and the monitor free.
 * MUTANT_TIMED_NO_LATE_TAKE (a waiter popped after its time-out returns
 * without taking the unit) must be found.
 */
#ifndef N
#define N 4
#endif
#ifndef DEPTH
#define DEPTH 2
#endif
#ifndef TIMEOUTS
#define TIMEOUTS 2
#endif

#include "monitor.pml"

bool flag = false;

proctype Waiter(byte self) {
  MONITOR_LOCALS;
  TIMED_LOCALS;
  byte k;
  byte woke;
  for (k : 1 .. DEPTH) { MonEnter(self) }
  do
  :: !flag -> MON_WAIT_UNLESS_OVERTAKEN(self, sleep, woke)
  :: else -> break
  od;
  for (k : 1 .. DEPTH) { MonExit(self) }
  assert(owner != self + 1);
  assert(kcount[self] == 0 && kmon[self] == NONE);
  done[self] = 1
}

proctype Notifier(byte self) {
  MONITOR_LOCALS;
  byte k;
  MonEnter(self);
  flag = true;
  if
  :: true ->
     MonNotifyAll(self);
     MonExit(self)
  :: true ->
     MonNotify(self);
     MonExit(self);
     for (k : 1 .. N - 2) {
       MonEnter(self);
       MonNotify(self);
       MonExit(self)
     }
  fi;
  assert(kcount[self] == 0 && kmon[self] == NONE);
  done[self] = 1
}

active proctype Watcher() {
  byte i;
end_watch:
  atomic {
    (QUIET && ALL_DONE) ->
    assert(head == NONE && owner == 0 && depth == 0);
    for (i : 0 .. N - 1) { assert(wake[i] == 0 && next[i] == NONE) }
  }
}

init {
  byte i;
  atomic {
    for (i : 0 .. N - 2) { run Waiter(i) }
    run Notifier(N - 1)
  }
}
