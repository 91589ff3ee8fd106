// QzLightThread::Semaphore and QzLightThread::Lock.
//
// Each keeps its state in one atomic word beside its monitor. An operation
// that can finish at once (a unit or the lock is there; nobody waits to be
// woken) is one compare-exchange on that word and never enters the monitor.
// Everything else goes through the monitor as the family's pattern has it:
// hold it, test the word, wait on the monitor while the state forbids
// progress, and wake within the hold that changed the state.
//
// The handshake that keeps a wake from being lost: a thread that must wait
// sets the parked bit in the same compare-exchange that finds the word
// unable to serve it, while it holds the monitor, and only then pushes itself
// on the monitor's stack and sleeps (inside Wait, before the monitor is
// left). A thread that then serves it (a Put, an Increment) changes the same
// word after that compare-exchange, so its own atomic step reads the parked
// bit; it then enters the monitor, which the waiter holds until it has
// pushed itself, and finds it on the stack. Every flag but the held flag or
// the count changes only under the monitor, so a thread holding it reads them
// as settled.
//
// Woken bit (one wake on its way at a time): a wake costs the waker a system
// call and the woken thread a trip through the scheduler, and a woken thread
// that finds the lock taken again only goes back to sleep. So while a woken
// thread has not yet re-tested, further Puts and single Increments wake
// nobody else: the woken thread takes what it finds and, if units are left
// and others still sleep, passes the wake on itself; if it finds the lock
// taken, it waits again, and whoever took the lock wakes it in turn.
//
// Fairness: the fast paths let running threads take the lock or units ahead of
// waiters, and the monitor wakes the newest waiter first, so under steady
// contention the oldest waiters at the bottom of the stack would never be
// reached. A waiter therefore sleeps for a while only, then looks at the
// wake count in the word: if many wakes have gone to others since it began
// to wait, it takes itself off the stack, runs for the lock and, failing
// that, waits again as the newest waiter. Being overtaken by a handful of
// wakes never triggers this, so the order of a few waiters stays last in,
// first out.
#include <qzthread/sync/semaphore.h>

#include <limits>

#include "checked/contract.h"
#include "platform/platform.h"

namespace platform = qz::platform;

namespace {

// --- Spinning and fairness, shared by both classes --------------------------------

// The longest pause between loads of the word while spinning, in pause
// instructions; loads come at 1, 2, 4, ... pauses apart. A thread that has
// not waited yet spins briefly, and only while nobody waits (others waiting
// means the lock or the units are in demand: queue behind them). A thread
// that a wake released, or that has waited its turn, is running already and
// would sleep only to be woken again: it spins longer, while others wait too.
constexpr int kSpinPauses = 64;
constexpr int kEagerSpinPauses = 256;

// A waiter first looks whether it is being overtaken after this long asleep,
// then after twice as long, and so on up to the last figure; it is overtaken
// once this many wakes have gone to others since it began to wait.
constexpr std::uint32_t kFirstLookMs = 16;
constexpr std::uint32_t kOvertakenLookMs = 2;
constexpr std::uint32_t kLongestLookMs = 1024;
constexpr std::uint32_t kOvertakingWakes = 64;

// A waiter's turn: the word it waits on, the wake count when it began to wait
// (the count is the word's bits from `shift` up, so it wraps with the word),
// and how long it slept before it looked last (the first look comes after
// mNextLookMs, each later one after twice the sleep before).
template <typename Word>
struct Turn {
  const std::atomic<Word>* mWord;
  Word mWakesAtStart;
  int mShift;
  std::uint32_t mNextLookMs;

  // Monitor::OvertakenTest, run by the waiter with the monitor held.
  static std::uint32_t Overtaken(void* context) {
    Turn& turn = *static_cast<Turn*>(context);
    turn.mNextLookMs = turn.mNextLookMs < kLongestLookMs ? turn.mNextLookMs * 2 : kLongestLookMs;
    const Word wakes =
        static_cast<Word>(turn.mWord->load(std::memory_order_relaxed) >> turn.mShift);
    const Word mask = static_cast<Word>(~Word{0} >> turn.mShift);
    if (static_cast<Word>((wakes - turn.mWakesAtStart) & mask) >= kOvertakingWakes) return 0;
    return turn.mNextLookMs;
  }
};

// The turn of a waiter that begins to wait now, `seen` being the word as its
// parking step left it. One that has been overtaken once already and then
// lost the race for the lock looks again soon: it has waited long.
template <typename Word>
Turn<Word> BeginTurn(const std::atomic<Word>& word, Word seen, int shift, bool overtakenBefore) {
  const std::uint32_t firstLook = overtakenBefore ? kOvertakenLookMs : kFirstLookMs;
  return Turn<Word>{&word, static_cast<Word>(seen >> shift), shift, firstLook};
}

// --- Semaphore helpers -------------------------------------------------------------

constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// count + n, stopping at the maximum instead of wrapping (see the header).
inline std::uint32_t SaturatingAdd(std::uint32_t count, unsigned long n) noexcept {
  const unsigned long room = kMaxCount - count;
  return n >= room ? kMaxCount : static_cast<std::uint32_t>(count + n);
}

}  // namespace

// --- Semaphore -----------------------------------------------------------------

namespace {

inline std::uint32_t Units(std::uint64_t word) noexcept {
  return static_cast<std::uint32_t>(word & 0xFFFFFFFFu);
}

// The word with its count replaced.
inline std::uint64_t WithUnits(std::uint64_t word, std::uint32_t units) noexcept {
  return (word & ~std::uint64_t{0xFFFFFFFFu}) | units;
}

}  // namespace

QzLightThread::Semaphore::Semaphore() noexcept : mCount(0) {}

QzLightThread::Semaphore::Semaphore(unsigned long count) noexcept
    : mCount(SaturatingAdd(0, count)) {}

QzLightThread::Semaphore::~Semaphore() {
  QZ_CONTRACT(!ContractAccess::HasWaiters(mMonitor), "Semaphore::~Semaphore",
              "destroyed while a thread waits in Decrement");
}

void QzLightThread::Semaphore::Increment() { Increment(1); }

void QzLightThread::Semaphore::Increment(unsigned long n) {
  if (n == 0) return;
  std::uint64_t word = mCount.load(std::memory_order_relaxed);
  for (;;) {
    // Waiters to wake: the slow path, unless one unit is given while a woken
    // thread is on its way (it passes the wake on if it leaves a unit).
    if ((word & kParked) != 0 && (n > 1 || (word & kWoken) == 0)) {
      IncrementContended(n);
      return;
    }
    // Release: what this thread did is visible to whoever takes the unit.
    if (mCount.compare_exchange_weak(word, WithUnits(word, SaturatingAdd(Units(word), n)),
                                     std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
  }
}

void QzLightThread::Semaphore::IncrementContended(unsigned long n) {
  Synchronize hold(mMonitor);
  std::uint64_t word = mCount.load(std::memory_order_relaxed);
  // The flags are settled while we hold the monitor. Several units may serve
  // several waiters, and their requests are not known here, so all of them
  // re-test; one unit serves at most one, and none is woken while a woken
  // thread is on its way, since that one passes the wake on.
  bool woke = false;
  bool empty = !mMonitor.HasWaiters();  // the last waiter may have left on its own
  if (!empty && n > 1) {
    mMonitor.NotifyAll();
    woke = true;
    empty = true;
  } else if (!empty && (word & kWoken) == 0) {
    mMonitor.Notify();
    woke = true;
    empty = !mMonitor.HasWaiters();
  }
  // The store and the wake share one hold: a woken thread re-tests only after
  // we leave the monitor (its wake is given then), so it sees the units.
  std::uint64_t after;
  do {
    after = WithUnits(word, SaturatingAdd(Units(word), n));
    if (empty) after &= ~kParked;
    if (woke) after = (after | kWoken) + kWakeOne;
  } while (!mCount.compare_exchange_weak(word, after, std::memory_order_release,
                                         std::memory_order_relaxed));
}

void QzLightThread::Semaphore::Decrement() { Decrement(1); }

void QzLightThread::Semaphore::Decrement(unsigned long n) {
  if (n == 0) return;
  std::uint64_t word = mCount.load(std::memory_order_relaxed);
  while (Units(word) >= n) {
    // Acquire: pairs with the release of the Increment that gave the units.
    if (mCount.compare_exchange_weak(word, word - n, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
  DecrementContended(n);
}

bool QzLightThread::Semaphore::TakeBySpinning(unsigned long wanted, bool eager,
                                             std::uint64_t woken) {
  std::uint64_t word = mCount.load(std::memory_order_relaxed);
  for (int pauses = 1;;) {
    if (Units(word) >= wanted) {
      const std::uint64_t after = (word - wanted) & ~woken;
      if (mCount.compare_exchange_weak(word, after, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        // A woken thread that leaves units while others sleep passes the
        // wake on (see the woken bit above).
        if (Units(after) != 0 && (after & (kParked | kWoken)) == kParked) Wake();
        return true;
      }
      continue;
    }
    if ((!eager && (word & kParked) != 0) || pauses > (eager ? kEagerSpinPauses : kSpinPauses)) {
      return false;
    }
    platform::CpuPause(pauses);
    pauses *= 2;
    word = mCount.load(std::memory_order_relaxed);
  }
}

void QzLightThread::Semaphore::DecrementContended(unsigned long n) {
  // Units still wanted: every unit there is taken before each wait, so when
  // this caller sleeps the count is 0 and no unit sits idle beside a waiter.
  unsigned long wanted = n;
  std::uint64_t woken = 0;  // kWoken once a wake has released this thread
  bool eager = false;
  for (;;) {
    if (platform::SpinningHelps() && TakeBySpinning(wanted, eager, woken)) return;
    Synchronize hold(mMonitor);
    for (;;) {
      std::uint64_t word = mCount.load(std::memory_order_relaxed);
      const std::uint32_t units = Units(word);
      if (units >= wanted) {
        // wanted <= units here, so it fits the count's width.
        const std::uint64_t after = (word - wanted) & ~woken;
        if (!mCount.compare_exchange_weak(word, after, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
          continue;
        }
        if (Units(after) != 0 && (after & (kParked | kWoken)) == kParked) Wake();
        return;
      }
      // Too few: take all there are and mark this thread as waiting, in one
      // step, then sleep (the push happens before the monitor is left).
      const std::uint64_t after = (WithUnits(word, 0) | kParked) & ~woken;
      if (!mCount.compare_exchange_weak(word, after, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
        continue;
      }
      wanted -= units;
      Turn<std::uint64_t> turn = BeginTurn(mCount, after, kWakeShift, eager && woken == 0);
      woken = mMonitor.WaitUnlessOvertaken(turn.mNextLookMs, &decltype(turn)::Overtaken, &turn)
                  ? kWoken
                  : 0;
      break;  // running again: spin for the rest before waiting again
    }
    eager = true;
  }
}

// Wakes the newest waiter unless a woken thread is on its way or nobody waits.
void QzLightThread::Semaphore::Wake() {
  Synchronize hold(mMonitor);
  std::uint64_t word = mCount.load(std::memory_order_relaxed);
  if ((word & (kParked | kWoken)) != kParked || Units(word) == 0) return;
  const bool woke = mMonitor.HasWaiters();
  if (woke) mMonitor.Notify();
  const bool empty = !mMonitor.HasWaiters();
  std::uint64_t after;
  do {
    after = empty ? word & ~kParked : word;
    if (woke) after = (after | kWoken) + kWakeOne;
  } while (!mCount.compare_exchange_weak(word, after, std::memory_order_relaxed,
                                         std::memory_order_relaxed));
}

// --- Lock ------------------------------------------------------------------------

QzLightThread::Lock::Lock() noexcept : mHeld(0) {}

QzLightThread::Lock::~Lock() {
  QZ_CONTRACT(!ContractAccess::HasWaiters(mMonitor), "Lock::~Lock",
              "destroyed while a thread waits in Get");
  QZ_CONTRACT((mHeld.load(std::memory_order_relaxed) & kHeld) == 0, "Lock::~Lock",
              "destroyed while the lock is held");
}

void QzLightThread::Lock::Get() {
  QZ_CONTRACT(!qz::checked::CallerIsHolder(this), "Lock::Get",
              "the calling thread holds this lock already");
  // Uncontended: one atomic operation that sets the held bit and reports
  // whether it was set already. Acquire: pairs with the release in Put.
  if (__builtin_expect((mHeld.fetch_or(kHeld, std::memory_order_acquire) & kHeld) != 0, 0)) {
    GetContended();
  }
  QZ_CHECKED_ONLY(qz::checked::RecordHolder(this));
}

bool QzLightThread::Lock::TakeBySpinning(bool eager, std::uint32_t woken) {
  std::uint32_t word = mHeld.load(std::memory_order_relaxed);
  for (int pauses = 1;;) {
    if ((word & kHeld) == 0) {
      if (mHeld.compare_exchange_weak(word, (word | kHeld) & ~woken, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return true;
      }
      continue;
    }
    if ((!eager && (word & kParked) != 0) || pauses > (eager ? kEagerSpinPauses : kSpinPauses)) {
      return false;
    }
    platform::CpuPause(pauses);
    pauses *= 2;
    word = mHeld.load(std::memory_order_relaxed);
  }
}

void QzLightThread::Lock::GetContended() {
  std::uint32_t woken = 0;  // kWoken once a Put has woken this thread
  bool eager = false;
  for (;;) {
    if (platform::SpinningHelps() && TakeBySpinning(eager, woken)) return;
    Synchronize hold(mMonitor);
    for (;;) {
      std::uint32_t word = mHeld.load(std::memory_order_relaxed);
      if ((word & kHeld) == 0) {
        if (mHeld.compare_exchange_weak(word, (word | kHeld) & ~woken, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      // Held: mark this thread as waiting in the same step that saw it held,
      // then sleep (the push happens before the monitor is left).
      const std::uint32_t after = (word | kParked) & ~woken;
      if (!mHeld.compare_exchange_weak(word, after, std::memory_order_relaxed,
                                       std::memory_order_relaxed)) {
        continue;
      }
      Turn<std::uint32_t> turn = BeginTurn(mHeld, after, kWakeShift, eager && woken == 0);
      woken = mMonitor.WaitUnlessOvertaken(turn.mNextLookMs, &decltype(turn)::Overtaken, &turn)
                  ? kWoken
                  : 0;
      break;  // running again: spin for the lock before waiting again
    }
    eager = true;
  }
}

void QzLightThread::Lock::Put() {
  QZ_CONTRACT((mHeld.load(std::memory_order_relaxed) & kHeld) != 0, "Lock::Put",
              "the lock is not held");
  QZ_CHECKED_ONLY(qz::checked::ForgetHolder(this));
  // Release: what the holder did is visible to the next Get. On a free lock
  // this changes nothing, and any waiter is woken as after any Put.
  const std::uint32_t before = mHeld.fetch_and(~kHeld, std::memory_order_release);
  if (__builtin_expect((before & (kParked | kWoken)) == kParked, 0)) Wake();
}

// Wakes the newest waiter, unless a woken thread is on its way, nobody waits,
// or the lock has been taken again meanwhile (its next Put wakes instead).
void QzLightThread::Lock::Wake() {
  Synchronize hold(mMonitor);
  std::uint32_t word = mHeld.load(std::memory_order_relaxed);
  if ((word & (kParked | kWoken)) != kParked || (word & kHeld) != 0) return;
  // Popped now, woken when this hold ends; it cannot leave Wait before it
  // re-enters the monitor we hold.
  const bool woke = mMonitor.HasWaiters();
  if (woke) mMonitor.Notify();
  const bool empty = !mMonitor.HasWaiters();
  std::uint32_t after;
  do {
    after = empty ? word & ~kParked : word;
    if (woke) after = (after | kWoken) + kWakeOne;
  } while (!mHeld.compare_exchange_weak(word, after, std::memory_order_relaxed,
                                        std::memory_order_relaxed));
}
