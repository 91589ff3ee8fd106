/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The Linux backend's recursive lock (RecursiveLockEnter and RecursiveLockLeave in
 * src/platform/linux/queued_lock.cpp and queued_lock_contended.cpp; the
 * protocol's table and invariants in queued_lock.h): a state word with four bits, a
 * queue of sleeping waiters, an owner and a depth. N threads each take the
 * lock ROUNDS times, one or two levels deep as the checker chooses; the
 * first TIMED threads (default 0) take the first level with
 * RecursiveLockEnterUntil, each call with a deadline of its own, and go on
 * to their next round without the lock when it returns false.
 *
 * The protocol, as modelled:
 * - state bits: held (kHeld), queued (kQueued: the queue is not empty),
 *   woken (kWoken: a waiter that a Leave took out of the queue has not yet
 *   re-tested) and qlock (kQueueLocked: a thread is changing the queue).
 *   The queue is a circular list through each thread's parking record
 *   (Parker::mNext), `tail` the newest waiter and its successor the oldest;
 *   each record has its own futex word (mSignal).
 * - Enter by the owner counts a level. Otherwise fetch_or(held); if it was
 *   held, EnterContended: a spin by one thread at a time (the one that turns
 *   mSpinner from 0 to 1; skipped on one CPU), which takes the lock when
 *   free and, for a fresh waiter, stops once the queue is not empty; then a
 *   loop: TryTake (set held if clear, clearing woken if this thread was
 *   woken); else QueueAndSleep: take qlock (spinning), reset the own signal,
 *   append the own record, then in one compare-exchange that sees the lock
 *   still held set queued, clear woken if woken and release qlock, and sleep
 *   on the own signal until it is 1. If the lock was free instead, take the
 *   record out again and release qlock clearing queued if the queue is now
 *   empty and woken if woken (a separate step after the test), and go for
 *   the lock again. A thread that slept is woken: it spins for the lock
 *   (longer, and regardless of the queue; skipped on one CPU), and loops.
 * - Leave at depth 1 clears the owner and subtracts held; if the old word
 *   had queued and not woken, WakeOldest: unless the word shows (queued,
 *   woken, held) != (1, 0, 0), wait for qlock to be free and take it; take
 *   the oldest out of the queue; release qlock setting woken and clearing
 *   queued if the queue is now empty; store 1 in the oldest's signal; and
 *   FUTEX_WAKE it.
 * - RecursiveLockEnterUntil: as Enter, with a deadline. The sleep's
 *   FUTEX_WAIT may time out once the deadline has passed; then the waiter
 *   takes qlock and reads its signal: 1 -> a Leave took it out of the queue
 *   and set woken for it, and the sleep counts as woken; 0 -> it takes its
 *   record out of the queue (predecessor walk, tail moved back if it was the
 *   tail, queued cleared if the queue is now empty), releases qlock and
 *   returns false. A woken waiter whose TryTake fails once the deadline has
 *   passed clears woken, calls WakeOldest and returns false. The deadline's
 *   passing is an event the checker places: at any moment a timed sleeper is
 *   in FUTEX_WAIT, or at the test after a failed TryTake of a woken waiter;
 *   once passed it stays passed.
 *
 * What is abstracted, and why that is sound:
 * - Steps that touch only what qlock guards (the queue links, the tail, the
 *   own signal before the record is queued) are grouped with the qlock step
 *   next to them: no other thread reads them without qlock.
 * - A load and a compare-exchange are one step on the word as it is then, as
 *   in lock.pml; the spin is its first load plus any later moment, and may
 *   stop at any moment (the C++ stops after a bound): every bound and every
 *   timing is covered. Leave's fetch_sub of the held bit clears it alone,
 *   since the leaver holds the lock: one step that clears held and reads the
 *   rest. mSpinner's load and exchange are one
 *   test-and-set: a thread that sees 1 does what one that fails does, and
 *   the checker may always choose no spin.
 * - FUTEX_WAIT on the own signal sleeps only while it holds 0 and may return
 *   without a wake (at most SPURIOUS times in a run); FUTEX_WAKE wakes the
 *   record's thread if it sleeps there. A FUTEX_WAKE that arrives after its
 *   thread has returned and queued again is part of the search: it is a
 *   return without a wake.
 *
 * Properties:
 * - mutual exclusion, and the owner field names the holder;
 * - at most one thread spins at a time (the first spin);
 * - WakeOldest finds somebody in the queue whenever queued is set, and a
 *   timed-out waiter that takes its record out finds it in the queue;
 * - no lost wake (the watcher): never does every thread that has not
 *   finished sleep in FUTEX_WAIT with nobody about to wake it;
 * - every thread returns (no invalid end state): no waiter is left asleep;
 * - a RecursiveLockEnterUntil that returns false does not own the lock, its
 *   record is out of the queue, and no woken bit set for it is left (ghost
 *   wokenFor: the thread the set woken bit was set for);
 * - at the end the word is 0 and the queue empty.
 * Planted faults: MUTANT_NO_WAKE (WakeOldest stores the signal without
 * FUTEX_WAKE), MUTANT_QUEUE_AFTER_TEST (queued set by a separate step after
 * the load that saw the lock held), MUTANT_WOKEN_NEVER_CLEARED (a woken
 * waiter leaves woken set), MUTANT_TIMED_OUT_KEEPS_WOKEN (a timed-out waiter
 * that a Leave took out of the queue meanwhile returns false with the woken
 * bit set for it), MUTANT_TIMEOUT_TRUSTS_SIGNAL (a timed-out waiter takes
 * a signal of 0 for "still queued", which it is not between a Leave's
 * UnlockQueue and its store of the signal), MUTANT_GIVE_UP_KEEPS_WOKEN and
 * MUTANT_GIVE_UP_NO_WAKE (a woken waiter that gives up leaves woken set, or
 * clears it and wakes nobody).
 */
#ifndef N
#define N 3
#endif
#ifndef ROUNDS
#define ROUNDS 2
#endif
#ifndef SPURIOUS
#define SPURIOUS 1
#endif
#ifndef TIMED
#define TIMED 0
#endif
#define NOBODY 255
#define DL_NONE 0
#define DL_AHEAD 1
#define DL_PASSED 2
#define Q_FREE 0
#define Q_WOKEN 1
#define Q_TIMED_OUT 2

bit held, queued, woken, qlock;   /* mState's kHeld, kQueued, kWoken, kQueueLocked */
byte tail = NOBODY;               /* mTail */
byte qnext[N] = NOBODY;           /* each thread's Parker::mNext */
bit signal[N];                    /* each thread's Parker::mSignal */
bit inKernel[N];                  /* thread i sleeps in FUTEX_WAIT on its signal */
byte owner = NOBODY;              /* mOwner */
byte depth = 0;                   /* mDepth */
bit spinner;                      /* mSpinner */
byte spinners = 0;                /* ghost: threads in the first spin */
byte inside = 0;                  /* ghost: threads holding the lock */
byte finished = 0;                /* ghost: threads done */
bit fin[N];                       /* ghost: thread i is done */
byte wokenFor = NOBODY;           /* ghost: whom the set kWoken was set for */
byte spurious = 0;

#ifdef MUTANT_WOKEN_NEVER_CLEARED
#define CLEAR_WOKEN(w) skip
#else
#define CLEAR_WOKEN(w) if :: w -> woken = 0; wokenFor = NOBODY :: else -> skip fi
#endif

/* TryTake as one step: set held if clear, clearing woken if `w`. */
#define TRY_TAKE(w) if :: !held -> held = 1; CLEAR_WOKEN(w); took = 1 :: else -> skip fi

/* SpinForLock(w): the first load, then any later moment. */
inline SpinForLock(w) {
  atomic {
    if
    :: !held -> held = 1; CLEAR_WOKEN(w); took = 1
    :: held && !w && queued -> skip
    :: else -> spinning = 1
    fi
  };
  do
  :: atomic { spinning && !held -> held = 1; CLEAR_WOKEN(w); took = 1; spinning = 0 }
  :: spinning -> spinning = 0  /* the spin runs out */
  :: else -> break
  od
}

/* The time-out of QueueAndSleepUntil: take the queue lock, then look for the
 * record in the queue (a walk from the tail). Still there: take it out (the
 * walk to its predecessor; the tail moves back if it was the tail; kQueued
 * cleared if the queue is now empty) and the call times out. Gone: a Leave
 * took it out of the queue and set kWoken for it, and its signal comes as
 * soon as that Leave lets the queue lock go (WakeOldest stores it after
 * UnlockQueue), so the sleep counts as woken: let the queue lock go, wait for
 * the signal without a deadline. The signal alone does not tell: it is still
 * 0 between the Leave's UnlockQueue and its store. The walk asserts that the
 * queue stays consistent. MUTANT_TIMED_OUT_KEEPS_WOKEN times out also when
 * the record is gone, leaving the kWoken that was set for it;
 * MUTANT_TIMEOUT_TRUSTS_SIGNAL decides by the signal alone (and walks to a
 * record that is no longer there). */
inline TimedOutInQueue(self) {
  atomic { !qlock -> qlock = 1 };
  atomic {
    /* IsQueued: walk the circular list from the tail */
    found = 0;
#ifdef MUTANT_TIMEOUT_TRUSTS_SIGNAL
    if :: signal[self] == 0 -> found = 1 :: else -> skip fi;
#else
    if
    :: tail == NOBODY -> skip
    :: else ->
       pred = tail;
       do
       :: pred == self -> found = 1; break
       :: else ->
          pred = qnext[pred];
          if :: pred == tail -> break :: else -> skip fi
       od
    fi;
#endif
    pred = NOBODY;
    if
    :: !found ->
#ifdef MUTANT_TIMED_OUT_KEEPS_WOKEN
       slept = Q_TIMED_OUT;
#else
       slept = Q_WOKEN;
#endif
       qlock = 0
    :: else ->
       /* in the queue: the walk from the tail comes back to this record */
       assert(tail != NOBODY);
       pred = tail;
       do
       :: qnext[pred] == self -> break
       :: else -> pred = qnext[pred]; assert(pred != tail)
       od;
       if
       :: pred == self -> tail = NOBODY  /* alone in the queue */
       :: else ->
          qnext[pred] = qnext[self];
          if :: tail == self -> tail = pred :: else -> skip fi
       fi;
       qnext[self] = NOBODY;
       pred = NOBODY;
       slept = Q_TIMED_OUT;
       unq = 1
    fi;
    found = 0
  };
  /* UnlockQueue(0, empty ? kQueued : 0) after the unlink */
  if
  :: unq -> atomic { if :: tail == NOBODY -> queued = 0 :: else -> skip fi; qlock = 0; unq = 0 }
  :: else -> skip
  fi;
#ifndef MUTANT_TIMED_OUT_KEEPS_WOKEN
  /* gone from the queue: the signal is on its way */
  if :: slept == Q_WOKEN -> signal[self] == 1 :: else -> skip fi
#endif
}

inline QueueAndSleep(self) {
  /* LockQueue, then (guarded by qlock) reset the signal and append */
  atomic {
    !qlock -> qlock = 1;
    signal[self] = 0;
    if
    :: tail == NOBODY -> qnext[self] = self
    :: else -> qnext[self] = qnext[tail]; qnext[tail] = self
    fi;
    tail = self
  };
  /* publish in the step that sees the lock still held, or undo */
#ifdef MUTANT_QUEUE_AFTER_TEST
  if
  :: held -> atomic { queued = 1; CLEAR_WOKEN(wk); qlock = 0; slept = Q_WOKEN }
  :: !held -> slept = Q_FREE
  fi;
#else
  atomic {
    if
    :: held -> queued = 1; CLEAR_WOKEN(wk); qlock = 0; slept = Q_WOKEN
    :: else -> slept = Q_FREE
    fi
  };
#endif
  if
  :: slept ->
     /* sleep on the own signal; with a deadline (QueueAndSleepUntil) the
      * FUTEX_WAIT may time out while it sleeps, once the deadline passes */
     do
     :: signal[self] == 1 -> break
     :: else ->
        atomic { if :: signal[self] == 0 -> inKernel[self] = 1 :: else -> skip fi };
        if
        :: inKernel[self] == 0 -> skip
        :: spurious < SPURIOUS -> atomic { spurious++; inKernel[self] = 0 }
        :: atomic { inKernel[self] == 1 && dl != DL_NONE -> dl = DL_PASSED; inKernel[self] = 0 };
           TimedOutInQueue(self);
           break
        fi
     od
  :: else ->
     /* free: take the own record (the newest) out again, then UnlockQueue */
     atomic {
       if
       :: qnext[self] == self -> tail = NOBODY
       :: else ->
          pred = qnext[self];
          do
          :: qnext[pred] == self -> break
          :: else -> pred = qnext[pred]
          od;
          qnext[pred] = qnext[self];
          tail = pred;
          pred = NOBODY
       fi;
       qnext[self] = NOBODY
     };
     atomic {
       if :: tail == NOBODY -> queued = 0 :: else -> skip fi;
       CLEAR_WOKEN(wk);
       qlock = 0
     }
  fi
}

inline WakeOldest() {
  do
  :: atomic { !(queued && !woken && !held) -> locked = 0; break }
  :: atomic { queued && !woken && !held && !qlock -> qlock = 1; locked = 1; break }
  od;
  if
  :: locked ->
     atomic {
       assert(tail != NOBODY);
       oldest = qnext[tail];
       if
       :: oldest == tail -> tail = NOBODY
       :: else -> qnext[tail] = qnext[oldest]
       fi;
       qnext[oldest] = NOBODY;
       /* UnlockQueue(kWoken, empty ? kQueued : 0) */
       woken = 1;
       wokenFor = oldest;
       if :: tail == NOBODY -> queued = 0 :: else -> skip fi;
       qlock = 0;
       locked = 0
     };
     signal[oldest] = 1;
#ifndef MUTANT_NO_WAKE
     inKernel[oldest] = 0;  /* FUTEX_WAKE of the oldest's signal */
#endif
     oldest = NOBODY
  :: else -> skip
  fi
}

/* Enter, or with `dl` set RecursiveLockEnterUntil: the same path, with
 * the sleep timed (QueueAndSleepUntil) and two ways out with the lock not
 * taken (`gaveup`): the timed sleep times out (the record is out of the
 * queue again, and this thread holds no kWoken: queueing cleared it), or a
 * woken thread's TryTake fails once the deadline has passed: it clears
 * kWoken and wakes the oldest in its place (WakeOldest itself returns unless
 * (queued, woken, held) == (1, 0, 0)). MUTANT_GIVE_UP_KEEPS_WOKEN leaves
 * kWoken set there, MUTANT_GIVE_UP_NO_WAKE clears it and wakes nobody. */
inline Enter(self) {
  if
  :: owner == self -> depth++
  :: else ->
     atomic { took = !held; held = 1 };
     if
     :: took -> skip
     :: else ->
        /* EnterContended: the first spin, one thread at a time */
        if
        :: skip
        :: atomic { spinner == 0 -> spinner = 1; spinners++; assert(spinners == 1) };
           SpinForLock(0);
           atomic { spinners--; spinner = 0 }
        fi;
        wk = 0;
        do
        :: took -> break
        :: else ->
           atomic { TRY_TAKE(wk) };
           if
           :: took -> break
           :: !took && wk && dl != DL_NONE ->
              /* woken, the lock taken again, the deadline passed: give up */
              dl = DL_PASSED;
#ifndef MUTANT_GIVE_UP_KEEPS_WOKEN
              atomic { CLEAR_WOKEN(wk) };
#endif
#ifndef MUTANT_GIVE_UP_NO_WAKE
              WakeOldest();
#endif
              gaveup = 1;
              break
           :: !took && !(wk && dl == DL_PASSED) ->
              QueueAndSleep(self);
              if
              :: slept == Q_WOKEN ->
                 wk = 1;
                 if :: skip :: SpinForLock(1) fi
              :: slept == Q_FREE -> wk = 0
              :: slept == Q_TIMED_OUT -> wk = 0; gaveup = 1
              fi;
              slept = 0;
              if :: gaveup -> break :: else -> skip fi
           fi
        od;
        wk = 0
     fi;
     if
     :: gaveup -> skip
     :: else -> atomic { took = 0; owner = self; depth = 1 }
     fi
  fi
}

inline Leave(self) {
  assert(owner == self);
  if
  :: depth > 1 -> depth--
  :: else ->
     /* depth stays at 1: only a holder reads it, and the next one sets it */
     owner = NOBODY;
     atomic { go = (queued && !woken); held = 0 };
     if
     :: go -> go = 0; WakeOldest()
     :: else -> skip
     fi
  fi
}

proctype Thread(byte self) {
  byte round = 0, levels, pred = NOBODY, oldest = NOBODY, slept, dl;
  bit took, wk, spinning, go, locked, unq, gaveup, found;
  do
  :: round < ROUNDS ->
     if :: levels = 1 :: levels = 2 fi;
     /* the first TIMED threads take the first level with
      * RecursiveLockEnterUntil, a deadline of its own per call */
     if :: self < TIMED -> dl = DL_AHEAD :: else -> skip fi;
     Enter(self);
     dl = DL_NONE;
     if
     :: gaveup ->
        /* false: not the owner, out of the queue, and no kWoken set for it */
        atomic {
          assert(owner != self && qnext[self] == NOBODY && !(woken && wokenFor == self));
          pred = tail;
          do
          :: pred == NOBODY -> break
          :: else -> assert(pred != self); pred = qnext[pred]; if :: pred == tail -> break :: else -> skip fi
          od;
          pred = NOBODY;
          gaveup = 0
        }
     :: else ->
        atomic { inside++; assert(inside == 1 && owner == self) };
        if :: levels == 2 -> Enter(self); Leave(self) :: else -> skip fi;
        inside--;
        Leave(self)
     fi;
     round++
  :: else -> break
  od;
  atomic { finished++; fin[self] = 1 }
}

/* No lost wake: once every thread that has not finished sleeps in
 * FUTEX_WAIT with nobody about to wake it, nobody can move (but by a
 * spurious return or a time-out, which a lost wake must not rely on). */
#define QUIET_AT(i) (fin[i] || inKernel[i])
#if N == 2
#define QUIET (QUIET_AT(0) && QUIET_AT(1))
#elif N == 3
#define QUIET (QUIET_AT(0) && QUIET_AT(1) && QUIET_AT(2))
#elif N == 4
#define QUIET (QUIET_AT(0) && QUIET_AT(1) && QUIET_AT(2) && QUIET_AT(3))
#else
#error "the model is written for 2 to 4 threads"
#endif

active proctype Watcher() {
end_watch:
  atomic { QUIET && finished < N -> assert(false) }
}

init {
  byte i;
  atomic { for (i : 0 .. N - 1) { run Thread(i) } }
  (finished == N) ->
  assert(!held && !queued && !woken && !qlock && tail == NOBODY && owner == NOBODY)
}
