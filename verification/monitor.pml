/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The monitor's wake-up protocol, as src/sync/monitor.cpp implements it:
 * Enter/Exit of a recursive lock with holder bookkeeping, Wait that pushes
 * the caller's light thread on a LIFO stack linked through mNextWaiter,
 * leaves every level it holds and sleeps on the caller's own binary wake
 * semaphore, and Notify/NotifyAll that pop the newest waiter and keep its
 * wake in the notifier's own buffer of kept wakes (tPendingWakes): up to
 * KEPT wakes of one monitor, in pop order, raised after the notifier's last
 * Exit of that monitor without touching the monitor again. A Notify that
 * finds the buffer full, or holding the wakes of another monitor, first
 * raises every kept wake, inside the hold, and then keeps its own.
 * Included by each primitive's model; every process of a model is one
 * thread, numbered 0 .. N-1 (its _pid, since the models start their threads
 * first with `active` or `run` in order).
 *
 * MONITORS monitors (default 1) are modelled, numbered from 0; the
 * primitives use monitor 0 through MonEnter, MonExit, MON_WAIT, MonNotify
 * and MonNotifyAll, and monitor_two.pml uses two through the ...On forms.
 *
 * The capacity. The C++ keeps 16 wakes; the model keeps KEPT (default 2),
 * so that with the model's 3 or more waiters per monitor a Notify meets a
 * full buffer. The buffer is the notifier's alone: other threads see it only
 * through the raises it causes, and which raises happen inside the hold and
 * which after the last Exit depends on the capacity only through "is it
 * full". Every case that capacity can produce is reached here: keeping into
 * an empty and a partly filled buffer, a full buffer raised inside the hold
 * with more keeps after it, a partly filled one raised after the Exit, wakes
 * of the other monitor raised inside a hold, and (with KEPT at least the
 * number of waiters, as 16 is for every size the models use) a buffer that
 * is never full.
 *
 * What is abstracted, and why that is sound for the properties checked:
 * - The recursive critical section is one atomic test-and-set of `owner`
 *   plus the depth. Its own futex protocol is checked in futex_lock.pml.
 * - The wake semaphore is one bit taken by an atomic blocking "wait until 1,
 *   then 0". The futex protocol behind it (states 0/1/2, spinning, spurious
 *   returns) is checked against exactly that behaviour in wake_semaphore.pml.
 * - Statements that run under the monitor's lock and touch only data guarded
 *   by it are grouped into atomic steps: no other thread can observe the
 *   points in between. The wake semaphores, the one thing another thread
 *   reads outside the lock, are raised one per step, inside the hold or
 *   after the unlock, as in the C++.
 *
 * The timed wait (Monitor::WaitTimed, the core of WaitFor, WaitUntil and
 * the fair waiters' overtaken test; MON_WAIT_TIMED): pushed before the lock is left,
 * as Wait; the sleep is WakeSemaphoreWaitUntil until the next look or the
 * deadline, whichever comes first, which either takes the unit (released)
 * or times out leaving the semaphore as it was. The deadline is an absolute
 * time, per call (`dl`: 0 none, 1 ahead, 2 passed); in the model its passing
 * is an event the checker places: at any moment while the sleeper has no
 * unit (the sleep then times out), or at a look after any other time-out.
 * Once passed it stays passed. A look time-out may come at any moment while
 * no unit is there; TIMEOUTS (default 1) bounds how many come in one run, so
 * that a lost wake still shows as a sleeper that never returns; a deadline
 * ends a call, so it needs no bound. After a time-out the waiter takes every
 * level back and walks the stack, in one step (only the monitor's holder
 * touches the stack, and it holds it):
 * - not on the stack: a Notify popped it after the time ran out, and its
 *   notifier raises the unit no later than just after that notifier's last
 *   Exit. The waiter takes that unit with a blocking wait, holding the
 *   monitor (the raise needs no lock), so the semaphore is 0 again for the
 *   next wait, and returns Notified, deadline or not. MUTANT_TIMED_NO_LATE_TAKE
 *   returns Notified without taking it, MUTANT_POPPED_RETURNS_FALSE returns
 *   TimedOut without taking it: either way the unit is left over, and a later
 *   wait returns at once although its thread is still on the stack.
 * - on the stack, the deadline passed: it unlinks itself from wherever it is
 *   on the stack, clears its link (W2) and returns TimedOut.
 *   MUTANT_TIMED_NO_UNLINK returns without unlinking; MUTANT_UNLINK_UNLOCKED
 *   unlinks at the time-out, before it has the monitor back (a walk and a
 *   store, each its own step, beside holders that push and pop).
 * - on the stack, the deadline ahead (or none): with an overtaken test
 *   (`test`), the test decides. The C++ test reads the wake count of the
 *   primitive's word; the model drops the count and lets the checker answer
 *   either way, which covers every value the count can have. "Leave"
 *   unlinks the waiter as above and returns Overtaken; "sleep on", and every
 *   look of a wait without a test, leaves every level again and sleeps in
 *   place, still on the stack.
 * Once quiet, nobody else moves, so the wake count the C++ test reads
 * stands still and a sleeper that the test did not let go at its last look
 * would sleep on: QUIET therefore ignores the time-outs still allowed. It
 * also counts a sleeper whose deadline is still ahead as asleep: it would
 * return only at its deadline, so a sleeper that nothing will wake in time is
 * a lost wake whether or not it has a deadline.
 *
 * Ghost state for the properties (no counterpart in the C++):
 *   asleep[i]  thread i has left the lock inside Wait and not yet taken its
 *              wake, or waits holding the monitor for the unit of a Notify
 *              that came after its time-out; with wake[i] == 0 it cannot
 *              move on its own.
 *   done[i]    thread i has finished its work.
 *   timeouts   look time-outs of timed waits so far in the run.
 *   popped[i]  (with GHOST_POPS) a Notify has popped thread i and the wait
 *              it popped has not yet returned.
 */

#ifndef N
#define N 3
#endif
#ifndef MONITORS
#define MONITORS 1
#endif
#ifndef KEPT
#define KEPT 2
#endif
#ifndef TIMEOUTS
#define TIMEOUTS 1
#endif

#define NONE 255

byte mowner[MONITORS];       /* holder + 1; 0 when the lock is free */
byte mdepth[MONITORS];       /* mEnterCount */
byte mhead[MONITORS] = NONE; /* mWaiters: the newest waiter, NONE for none */
byte next[N] = NONE;         /* each light thread's mNextWaiter */
bit wake[N];                 /* each light thread's wake semaphore, count 0 or 1 */
/* Each thread's kept wakes (tPendingWakes): the monitor they were popped
 * from (NONE when none is kept), how many, and the waiters in pop order;
 * thread i's slots are kept[i * KEPT] .. kept[i * KEPT + KEPT - 1], and a
 * slot no longer in use holds NONE. */
byte kmon[N] = NONE;
byte kcount[N];
byte kept[N * KEPT] = NONE;
bit asleep[N];
bit done[N];
byte timeouts = 0;
bit strayed;                 /* ghost: see MonTimedLook */
#ifdef GHOST_POPS
bit popped[N];
#endif

/* The one monitor of the primitives' models. */
#define owner mowner[0]
#define depth mdepth[0]
#define head mhead[0]

/* Nobody can move without a wake: every thread is done or asleep with no
 * unit on its semaphore. Written out per thread count, so that a watcher can
 * block on it as one expression. */
#define QUIET_AT(i) (done[i] || (asleep[i] && wake[i] == 0))
#if N == 3
#define QUIET (QUIET_AT(0) && QUIET_AT(1) && QUIET_AT(2))
#define ANY_ASLEEP (asleep[0] || asleep[1] || asleep[2])
#define ALL_DONE (done[0] && done[1] && done[2])
#elif N == 4
#define QUIET (QUIET_AT(0) && QUIET_AT(1) && QUIET_AT(2) && QUIET_AT(3))
#define ANY_ASLEEP (asleep[0] || asleep[1] || asleep[2] || asleep[3])
#define ALL_DONE (done[0] && done[1] && done[2] && done[3])
#elif N == 5
#define QUIET (QUIET_AT(0) && QUIET_AT(1) && QUIET_AT(2) && QUIET_AT(3) && QUIET_AT(4))
#define ANY_ASLEEP (asleep[0] || asleep[1] || asleep[2] || asleep[3] || asleep[4])
#define ALL_DONE (done[0] && done[1] && done[2] && done[3] && done[4])
#else
#error "the models are written for 3 to 5 threads"
#endif

/* RaiseKeptWakes: forget the kept wakes (kcount and kmon are reset first,
 * as in the C++), then raise them in the order kept, one per step. A
 * semaphore is never raised past its maximum of 1: a waiter is popped, and
 * so kept and raised, once per sleep. */
inline RaiseKept(self) {
  atomic { kn = kcount[self]; kcount[self] = 0; kmon[self] = NONE; ki = 0 };
  do
  :: ki < kn ->
     atomic {
       kw = kept[self * KEPT + ki];
       kept[self * KEPT + ki] = NONE;
       assert(kw != NONE && wake[kw] == 0);
       wake[kw] = 1;
       kw = NONE;
       ki++
     }
  :: else -> atomic { kn = 0; ki = 0; break }
  od
}

/* Monitor::Enter: take the lock (at once if held by the caller), record the
 * holder, count one more level. */
inline MonEnterOn(m, self) {
  if
  :: mowner[m] == self + 1 -> skip
  :: else -> atomic { mowner[m] == 0 -> mowner[m] = self + 1 }
  fi;
  mdepth[m]++
}

/* Monitor::Exit: one level less; the last one clears the holder and frees
 * the lock, and then, outside the hold, raises the wakes this thread kept
 * from this monitor (see MonNotifyOn), without touching the monitor. Wakes
 * kept from another monitor stay kept. Only the holder may call it. Between
 * the unlock and the raises other threads may enter; the popped waiters are
 * then on no stack and not yet raised. */
inline MonExitOn(m, self) {
  atomic {
    assert(mowner[m] == self + 1 && mdepth[m] > 0);
    mdepth[m]--;
    if
    :: mdepth[m] == 0 -> mowner[m] = 0; kr = (kmon[self] == m)
    :: else -> kr = 0
    fi
  };
  if
  :: kr -> kr = 0; RaiseKept(self)
  :: else -> skip
  fi
}

/* (W1): a light thread is on no stack when it starts to wait. */
inline AssertNotOnStack(self) {
  d_step {
    mi = 0;
    do
    :: mi < MONITORS ->
       sw = mhead[mi];
       do
       :: sw == NONE -> break
       :: else -> assert(sw != self); sw = next[sw]
       od;
       mi++
    :: else -> mi = 0; break
    od
  }
}

/* A wait that returned without a wake: thread `self` is on no stack (W1),
 * its link is null (W2), its semaphore holds no unit, and no notifier keeps
 * a wake for it, so none will come: its next wait starts clean. */
inline AssertNoWakeComing(self) {
  AssertNotOnStack(self);
  d_step {
    assert(next[self] == NONE && wake[self] == 0);
    mi = 0;
    do
    :: mi < N * KEPT -> assert(kept[mi] != self); mi++
    :: else -> mi = 0; break
    od
  }
}

/* Monitor::Wait. Push before leaving the lock, leave every level, sleep on
 * the own wake semaphore, enter the same number of levels again. The label
 * marks the sleep: with END_AT_SLEEP defined it is a valid end state, so the
 * checker reports a sleeper only through the property of the model; without
 * it, any thread left asleep at the end is an invalid end state. */
#ifdef END_AT_SLEEP
#define SLEEP_LABEL(L) end_##L
#else
#define SLEEP_LABEL(L) L
#endif

/* What a model asserts as a waiter pushes itself on monitor m, in the
 * push's step: nothing here; a model that keeps an invariant about the
 * stack redefines it (slow_path.pml: S1), starting with a `;`. */
#ifndef MON_ON_PUSH
#define MON_ON_PUSH(m)
#endif

/* The push, under the lock as in the C++; MUTANT_PUSH_AFTER_EXIT moves it
 * behind the Exit, where a Notify in the window finds nobody to wake. */
#define MON_PUSH(m, self)                                                   \
  atomic { assert(next[self] == NONE); /* (W2) */                           \
           next[self] = mhead[m]; mhead[m] = self MON_ON_PUSH(m) }
#ifdef MUTANT_PUSH_AFTER_EXIT
#define MON_PUSH_BEFORE(m, self) skip
#define MON_PUSH_AFTER(m, self) MON_PUSH(m, self)
#else
#define MON_PUSH_BEFORE(m, self) MON_PUSH(m, self)
#define MON_PUSH_AFTER(m, self) skip
#endif

#define MON_WAIT_ON(m, self, L)                                             \
  assert(mowner[m] == self + 1);                                            \
  saved = mdepth[m];                                                        \
  AssertNotOnStack(self);                                                   \
  MON_PUSH_BEFORE(m, self);                                                 \
  levels = saved;                                                           \
  do                                                                        \
  :: levels > 1 -> MonExitOn(m, self); levels--                             \
  :: levels == 1 -> MonExitOn(m, self); asleep[self] = 1; break             \
  od;                                                                       \
  MON_PUSH_AFTER(m, self);                                                  \
SLEEP_LABEL(L):                                                             \
  atomic { wake[self] == 1 -> wake[self] = 0; asleep[self] = 0 }            \
  levels = saved;                                                           \
  do                                                                        \
  :: levels > 0 -> MonEnterOn(m, self); levels--                            \
  :: else -> break                                                          \
  od;                                                                       \
  assert(mowner[m] == self + 1 && mdepth[m] == saved)

/* The timed wait (see the header): `res` is its result, WAIT_NOTIFIED when
 * a Notify released the caller, WAIT_TIMED_OUT when the deadline passed
 * first and the caller took itself off the stack, WAIT_OVERTAKEN when the
 * overtaken test did so. `test` (a constant) says whether the call has an
 * overtaken test. The deadline is the caller's `dl`, set before the call:
 * DL_NONE for no deadline (the overtaken test alone, and the untimed calls of the
 * primitives), DL_AHEAD for one still to come; the wait sets DL_PASSED when
 * it sees the time is up, and the caller keeps that for the rest of its
 * operation. The labels L (the sleep) and L_late (the wait for the unit of
 * a Notify that came after the time-out) mark where it can be left asleep. */
#define TIMED_LOCALS byte tact, tw, tp, dl; bit tres
#define WAIT_OVERTAKEN 0
#define WAIT_NOTIFIED 1
#define WAIT_TIMED_OUT 2
#define DL_NONE 0
#define DL_AHEAD 1
#define DL_PASSED 2
#define TIMED_SLEEP_ON 0
#define TIMED_LEAVE 1
#define TIMED_LATE 2
#define TIMED_EXPIRED 3

#if defined(MUTANT_TIMED_NO_LATE_TAKE) || defined(MUTANT_POPPED_RETURNS_FALSE)
#define TIMED_TAKE_LATE(self, L) atomic { asleep[self] = 0 }
#else
#define TIMED_TAKE_LATE(self, L)                                            \
SLEEP_LABEL(L):                                                             \
  atomic { wake[self] == 1 -> wake[self] = 0; asleep[self] = 0 }
#endif
#ifdef MUTANT_POPPED_RETURNS_FALSE
#define TIMED_LATE_RESULT WAIT_TIMED_OUT
#else
#define TIMED_LATE_RESULT WAIT_NOTIFIED
#endif

/* Takes the caller off the stack, from wherever it is: tp is the waiter
 * above it (NONE at the top). Then its link is null again (W2). */
#define TIMED_UNLINK(m, self)                                               \
  if                                                                        \
  :: tp == NONE -> mhead[m] = next[self]                                    \
  :: else -> next[tp] = next[self]                                          \
  fi;                                                                       \
  next[self] = NONE

/* After a time-out, with every level held again: walk the stack; popped
 * (not on it) -> TIMED_LATE, and the caller cannot move until the unit is
 * there; on it -> the deadline, if it has passed (the checker may let it
 * pass now): unlink, TIMED_EXPIRED; else, with an overtaken test, the test:
 * leave (unlinked, TIMED_LEAVE) or sleep on; without one, sleep on. One
 * step: everything here is guarded by the lock.
 * With TRACK_STRAYED, `strayed` (ghost) records that a waiter left the
 * stack by itself, for a primitive whose flags may then be left behind; the
 * primitive clears it.
 * WITNESS_LATE_UNIT and WITNESS_UNLINK_MIDDLE each assert that a case does
 * not happen (the unit of a Notify after the time-out still to come when
 * the waiter looks; a waiter leaving from between two others), so that the
 * checker shows, by a counterexample, that the search reaches it. */
inline MonTimedLook(m, self, test) {
  atomic {
    tp = NONE;
    tw = mhead[m];
    do
    :: tw == NONE -> break
    :: tw == self -> break
    :: else -> tp = tw; tw = next[tw]
    od;
    if
    :: tw == NONE ->
       tact = TIMED_LATE;
       asleep[self] = 1;
#ifdef WITNESS_LATE_UNIT
       assert(wake[self] == 1)  /* fails where the unit is still to come */
#else
       skip
#endif
    :: else ->
       if
       :: dl == DL_AHEAD -> if :: skip :: dl = DL_PASSED fi
       :: else -> skip
       fi;
       if
       :: dl == DL_PASSED -> tact = TIMED_EXPIRED
       :: else ->
          if
          :: tact = TIMED_SLEEP_ON
          :: test -> tact = TIMED_LEAVE
          fi
       fi;
       if
       :: tact != TIMED_SLEEP_ON ->
#ifdef TRACK_STRAYED
          strayed = 1;
#endif
#ifdef WITNESS_UNLINK_MIDDLE
          assert(tp == NONE || next[self] == NONE);  /* fails in the middle */
#endif
#ifdef MUTANT_TIMED_NO_UNLINK
          if :: tact == TIMED_LEAVE -> TIMED_UNLINK(m, self) :: else -> skip fi
#else
          TIMED_UNLINK(m, self)
#endif
       :: else -> skip
       fi
    fi;
    tw = NONE;
    tp = NONE
  }
}

/* MUTANT_UNLINK_UNLOCKED: at a time-out of the deadline, the waiter walks
 * the stack and unlinks itself at once, before it has taken the monitor
 * back: the walk is one step and the store another, and holders push and pop
 * in between. If the walk finds it popped already, it goes on as the correct
 * wait does; if it unlinked itself, it returns TimedOut once back in. */
#ifdef MUTANT_UNLINK_UNLOCKED
#define TIMED_UNLINK_EARLY(m, self)                                         \
  if                                                                        \
  :: !tres && dl == DL_PASSED ->                                            \
     atomic {                                                               \
       tp = NONE;                                                           \
       tw = mhead[m];                                                       \
       do                                                                   \
       :: tw == NONE -> break                                               \
       :: tw == self -> break                                               \
       :: else -> tp = tw; tw = next[tw]                                    \
       od                                                                   \
     };                                                                     \
     atomic {                                                               \
       if                                                                   \
       :: tw == NONE -> skip                                                \
       :: else -> TIMED_UNLINK(m, self); tact = TIMED_EXPIRED               \
       fi;                                                                  \
       tw = NONE;                                                           \
       tp = NONE                                                            \
     }                                                                      \
  :: else -> skip                                                           \
  fi
#define TIMED_LOOK(m, self, test)                                           \
  if                                                                        \
  :: tact == TIMED_EXPIRED -> skip                                          \
  :: else -> MonTimedLook(m, self, test)                                    \
  fi
#else
#define TIMED_UNLINK_EARLY(m, self) skip
#define TIMED_LOOK(m, self, test) MonTimedLook(m, self, test)
#endif

#define MON_WAIT_TIMED_ON(m, self, L, res, test)                            \
  assert(mowner[m] == self + 1);                                            \
  saved = mdepth[m];                                                        \
  AssertNotOnStack(self);                                                   \
  MON_PUSH(m, self);                                                        \
  do                                                                        \
  :: levels = saved;                                                        \
     do                                                                     \
     :: levels > 1 -> MonExitOn(m, self); levels--                          \
     :: levels == 1 -> MonExitOn(m, self); asleep[self] = 1; break          \
     od;                                                                    \
SLEEP_LABEL(L):                                                             \
     if                                                                     \
     :: atomic { wake[self] == 1 -> wake[self] = 0; asleep[self] = 0; tres = 1 } \
     :: atomic { wake[self] == 0 && timeouts < TIMEOUTS ->                  \
                 timeouts++; asleep[self] = 0; tres = 0 }                   \
     :: atomic { wake[self] == 0 && dl != DL_NONE ->                        \
                 dl = DL_PASSED; asleep[self] = 0; tres = 0 }               \
     fi;                                                                    \
     TIMED_UNLINK_EARLY(m, self);                                           \
     levels = saved;                                                        \
     do                                                                     \
     :: levels > 0 -> MonEnterOn(m, self); levels--                         \
     :: else -> break                                                       \
     od;                                                                    \
     if                                                                     \
     :: tres -> res = WAIT_NOTIFIED; break                                  \
     :: else ->                                                             \
        TIMED_LOOK(m, self, test);                                          \
        if                                                                  \
        :: tact == TIMED_LATE ->                                            \
           TIMED_TAKE_LATE(self, L##_late); res = TIMED_LATE_RESULT; break  \
        :: tact == TIMED_LEAVE -> res = WAIT_OVERTAKEN; break               \
        :: tact == TIMED_EXPIRED -> res = WAIT_TIMED_OUT; break             \
        :: tact == TIMED_SLEEP_ON -> skip                                   \
        fi                                                                  \
     fi                                                                     \
  od;                                                                       \
  atomic {                                                                  \
    assert(mowner[m] == self + 1 && mdepth[m] == saved);                    \
    tres = 0; tact = 0; saved = 0                                           \
  };                                                                        \
  /* (W1): released or left, the caller is on no stack */                   \
  AssertNotOnStack(self)

/* Monitor::WaitTimed as the untimed fair waiters use it: the overtaken test and
 * no deadline (the caller's dl stays DL_NONE). */
#define MON_WAIT_UNLESS_OVERTAKEN_ON(m, self, L, res) MON_WAIT_TIMED_ON(m, self, L, res, 1)

/* Monitor::Notify: pop the newest waiter and clear its link (W2), then
 * KeepWake: if the buffer holds wakes of another monitor, or is full, raise
 * them all now, inside the hold; then keep the popped waiter's wake at the
 * end. Planted faults: MUTANT_DROP_WHEN_FULL forgets a full buffer instead
 * of raising it, MUTANT_DROP_OTHER_MONITOR forgets the wakes kept from
 * another monitor instead of raising them. */
inline MonNotifyOn(m, self) {
  assert(mowner[m] == self + 1);
  atomic {
    if
    :: mhead[m] != NONE ->
       nw = mhead[m];
       mhead[m] = next[nw];
       next[nw] = NONE;
#ifdef GHOST_POPS
       assert(!popped[nw]);  /* one pop per sleep */
       popped[nw] = 1;
#endif
       if
       :: kmon[self] != NONE && kmon[self] != m -> kr = 1
       :: kcount[self] == KEPT -> kr = 1
       :: else -> kr = 0
       fi
    :: else -> nw = NONE; kr = 0
    fi
  };
  if
  :: nw == NONE -> skip
  :: else ->
     if
     :: kr ->
        kr = 0;
#ifdef MUTANT_DROP_WHEN_FULL
        if
        :: kmon[self] == m ->
           d_step {
             ki = 0;
             do
             :: ki < KEPT -> kept[self * KEPT + ki] = NONE; ki++
             :: else -> ki = 0; break
             od;
             kcount[self] = 0;
             kmon[self] = NONE
           }
        :: else -> RaiseKept(self)
        fi
#elif defined(MUTANT_DROP_OTHER_MONITOR)
        if
        :: kmon[self] != m ->
           d_step {
             ki = 0;
             do
             :: ki < KEPT -> kept[self * KEPT + ki] = NONE; ki++
             :: else -> ki = 0; break
             od;
             kcount[self] = 0;
             kmon[self] = NONE
           }
        :: else -> RaiseKept(self)
        fi
#else
        RaiseKept(self)
#endif
     :: else -> skip
     fi;
     atomic {
       kmon[self] = m;
       kept[self * KEPT + kcount[self]] = nw;
       kcount[self]++;
       nw = NONE
     }
  fi
}

/* Monitor::NotifyAll: Notify until the stack is empty. */
inline MonNotifyAllOn(m, self) {
  do
  :: mhead[m] != NONE -> MonNotifyOn(m, self)
  :: else -> break
  od
}

/* Monitor::Notify and NotifyAll by a thread that does not hold the monitor
 * (the habit of notifying after leaving the lock): the call enters the
 * monitor, notifies as the holder would, and leaves it, so the wakes it keeps
 * are raised by that Exit. MUTANT_NOTIFY_WITHOUT_LOCK is what the monitor did
 * before: pop without the lock and keep the wake for a monitor the caller
 * never leaves, so it is never raised. */
inline MonNotifyOutsideOn(m, self, all) {
  assert(mowner[m] != self + 1);
#ifdef MUTANT_NOTIFY_WITHOUT_LOCK
  atomic {
    if
    :: mhead[m] != NONE ->
       nw = mhead[m];
       mhead[m] = next[nw];
       next[nw] = NONE;
       kmon[self] = m;
       kept[self * KEPT + kcount[self]] = nw;
       kcount[self]++;
       nw = NONE
    :: else -> skip
    fi
  }
#else
  MonEnterOn(m, self);
  if
  :: all -> MonNotifyAllOn(m, self)
  :: else -> MonNotifyOn(m, self)
  fi;
  MonExitOn(m, self)
#endif
}

/* Monitor 0, which the primitives' models use. */
#define MonEnter(self) MonEnterOn(0, self)
#define MonExit(self) MonExitOn(0, self)
#define MonNotify(self) MonNotifyOn(0, self)
#define MonNotifyAll(self) MonNotifyAllOn(0, self)
#define MonNotifyOutside(self, all) MonNotifyOutsideOn(0, self, all)
#define MON_WAIT(self, L) MON_WAIT_ON(0, self, L)
#define MON_WAIT_UNLESS_OVERTAKEN(self, L, res) MON_WAIT_UNLESS_OVERTAKEN_ON(0, self, L, res)
#define MON_WAIT_TIMED(self, L, res, test) MON_WAIT_TIMED_ON(0, self, L, res, test)

/* Locals every thread of a model declares. */
#define MONITOR_LOCALS byte saved, levels, nw = NONE, sw, kw = NONE, kn, ki, mi; bit kr

