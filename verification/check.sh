#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Model-checks the wake-up protocol with spin: every model below is searched
# exhaustively (no bit-state hashing, no depth cut-off) and must show no
# assertion violation and no invalid end state. Each planted fault (a
# "mutant": the same model with one line of the protocol changed as a buggy
# implementation would have it) must be found, which shows that the
# properties are not vacuous; so must each "witness", an assertion that a
# case of interest never happens, which shows that the search reaches it.
# The verifiers store states compressed (COLLAPSE), which loses nothing.
# Those of the planted faults and witnesses stop at their first
# counterexample, so they are built without optimisation: building takes
# longer than they run. Exits non-zero on any failure.
#
# Usage: verification/check.sh [-j jobs]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
jobs=4
if [[ ${1:-} == -j ]]; then jobs=$2; fi

if ! command -v spin >/dev/null 2>&1; then
  echo "check.sh: spin is not installed (Debian package spin)" >&2
  exit 2
fi
cc="${CC:-gcc}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# name | model | defines | expected result
checks=(
  "monitor wait/notify, 3 threads, depth 2|monitor_wait.pml|-DN=3|pass"
  "monitor wait/notify, 4 threads, depth 2|monitor_wait.pml|-DN=4|pass"
  "monitor wait/notify, 4 threads, depth 2, keeps 1 wake|monitor_wait.pml|-DN=4 -DKEPT=1|pass"
  "monitor wait/notify, 4 threads, depth 2, keeps 3 wakes (never full)|monitor_wait.pml|-DN=4 -DKEPT=3|pass"
  "monitor wait/notify, notified after the notifier left, 3 threads|monitor_wait.pml|-DN=3 -DOUTSIDE|pass"
  "monitor wait/notify, notified after the notifier left, 4 threads|monitor_wait.pml|-DN=4 -DOUTSIDE|pass"
  "two monitors, 1+1 waiters|monitor_two.pml|-DN=3|pass"
  "two monitors, 2+1 waiters|monitor_two.pml|-DN=4|pass"
  "two monitors, 2+1 waiters, keeps 1 wake|monitor_two.pml|-DN=4 -DKEPT=1|pass"
  "two monitors, 3+1 waiters|monitor_two.pml|-DN=5|pass"
  "monitor timed wait, 2 waiters, depth 2, 2 time-outs|monitor_timed.pml|-DN=3|pass"
  "monitor timed wait, 3 waiters, depth 2, 2 time-outs|monitor_timed.pml|-DN=4|pass"
  "monitor timed wait, 3 waiters, depth 2, 3 time-outs|monitor_timed.pml|-DN=4 -DTIMEOUTS=3|pass"
  "monitor timed wait, 3 waiters, depth 2, 2 time-outs, keeps 1 wake|monitor_timed.pml|-DN=4 -DKEPT=1|pass"
  "monitor timed wait, 3 waiters, depth 1, 3 time-outs|monitor_timed.pml|-DN=4 -DDEPTH=1 -DTIMEOUTS=3|pass"
  "monitor WaitFor, 2 waiters, 2 waits each, 2 rounds of wakes|monitor_wait_for.pml|-DN=3|pass"
  "monitor WaitFor, 3 waiters, 2 waits each, 1 round of wakes|monitor_wait_for.pml|-DN=4 -DROUNDS=1|pass"
  "semaphore, 4 threads, 2 rounds|semaphore.pml|-DN=4 -DROUNDS=2|pass"
  "semaphore, 5 threads, 1 round|semaphore.pml|-DN=5 -DROUNDS=1|pass"
  "semaphore, 4 threads (1 with DecrementFor), 1 round, 1 time-out|semaphore.pml|-DN=4 -DROUNDS=1 -DTIMEOUTS=1 -DTIMED=1|pass"
  "semaphore, 4 threads (2 with DecrementFor), 1 round|semaphore.pml|-DN=4 -DROUNDS=1 -DTIMED=2|pass"
  "semaphore, 2 decrementers (1 with DecrementFor) + 1 incrementer giving 1 or 2 at a time, 2 rounds|semaphore.pml|-DN=3 -DDECS=2 -DSPLIT -DROUNDS=2 -DTIMED=1|pass"
  "semaphore, 2 decrementers (1 with DecrementFor) + 1 incrementer giving 1 or 2 at a time, 1 round, 2 time-outs|semaphore.pml|-DN=3 -DDECS=2 -DSPLIT -DROUNDS=1 -DTIMEOUTS=2 -DTIMED=1|pass"
  "semaphore all at once, 1 all-at-once + 1 plain decrementer + 2 incrementers, 1 round|semaphore.pml|-DN=4 -DDECS=2 -DAT_ONCE=1 -DROUNDS=1|pass"
  "semaphore all at once, 1 all-at-once + 1 plain decrementer + 1 incrementer giving 1 or 2 at a time, 1 round, 1 time-out|semaphore.pml|-DN=3 -DDECS=2 -DSPLIT -DAT_ONCE=1 -DROUNDS=1 -DTIMEOUTS=1|pass"
  "semaphore all at once, 2 all-at-once + 1 plain decrementer + 1 incrementer, 1 round|semaphore.pml|-DN=4 -DDECS=3 -DAT_ONCE=2 -DROUNDS=1|pass"
  "semaphore all at once, one never served beside a plain decrementer, 2 rounds|semaphore.pml|-DN=3 -DDECS=2 -DAT_ONCE=1 -DGREEDY=1 -DEND_AT_SLEEP -DROUNDS=2|pass"
  "semaphore all at once, two never served beside a plain decrementer, 1 round|semaphore.pml|-DN=4 -DDECS=3 -DAT_ONCE=2 -DGREEDY=2 -DEND_AT_SLEEP -DROUNDS=1|pass"
  "lock, 3 threads (1 with GetFor), 2 rounds, 1 time-out|lock.pml|-DN=3 -DROUNDS=2 -DTIMED=1|pass"
  "lock, 4 threads (1 with GetFor), 1 round, 1 time-out|lock.pml|-DN=4 -DROUNDS=1 -DTIMED=1|pass"
  "lock, 3 threads (1 with GetFor), 1 round, 2 time-outs|lock.pml|-DN=3 -DROUNDS=1 -DTIMEOUTS=2 -DTIMED=1|pass"
  "lock, 3 threads (2 with GetFor), 1 round, 1 time-out|lock.pml|-DN=3 -DROUNDS=1 -DTIMED=2|pass"
  "read-write lock, 3 threads, 2 rounds, limit 2|rwlock.pml|-DN=3 -DROUNDS=2 -DMAXR=2|pass"
  "read-write lock, 4 threads, 1 round, limit 2|rwlock.pml|-DN=4 -DROUNDS=1 -DMAXR=2|pass"
  "read-write lock, 3 threads (all with the timed calls), 1 round, limit 2|rwlock.pml|-DN=3 -DROUNDS=1 -DMAXR=2 -DTIMED=3|pass"
  "deferred readers, 2 readers + 1 writer (2 writes), 2 slots|rwlock_deferred.pml|-DR=2 -DW=1|pass"
  "deferred readers, 2 readers sharing 1 slot, each taking a further share, 1 writer with GetWriterFor|rwlock_deferred.pml|-DR=2 -DW=1 -DSLOTS=1 -DRECURSIVE -DTIMEDW|pass"
  "deferred readers, 2 readers + 2 writers with TryGetWriter|rwlock_deferred.pml|-DR=2 -DW=2 -DWROUNDS=1 -DTRYW|pass"
  "deferred readers, 3 readers in 2 slots, a share given back by another thread, an unbalanced PutReader|rwlock_deferred.pml|-DR=3 -DW=1 -DSLOTS=2 -DCROSS -DSTEAL|pass"
  "deferred readers, 3 readers in 3 slots, a share given back by another thread|rwlock_deferred.pml|-DR=3 -DW=1 -DSLOTS=3 -DCROSS|pass"
  "deferred readers, 2 readers (2 rounds), a share given back by another thread, an unbalanced PutReader|rwlock_deferred.pml|-DR=2 -DW=1 -DRROUNDS=2 -DCROSS -DSTEAL|pass"
  "exclusive condition, 2 getters + 2 putters, 2 rounds|conditions.pml|-DN=4 -DROUNDS=2 -DEND_AT_SLEEP|pass"
  "exclusive condition, 2 getters + 3 putters, 1 round|conditions.pml|-DN=5 -DROUNDS=1 -DEND_AT_SLEEP|pass"
  "shared condition, 3 getters, put/clear/put, 2 rounds|conditions.pml|-DN=4 -DROUNDS=2 -DSHARED|pass"
  "wake semaphore futex protocol, 2 releasers, 3 rounds|wake_semaphore.pml|-DROUNDS=3 -DSPURIOUS=2|pass"
  "wake semaphore timed wait, 2 releasers, 3 rounds, 2 time-outs|wake_semaphore.pml|-DTIMED -DROUNDS=3 -DSPURIOUS=1 -DTIMEOUTS=2|pass"
  "wake semaphore timed wait, 2 releasers, 3 rounds, 3 time-outs|wake_semaphore.pml|-DTIMED -DROUNDS=3 -DSPURIOUS=2 -DTIMEOUTS=3|pass"
  "recursive futex lock, 3 threads, 1 round|futex_lock.pml|-DN=3 -DROUNDS=1|pass"
  "recursive futex lock, 2 threads, 3 rounds|futex_lock.pml|-DN=2 -DROUNDS=3|pass"
  "recursive futex lock, 3 threads (1 with EnterUntil), 1 round|futex_lock.pml|-DN=3 -DROUNDS=1 -DTIMED=1|pass"
  "recursive futex lock, 3 threads (2 with EnterUntil), 1 round|futex_lock.pml|-DN=3 -DROUNDS=1 -DTIMED=2|pass"
  "recursive futex lock, 2 threads (1 with EnterUntil), 3 rounds|futex_lock.pml|-DN=2 -DROUNDS=3 -DTIMED=1|pass"
  "Windows first use of a constant-initialised lock, 3 threads|first_use.pml|-DN=3|pass"
  "Windows first use of a constant-initialised lock, 4 threads|first_use.pml|-DN=4|pass"
  "mutant: a kept wake dropped when the buffer is full|monitor_wait.pml|-DN=4 -DMUTANT_DROP_WHEN_FULL|fail"
  "mutant: a kept wake dropped when the buffer is full (two monitors)|monitor_two.pml|-DN=5 -DMUTANT_DROP_WHEN_FULL|fail"
  "mutant: a wake kept from the other monitor dropped|monitor_two.pml|-DN=3 -DMUTANT_DROP_OTHER_MONITOR|fail"
  "mutant: a Notify after leaving the monitor pops without the lock|monitor_wait.pml|-DN=4 -DOUTSIDE -DMUTANT_NOTIFY_WITHOUT_LOCK|fail"
  "mutant: push after leaving the lock (monitor)|monitor_wait.pml|-DN=3 -DMUTANT_PUSH_AFTER_EXIT|fail"
  "mutant: push after leaving the lock (exclusive condition)|conditions.pml|-DN=4 -DEND_AT_SLEEP -DMUTANT_PUSH_AFTER_EXIT|fail"
  "mutant: the timed wait leaves the unit of a Notify after its time-out (monitor)|monitor_timed.pml|-DN=4 -DMUTANT_TIMED_NO_LATE_TAKE|fail"
  "mutant: the timed wait leaves the unit of a Notify after its time-out (WaitFor)|monitor_wait_for.pml|-DN=3 -DMUTANT_TIMED_NO_LATE_TAKE|fail"
  "mutant: a waiter popped after its deadline returns false without taking the unit|monitor_wait_for.pml|-DN=3 -DMUTANT_POPPED_RETURNS_FALSE|fail"
  "mutant: a timed-out waiter unlinks itself before it has the monitor back|monitor_wait_for.pml|-DN=3 -DMUTANT_UNLINK_UNLOCKED|fail"
  "mutant: a timed-out waiter returns without unlinking itself|monitor_wait_for.pml|-DN=3 -DMUTANT_TIMED_NO_UNLINK|fail"
  "mutant: the timed wait leaves the unit of a Notify after its time-out (lock)|lock.pml|-DN=3 -DROUNDS=2 -DMUTANT_TIMED_NO_LATE_TAKE|fail"
  "mutant: the timed wait leaves the unit of a Notify after its time-out (semaphore)|semaphore.pml|-DN=4 -DTIMEOUTS=1 -DMUTANT_TIMED_NO_LATE_TAKE|fail"
  "mutant: the timed wait leaves the unit of a release after its time-out (futex)|wake_semaphore.pml|-DTIMED -DMUTANT_TIMED_NO_LATE_TAKE|fail"
  "mutant: the time-out stores 0 over a release|wake_semaphore.pml|-DTIMED -DMUTANT_TIMEOUT_STORES_ZERO|fail"
  "mutant: Increment(n > 1) with waiters wakes nobody|semaphore.pml|-DN=4 -DMUTANT_INCREMENT_N_WAKES_NOBODY|fail"
  "mutant: parked set after the test (semaphore)|semaphore.pml|-DN=4 -DMUTANT_PARK_AFTER_TEST|fail"
  "mutant: a taker that leaves units does not pass the wake on|semaphore.pml|-DN=3 -DDECS=2 -DSPLIT -DMUTANT_NO_PASS_ON|fail"
  "mutant: a woken decrementer never clears the woken bit|semaphore.pml|-DN=4 -DMUTANT_WOKEN_NEVER_CLEARED|fail"
  "mutant: a wake sets the woken bit with nobody popped (semaphore)|semaphore.pml|-DN=3 -DDECS=2 -DSPLIT -DTIMED=1 -DMUTANT_WOKEN_WITHOUT_POP|fail"
  "mutant: the pass-on Wake pops nobody (semaphore)|semaphore.pml|-DN=4 -DMUTANT_PUT_WAKES_NOBODY|fail"
  "mutant: an Increment keeps its decision to wake nobody after the woken bit is cleared|semaphore.pml|-DN=4 -DROUNDS=1 -DTIMEOUTS=1 -DMUTANT_DECIDE_ONCE|fail"
  "mutant: Increment(1) with sleepers and nobody on the way wakes nobody|semaphore.pml|-DN=3 -DDECS=2 -DSPLIT -DROUNDS=1 -DTIMEOUTS=2 -DMUTANT_INCREMENT_ONE_WAKES_NOBODY|fail"
  "mutant: a hand-over leaves the claim set (semaphore)|semaphore.pml|-DN=3 -DDECS=2 -DSPLIT -DROUNDS=1 -DTIMEOUTS=2 -DMUTANT_HAND_OVER_KEEPS_CLAIM|fail"
  "mutant: a claim made over another claim (semaphore)|semaphore.pml|-DN=3 -DDECS=2 -DSPLIT -DROUNDS=1 -DTIMEOUTS=2 -DMUTANT_CLAIM_OVER_CLAIM|fail"
  "mutant: a claimant that takes by itself keeps its claim (semaphore)|semaphore.pml|-DN=3 -DDECS=2 -DSPLIT -DROUNDS=1 -DTIMEOUTS=2 -DMUTANT_CLAIMANT_TAKES_KEEPING_CLAIM|fail"
  "mutant: a hand-over takes a held lock|lock.pml|-DN=3 -DROUNDS=1 -DTIMEOUTS=2 -DMUTANT_HAND_OVER_WHEN_HELD|fail"
  "mutant: a hand-over leaves the claim set (lock)|lock.pml|-DN=3 -DROUNDS=1 -DTIMEOUTS=2 -DMUTANT_HAND_OVER_KEEPS_CLAIM|fail"
  "mutant: a claim made over another claim (lock)|lock.pml|-DN=3 -DROUNDS=1 -DTIMEOUTS=2 -DMUTANT_CLAIM_OVER_CLAIM|fail"
  "mutant: a claimant that takes by itself keeps its claim (lock)|lock.pml|-DN=3 -DROUNDS=1 -DTIMEOUTS=2 -DMUTANT_CLAIMANT_TAKES_KEEPING_CLAIM|fail"
  "mutant: a GetFor that gives up leaves the woken bit set|lock.pml|-DN=3 -DROUNDS=1 -DTIMED=1 -DMUTANT_GIVE_UP_KEEPS_WOKEN|fail"
  "mutant: a GetFor that gives up clears the woken bit and wakes nobody|lock.pml|-DN=3 -DROUNDS=2 -DTIMED=1 -DMUTANT_GIVE_UP_WAKES_NOBODY|fail"
  "mutant: a wake while an all-at-once waiter sleeps goes to the newest only|semaphore.pml|-DN=3 -DDECS=2 -DAT_ONCE=1 -DGREEDY=1 -DEND_AT_SLEEP -DROUNDS=2 -DMUTANT_WHOLE_WAKES_NEWEST|fail"
  "mutant: a wake while an all-at-once waiter sleeps sets the woken bit|semaphore.pml|-DN=3 -DDECS=2 -DAT_ONCE=1 -DGREEDY=1 -DEND_AT_SLEEP -DROUNDS=2 -DMUTANT_WHOLE_WAKE_SETS_WOKEN|fail"
  "mutant: a wake while an all-at-once waiter sleeps sets the woken bit (two never served)|semaphore.pml|-DN=4 -DDECS=3 -DAT_ONCE=2 -DGREEDY=2 -DEND_AT_SLEEP -DROUNDS=1 -DMUTANT_WHOLE_WAKE_SETS_WOKEN|fail"
  "mutant: a collecting claimant does not claim again after a hand-over|semaphore.pml|-DN=4 -DDECS=2 -DAT_ONCE=1 -DROUNDS=1 -DMUTANT_COLLECTOR_DROPS_CLAIM|fail"
  "mutant: a claim that ends short keeps what it collected|semaphore.pml|-DN=3 -DDECS=2 -DAT_ONCE=1 -DROUNDS=1 -DMUTANT_COLLECTED_NOT_GIVEN_BACK|fail"
  "mutant: a DecrementFor that gives up keeps the units it took|semaphore.pml|-DN=3 -DDECS=2 -DSPLIT -DTIMED=1 -DMUTANT_GIVE_UP_KEEPS_UNITS|fail"
  "mutant: a DecrementFor that gives up leaves the woken bit set|semaphore.pml|-DN=3 -DDECS=2 -DSPLIT -DTIMED=1 -DMUTANT_GIVE_UP_KEEPS_WOKEN|fail"
  "mutant: a DecrementFor that gives up clears the woken bit and wakes nobody|semaphore.pml|-DN=3 -DDECS=2 -DSPLIT -DTIMED=1 -DMUTANT_GIVE_UP_WAKES_NOBODY|fail"
  "mutant: Put wakes nobody (lock)|lock.pml|-DN=3 -DMUTANT_PUT_WAKES_NOBODY|fail"
  "mutant: parked set after the test (lock)|lock.pml|-DN=3 -DMUTANT_PARK_AFTER_TEST|fail"
  "mutant: Put ignores the parked bit (lock)|lock.pml|-DN=3 -DMUTANT_PUT_IGNORES_PARKED|fail"
  "mutant: Wake sets the woken bit with nobody popped (lock)|lock.pml|-DN=3 -DMUTANT_WOKEN_WITHOUT_POP|fail"
  "mutant: a woken thread never clears the woken bit (lock)|lock.pml|-DN=3 -DMUTANT_WOKEN_NEVER_CLEARED|fail"
  "mutant: the last reader wakes nobody|rwlock.pml|-DN=3 -DMUTANT_LAST_READER_WAKES_NOBODY|fail"
  "mutant: a writer ignores readers|rwlock.pml|-DN=3 -DMUTANT_WRITER_IGNORES_READERS|fail"
  "mutant: parked set after the test (read-write lock)|rwlock.pml|-DN=3 -DMUTANT_PARK_AFTER_TEST|fail"
  "mutant: a wake sets the woken bit with nobody popped (read-write lock)|rwlock.pml|-DN=3 -DMUTANT_WOKEN_WITHOUT_POP|fail"
  "mutant: a woken thread never clears the woken bit (read-write lock)|rwlock.pml|-DN=3 -DMUTANT_WOKEN_NEVER_CLEARED|fail"
  "mutant: a timed call that gives up clears the woken bit and wakes nobody (read-write lock)|rwlock.pml|-DN=3 -DTIMED=1 -DMUTANT_GIVE_UP_WAKES_NOBODY|fail"
  "mutant: a timed call that gives up leaves the woken bit set (read-write lock)|rwlock.pml|-DN=3 -DTIMED=1 -DMUTANT_GIVE_UP_KEEPS_WOKEN|fail"
  "mutant: WakeNewest pops nobody (read-write lock)|rwlock.pml|-DN=3 -DMUTANT_PUT_WAKES_NOBODY|fail"
  "mutant: a reader that finds a writer in keeps its passing share|rwlock.pml|-DN=3 -DMUTANT_FAILED_READER_KEEPS_SHARE|fail"
  "mutant: a deferred reader keeps its recorded share without re-checking the word|rwlock_deferred.pml|-DR=2 -DW=1 -DMUTANT_NO_RECHECK|fail"
  "mutant: a writer sweeps the deferred-reader slots before it marks the word|rwlock_deferred.pml|-DR=2 -DW=1 -DMUTANT_SWEEP_BEFORE_MARK|fail"
  "mutant: a reader records over a slot that holds a share (two readers in one slot)|rwlock_deferred.pml|-DR=2 -DW=1 -DSLOTS=1 -DMUTANT_SLOT_REUSE|fail"
  "mutant: a reader's further share recorded over its own slot|rwlock_deferred.pml|-DR=2 -DW=1 -DSLOTS=1 -DRECURSIVE -DMUTANT_SLOT_REUSE|fail"
  "mutant: a writer's move empties the slot before it adds the share to the count|rwlock_deferred.pml|-DR=2 -DW=1 -DMUTANT_MOVE_EMPTIES_FIRST|fail"
  "mutant: a PutReader that finds the count at 0 ignores the other slots|rwlock_deferred.pml|-DR=2 -DW=1 -DCROSS -DMUTANT_PUT_SKIPS_SLOTS|fail"
  "mutant: a move whose slot was emptied meanwhile takes its addition back from the count only|rwlock_deferred.pml|-DR=3 -DW=1 -DSLOTS=2 -DCROSS -DMUTANT_UNDO_IGNORES_SLOTS|fail"
  "mutant: a reader's passing share given back from the count only|rwlock_deferred.pml|-DR=3 -DW=1 -DSLOTS=3 -DCROSS -DMUTANT_PASSING_IGNORES_SLOTS|fail"
  "mutant: release without FUTEX_WAKE|wake_semaphore.pml|-DMUTANT_NO_FUTEX_WAKE|fail"
  "mutant: unlock without FUTEX_WAKE|futex_lock.pml|-DN=3 -DROUNDS=1 -DMUTANT_NO_WAKE|fail"
  "mutant: queued set after the test (recursive futex lock)|futex_lock.pml|-DN=3 -DROUNDS=1 -DMUTANT_QUEUE_AFTER_TEST|fail"
  "mutant: a woken waiter never clears the woken bit (recursive futex lock)|futex_lock.pml|-DN=3 -DROUNDS=1 -DMUTANT_WOKEN_NEVER_CLEARED|fail"
  "mutant: a timed-out waiter trusts its signal to tell whether it is still queued (recursive futex lock)|futex_lock.pml|-DN=3 -DROUNDS=1 -DTIMED=1 -DMUTANT_TIMEOUT_TRUSTS_SIGNAL|fail"
  "mutant: a timed-out waiter already dequeued times out keeping its woken bit (recursive futex lock)|futex_lock.pml|-DN=3 -DROUNDS=1 -DTIMED=1 -DMUTANT_TIMED_OUT_KEEPS_WOKEN|fail"
  "mutant: a woken waiter gives up keeping the woken bit (recursive futex lock)|futex_lock.pml|-DN=3 -DROUNDS=1 -DTIMED=1 -DMUTANT_GIVE_UP_KEEPS_WOKEN|fail"
  "mutant: a woken waiter gives up and wakes nobody (recursive futex lock)|futex_lock.pml|-DN=4 -DROUNDS=1 -DTIMED=1 -DMUTANT_GIVE_UP_NO_WAKE|fail"
  "mutant: the first user publishes ready before it initialises the section (Windows first use)|first_use.pml|-DN=3 -DMUTANT_READY_BEFORE_INIT|fail"
  "mutant: a thread that finds the section being initialised uses it at once (Windows first use)|first_use.pml|-DN=2 -DMUTANT_LOSER_GOES_ON|fail"
  "mutant: the first user tests and claims the state word in two steps (Windows first use)|first_use.pml|-DN=2 -DMUTANT_NO_CAS|fail"
  "witness: a Notify pops a timed-out waiter whose unit is still to come|monitor_timed.pml|-DN=4 -DWITNESS_LATE_UNIT|fail"
  "witness: a timed-out waiter leaves from the middle of the stack|monitor_timed.pml|-DN=4 -DWITNESS_UNLINK_MIDDLE|fail"
  "witness: a waiter whose deadline passed leaves from the middle of the stack|monitor_wait_for.pml|-DN=4 -DROUNDS=1 -DWITNESS_UNLINK_MIDDLE|fail"
  "witness: a Notify pops a waiter after its deadline, the unit still to come|monitor_wait_for.pml|-DN=3 -DWITNESS_LATE_UNIT|fail"
  "witness: a decrementer that left the stack leaves the parked bit set|semaphore.pml|-DN=4 -DTIMEOUTS=1 -DSTRICT_PARKED|fail"
)

# Runs check number $1; prints one line and writes the verdict to $work/$1.verdict.
run_one() {
  local index=$1
  IFS='|' read -r name model defines expected <<<"${checks[$index]}"
  local dir="$work/$index"
  local opt=-O2
  [[ $expected == fail ]] && opt=-O0
  mkdir -p "$dir"
  cp "$here"/*.pml "$dir"/
  (
    cd "$dir"
    # shellcheck disable=SC2086
    spin -a $defines "$model" >spin.log 2>&1 || { echo "spin failed" >>spin.log; exit 1; }
    "$cc" "$opt" -DSAFETY -DCOLLAPSE -w -o pan pan.c >cc.log 2>&1
    ./pan -m50000 -w23 >pan.log 2>&1 || true
  ) || { echo "FAIL  $name: could not build the verifier (see spin.log/cc.log)"; echo fail >"$work/$index.verdict"; return; }
  local log="$dir/pan.log"
  local errors states complete=yes
  errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "$log" | tail -1)
  states=$(sed -n 's/^ *\([0-9][0-9e+.]*\) states, stored.*/\1/p' "$log" | tail -1)
  grep -qE "Search not completed|max search depth too small|out of memory" "$log" && complete=no
  local verdict
  if [[ -z $errors ]]; then
    verdict="FAIL  $name: no result from pan"
  elif [[ $expected == pass ]]; then
    if [[ $errors == 0 && $complete == yes ]]; then
      verdict="ok    $name: $states states, no violation"
    elif [[ $errors != 0 ]]; then
      verdict="FAIL  $name: $(grep -m1 -E 'pan:1:|assertion violated|invalid end state' "$log")"
    else
      verdict="FAIL  $name: search incomplete"
    fi
  else
    if [[ $errors != 0 ]]; then
      verdict="ok    $name: found ($(grep -m1 -oE 'assertion violated|invalid end state' "$log"))"
    else
      verdict="FAIL  $name: the planted fault went unnoticed"
    fi
  fi
  echo "$verdict"
  [[ $verdict == ok* ]] && echo ok >"$work/$index.verdict" || echo fail >"$work/$index.verdict"
  if [[ $verdict == FAIL* ]]; then
    sed -n '1,40p' "$log" | sed 's/^/      /'
  fi
}

running=0
for index in "${!checks[@]}"; do
  run_one "$index" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
for index in "${!checks[@]}"; do
  [[ $(cat "$work/$index.verdict" 2>/dev/null) == ok ]] || failed=$((failed + 1))
done
if ((failed)); then
  echo "model check: $failed of ${#checks[@]} checks FAILED"
  exit 1
fi
echo "model check: all ${#checks[@]} checks passed"
