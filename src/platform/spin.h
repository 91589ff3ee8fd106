// SPDX-License-Identifier: Apache-2.0
// Internal header, not installed.
//
// How long the library's waits spin before they sleep, for both layers: the
// platform's queued lock and wake semaphore, and the slow path of Semaphore,
// Lock and ReadWriteLock above it. Every figure counts CpuPause steps (about
// 20 ns each on the x86 machines measured; see CpuPause for ARM). A spin that
// backs off loads its word at 1, 2, 4, ... pauses apart until the gap passes
// its figure, so the time it spins is about twice the figure. Spinning pays
// only where another CPU can run the thread waited for (SpinningHelps); the
// callers skip it otherwise.
#pragma once

namespace qz::platform::spin {

// The queued recursive lock. It is held only for a monitor's bookkeeping, so
// a short spin covers a running holder's hold: 63 pauses in all, about
// 1.3 us, and a spinner pulls the lock's line from a holder busy in a loop of
// its own only a few times.
constexpr int kLockPauses = 32;
// A waiter that a Leave woke spins longer before it queues again: it runs
// already, and queueing again would only send it back to sleep.
constexpr int kLockWokenPauses = 256;

// The wake semaphore, in single pauses with a load after each: a wake from a
// busy partner takes longer to arrive than a lock's release (it leaves its own
// hold first).
constexpr int kWakeSemaphorePauses = 200;

// The slow path's spin for the primitive's word: about 2.5 us for a caller
// that has not waited yet, and 10 us for one that a wake released or that was
// overtaken (it runs already, and would sleep only to be woken again).
constexpr int kWordPauses = 64;
constexpr int kWordEagerPauses = 256;

}  // namespace qz::platform::spin
