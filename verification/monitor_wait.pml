/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The monitor used directly (src/sync/monitor.cpp): threads 0 .. N-2 enter
 * the monitor two levels deep, as nested Synchronize guards do, and wait
 * while a flag is clear; the last thread sets the flag and wakes them, with
 * one NotifyAll or with one Notify per waiter in separate holds, as the
 * checker chooses. With 3 waiters and the model's 2 kept wakes, the
 * NotifyAll finds the buffer full at its third pop. With -DOUTSIDE the
 * notifier sets the flag in a hold of its own and notifies after leaving it,
 * each Notify or the NotifyAll holding the monitor only for the call.
 *
 * Properties:
 * - Wait leaves every level, so the notifier can enter, and gives the caller
 *   back the same depth with itself as the holder (assertion in MON_WAIT);
 * - every waiter returns (no invalid end state): neither wake is lost,
 *   whether a waiter sleeps before the notifier comes or is still between
 *   leaving the lock and sleeping;
 * - nothing stays kept once the monitor is left for good;
 * - W1, W2 and no wake semaphore raised past 1.
 */
#ifndef N
#define N 3
#endif

#include "monitor.pml"

bool flag = false;

proctype Waiter(byte self) {
  MONITOR_LOCALS;
  MonEnter(self);
  MonEnter(self);
  do
  :: !flag -> MON_WAIT(self, sleep)
  :: else -> break
  od;
  MonExit(self);
  MonExit(self);
  assert(owner != self + 1);
  assert(kcount[self] == 0 && kmon[self] == NONE);
  done[self] = 1
}

proctype Notifier(byte self) {
  MONITOR_LOCALS;
  byte k;
  MonEnter(self);
  flag = true;
#ifdef OUTSIDE
  MonExit(self);
  if
  :: true -> MonNotifyOutside(self, 1)
  :: true ->
     for (k : 1 .. N - 1) {
       MonNotifyOutside(self, 0)
     }
  fi;
#else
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
#endif
  /* every wake kept was raised at the last Exit, or before it */
  assert(kcount[self] == 0 && kmon[self] == NONE);
  done[self] = 1
}

active proctype Watcher() {
end_watch:
  atomic { (QUIET && ALL_DONE) -> assert(head == NONE && owner == 0 && depth == 0) }
}

init {
  byte i;
  atomic {
    for (i : 0 .. N - 2) { run Waiter(i) }
    run Notifier(N - 1)
  }
}
