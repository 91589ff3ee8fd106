/*
 * QzLightThread::ReadWriteLock (src/sync/read_write_lock.cpp, on the slow
 * path it shares with Lock and Semaphore, MonitorSlowPath in
 * src/sync/slow_path.h) on the monitor model. Each of N threads makes ROUNDS requests, each one a read or a write
 * as the checker chooses (see `first`), so every mix of readers and writers
 * is explored. The first TIMED threads (default 0) make their requests with
 * GetReaderFor and GetWriterFor, each call with a deadline of its own, and
 * go on to their next round without the lock when the call returns false.
 * MAXR stands for the share limit (2^31 - 1 in the C++); it is set to 2 so
 * that a reader waiting at the limit, and the wake of all when a share at the
 * limit is given back, are part of the search.
 *
 * The word mReadersAndWriter is modelled field for field: readers (bits
 * 32-63), writer (kWriter), parked (kParked) and kwoken (kWoken).
 * - GetReader: one fetch_add of a share; if the old word had no writer and
 *   fewer than MAXR shares, the share is granted. Otherwise the share was
 *   never granted: the reader gives it back as a PutReader does (GiveBackShare,
 *   with its wakes) and goes to the contended path. So the count may hold
 *   such passing shares beside a writer, or above MAXR, for a moment.
 *   GetWriter: the fast path loads the word and, if it is free, sets writer
 *   with one strong compare-exchange; a compare-exchange that fails because
 *   the word changed in between goes to the contended path, which the model
 *   allows whenever the lock was free at the load.
 * - GetContended (MonitorSlowPath::Acquire with the plain Wait, since these
 *   rules keep no wake count), as Lock's (see lock.pml): the spin outside
 *   the monitor (skipped on one CPU; a fresh thread stops at once if its first load
 *   finds the lock taken and parked set; a woken one spins regardless), then
 *   under the monitor: may take -> take, clearing kwoken if this thread was
 *   woken; else set parked (and clear kwoken if woken) in the
 *   compare-exchange that saw it taken, and a plain Wait; then woken := 1,
 *   leave the monitor, spin eagerly, loop.
 * - GetReaderFor, GetWriterFor: as GetReader and GetWriter, with a deadline;
 *   the wait is the monitor's timed wait without an overtaken test
 *   (monitor.pml). Notified: as above; timed out (off the stack already):
 *   woken := 0, and the re-test loop once more in the same hold. A load in
 *   the re-test loop that finds the lock taken once the deadline has passed
 *   gives up (GiveUp below) and returns false, instead of parking.
 * - PutReader (GiveBackShare): take one share off (ignored when none is
 *   out); if parked: the old count was MAXR or more -> WakeAll; else the new
 *   count is 0 and kwoken is clear -> WakeNewest. PutWriter: clear writer;
 *   if parked -> WakeAll.
 * - WakeNewest (MonitorSlowPath::WakeNewest), under the monitor: stop
 *   unless (parked, kwoken) == (1, 0)
 *   and the lock is free; Notify if the stack is not empty, set kwoken if
 *   somebody was popped, clear parked if the stack is now empty. WakeAll,
 *   under the monitor: NotifyAll, clear parked, set kwoken if somebody was
 *   popped.
 *
 * What is abstracted, and why that is sound: as in lock.pml (the monitor
 * model, a load and a compare-exchange as one step on the word as it is
 * then, the spin as its first load plus any later moment). The ghost counts
 * of holders change in the very steps that take and give back, and each
 * take checks exclusion, so every overlap is caught where it begins.
 *
 * Properties:
 * - a writer is never beside another holder; a reader never beside a writer;
 * - once nobody can move without a wake, nobody is asleep: every holder gives
 *   back what it took, so a sleeper then is a lost wake-up (the watcher);
 *   without END_AT_SLEEP every thread must return;
 * - once quiet, parked only with somebody on the stack, and kwoken clear;
 * - at the end the lock is free and the stack empty;
 * - a timed call that returns false holds no share and no writer bit of its
 *   own, is on no stack with a null link, and no wake is on its way to it
 *   (AssertNoWakeComing); the flags it leaves are checked by the quiet state;
 * - the monitor's own assertions.
 *
 * Planted faults: MUTANT_LAST_READER_WAKES_NOBODY, MUTANT_WRITER_IGNORES_READERS,
 * MUTANT_FAILED_READER_KEEPS_SHARE (a reader that finds a writer in goes on
 * to wait without giving its passing share back),
 * MUTANT_PARK_AFTER_TEST (parked set by a separate step after the one that
 * saw the lock taken), MUTANT_WOKEN_WITHOUT_POP (WakeNewest and WakeAll set
 * kwoken also when nobody was popped), MUTANT_WOKEN_NEVER_CLEARED,
 * MUTANT_GIVE_UP_WAKES_NOBODY (a timed call that gives up clears kwoken and
 * passes the wake on to nobody).
 */
#ifndef N
#define N 3
#endif
#ifndef ROUNDS
#define ROUNDS 2
#endif
#ifndef MAXR
#define MAXR 2
#endif
#ifndef TIMED
#define TIMED 0
#endif
/* The timed waits here have no overtaken test, and so no look time-outs. */
#ifndef TIMEOUTS
#define TIMEOUTS 0
#endif

#include "monitor.pml"

byte readers = 0;        /* the shares in bits 32-63 */
bit writer;              /* kWriter */
bit parked;              /* kParked */
bit kwoken;              /* kWoken */
/* Each thread's first request (1 a write), chosen at the start; the later
 * ones are chosen as they come. The threads of each group (the first TIMED
 * ones, the others) differ only in their ids, and every property is the
 * same for any renaming within a group, so each group's first requests are
 * chosen in one canonical order (the readers first), which reaches every
 * run up to such renaming. */
bit first[N];
byte rin = 0;            /* ghost: readers granted a share and not yet back */
byte win = 0;            /* ghost: writers granted the lock and not yet back */

#ifdef MUTANT_WOKEN_NEVER_CLEARED
#define CLEAR_WOKEN skip
#else
#define CLEAR_WOKEN if :: woken -> kwoken = 0 :: else -> skip fi
#endif
#ifdef MUTANT_WOKEN_WITHOUT_POP
#define SET_WOKEN kwoken = 1
#else
#define SET_WOKEN if :: woke -> kwoken = 1 :: else -> skip fi
#endif

/* What the caller may take, and the take (clearing kwoken if woken). */
#ifdef MUTANT_WRITER_IGNORES_READERS
#define MAY_TAKE (wantWrite -> !writer : (!writer && readers < MAXR))
#else
#define MAY_TAKE (wantWrite -> (!writer && readers == 0) : (!writer && readers < MAXR))
#endif
/* The ghost counts of holders change in the steps that take and give back,
 * and every take checks exclusion: a writer finds nobody in, a reader no
 * writer. */
#define TAKE                                                                \
  if                                                                        \
  :: wantWrite -> writer = 1; win++; assert(win == 1 && rin == 0)           \
  :: else -> readers++; rin++; assert(win == 0)                             \
  fi;                                                                       \
  CLEAR_WOKEN; took = 1

inline WakeNewest(self) {
  MonEnter(self);
  atomic {
    go = (parked && !kwoken && readers == 0 && !writer);
    woke = (go && head != NONE)
  };
  if
  :: go ->
     if :: woke -> MonNotify(self) :: else -> skip fi;
     atomic {
       if :: head == NONE -> parked = 0 :: else -> skip fi;
       SET_WOKEN
     }
  :: else -> skip
  fi;
  atomic { go = 0; woke = 0 };
  MonExit(self)
}

inline WakeAll(self) {
  MonEnter(self);
  woke = (head != NONE);
  MonNotifyAll(self);
  atomic { parked = 0; SET_WOKEN; woke = 0 };
  MonExit(self)
}

/* GiveBackShare: the PutReader step and its wakes. */
inline GiveBackShare(self, held) {
  atomic {
    if
    :: readers == 0 -> act = 0  /* no share out: ignored */
    :: else ->
       readers--;
       if :: held -> rin--; took = 0 :: else -> skip fi;
       if
       :: parked && readers + 1 >= MAXR -> act = 2
#ifndef MUTANT_LAST_READER_WAKES_NOBODY
       :: parked && readers + 1 < MAXR && readers == 0 && !kwoken -> act = 1
#endif
       :: else -> act = 0
       fi
    fi
  };
  if
  :: act == 2 -> act = 0; WakeAll(self)
  :: act == 1 -> act = 0; WakeNewest(self)
  :: else -> skip
  fi
}

/* MonitorSlowPath::GiveUp for ReadWriteLock, with the monitor held: the
 * compare-exchange gives the word back as it is then (the caller holds no
 * share of its own: a reader's passing share went back before the slow path)
 * and clears kwoken if this thread was woken; then, if that word shows
 * (parked, kwoken) == (1, 0), no writer in and somebody on the stack, the
 * wake a give-back skipped for this thread is given to all, as WakeAll
 * does: NotifyAll and Mark. With nobody to wake and the stack empty, parked
 * is cleared. MUTANT_GIVE_UP_WAKES_NOBODY clears kwoken and never wakes. */
inline GiveUp(self) {
  atomic {
    CLEAR_WOKEN;
#ifdef MUTANT_GIVE_UP_WAKES_NOBODY
    go = 0;
#else
    go = (parked && !kwoken && !writer && head != NONE);
#endif
    woke = (head == NONE)  /* here: nobody to wake, Mark clears parked */
  };
  if
  :: go ->
     MonNotifyAll(self);
     atomic { parked = 0; kwoken = 1 }
  :: !go && woke -> atomic { parked = 0 }
  :: else -> skip
  fi;
  atomic { go = 0; woke = 0 }
}

proctype Thread(byte self) {
  MONITOR_LOCALS;
  TIMED_LOCALS;
  byte round = 0, act, r;
  bit wantWrite, took, woken, eager, spinning, go, woke, gaveup;
  do
  :: round < ROUNDS ->
     if
     :: round == 0 -> atomic { wantWrite = first[self]; first[self] = 0 }
     :: round > 0 -> if :: wantWrite = 0 :: wantWrite = 1 fi
     fi;
     /* GetReaderFor and GetWriterFor by the first TIMED threads (a deadline
      * of its own per call), GetReader and GetWriter by the others */
     if :: self < TIMED -> dl = DL_AHEAD :: else -> skip fi;
     /* the fast path */
     if
     :: !wantWrite ->
        /* GetReader: fetch_add, granted if the old word allowed it */
        atomic {
          took = (!writer && readers < MAXR);
          readers++;
          if :: took -> rin++; assert(win == 0) :: else -> skip fi
        };
        if
        :: took -> skip
        :: else ->
#ifdef MUTANT_FAILED_READER_KEEPS_SHARE
           skip
#else
           GiveBackShare(self, 0)
#endif
        fi
     :: wantWrite ->
        if
        :: atomic { MAY_TAKE -> TAKE }
        :: skip  /* GetWriter's load saw it taken, or its CAS failed */
        fi
     fi;
     if
     :: took -> skip
     :: else ->
        /* GetContended */
        do
        :: if
           :: skip /* one CPU, or the spin stops at once */
           :: atomic {
                if
                :: MAY_TAKE -> TAKE
                :: !MAY_TAKE && parked && !eager -> skip
                :: else -> spinning = 1
                fi
              };
              do
              :: atomic { spinning && MAY_TAKE -> TAKE; spinning = 0 }
              :: spinning -> spinning = 0  /* the spin runs out */
              :: else -> break
              od
           fi;
           if
           :: took -> break
           :: else -> skip
           fi;
           MonEnter(self);
           do
           :: atomic { MAY_TAKE -> TAKE }; break
           :: /* the load saw it taken, and the deadline has passed */
              atomic { !MAY_TAKE && dl != DL_NONE -> dl = DL_PASSED };
              GiveUp(self);
              gaveup = 1;
              break
#ifdef MUTANT_PARK_AFTER_TEST
           :: !MAY_TAKE && dl != DL_PASSED -> atomic { parked = 1; CLEAR_WOKEN };
#else
           :: atomic { !MAY_TAKE && dl != DL_PASSED -> parked = 1; CLEAR_WOKEN };
#endif
              if
              :: dl == DL_NONE -> MON_WAIT(self, sleep); r = WAIT_NOTIFIED
              :: else -> MON_WAIT_TIMED(self, tsleep, r, 0)
              fi;
              if
              :: r == WAIT_TIMED_OUT -> woken = 0  /* once more, in this hold */
              :: else -> woken = 1; break
              fi
           od;
           MonExit(self);
           if
           :: took || gaveup -> break
           :: else -> eager = 1
           fi
        od;
        atomic { woken = 0; eager = 0; r = 0 }
     fi;
     if
     :: gaveup ->
        /* the timed call returned false: no share or writer bit of its own,
         * and no wake on its way to this thread */
        atomic { assert(!took); gaveup = 0 };
        AssertNoWakeComing(self)
     :: !gaveup && wantWrite ->
        /* PutWriter */
        atomic { go = parked; writer = 0; win--; took = 0 };
        if :: go -> go = 0; WakeAll(self) :: else -> skip fi
     :: else ->
        /* PutReader */
        GiveBackShare(self, 1)
     fi;
     atomic { wantWrite = 0; dl = DL_NONE; round++ }
  :: else -> break
  od;
  done[self] = 1
}

active proctype Watcher() {
end_watch:
  atomic {
    (QUIET && (ANY_ASLEEP || ALL_DONE)) ->
    assert(!ANY_ASLEEP);
    assert(!parked || head != NONE);
    assert(!kwoken);
    assert(!ALL_DONE || (readers == 0 && !writer && head == NONE))
  }
}

init {
  byte i;
  atomic {
    for (i : 0 .. N - 1) {
      if
      :: i > 0 && i != TIMED && first[i - 1] -> first[i] = 1
      :: else -> if :: first[i] = 0 :: first[i] = 1 fi
      fi
    }
    for (i : 0 .. N - 1) { run Thread(i) }
  }
}
