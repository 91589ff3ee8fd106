/* SPDX-License-Identifier: Apache-2.0 */
/*
 * QzLightThread::ReadWriteLock (src/sync/read_write_lock.cpp) on the slow
 * path it shares with Lock and Semaphore (slow_path.pml, MonitorSlowPath in
 * src/sync/slow_path.h). Each of N threads makes ROUNDS requests, each one
 * a read or a write as the checker chooses (see `first`), so every mix of
 * readers and writers is explored. The first TIMED threads (default 0) make
 * their requests with GetReaderFor and GetWriterFor, each call with a
 * deadline of its own, and go on to their next round without the lock when
 * the call returns false. MAXR stands for the share limit (2^31 - 1 in the
 * C++); it is set to 2 so that a reader waiting at the limit, and the wake
 * of all when a share at the limit is given back, are part of the search.
 *
 * The word mReadersAndWriter is modelled field for field: readers (bits
 * 32-63) and writer (kWriter) here, parked and kwoken in slow_path.pml.
 * - GetReader: one fetch_add of a share; if the old word had no writer and
 *   fewer than MAXR shares, the share is granted. Otherwise the share was
 *   never granted: the reader gives it back as a PutReader does (GiveBackShare,
 *   with its wakes) and goes to the contended path. So the count may hold
 *   such passing shares beside a writer, or above MAXR, for a moment.
 *   GetWriter: the fast path loads the word and, if it is free, sets writer
 *   with one strong compare-exchange; a compare-exchange that fails because
 *   the word changed in between goes to the contended path, which the model
 *   allows whenever the lock was free at the load.
 * - GetContended: MonitorSlowPath::Acquire (SpAcquire) with the read-write
 *   lock's rules: a writer may take while nobody holds the lock, a reader
 *   while no writer does and fewer than MAXR shares are out; a park takes
 *   nothing besides; a caller that gives up gives nothing back and wakes
 *   all (readers and writers may wait). These rules keep no wake count, so
 *   the wait is the plain Wait, or with a deadline the monitor's timed wait
 *   without an overtaken test (monitor.pml).
 * - GetReaderFor, GetWriterFor: as GetReader and GetWriter, with a deadline.
 * - PutReader (GiveBackShare): take one share off (ignored when none is
 *   out); if parked: the old count was MAXR or more -> WakeAll; else the new
 *   count is 0 and kwoken is clear -> WakeNewest. PutWriter: clear writer;
 *   if parked -> WakeAll.
 * - WakeNewest: MonitorSlowPath::WakeNewest with "readers or a writer in"
 *   as the reason to skip. WakeAll: MonitorSlowPath::WakeAll.
 *
 * What is abstracted, and why that is sound: as in slow_path.pml. The ghost
 * counts of holders change in the very steps that take and give back, and
 * each take checks exclusion, so every overlap is caught where it begins.
 *
 * Properties:
 * - a writer is never beside another holder; a reader never beside a writer;
 * - once nobody can move without a wake, nobody is asleep: every holder gives
 *   back what it took, so a sleeper then is a lost wake-up (the watcher);
 *   without END_AT_SLEEP every thread must return;
 * - once quiet, parked exactly when somebody is on the stack (S1 and its
 *   converse), and kwoken clear;
 * - at the end the lock is free and the stack empty;
 * - a timed call that returns false holds no share and no writer bit of its
 *   own, is on no stack with a null link, and no wake is on its way to it
 *   (AssertNoWakeComing); the flags it leaves are checked by the quiet state;
 * - the slow path's S1 and S3 at the steps that keep them (slow_path.pml);
 * - the monitor's own assertions.
 *
 * Planted faults: MUTANT_LAST_READER_WAKES_NOBODY, MUTANT_WRITER_IGNORES_READERS,
 * MUTANT_FAILED_READER_KEEPS_SHARE (a reader that finds a writer in goes on
 * to wait without giving its passing share back), and those of the slow path
 * (slow_path.pml: MUTANT_PARK_AFTER_TEST, MUTANT_WOKEN_WITHOUT_POP,
 * MUTANT_WOKEN_NEVER_CLEARED, MUTANT_GIVE_UP_WAKES_NOBODY, and more).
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
/* Each thread's first request (1 a write), chosen at the start; the later
 * ones are chosen as they come. The threads of each group (the first TIMED
 * ones, the others) differ only in their ids, and every property is the
 * same for any renaming within a group, so each group's first requests are
 * chosen in one canonical order (the readers first), which reaches every
 * run up to such renaming. */
bit first[N];
byte rin = 0;            /* ghost: readers granted a share and not yet back */
byte win = 0;            /* ghost: writers granted the lock and not yet back */

/* The read-write lock's rules (ReadWriteLock::GetContended's Rules,
 * ReadWriteLock::WakeNewest's reason to skip), for a caller that wants to
 * write (wantWrite) or to read. */
#ifdef MUTANT_WRITER_IGNORES_READERS
#define SP_MAY_TAKE (wantWrite -> !writer : (!writer && readers < MAXR))
#else
#define SP_MAY_TAKE (wantWrite -> (!writer && readers == 0) : (!writer && readers < MAXR))
#endif
/* The ghost counts of holders change in the steps that take and give back,
 * and every take checks exclusion: a writer finds nobody in, a reader no
 * writer. */
#define SP_TAKE                                                             \
  if                                                                        \
  :: wantWrite -> writer = 1; win++; assert(win == 1 && rin == 0)           \
  :: else -> readers++; rin++; assert(win == 0)                             \
  fi
#define SP_SKIP_WAKE (readers != 0 || writer)
#define SP_SERVES (!writer)
/* Out of time: nothing of the caller's is in the word (a reader's passing
 * share went back before the slow path); a wake it was given goes to
 * everybody, as PutWriter's would. */
#define SP_GIVE_UP_WAKES_ALL 1

#include "slow_path.pml"

inline WakeNewest(self) {
  SpWakeNewest(self)
}

inline WakeAll(self) {
  SpWakeAll(self)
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

proctype Thread(byte self) {
  MONITOR_LOCALS;
  TIMED_LOCALS;
  SP_LOCALS;
  byte round = 0, act;
  bit wantWrite;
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
        :: atomic { SP_MAY_TAKE -> SP_TAKE_STEP }
        :: skip  /* GetWriter's load saw it taken, or its CAS failed */
        fi
     fi;
     if
     :: took -> skip
     :: else ->
        /* GetContended */
        SpAcquire(self)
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
    assert(head == NONE || parked);  /* S1 */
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
