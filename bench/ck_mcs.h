// SPDX-License-Identifier: Apache-2.0
/* Take and give back a Concurrency Kit MCS lock, with the calling thread's own
 * queue node: ck_mcs.c. The lock is a pointer to the tail of its queue, null
 * when free. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct ck_spinlock_mcs;

void qz_bench_ck_mcs_lock(struct ck_spinlock_mcs** queue);
void qz_bench_ck_mcs_unlock(struct ck_spinlock_mcs** queue);

#ifdef __cplusplus
}
#endif
