/*
 * The POSIX recursive lock (RecursiveLockEnter and RecursiveLockLeave in
 * src/platform/posix/platform_posix.cpp): a state word with four bits, a
 * queue of sleeping waiters, an owner and a depth. N threads each take the
 * lock ROUNDS times, one or two levels deep as the checker chooses.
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
 * - WakeOldest finds somebody in the queue whenever queued is set;
 * - every thread returns (no invalid end state): no waiter is left asleep;
 * - at the end the word is 0 and the queue empty.
 * Planted faults: MUTANT_NO_WAKE (WakeOldest stores the signal without
 * FUTEX_WAKE), MUTANT_QUEUE_AFTER_TEST (queued set by a separate step after
 * the load that saw the lock held), MUTANT_WOKEN_NEVER_CLEARED (a woken
 * waiter leaves woken set).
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
#define NOBODY 255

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
byte spurious = 0;

#ifdef MUTANT_WOKEN_NEVER_CLEARED
#define CLEAR_WOKEN(w) skip
#else
#define CLEAR_WOKEN(w) if :: w -> woken = 0 :: else -> skip fi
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
  :: held -> atomic { queued = 1; CLEAR_WOKEN(wk); qlock = 0; slept = 1 }
  :: !held -> slept = 0
  fi;
#else
  atomic {
    if
    :: held -> queued = 1; CLEAR_WOKEN(wk); qlock = 0; slept = 1
    :: else -> slept = 0
    fi
  };
#endif
  if
  :: slept ->
     /* sleep on the own signal */
     do
     :: signal[self] == 1 -> break
     :: else ->
        atomic { if :: signal[self] == 0 -> inKernel[self] = 1 :: else -> skip fi };
        if
        :: inKernel[self] == 0 -> skip
        :: spurious < SPURIOUS -> atomic { spurious++; inKernel[self] = 0 }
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
           :: else ->
              QueueAndSleep(self);
              if
              :: slept ->
                 slept = 0;
                 wk = 1;
                 if :: skip :: SpinForLock(1) fi
              :: else -> wk = 0
              fi
           fi
        od;
        wk = 0
     fi;
     atomic { took = 0; owner = self; depth = 1 }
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
  byte round = 0, levels, pred = NOBODY, oldest = NOBODY;
  bit took, wk, slept, spinning, go, locked;
  do
  :: round < ROUNDS ->
     if :: levels = 1 :: levels = 2 fi;
     Enter(self);
     atomic { inside++; assert(inside == 1 && owner == self) };
     if :: levels == 2 -> Enter(self); Leave(self) :: else -> skip fi;
     inside--;
     Leave(self);
     round++
  :: else -> break
  od;
  finished++
}

init {
  byte i;
  atomic { for (i : 0 .. N - 1) { run Thread(i) } }
  (finished == N) ->
  assert(!held && !queued && !woken && !qlock && tail == NOBODY && owner == NOBODY)
}
