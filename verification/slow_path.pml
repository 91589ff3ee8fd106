/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The slow path that Lock, Semaphore and ReadWriteLock share
 * (MonitorSlowPath in src/sync/slow_path.h) on the monitor model. Included
 * by lock.pml, semaphore.pml and rwlock.pml after monitor.pml; each says
 * before the include what its own word allows (the hooks below), and so a
 * change of the C++ slow path is a change of this file alone.
 *
 * The word's slow-path bits are modelled bit for bit, less the wake count:
 * parked (kParked: waiters may be on the monitor's stack) and kwoken
 * (kWoken: a thread that a wake released has not yet re-tested). The
 * primitive's own bits (the held flag; the count; the shares and the writer
 * flag) are the primitive model's.
 *
 * The steps, as the C++ has them:
 * - Acquire (SpAcquire), in rounds: first the spin outside the monitor
 *   (Spin; none on one CPU): a fresh caller's spin stops at once if its first
 *   load finds that it cannot take and parked set; a caller that a wake
 *   released or the overtaken test let go spins "eagerly" regardless. An
 *   overtaken caller that claimed the next give-back instead waits for its
 *   hand-over outside the monitor (SpAwaitHandOver). Then,
 *   under the monitor, the re-test loop: may take -> take, in one
 *   compare-exchange that also clears kwoken if this caller was woken; may
 *   not, and the deadline has passed -> GiveUp and return false; may not ->
 *   park: set parked (and whatever the primitive's park takes, and clear
 *   kwoken if woken) in the compare-exchange that saw it cannot take, then
 *   wait. A fair waiter (Lock, Semaphore: a word with a wake count) waits
 *   with the timed wait and its overtaken test (WaitFairly) and the call's
 *   deadline; the others (ReadWriteLock) wait with the plain Wait, or with
 *   the timed wait without a test when the call has a deadline. Notified:
 *   woken := 1, leave the monitor, spin eagerly with kwoken still set, and
 *   round again; overtaken: woken := 0, the same; timed out (off the stack
 *   already): woken := 0, and the re-test loop once more in the same hold,
 *   which takes or gives up.
 * - GiveUp (SpGiveUp), holding the monitor, for a caller whose deadline has
 *   passed: one compare-exchange gives back what its parks took (the
 *   semaphore's units) and clears kwoken if this caller was woken; then, if
 *   that step changed the word, and on that word parked is set, somebody is
 *   on the stack, the state may serve a waiter, and either what came back
 *   may serve several or kwoken is clear, it wakes as a give-back would
 *   (NotifyAll or Notify): the gives made while it was on its way woke
 *   nobody, counting on it to pass the wake on. Then Mark.
 * - WakeNewest (SpWakeNewest), under the monitor: stop unless (parked,
 *   kwoken) == (1, 0) and the primitive's state needs a wake (SP_SKIP_WAKE:
 *   whoever changed it since wakes in turn); Notify if the stack is not
 *   empty; Mark.
 * - WakeAll (SpWakeAll), under the monitor: NotifyAll; Mark.
 * - Mark (SP_MARK), the step after a wake given with the monitor held: on
 *   the word as it is then, clear parked if the stack is empty, and set
 *   kwoken if somebody was popped (`woke`).
 *
 * The invariants, as slow_path.h names them, and where the model keeps
 * them:
 * - S1 a thread on the monitor's stack => the parked bit is set (a waiter
 *   sets parked in the same step that finds the word unable to serve it,
 *   before it pushes itself, both under the monitor; only a waker that finds
 *   the stack empty clears it). Asserted as each waiter pushes itself
 *   (MON_ON_PUSH), after each Mark, and once quiet.
 * - S2 the woken bit set => a waiter that a wake released has not yet
 *   re-tested (set only by a waker, under the monitor, that popped somebody;
 *   cleared only by a released waiter's take or park step, or its give-up).
 *   Kept by SET_WOKEN (only with `woke`) and CLEAR_WOKEN (only with the
 *   caller's own `woken`); once quiet nobody is on the way, and the watchers
 *   assert kwoken clear.
 * - S3 the parked bit and the wake count change only under the monitor, and
 *   the woken bit is set only under it; every step outside it (fast paths,
 *   the spin) leaves them as they were. Asserted at the park and at Mark,
 *   the steps that change them; the spin and the primitives' fast paths
 *   touch neither but for the spin's CLEAR_WOKEN.
 *
 * What is abstracted, and why that is sound:
 * - The monitor, the wake semaphores and the timed wait as in monitor.pml.
 * - A load followed by a compare-exchange on the word is one atomic step
 *   that acts on the word as it is at that step: a compare-exchange that
 *   fails (the word changed, or spuriously) makes the C++ load again and
 *   re-test, which is that step taken later on the newer word.
 * - The spin: the C++ loads at growing intervals, a bounded number of times,
 *   and a thread may be held up for any time between two loads. The model's
 *   spinner makes its first load at once and then may take at any later
 *   moment the word lets it, or stop at any moment: every bound and every
 *   timing of the loads is covered. Whether the spin runs at all
 *   (SpinningHelps, a constant of the process) is left to the checker at
 *   every attempt, which covers both values (and is cheaper to search than
 *   one choice per run, whose two halves never share a state).
 * - The wake count is read only by the overtaken test; the test's answer is
 *   left to the checker (see monitor.pml), so the count is dropped.
 *
 * What the primitive defines before the include:
 *   SP_MAY_TAKE           an expression: the word lets this caller take
 *   SP_TAKE               the take's statements on the primitive's state
 *                         (run after the woken bit is cleared, in the same
 *                         step, so they see the word as the take leaves it)
 *   SP_TAKEN(self)        optional: what follows a take, as its own steps
 *                         (the semaphore's pass-on Wake)
 *   SP_PARK               optional: what a park takes besides setting
 *                         parked (the semaphore takes the units there are)
 *   SP_SKIP_WAKE          an expression: the state in which WakeNewest wakes
 *                         nobody
 *   SP_SERVES             an expression: the state may let a waiter go on
 *   SP_GIVE_BACK          optional: what a caller that gives up gives back,
 *                         setting `back` to it (the semaphore's units)
 *   SP_GIVE_UP_WAKES_ALL  an expression: what a give-up gives back may serve
 *                         several waiters (default 0)
 *   SP_FAIR               defined for a fair waiter (a word with a wake
 *                         count: the timed wait with the overtaken test)
 *   SP_CLEAR_WITH_PARKED  optional: the primitive's bits that Mark clears
 *                         with parked (SlowPathBits::mWithParked)
 *   SP_WAKE_ALL           optional, an expression: WakeNewest wakes every
 *                         waiter instead of the newest (default 0)
 *   SP_WAKE_SETS_WOKEN    optional, an expression: a wake sets kwoken
 *                         (default 1; the semaphore's whole bit clears it)
 *   SP_OVERDUE            optional, an expression: this caller may claim at
 *                         a park step instead of parking (a collecting
 *                         caller that has waited long); SP_ON_OVERDUE, the
 *                         statement that counts such a claim
 *   SP_AWAIT_HAND_OVER(self) optional: the claimant's wait, in place of
 *                         SpAwaitHandOver (a collecting claimant's)
 * and each thread that takes declares SP_LOCALS and TIMED_LOCALS.
 *
 * Planted faults of the slow path, for every primitive on it:
 * MUTANT_PARK_AFTER_TEST (parked set by a separate step after the step that
 * saw the word unable to serve), MUTANT_WOKEN_NEVER_CLEARED (a woken caller
 * leaves kwoken set), MUTANT_WOKEN_WITHOUT_POP (Mark sets kwoken also when
 * nobody was popped), MUTANT_PUT_WAKES_NOBODY (WakeNewest pops nobody; named
 * for Lock's Put, whose wake it is), MUTANT_GIVE_UP_KEEPS_WOKEN (a caller
 * that gives up leaves kwoken set), MUTANT_GIVE_UP_WAKES_NOBODY (it clears
 * kwoken but never wakes).
 */

bit parked;              /* kParked */
bit kwoken;              /* kWoken */
bit claimed;             /* kClaimed: an overtaken waiter waits for a hand-over */
bit handed;              /* kHanded: a give-back handed it what it gave */

/* What a hand-over gives the claimant, in the step that clears handed: the
 * primitive's (one take: the lock; one unit), setting `took` once the caller
 * has all it wants. */
#ifndef SP_CLAIM
#define SP_CLAIM took = 1
#endif

#ifndef SP_PARK
#define SP_PARK skip
#endif
#ifndef SP_GIVE_BACK
#define SP_GIVE_BACK skip
#endif
#ifndef SP_GIVE_UP_WAKES_ALL
#define SP_GIVE_UP_WAKES_ALL 0
#endif
#ifndef SP_CLEAR_WITH_PARKED
#define SP_CLEAR_WITH_PARKED skip
#endif
#ifndef SP_WAKE_ALL
#define SP_WAKE_ALL 0
#endif
#ifndef SP_WAKE_SETS_WOKEN
#define SP_WAKE_SETS_WOKEN 1
#endif
#ifndef SP_AWAIT_HAND_OVER
#define SP_AWAIT_HAND_OVER(self) SpAwaitHandOver(self)
#endif
/* After a take: the primitive's steps, then the way out of the loop. */
#ifdef SP_TAKEN
#define SP_AFTER_TAKE(self) SP_TAKEN(self); break
#else
#define SP_AFTER_TAKE(self) break
#endif

/* The locals of a thread on the slow path: `r` the end of its last wait,
 * `took` it has taken, `woken` a wake released it (the "& ~woken" of its
 * compare-exchanges), `eager` it spins regardless of parked, `spinning` its
 * spin goes on, `go` and `woke` a waker's decision and whether it popped
 * somebody, `gaveup` its deadline passed, `back` what it gave back, `claim`
 * it claimed the next give-back. */
#define SP_LOCALS byte r, back; bit took, woken, eager, spinning, go, woke, gaveup, claim

/* (S1), as each waiter pushes itself, under the monitor (monitor.pml). */
#undef MON_ON_PUSH
#define MON_ON_PUSH(m) ; assert(parked)  /* S1 */

/* The compare-exchange of a woken caller clears kwoken ("& ~woken"): its
 * take, its park, its give-up (S2). */
#ifdef MUTANT_WOKEN_NEVER_CLEARED
#define CLEAR_WOKEN skip
#else
#define CLEAR_WOKEN if :: woken -> kwoken = 0 :: else -> skip fi
#endif

/* Mark's kwoken: set only by a waker that popped somebody (S2), and only
 * where the primitive lets a wake set it (SP_WAKE_SETS_WOKEN, on the word as
 * the step finds it). */
#ifdef MUTANT_WOKEN_WITHOUT_POP
#define SET_WOKEN kwoken = 1
#else
#define SET_WOKEN if :: woke && (SP_WAKE_SETS_WOKEN) -> kwoken = 1 :: else -> skip fi
#endif

/* The take, in the step that saw the word allow it. */
#define SP_TAKE_STEP CLEAR_WOKEN; SP_TAKE; took = 1

/* MonitorSlowPath::Mark, with the monitor held (S3), `woke` telling
 * whether somebody was popped: clear parked if the stack is empty (the
 * ghost `strayed` with it, see monitor.pml), set kwoken if somebody was
 * popped. Then S1 holds. */
#define SP_MARK                                                             \
  assert(owner == self + 1);  /* S3 */                                      \
  SET_WOKEN;                                                                \
  if                                                                        \
  :: head == NONE -> parked = 0; strayed = 0; SP_CLEAR_WITH_PARKED          \
  :: else -> skip                                                           \
  fi;                                                                       \
  assert(head == NONE || parked)  /* S1 */

/* The park, in the step that saw the word unable to serve this caller, with
 * the monitor held (S1, S3). */
#ifdef MUTANT_PARK_AFTER_TEST
#define SP_PARK_STEP                                                        \
  atomic { !(SP_MAY_TAKE) && dl != DL_PASSED -> SP_PARK };                  \
  atomic { parked = 1; CLEAR_WOKEN }
#else
#define SP_PARK_STEP                                                        \
  atomic {                                                                  \
    !(SP_MAY_TAKE) && dl != DL_PASSED ->                                    \
    assert(owner == self + 1);  /* S3 */                                    \
    SP_PARK; parked = 1; CLEAR_WOKEN                                        \
  }
#endif

/* The wait after a park, `res` its end. A fair waiter: the timed wait with
 * the overtaken test and the call's deadline (none: DL_NONE). Otherwise the
 * plain Wait without a deadline, always notified, and the timed wait without
 * a test with one. */
#ifdef SP_FAIR
#define SP_WAIT(self, res) MON_WAIT_TIMED(self, sleep, res, 1)
#else
#define SP_WAIT(self, res)                                                  \
  if                                                                        \
  :: dl == DL_NONE -> MON_WAIT(self, sleep); res = WAIT_NOTIFIED            \
  :: else -> MON_WAIT_TIMED(self, tsleep, res, 0)                           \
  fi
#endif

/* MonitorSlowPath::WakeNewest. */
inline SpWakeNewest(self) {
  MonEnter(self);
  atomic {
    go = (parked && !kwoken && !(SP_SKIP_WAKE));
#ifdef MUTANT_PUT_WAKES_NOBODY
    woke = 0
#else
    woke = (go && head != NONE)
#endif
  };
  if
  :: go ->
     if
     :: woke && (SP_WAKE_ALL) -> MonNotifyAll(self)
     :: woke && !(SP_WAKE_ALL) -> MonNotify(self)
     :: else -> skip
     fi;
     atomic { SP_MARK }
  :: else -> skip
  fi;
  atomic { go = 0; woke = 0 };
  MonExit(self)
}

/* MonitorSlowPath::WakeAll. */
inline SpWakeAll(self) {
  MonEnter(self);
  woke = (head != NONE);
  MonNotifyAll(self);
  atomic { SP_MARK; woke = 0 };
  MonExit(self)
}

/* MonitorSlowPath::GiveUp, with the monitor held: the compare-exchange gives
 * back what the parks took (SP_GIVE_BACK, `back`) on the word as it is then
 * (the state may have changed since the load that saw it unable to serve)
 * and clears kwoken if this caller was woken; then, if that step changed
 * the word (a caller that gave back nothing, not even the woken bit, owes
 * no wake), that word shows parked, a state that may serve a waiter, and
 * kwoken clear or a give-back that may serve several, and the stack is not
 * empty, the wake that the gives made meanwhile skipped for this caller is
 * given: NotifyAll if the give-back may serve several, else Notify. Then
 * Mark (with nobody to wake and the stack empty, it clears parked). */
inline SpGiveUp(self) {
  atomic {
    woke = kwoken;  /* here: kwoken as seen, to tell whether the step changed the word */
    SP_GIVE_BACK;
#ifndef MUTANT_GIVE_UP_KEEPS_WOKEN
    CLEAR_WOKEN;
#endif
#ifdef MUTANT_GIVE_UP_WAKES_NOBODY
    go = 0
#else
    go = ((back != 0 || woke != kwoken) && head != NONE && parked &&
          (SP_GIVE_UP_WAKES_ALL || !kwoken) && (SP_SERVES))
#endif
  };
  if
  :: go && (SP_GIVE_UP_WAKES_ALL) -> MonNotifyAll(self)
  :: go && !(SP_GIVE_UP_WAKES_ALL) -> MonNotify(self)
  :: else -> skip
  fi;
  atomic { woke = go; SP_MARK; go = 0; woke = 0; back = 0 }
}

/* MonitorSlowPath::AwaitHandOver, outside the monitor: the claimant takes
 * the hand-over (handed: clear it and take what it gave, SP_CLAIM), or finds
 * the state free and takes it itself, ending the claim in the same step, or
 * withdraws the claim at any moment (its polls ran out, or its deadline
 * passed: the next round gives up). H1: while it waits, exactly one of
 * claimed and handed is set. */
inline SpAwaitHandOver(self) {
  do
  :: atomic {
       handed -> assert(!claimed);  /* H1 */
       handed = 0; SP_CLAIM
     }; break
#ifdef MUTANT_CLAIMANT_TAKES_KEEPING_CLAIM
  :: atomic { claimed && (SP_MAY_TAKE) -> SP_TAKE_STEP }; break
#else
  :: atomic { claimed && (SP_MAY_TAKE) -> SP_TAKE_STEP; claimed = 0 }; break
#endif
  :: atomic { claimed -> claimed = 0 }; break
  od
}

/* MonitorSlowPath::HandOver, by a give-back that found claimed set: takes
 * what the claimant would take (SP_MAY_TAKE, SP_HAND: the primitive's take on
 * its behalf) and sets handed in the same step; `go` tells whether it did. */
#ifdef MUTANT_HAND_OVER_KEEPS_CLAIM
#define SP_HAND_OVER_STEP go = (claimed && (SP_MAY_HAND)); if :: go -> SP_HAND; handed = 1 :: else -> skip fi
#else
#define SP_HAND_OVER_STEP go = (claimed && (SP_MAY_HAND)); if :: go -> SP_HAND; claimed = 0; handed = 1 :: else -> skip fi
#endif

/* MonitorSlowPath::Acquire, after the primitive's fast path failed: returns
 * with took (taken) or gaveup (the deadline `dl` passed first) set. It
 * starts with woken and eager clear, as the C++ locals do: the thread's
 * locals start so, and the end of its last call cleared them again. */
inline SpAcquire(self) {
  do
  :: /* MonitorSlowPath::Spin: the first load, then any later moment */
     if
     :: skip /* one CPU, or the spin stops at once */
     :: atomic {
          if
          :: SP_MAY_TAKE -> SP_TAKE_STEP
          :: !(SP_MAY_TAKE) && parked && !eager -> skip
          :: else -> spinning = 1
          fi
        };
        do
        :: atomic { spinning && (SP_MAY_TAKE) -> SP_TAKE_STEP; spinning = 0 }
        :: spinning -> spinning = 0  /* the spin runs out */
        :: else -> break
        od
     fi;
     if
     :: took -> SP_AFTER_TAKE(self)
     :: else -> skip
     fi;
     MonEnter(self);
     do
     :: atomic { SP_MAY_TAKE -> SP_TAKE_STEP }; SP_AFTER_TAKE(self)
     :: /* the load saw it cannot take, and the deadline has passed */
        atomic { !(SP_MAY_TAKE) && dl != DL_NONE -> dl = DL_PASSED };
        SpGiveUp(self);
        gaveup = 1;
        break
#ifdef SP_OVERDUE
     :: /* a collecting caller that is overdue claims instead of parking
         * (MonitorSlowPath::Claim, clearing kwoken if it was woken) */
        atomic {
          SP_OVERDUE && !(SP_MAY_TAKE) && dl != DL_PASSED && !claimed && !handed ->
          claimed = 1; claim = 1; CLEAR_WOKEN; woken = 0; SP_ON_OVERDUE
        };
        break
#endif
     :: SP_PARK_STEP;
        SP_WAIT(self, r);
        if
        :: r == WAIT_TIMED_OUT -> woken = 0  /* once more, in this hold */
        :: else ->
           woken = (r == WAIT_NOTIFIED);
           /* MonitorSlowPath::Claim: an overtaken caller asks for the next
            * give-back, unless a claim or a hand-over is under way (H1) */
#ifdef SP_FAIR
           atomic {
             if
#ifdef MUTANT_CLAIM_OVER_CLAIM
             :: r == WAIT_OVERTAKEN && !handed -> claimed = 1; claim = 1
#else
             :: r == WAIT_OVERTAKEN && !claimed && !handed -> claimed = 1; claim = 1
#endif
             :: r == WAIT_OVERTAKEN -> skip  /* the last claim was too recent */
             :: else -> skip
             fi
           };
#endif
           break
        fi
     od;
     MonExit(self);
     if
     :: claim -> SP_AWAIT_HAND_OVER(self)
     :: else -> skip
     fi;
     if
     :: claim && took -> claim = 0; SP_AFTER_TAKE(self)
     :: claim && !took -> claim = 0; eager = 1
     :: !claim && (took || gaveup) -> break
     :: !claim && !took && !gaveup -> eager = 1
     fi
  od;
  atomic { woken = 0; eager = 0; r = 0 }
}
