/* SPDX-License-Identifier: Apache-2.0 */
/* Concurrency Kit's MCS lock, compiled as C: its header assigns the void *
 * of a pointer swap to a typed pointer, which C allows and C++ refuses. The
 * other Concurrency Kit locks compile as C++ and are called inline from
 * peer_locks.h; these two calls can be inlined by the release build's
 * link-time optimisation, which crosses the language boundary. */
#include "ck_mcs.h"

#include <ck_spinlock.h>

/* A waiter's queue node lives from its take to its give-back: one per thread,
 * since a thread holds one lock at a time in the workload. */
static _Thread_local ck_spinlock_mcs_context_t sNode;

void qz_bench_ck_mcs_lock(struct ck_spinlock_mcs** queue) { ck_spinlock_mcs_lock(queue, &sNode); }

void qz_bench_ck_mcs_unlock(struct ck_spinlock_mcs** queue) {
  ck_spinlock_mcs_unlock(queue, &sNode);
}
