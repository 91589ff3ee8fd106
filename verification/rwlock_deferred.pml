/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The deferred readers of QzLightThread::ReadWriteLock
 * (src/sync/read_write_lock.cpp, its table and the invariants D1-D4): the
 * handshake between a reader that records its share in a deferred-reader
 * slot and then re-checks the word, and a writer that marks the word and then
 * sweeps the slots, moving each recorded share into the count.
 *
 * R readers and W writers; reader i uses slot i % SLOTS, so with SLOTS < R
 * two readers share a slot. Each reader makes RROUNDS requests; with
 * RECURSIVE it takes a second share while holding its first (and so, beside a
 * marked or waiting writer, must still get it). Each writer makes WROUNDS
 * requests, each a GetWriter or, with TRYW, a TryGetWriter, or, with TIMEDW,
 * a GetWriterFor that may give up, as the checker chooses. Readers give
 * their shares back by PutReader; with STEAL, reader 0 calls PutReader once
 * more when every other thread has ended (a PutReader with no share out), which must be
 * ignored; with CROSS, reader 1 hands its last share to reader 0, whose
 * PutReader gives it back (a share given back by another thread).
 *
 * Modelled field for field: the word's readers (the count), writer (kWriter),
 * maydefer (kMayDefer), deferred (kDeferred) and marks (bits 8-31); the slots
 * (0 empty, 1 a share of this lock). Each atomic block is one atomic
 * operation of the C++ (a compare-exchange that the C++ retries is one block
 * that succeeds). What is abstracted: the waiting itself (a writer's or a
 * passing reader's wait is a guard that blocks until its take is possible:
 * the slow path's wakes are rwlock.pml's subject); NoteDeferring's
 * compare-exchange from the word its add left is a step allowed whenever D1
 * allows it, which includes every run of the C++; the share limit.
 *
 * Ghosts: rin, the readers that hold a share by their own account; win, the
 * writers in. Every take checks exclusion where it happens, so every overlap
 * is caught where it begins.
 *
 * Properties:
 * - a writer is never beside another writer or any reader that holds a share;
 *   a reader never takes a share beside a writer;
 * - every thread ends (no invalid end state): no share is lost in a slot or
 *   the count, so every writer gets in, and a reader's further share beside
 *   a writer that waits is granted;
 * - at the end the count is 0, no slot holds a share, no writer is marked, no
 *   writer is in;
 * - D1 (maydefer only with deferred and no writer in) at every step.
 *
 * Planted faults:
 *   MUTANT_NO_RECHECK         a reader keeps its recorded share without
 *                             reading the word again;
 *   MUTANT_SWEEP_BEFORE_MARK  a writer sweeps the slots before it marks;
 *   MUTANT_SLOT_REUSE         a reader records over a slot that holds a share
 *                             (a store, not a compare-exchange from empty):
 *                             two readers in one slot;
 *   MUTANT_MOVE_EMPTIES_FIRST a writer's move empties the slot before it adds
 *                             the share to the count;
 *   MUTANT_PUT_SKIPS_SLOTS    a PutReader that finds the count at 0 is
 *                             ignored without looking at the other slots;
 *   MUTANT_UNDO_IGNORES_SLOTS a move whose slot was emptied meanwhile takes its
 *                             addition back from the count only, ignored at 0
 *                             (a PutReader may have taken the addition as the
 *                             share it gave back, which is still in a slot);
 *   MUTANT_PASSING_IGNORES_SLOTS a reader that found a writer in gives its
 *                             passing share back from the count only.
 */
#ifndef R
#define R 2
#endif
#ifndef W
#define W 1
#endif
#ifndef SLOTS
#define SLOTS 2
#endif
#ifndef RROUNDS
#define RROUNDS 1
#endif
#ifndef WROUNDS
#define WROUNDS 2
#endif

byte readers = 0;   /* the count */
bit writer = 0;     /* kWriter */
bit maydefer = 0;   /* kMayDefer */
bit deferred = 0;   /* kDeferred */
byte marks = 0;     /* writers marked */
bit slot[SLOTS];
byte rin = 0;       /* ghost: shares held by their readers' account */
byte win = 0;       /* ghost: writers in */
byte done = 0;      /* threads that ended */
bit crossshare = 0; /* CROSS: reader 1's share, handed to reader 0 */
bit crossdone = 0;

/* D1: kMayDefer only with kDeferred and no writer in (it is set only in a
 * step that finds no writer in and no marks, and every marked writer clears
 * it before it goes on) */
#define D1 (!maydefer || (deferred && !writer))

/* A give-back from the count alone, an empty count left alone: what the
 * planted faults below do in place of GiveBackScanning. */
inline GiveBackCounted() {
  atomic { if :: readers > 0 -> readers-- :: else -> skip fi }
}

/* GiveBackShare with its scan: one share off the count, else one from a
 * slot, then the count again; ignored only when all are empty. `held`:
 * whether the caller holds a share by its own account (a PutReader; not a
 * move taking back its addition). */
inline GiveBackScanning(held) {
  put = 0;
  do
  :: put -> break
  :: else ->
     atomic {
       if
       :: readers > 0 -> readers--; put = 1; if :: held -> rin-- :: else -> skip fi
       :: else -> scan = deferred
       fi
     };
     if
     :: put -> break
#ifdef MUTANT_PUT_SKIPS_SLOTS
     :: else -> break
#else
     :: !put && !scan -> break  /* ignored */
     :: !put && scan ->
        j = 0;
        do
        :: j < SLOTS ->
           atomic {
             if
             :: slot[j] == 1 -> slot[j] = 0; put = 1; j = SLOTS; if :: held -> rin-- :: else -> skip fi
             :: else -> j++
             fi
           }
        :: else -> break
        od;
        if
        :: put -> break
        :: else ->
           /* the count again, which a move may have filled meanwhile */
           atomic { if :: readers == 0 -> stop = 1 :: else -> stop = 0 fi };
           if :: stop -> break :: else -> skip fi
        fi
#endif
     fi
  od
}

/* GetReader (or, as the checker chooses, TryGetReader, which gives up where
 * GetReader would wait: then `got` is 0). */
inline GetReader(s) {
  got = 0;
  if
  :: maydefer ->
     /* RecordDeferred: the record */
     atomic {
#ifdef MUTANT_SLOT_REUSE
       slot[s] = 1; recorded = 1
#else
       if :: slot[s] == 0 -> slot[s] = 1; recorded = 1 :: else -> recorded = 0 fi
#endif
     };
     if
     :: recorded ->
#ifdef MUTANT_NO_RECHECK
        atomic { got = 1; rin++; assert(win == 0) }
#else
        /* the re-check */
        atomic { if :: maydefer -> got = 1; rin++; assert(win == 0) :: else -> skip fi };
        if
        :: !got ->
           /* WithdrawDeferred */
           atomic { if :: slot[s] == 1 -> slot[s] = 0; moved = 0 :: else -> moved = 1 fi };
           if
           :: moved ->
              /* the move took the share into the count: kept unless a writer is in */
              atomic { if :: !writer -> got = 1; rin++; assert(win == 0) :: else -> skip fi };
              if :: !got -> GiveBackScanning(0) :: else -> skip fi
           :: else -> skip
           fi
        :: else -> skip
        fi
#endif
     :: else -> skip
     fi
  :: else -> skip
  fi;
  if
  :: !got ->
     /* the word: one add, granted without a writer in; else the passing share
      * goes back and the reader waits (or the try fails) */
     atomic {
       if
       :: !writer -> readers++; got = 1; rin++; assert(win == 0)
       :: else -> readers++
       fi
     };
     if
     :: !got ->
        /* the passing share goes back as any share does: from the slots if
         * a PutReader took it from the count meanwhile */
#ifdef MUTANT_PASSING_IGNORES_SLOTS
        GiveBackCounted();
#else
        GiveBackScanning(0);
#endif
        if
        :: atomic { !writer -> readers++; got = 1; rin++; assert(win == 0) }
        :: trying -> skip  /* TryGetReader: false */
        fi
     :: else ->
        /* beside another share, readers may defer (D1) */
        if
        :: atomic { !writer && marks == 0 && !maydefer -> maydefer = 1; deferred = 1 }
        :: skip
        fi
     fi
  :: else -> skip
  fi
}

/* PutReader: the caller's own slot, else GiveBackShare with its scan. */
inline PutReader(s, held) {
  atomic {
    if
    :: slot[s] == 1 -> slot[s] = 0; put = 1; if :: held -> rin-- :: else -> skip fi
    :: else -> put = 0
    fi
  };
  if
  :: !put -> GiveBackScanning(held)
  :: else -> skip
  fi
}

/* MoveDeferredShares: each slot holding a share, added to the count, then
 * emptied; the addition taken back when the slot was emptied meanwhile. */
inline Sweep() {
  j = 0;
  do
  :: j < SLOTS ->
     if
     :: slot[j] == 1 ->
#ifdef MUTANT_MOVE_EMPTIES_FIRST
        atomic { if :: slot[j] == 1 -> slot[j] = 0; hit = 1 :: else -> hit = 0 fi };
        if :: hit -> readers++ :: else -> skip fi
#else
        readers++;
        atomic { if :: slot[j] == 1 -> slot[j] = 0; hit = 1 :: else -> hit = 0 fi };
        /* emptied meanwhile: the addition is taken back as a share, from the
         * slots if a PutReader took it from the count meanwhile */
#ifdef MUTANT_UNDO_IGNORES_SLOTS
        if :: !hit -> GiveBackCounted() :: else -> skip fi
#else
        if :: !hit -> k = j; GiveBackScanning(0); j = k :: else -> skip fi
#endif
#endif
     :: else -> skip
     fi;
     j++
  :: else -> break
  od
}

/* MarkForWriter: the mark, then kMayDefer cleared if it was set (two
 * read-modify-writes), then the sweep if the slots may hold shares. */
inline Mark() {
#ifdef MUTANT_SWEEP_BEFORE_MARK
  Sweep();
  atomic { marks++; maydefer = 0 };
  deferred = 0
#else
  /* the mark, then, only if it was set, kMayDefer cleared: two steps */
  atomic { marks++; sawmay = maydefer; sawdeferred = deferred };
  if
  :: sawmay -> atomic { sawdeferred = deferred; maydefer = 0 }
  :: else -> skip
  fi;
  if
  :: sawdeferred -> Sweep(); deferred = 0
  :: else -> skip
  fi
#endif
}

#define WRITER_TAKES win++; assert(win == 1 && rin == 0)

proctype Reader(byte self) {
  byte round = 0, j;
  bit got, recorded, moved, put, scan, stop, trying, handed;
  do
  :: round < RROUNDS ->
     if :: trying = 0 :: trying = 1 fi;
     GetReader(self % SLOTS);
     if
#ifdef CROSS
     :: got && self == 1 && round == RROUNDS - 1 ->
        crossshare = 1; handed = 1  /* to reader 0, which gives it back */
#endif
     :: else -> skip
     fi;
     if
     :: got && !handed ->
#ifdef RECURSIVE
        /* a further share while holding one: granted at once, also beside a
         * marked or waiting writer */
        trying = 0;
        GetReader(self % SLOTS);
        assert(got);
        PutReader(self % SLOTS, 1);
#endif
        PutReader(self % SLOTS, 1)
     :: else -> skip
     fi;
     round++
  :: else -> break
  od;
#ifdef CROSS
  if
  :: self == 1 -> crossdone = 1
  :: self == 0 ->
     /* a PutReader of reader 1's share: its own slot has none, so the count's
      * or the other slot's goes */
     crossdone;
     if :: crossshare -> crossshare = 0; PutReader(self % SLOTS, 1) :: else -> skip fi
  :: else -> skip
  fi;
#endif
#ifdef STEAL
  /* once every other thread has ended, no share is out: ignored */
  if :: self == 0 -> done == R + W - 1; PutReader(self % SLOTS, 0) :: else -> skip fi;
#endif
  atomic { done++ }
}

proctype Writer(byte self) {
  byte round = 0, j, k;
  bit hit, sawmay, sawdeferred, took, put, scan, stop;
  do
  :: round < WROUNDS ->
     took = 0;
     if
     :: atomic { readers == 0 && !writer && !deferred -> writer = 1; took = 1; WRITER_TAKES }
     :: else ->
        Mark();
        if
        :: atomic { readers == 0 && !writer -> writer = 1; marks--; took = 1; WRITER_TAKES }
#if defined(TRYW) || defined(TIMEDW)
        :: atomic { marks-- }  /* the try fails, or the timed call gives up */
#endif
        fi
     fi;
     if
     :: took -> atomic { writer = 0; win-- }
     :: else -> skip
     fi;
     round++
  :: else -> break
  od;
  atomic { done++ }
}

/* D1 at every step, and the end state. */
active proctype Watch() {
  byte j;
  do
  :: atomic { !D1 -> assert(D1) }
  :: atomic {
       done == R + W ->
       assert(readers == 0 && !writer && marks == 0 && rin == 0 && win == 0);
       j = 0;
       do
       :: j < SLOTS -> assert(slot[j] == 0); j++
       :: else -> break
       od;
       break
     }
  od
}

init {
  byte i;
  atomic {
    /* a lock whose readers may already defer, or not */
    if :: maydefer = 1; deferred = 1 :: skip fi;
    for (i : 0 .. R - 1) { run Reader(i) }
    for (i : 0 .. W - 1) { run Writer(i) }
  }
}
