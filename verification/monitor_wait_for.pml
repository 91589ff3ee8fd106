/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Monitor::WaitFor and WaitUntil used directly (src/sync/monitor.cpp, the
 * timed wait of monitor.pml with a deadline and no overtaken test): threads
 * 0 .. N-2 enter the monitor DEPTH levels deep (default 2) and wait while a
 * flag is clear, each wait with a deadline of its own, at most WAITS waits
 * in all (default 2). A wait that returns true (notified) is followed by a
 * re-test of the flag, as usual; one that returns false (timed out) is
 * followed, while the flag is still clear, by a second wait of the same
 * thread, so that a unit left over from the first wait would show. The last
 * thread wakes them ROUNDS times (default 2), setting the flag only in the
 * last round: each round is one NotifyAll, or one Notify per waiter in
 * separate holds, as the checker chooses. So the search has, among others: a
 * deadline that passes while its waiter is still between leaving the lock
 * and sleeping; a Notify that pops a waiter whose deadline has passed and
 * who is on its way back into the monitor (it must take the unit and return
 * true); a waiter that takes itself off the top, the middle or the bottom of
 * the stack; a Notify of a round that finds nobody, every waiter having
 * timed out, and a waiter that times out and waits again as the newest.
 *
 * What is abstracted: as in monitor.pml (the lock, the wake semaphore as one
 * bit, steps under the lock grouped, the deadline as an event the checker
 * places). The timed wait of this model has no look time-outs
 * (TIMEOUTS 0 unless given): without an overtaken test a look only sleeps
 * on, which the deadline's own choice at each look already covers.
 *
 * Properties:
 * - every waiter returns (no invalid end state), with the depth it had;
 * - each pop is accounted to exactly one true return (ghost popped[], set by
 *   the Notify that pops): a wait that returns true was popped, and a wait
 *   that returns false was not; so no wake is lost and none is left over;
 * - a wait that returns false leaves its thread on no stack, with a null
 *   link, no unit on its semaphore and no wake kept for it by any notifier
 *   (AssertNoWakeComing); a wait that returns true leaves it on no stack;
 * - no wake semaphore is raised while it holds its unit, and at the end no
 *   unit is left on any, the stack is empty and the monitor free.
 * Planted faults: MUTANT_POPPED_RETURNS_FALSE (a waiter popped after its
 * deadline returns false without taking the unit), MUTANT_UNLINK_UNLOCKED
 * (a timed-out waiter unlinks itself before it has the monitor back),
 * MUTANT_TIMED_NO_UNLINK (a timed-out waiter returns without unlinking
 * itself), and MUTANT_TIMED_NO_LATE_TAKE (monitor.pml).
 */
#ifndef N
#define N 3
#endif
#ifndef DEPTH
#define DEPTH 2
#endif
#ifndef WAITS
#define WAITS 2
#endif
#ifndef ROUNDS
#define ROUNDS 2
#endif
#ifndef TIMEOUTS
#define TIMEOUTS 0
#endif
#define GHOST_POPS

#include "monitor.pml"

bool flag = false;

proctype Waiter(byte self) {
  MONITOR_LOCALS;
  TIMED_LOCALS;
  byte k, waits = 0, r;
  for (k : 1 .. DEPTH) { MonEnter(self) }
  do
  :: flag -> break
  :: !flag && waits == WAITS -> break
  :: !flag && waits < WAITS ->
     waits++;
     dl = DL_AHEAD;
     MON_WAIT_TIMED(self, sleep, r, 0);
     atomic {
       assert(r == WAIT_NOTIFIED || r == WAIT_TIMED_OUT);
       if
       :: r == WAIT_NOTIFIED -> assert(popped[self]); popped[self] = 0
       :: else -> assert(!popped[self])
       fi;
       dl = DL_NONE
     };
     if
     :: r == WAIT_TIMED_OUT -> AssertNoWakeComing(self)
     :: else -> skip
     fi;
     r = 0
  od;
  for (k : 1 .. DEPTH) { MonExit(self) }
  assert(owner != self + 1);
  assert(kcount[self] == 0 && kmon[self] == NONE);
  done[self] = 1
}

proctype Notifier(byte self) {
  MONITOR_LOCALS;
  byte k, round;
  for (round : 1 .. ROUNDS) {
    MonEnter(self);
    if :: round == ROUNDS -> flag = true :: else -> skip fi;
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
    fi
  }
  assert(kcount[self] == 0 && kmon[self] == NONE);
  done[self] = 1
}

active proctype Watcher() {
  byte i;
end_watch:
  atomic {
    (QUIET && ALL_DONE) ->
    assert(head == NONE && owner == 0 && depth == 0);
    for (i : 0 .. N - 1) { assert(wake[i] == 0 && next[i] == NONE && !popped[i]) }
  }
}

init {
  byte i;
  atomic {
    for (i : 0 .. N - 2) { run Waiter(i) }
    run Notifier(N - 1)
  }
}
