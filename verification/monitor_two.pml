/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Two monitors held by one notifier at once, as nested Synchronize guards
 * do: the wakes kept by a Notify on one monitor meet a Notify on the other
 * (which raises them inside the hold before keeping its own) and the other
 * monitor's Exit (which leaves them kept). Threads 0 .. N-3 wait on monitor
 * 0, thread N-2 on monitor 1, each while its monitor's flag is clear. The
 * last thread enters one monitor and then the other (which first, the
 * checker chooses), sets both flags, and then, in any order the checker
 * chooses, pops the waiters of either monitor it holds and leaves a monitor
 * whose stack is empty, until it holds neither.
 *
 * Properties:
 * - every waiter of both monitors returns (no invalid end state): no wake
 *   is lost, whether it is raised inside a hold because the other monitor
 *   (or a full buffer) needs the buffer, or after the last Exit of the
 *   monitor it was kept from, with the other monitor still held or not;
 * - W1, W2, and no wake semaphore raised past 1.
 */
#ifndef N
#define N 4
#endif
#define MONITORS 2

#include "monitor.pml"

bool flag[2];

proctype Waiter(byte self; byte m) {
  MONITOR_LOCALS;
  MonEnterOn(m, self);
  do
  :: !flag[m] -> MON_WAIT_ON(m, self, sleep)
  :: else -> break
  od;
  MonExitOn(m, self);
  assert(mowner[m] != self + 1);
  done[self] = 1
}

proctype Notifier(byte self) {
  MONITOR_LOCALS;
  byte first;
  if
  :: first = 0
  :: first = 1
  fi;
  MonEnterOn(first, self);
  flag[first] = true;
  MonEnterOn(1 - first, self);
  flag[1 - first] = true;
  /* Both stacks are now fixed: a waiter pushes itself only under its
   * monitor's lock, and any waiter not yet pushed sees its flag set. */
  do
  :: mowner[0] == self + 1 && mhead[0] != NONE -> MonNotifyOn(0, self)
  :: mowner[1] == self + 1 && mhead[1] != NONE -> MonNotifyOn(1, self)
  :: mowner[0] == self + 1 && mhead[0] == NONE -> MonExitOn(0, self)
  :: mowner[1] == self + 1 && mhead[1] == NONE -> MonExitOn(1, self)
  :: mowner[0] != self + 1 && mowner[1] != self + 1 -> break
  od;
  assert(kcount[self] == 0 && kmon[self] == NONE);
  done[self] = 1
}

active proctype Watcher() {
end_watch:
  atomic {
    (QUIET && ALL_DONE) ->
    assert(mhead[0] == NONE && mhead[1] == NONE && mowner[0] == 0 && mowner[1] == 0)
  }
}

init {
  byte i;
  atomic {
    for (i : 0 .. N - 3) { run Waiter(i, 0) }
    run Waiter(N - 2, 1);
    run Notifier(N - 1)
  }
}
