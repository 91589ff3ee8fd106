// Internal header, not installed.
//
// How long the library's waits spin before they sleep, for both layers: the
// platform's queued lock and wake semaphore, and the slow path of Semaphore,
// Lock and ReadWriteLock above it. Every figure counts CpuPause steps (about
// 20 ns each on the x86 machines measured; see CpuPause for ARM). A spin that
// backs off loads its word at 1, 2, 4, ... pauses apart up to kLongestGap
// apart, until it has paused its figure in all. The gap stays short: the
// word's line is the spinners' alone while the holder works on its own lines,
// and a longer gap would leave the lock free for up to that long after its
// give-back, which is the time a saturated lock loses at every hand-over.
// Spinning pays
// only where another CPU can run the thread waited for (SpinningHelps); the
// callers skip it otherwise.
#pragma once

namespace qz::platform::spin {

// The longest gap between two loads of a spin, in pauses.
constexpr int kLongestGap = 8;

// The queued recursive lock, the lock of every monitor: 64 pauses, about
// 1.3 us, cover a running holder's bookkeeping hold, and a Monitor held for
// work of its own for a while.
constexpr int kLockPauses = 64;
// A waiter that a Leave woke spins longer before it queues again: it runs
// already, and queueing again would only send it back to sleep.
constexpr int kLockWokenPauses = 512;
// At most this many fresh waiters spin for the queued lock at once.
constexpr int kLockSpinners = 4;

// The wake semaphore, in single pauses with a load after each: a wake from a
// busy partner takes longer to arrive than a lock's release (it leaves its own
// hold first).
constexpr int kWakeSemaphorePauses = 200;

// The slow path's spin for the primitive's word: about 2.5 us for a caller
// that has not waited yet, and 10 us for one that a wake released or that was
// overtaken (it runs already, and would sleep only to be woken again).
constexpr int kWordPauses = 128;
constexpr int kWordEagerPauses = 512;

}  // namespace qz::platform::spin
