/*
 * QzLightThread::ReadWriteLock (src/sync/read_write_lock.cpp) on the monitor
 * model. Each of N threads makes ROUNDS requests, each one a read or a write
 * as the checker chooses, so every mix of readers and writers is explored.
 * MAXR stands for the share limit (2^31 - 1 in the C++); it is set to 2 so
 * that a reader waiting at the limit, and the wake of all when a share at the
 * limit is given back, are part of the search.
 *
 * Properties:
 * - a writer is never beside another holder; a reader never beside a writer;
 * - once nobody can move without a wake, nobody is asleep: every holder gives
 *   back what it took, so a sleeper then is a lost wake-up (the watcher);
 *   without END_AT_SLEEP every thread must return;
 * - at the end the lock is free and the stack empty;
 * - the monitor's own assertions.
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

#include "monitor.pml"

byte readers = 0;        /* mReaders */
bool writer = false;     /* mWriter */
byte rin = 0;            /* ghost: readers between GetReader and PutReader */
byte win = 0;            /* ghost: writers between GetWriter and PutWriter */

proctype Thread(byte self) {
  MONITOR_LOCALS;
  byte round = 0;
  bool wasFull;
  do
  :: round < ROUNDS ->
     if
     :: true -> /* GetReader */
        MonEnter(self);
        do
        :: writer || readers == MAXR -> MON_WAIT(self, rsleep)
        :: else -> break
        od;
        readers++;
        MonExit(self);
        atomic { rin++; assert(win == 0) };
        rin--;
        /* PutReader */
        MonEnter(self);
        if
        :: readers == 0 -> skip
        :: else ->
           wasFull = (readers == MAXR);
           readers--;
           if
#ifndef MUTANT_LAST_READER_WAKES_NOBODY
           :: readers == 0 -> MonNotify(self)
#endif
           :: readers != 0 && wasFull -> MonNotifyAll(self)
           :: else -> skip
           fi
        fi;
        MonExit(self)
     :: true -> /* GetWriter */
        MonEnter(self);
        do
#ifdef MUTANT_WRITER_IGNORES_READERS
        :: writer -> MON_WAIT(self, wsleep)
#else
        :: writer || readers != 0 -> MON_WAIT(self, wsleep)
#endif
        :: else -> break
        od;
        writer = true;
        MonExit(self);
        atomic { win++; assert(win == 1 && rin == 0) };
        win--;
        /* PutWriter */
        MonEnter(self);
        writer = false;
        MonNotifyAll(self);
        MonExit(self)
     fi;
     round++
  :: else -> break
  od;
  done[self] = 1
}

active proctype Watcher() {
end_watch:
  atomic {
    (QUIET && (ANY_ASLEEP || ALL_DONE)) ->
    assert(!ANY_ASLEEP);
    assert(!ALL_DONE || (readers == 0 && !writer && head == NONE))
  }
}

init {
  byte i;
  atomic { for (i : 0 .. N - 1) { run Thread(i) } }
}
