/*
 * The POSIX recursive lock (RecursiveLockEnter and RecursiveLockLeave in
 * src/platform/posix/platform_posix.cpp): a three-state futex mutex (0 free,
 * 1 held, 2 held and somebody may sleep in the kernel) with an owner and a
 * depth. Enter by the owner counts a level; otherwise a strong
 * compare-exchange 0 -> 1, else a short spin of loads and weak
 * compare-exchanges that stops once the word is 2 (and is skipped when the
 * process may use one CPU only), else exchange in 2 until the old value is
 * 0, sleeping in FUTEX_WAIT while the word is 2. Leave at depth 1 clears the
 * owner and subtracts 1; if that did not free the lock (it was 2), it stores
 * 0 and wakes one sleeper. N threads each take the lock ROUNDS times, one
 * or two levels deep as the checker chooses.
 *
 * Properties:
 * - mutual exclusion, and the owner field names the holder;
 * - every thread returns (no invalid end state): no sleeper is left in the
 *   kernel beside a free lock;
 * - FUTEX_WAIT may return without a wake (a bounded number of times).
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

byte word = 0;            /* mState */
byte owner = NOBODY;      /* mOwner */
byte depth = 0;           /* mDepth */
bit inKernel[N];          /* thread i sleeps in FUTEX_WAIT on the word */
byte inside = 0;          /* ghost: threads holding the lock */
byte spurious = 0;

inline FutexWait(self) {
  atomic { if :: word == 2 -> inKernel[self] = 1 :: else -> skip fi };
  if
  :: inKernel[self] == 0 -> skip
  :: spurious < SPURIOUS -> atomic { spurious++; inKernel[self] = 0 }
  fi
}

/* FUTEX_WAKE of one sleeper, any of them; nothing when none sleeps. */
inline FutexWakeOne() {
  atomic {
    if
    :: inKernel[0] -> inKernel[0] = 0
    :: inKernel[1] -> inKernel[1] = 0
#if N > 2
    :: inKernel[2] -> inKernel[2] = 0
#endif
#if N > 3
    :: inKernel[3] -> inKernel[3] = 0
#endif
    :: else -> skip
    fi
  }
}

inline Enter(self) {
  if
  :: owner == self -> depth++
  :: else ->
     atomic {
       if
       :: word == 0 -> word = 1; taken = 1
       :: else -> taken = 0
       fi
     };
     if
     :: !taken ->
        /* the spin, where a second CPU may run the holder (or not at all:
         * on one CPU it is skipped): a load and, on 0, a weak
         * compare-exchange, a few times, and only while the word is not 2;
         * at 2 others already sleep, and the thread queues behind them */
        spins = 0;
        if :: skip :: spins = 2 fi;
        do
        :: !taken && spins < 2 ->
           atomic {
             if
             :: word == 0 -> word = 1; taken = 1
             :: word == 2 -> spins = 2
             :: true -> skip
             fi
           };
           spins++
        :: else -> break
        od;
        do
        :: taken -> break
        :: else ->
           atomic { old = word; word = 2 };
           if
           :: old == 0 -> taken = 1
           :: else -> FutexWait(self)
           fi
        od
     :: else -> skip
     fi;
     owner = self;
     depth = 1
  fi
}

inline Leave(self) {
  assert(owner == self);
  if
  :: depth > 1 -> depth--
  :: else ->
     /* depth stays at 1: only a holder reads it, and the next one sets it */
     owner = NOBODY;
     atomic { old = word; word = word - 1 };
     if
     :: old != 1 ->
        word = 0;
#ifndef MUTANT_NO_WAKE
        FutexWakeOne()
#else
        skip
#endif
     :: else -> skip
     fi
  fi
}

proctype Thread(byte self) {
  byte round = 0, old, spins, levels;
  bit taken;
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
  od
}

init {
  byte i;
  atomic { for (i : 0 .. N - 1) { run Thread(i) } }
}
