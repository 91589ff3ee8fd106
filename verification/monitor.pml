/*
 * The monitor's wake-up protocol, as src/sync/monitor.cpp implements it:
 * Enter/Exit of a recursive lock with holder bookkeeping, Wait that pushes
 * the caller's light thread on a LIFO stack linked through mNextWaiter,
 * leaves every level it holds and sleeps on the caller's own binary wake
 * semaphore, and Notify/NotifyAll that pop the newest waiter and keep its
 * wake, raised once the notifier has left the monitor for good. Included by each primitive's model; every process of a model is
 * one thread, numbered 0 .. N-1 (its _pid, since the models start their
 * threads first with `active` or `run` in order).
 *
 * What is abstracted, and why that is sound for the properties checked:
 * - The recursive critical section is one atomic test-and-set of `owner`
 *   plus the depth. Its own futex protocol is checked in futex_lock.pml.
 * - The wake semaphore is one bit taken by an atomic blocking "wait until 1,
 *   then 0". The futex protocol behind it (states 0/1/2, spinning, spurious
 *   returns) is checked against exactly that behaviour in wake_semaphore.pml.
 * - Statements that run under the monitor's lock and touch only data guarded
 *   by it are grouped into atomic steps: no other thread can observe the
 *   points in between. The wake semaphore, the one thing another thread
 *   reads outside the lock, is raised in its own step after the unlock, as
 *   in the C++.
 * - There is one monitor per model, so the kept wake of a Notify on another
 *   monitor (raised early, inside this monitor's hold) is not modelled.
 *
 * Ghost state for the properties (no counterpart in the C++):
 *   asleep[i]  thread i has left the lock inside Wait and not yet taken its
 *              wake; with wake[i] == 0 it cannot move on its own.
 *   done[i]    thread i has finished its work.
 */

#ifndef N
#define N 3
#endif

#define NONE 255

byte owner = 0;          /* holder + 1; 0 when the lock is free */
byte depth = 0;          /* mEnterCount */
byte head = NONE;        /* mWaiters: the newest waiter, NONE for none */
byte next[N] = NONE;     /* each light thread's mNextWaiter */
bit wake[N];             /* each light thread's wake semaphore, count 0 or 1 */
byte pending[N] = NONE;  /* each thread's kept wake (tPendingWake): a waiter */
bit asleep[N];
bit done[N];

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

/* Monitor::Enter: take the lock (at once if held by the caller), record the
 * holder, count one more level. */
inline MonEnter(self) {
  if
  :: owner == self + 1 -> skip
  :: else -> atomic { owner == 0 -> owner = self + 1 }
  fi;
  depth++
}

/* Monitor::Exit: one level less; the last one clears the holder and frees
 * the lock, and then, outside the hold, raises the wake this thread kept
 * from its last Notify (see MonNotify). Only the holder may call it. Between
 * the unlock and the raise other threads may enter; the popped waiter is
 * then on no stack and not yet raised. */
inline MonExit(self) {
  atomic {
    assert(owner == self + 1 && depth > 0);
    depth--;
    if
    :: depth == 0 -> owner = 0; kw = pending[self]; pending[self] = NONE
    :: else -> kw = NONE
    fi
  };
  if
  :: kw != NONE -> atomic { assert(wake[kw] == 0); wake[kw] = 1; kw = NONE }
  :: else -> skip
  fi
}

/* (W1): a light thread is on the stack at most once. */
inline AssertNotOnStack(self) {
  d_step {
    sw = head;
    do
    :: sw == NONE -> break
    :: else -> assert(sw != self); sw = next[sw]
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

/* The push, under the lock as in the C++; MUTANT_PUSH_AFTER_EXIT moves it
 * behind the Exit, where a Notify in the window finds nobody to wake. */
#define MON_PUSH(self)                                                      \
  atomic { assert(next[self] == NONE); /* (W2) */                           \
           next[self] = head; head = self }
#ifdef MUTANT_PUSH_AFTER_EXIT
#define MON_PUSH_BEFORE(self) skip
#define MON_PUSH_AFTER(self) MON_PUSH(self)
#else
#define MON_PUSH_BEFORE(self) MON_PUSH(self)
#define MON_PUSH_AFTER(self) skip
#endif

#define MON_WAIT(self, L)                                                   \
  assert(owner == self + 1);                                                \
  saved = depth;                                                            \
  AssertNotOnStack(self);                                                   \
  MON_PUSH_BEFORE(self);                                                    \
  levels = saved;                                                           \
  do                                                                        \
  :: levels > 1 -> MonExit(self); levels--                                  \
  :: levels == 1 -> MonExit(self); asleep[self] = 1; break                  \
  od;                                                                       \
  MON_PUSH_AFTER(self);                                                     \
SLEEP_LABEL(L):                                                             \
  atomic { wake[self] == 1 -> wake[self] = 0; asleep[self] = 0 }            \
  levels = saved;                                                           \
  do                                                                        \
  :: levels > 0 -> MonEnter(self); levels--                                 \
  :: else -> break                                                          \
  od;                                                                       \
  assert(owner == self + 1 && depth == saved)

/* Monitor::Notify: pop the newest waiter and clear its link (W2). Its wake
 * is kept, one per thread, and raised when the notifier leaves the monitor
 * for good (MonExit); a wake kept from before is raised now, inside the
 * hold. A semaphore is never raised past its maximum of 1: a waiter is
 * popped, and so raised, once per sleep. MUTANT_DROP_KEPT_WAKE forgets the
 * earlier kept wake instead of raising it. */
inline MonNotify(self) {
  assert(owner == self + 1);
  atomic {
    if
    :: head != NONE ->
       nw = head;
       head = next[nw];
       next[nw] = NONE;
#ifndef MUTANT_DROP_KEPT_WAKE
       if
       :: pending[self] != NONE ->
          assert(wake[pending[self]] == 0);
          wake[pending[self]] = 1
       :: else -> skip
       fi;
#endif
       pending[self] = nw
    :: else -> skip
    fi
  }
}

/* Monitor::NotifyAll: Notify until the stack is empty. */
inline MonNotifyAll(self) {
  do
  :: head != NONE -> MonNotify(self)
  :: else -> break
  od
}

/* Locals every thread of a model declares. */
#define MONITOR_LOCALS byte saved, levels, nw, sw, kw = NONE
