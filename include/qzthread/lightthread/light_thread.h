// SPDX-License-Identifier: Apache-2.0
// Light threads and the monitor family they carry.
//
// A QzLightThread runs one piece of work on an operating-system thread of its
// own, and is also the identity with which any thread waits: a Monitor keeps
// its waiters on a stack linked through their light threads' mNextWaiter and
// puts each to sleep on its light thread's own wake semaphore. Threads the
// library did not start get a light thread on demand, a "partner", from
// InitializePartner.
//
// The monitor family is nested in QzLightThread. CriticalSection, Synchronize
// and Monitor are defined in this header because every light thread embeds a
// Monitor by value; Semaphore and Lock (sync/semaphore.h), ReadWriteLock
// (sync/read_write_lock.h) and the conditions (sync/conditions.h) are declared
// here and defined in their own headers.
#pragma once

#include <qzthread/platform_types.h>
#include <qzthread/qzthread_export.h>
#include <qzthread/thread_annotations.h>
#include <qzthread/time_limit.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

class LightThreadTestPeer;
class MonitorTestPeer;
class LockTestPeer;
class ContractAccess;
class MonitorSlowPath;

class QZTHREAD_EXPORT QzLightThread {
  // The partner registry (internal), declared first so that CriticalSection
  // can name it as a friend.
  class PartnerList;

 public:
  class CriticalSection;
  class Synchronize;
  class Monitor;
  class Semaphore;
  class Lock;
  class ReadWriteLock;
  class Condition;
  class SharedCondition;
  class ExclusiveCondition;
  class HoldConditionClear;
  class HoldLock;
  class HoldUnits;
  class HoldReader;
  class HoldWriter;
  class Runable;
  class SafeWaitDone;

  // ---------------------------------------------------------------------------
  // CriticalSection: a recursive mutual-exclusion lock.
  //
  // Costs: the lock lives inside the object (no allocation); an uncontended
  // Enter or Exit is one atomic operation and no system call. Enter blocks.
  //
  // | state                 | Enter           | Exit                      |
  // |-----------------------|-----------------|---------------------------|
  // | free                  | held, depth 1   | invalid: changes nothing  |
  // | held by me, depth n   | depth n+1       | depth n-1 (free at 0)     |
  // | held by another       | blocks          | invalid: changes nothing  |
  //
  // An invalid Exit, by a thread that does not hold the lock, is refused: the
  // lock stays as it was, held by its holder at its depth. A library built
  // with QZ_CHECKED stops the program there instead, with a message, since
  // such an Exit is a mistake of the caller's.
  // Memory: everything a holder did before its last Exit is visible to the
  // next thread when its Enter returns.
  // Lifetime: destroy only when no thread holds it or waits for it.
  // A thread that ends holding the lock leaves it held for good, as a
  // std::mutex whose owner ended: no later thread is taken for the holder,
  // whatever it shares with the ended one (its stack, its thread id, its
  // partner), so Enter blocks for ever, TryEnter and the timed forms fail and
  // an Exit changes nothing. A library built with QZ_CHECKED stops the
  // program as such a thread ends, naming the lock and where it was taken.
  // Copying is refused: a copy of a live lock would share its OS record.
  // For clang++ -Wthread-safety it is a capability (qzthread/thread_annotations.h).
  class QZTHREAD_EXPORT QZ_CAPABILITY("mutex") CriticalSection {
   public:
    // Builds a free lock. Constant-initialised: usable as a global before main.
    constexpr CriticalSection() noexcept : mSection() {}
    virtual ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    // Blocks until the calling thread holds the lock; a holder enters again at
    // once, one level deeper.
    virtual void Enter() QZ_ACQUIRE();
    // Undoes one Enter of the calling thread's. Changes nothing when the
    // calling thread does not hold the lock.
    virtual void Exit() QZ_RELEASE();

    // Enter without waiting: true when the caller now holds the lock (one
    // level deeper if it held it already), false when another thread holds
    // it. Never blocks.
    bool TryEnter() QZ_TRY_ACQUIRE(true);
    // Enter, waiting at most `seconds` (see qzthread/time_limit.h): true when
    // the caller now holds the lock, false when the time ran out first, the
    // lock untouched. A holder enters again at once.
    bool EnterFor(double seconds) QZ_TRY_ACQUIRE(true);
    bool EnterFor(qz::Duration limit) QZ_TRY_ACQUIRE(true) { return EnterFor(limit.Seconds()); }
    bool EnterUntil(qz::Deadline deadline) QZ_TRY_ACQUIRE(true) {
      return EnterFor(deadline.Seconds());
    }
    // TryEnter, EnterFor and EnterUntil are not virtual: each takes the lock
    // itself and then one level more through the virtual Enter, which a
    // holder gets at once, and gives the first level back; so a Monitor (or a
    // class of an application's own) does its own bookkeeping as for Enter.

    // Whether the calling thread holds the lock, at any depth. Exact for the
    // caller: true only when this very thread holds it, whatever other
    // threads do meanwhile; a false says nothing about who else holds it.
    // Never blocks, takes no lock: a call into the library for one relaxed
    // load of the holder and a compare, about a nanosecond (the holder equals
    // the caller only through the caller's own store, so no ordering is
    // needed).
    bool IsHeldByCaller() const noexcept;
    // Requires: the calling thread holds the lock. Tells clang++
    // -Wthread-safety that it does from here on. A library built with
    // QZ_CHECKED stops the program with a message when the caller does not
    // hold it; the normal library tests nothing and returns.
    void AssertHeld() const noexcept QZ_ASSERT_CAPABILITY(this);

    // Names the lock (a Monitor too) in the checked variant's reports, which then show the
    // name beside its address (a copy of up to 47 characters, kept beside the
    // object until it is destroyed; null forgets it). The normal library keeps
    // nothing: an exported call that returns at once, and no change to the
    // object.
    void SetName(const char* name) noexcept;

    // The standard library's names, so that std::lock_guard, std::unique_lock,
    // std::scoped_lock and std::condition_variable_any take the lock:
    // lock() is Enter, unlock() is Exit, try_lock() is TryEnter, try_lock_for
    // and try_lock_until are EnterFor and EnterUntil.
    void lock() QZ_ACQUIRE() { Enter(); }
    void unlock() QZ_RELEASE() { Exit(); }
    bool try_lock() QZ_TRY_ACQUIRE(true) { return TryEnter(); }
    bool try_lock_for(qz::Duration limit) QZ_TRY_ACQUIRE(true) { return EnterFor(limit); }
    bool try_lock_until(qz::Deadline deadline) QZ_TRY_ACQUIRE(true) { return EnterUntil(deadline); }

   private:
    friend class ::ContractAccess;  // the checked build's contract checks
    friend class ::LockTestPeer;    // the tests' view of who sleeps in the lock
    friend class Monitor;           // leaves the lock itself after its own tests
    friend class PartnerList;       // takes and resets its own lock around a fork
    qz::platform::RecursiveLockRecord mSection;
  };

  // ---------------------------------------------------------------------------
  // Synchronize: holds one entry of a CriticalSection (or Monitor) for the
  // guard's scope, through the section's virtual Enter and Exit, so a guard
  // over a Monitor runs the monitor's own bookkeeping. It lives in one
  // thread's scope and is never shared.
  class QZTHREAD_EXPORT QZ_SCOPED_CAPABILITY Synchronize {
   public:
    // Inline also in unoptimised code, so that the code that made the guard
    // is what calls Enter: the checked build names it as where the lock was
    // taken.
    __attribute__((always_inline)) explicit Synchronize(CriticalSection& section)
        QZ_ACQUIRE(section)
        : mSection(section) {
      mSection.Enter();
    }
    ~Synchronize() QZ_RELEASE() { mSection.Exit(); }
    Synchronize(const Synchronize&) = delete;
    Synchronize& operator=(const Synchronize&) = delete;

   private:
    CriticalSection& mSection;
  };

  // ---------------------------------------------------------------------------
  // Monitor: a recursive lock with Wait, Notify and NotifyAll.
  //
  // A monitor owns no waiting machinery: a waiting thread pushes its own light
  // thread on mWaiters (linked through mNextWaiter) and sleeps on that light
  // thread's wake semaphore, so a wait allocates nothing. Notify pops the most
  // recent waiter (last in, first out) and raises its semaphore; the raise
  // is kept until the notifier leaves the monitor for good (its last Exit, or
  // the Exit inside its own Wait), so the woken thread finds the lock free.
  //
  // | state               | Enter     | Exit        | Wait              | Notify/NotifyAll |
  // |---------------------|-----------|-------------|-------------------|------------------|
  // | free                | held, 1   | no change   | invalid           | takes it, wakes  |
  // | held by me, depth n | depth n+1 | depth n-1   | sleeps, back at n | wakes waiters    |
  // | held by another     | blocks    | no change   | invalid           | takes it, wakes  |
  //
  // A Notify or NotifyAll by a thread that does not hold the monitor (the
  // habit of notifying after leaving the lock) enters the monitor for the
  // call and leaves it after, so it wakes exactly as one made inside would;
  // an Exit by a thread that does not hold the monitor changes nothing. A
  // Wait outside the monitor is not detected. A library built with QZ_CHECKED
  // stops on the Exit and the Wait with a message, since each is a mistake,
  // and accepts the Notify from outside, which is correct use.
  // Wait at depth n > 1 releases all n levels while asleep and restores them
  // on waking, so the sleeper never keeps the lock. Wait from a thread without
  // a light thread first gives it a partner; if none can be had, Wait returns
  // at once without sleeping (callers re-test their state in a loop, so this
  // costs only a spin).
  // Memory: everything the notifier did before Notify is visible to the waiter
  // when its Wait returns (the waiter re-enters the lock the notifier held).
  // Invariants, under the lock:
  //   (W1) a light thread is on the stack only while its thread is inside Wait
  //        on this monitor and not yet released, and then exactly once;
  //   (W2) a light thread on no stack has a null mNextWaiter.
  // IsHeldByCaller and AssertHeld are its base's: they ask the monitor's lock,
  // whether or not the caller has a light thread.
  // Lifetime: destroy only when no thread holds it or waits on it; the
  // destructor neither looks at nor wakes waiters.
  // For clang++ -Wthread-safety it is a capability, as its base is: Wait and
  // its timed forms require the caller to hold it; Notify and NotifyAll do
  // not, since they hold it for the call where the caller does not.
  class QZTHREAD_EXPORT QZ_CAPABILITY("mutex") Monitor : public CriticalSection {
   public:
    // Builds a free monitor. Constant-initialised: usable as a global before main.
    constexpr Monitor() noexcept = default;
    ~Monitor() override;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Takes the lock (recursively) and records the caller's light thread
    // (null for a thread that has none) as the owner.
    void Enter() override QZ_ACQUIRE();
    // Undoes one Enter of the caller's; clears the owner with the last one.
    // Changes nothing when the caller does not hold the monitor.
    void Exit() override QZ_RELEASE();
    // Requires: the caller holds the monitor. The argument is ignored: waits
    // like Wait(), with no time limit.
    virtual void Wait(double seconds) QZ_REQUIRES(this);
    // Requires: the caller holds the monitor. Leaves it, sleeps until a Notify
    // or NotifyAll of this monitor releases the caller, re-enters, returns.
    virtual void Wait() QZ_REQUIRES(this);
    // Releases the most recent waiter, if any. Meant to be called by the
    // holder; a caller that does not hold the monitor holds it for the call.
    virtual void Notify();
    // Releases every waiter, most recent first, through the virtual Notify.
    // Meant to be called by the holder; a caller that does not hold the
    // monitor holds it for the call.
    virtual void NotifyAll();

    // Requires: as Wait(). Waits like Wait(), for at most `seconds` (see
    // qzthread/time_limit.h). Returns: true when a Notify or NotifyAll
    // released the caller, false when the time ran out first; either way the
    // caller holds the monitor again at its old depth. A waiter whose time
    // runs out leaves the waiter stack, so a later Notify wakes another
    // thread; one that a Notify popped just as its time ran out counts as
    // released and returns true, so no wake is lost and none is left over
    // for its next wait. A thread that can get no light thread to wait with
    // returns at once, true while the time lasts and false once it is up, so
    // a loop on WaitUntil still stops at its deadline.
    bool WaitFor(double seconds) QZ_REQUIRES(this);
    bool WaitFor(qz::Duration limit) QZ_REQUIRES(this) { return WaitFor(limit.Seconds()); }
    bool WaitUntil(qz::Deadline deadline) QZ_REQUIRES(this) { return WaitFor(deadline.Seconds()); }

    // The waits with a predicate: `pred` is any callable that takes no
    // argument and returns something that converts to bool (never a number,
    // so Wait(2.5) is still the form above). Each tests pred() with the
    // monitor held and waits, through the virtual Wait() or through
    // WaitUntil, while it is false; pred() is called again after every
    // return from a wait, whether a Notify, a time-out or a spurious return
    // woke the caller, so a wake that finds the state unchanged waits again.
    // Requires: as Wait(); pred() runs with the monitor held at the caller's
    // depth, which every wait restores. A predicate that reads data guarded
    // by the monitor says so for clang++ -Wthread-safety:
    //   monitor.Wait([&]() QZ_REQUIRES(monitor) { return mReady; });
    // Memory: as Wait(); pred() sees everything the notifier did.
    //
    // Wait(pred) returns once pred() is true, and never before.
    template <typename Predicate,
              std::enable_if_t<std::is_invocable_r_v<bool, Predicate&>, int> = 0>
    QZ_NO_THREAD_SAFETY_ANALYSIS void Wait(Predicate pred) QZ_REQUIRES(this) {
      while (!pred()) Wait();
    }
    // WaitFor(limit, pred) and WaitUntil(deadline, pred) wait as Wait(pred),
    // until the limit at most (see qzthread/time_limit.h). The limit is fixed
    // once, at the call, as one deadline on the monotonic clock, and every
    // wait of the loop waits until that deadline, so re-waits never stretch
    // it. Returns: the last value of pred(): true once it is true, and at
    // the deadline what it says then (tested once more after the last wait,
    // so a state that came true just as the time ran out counts). A limit of
    // 0, a negative one, NaN or a time point in the past only tests pred(),
    // without leaving the monitor; infinity waits as Wait(pred).
    template <typename Predicate,
              std::enable_if_t<std::is_invocable_r_v<bool, Predicate&>, int> = 0>
    bool WaitFor(double seconds, Predicate pred) QZ_REQUIRES(this) {
      return WaitUntilEnd(EndAfter(seconds), pred);
    }
    template <typename Predicate,
              std::enable_if_t<std::is_invocable_r_v<bool, Predicate&>, int> = 0>
    bool WaitFor(qz::Duration limit, Predicate pred) QZ_REQUIRES(this) {
      return WaitUntilEnd(EndAfter(limit.Seconds()), pred);
    }
    template <typename Predicate,
              std::enable_if_t<std::is_invocable_r_v<bool, Predicate&>, int> = 0>
    bool WaitUntil(qz::Deadline deadline, Predicate pred) QZ_REQUIRES(this) {
      return WaitUntilEnd(EndAfter(deadline.Seconds()), pred);
    }

   private:
    // The one deadline of a predicate wait: a time point of the monotonic
    // clock counted in seconds as a double, so that infinity stays infinity
    // and NaN stays NaN, as every limit means (qzthread/time_limit.h).
    using WaitEndPoint =
        std::chrono::time_point<std::chrono::steady_clock, std::chrono::duration<double>>;
    static WaitEndPoint EndAfter(double seconds) {
      return std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    }
    // The loop of the timed predicate waits. Unchecked inside: the analysis
    // cannot tie the capability a predicate requires (the caller's name for
    // the monitor) to this one; callers are checked against QZ_REQUIRES.
    template <typename Predicate>
    QZ_NO_THREAD_SAFETY_ANALYSIS bool WaitUntilEnd(WaitEndPoint end, Predicate& pred)
        QZ_REQUIRES(this) {
      while (!pred()) {
        // Past (or NaN): pred() has just been tested, and nothing waits.
        if (!(qz::SecondsUntil(end) > 0)) return false;
        if (!WaitUntil(end)) return pred();
      }
      return true;
    }

    friend class ::MonitorTestPeer;
    friend class ::ContractAccess;  // the checked build's contract checks
    // The slow path of the primitives built on the monitor (Semaphore, Lock,
    // ReadWriteLock) reads the waiter stack and waits with WaitTimed, and the
    // library's other timed waits wait on its deadlines; applications see
    // neither.
    friend class ::MonitorSlowPath;

    // The untimed wait that both Wait forms are.
    void WaitInternal() QZ_REQUIRES(this);
    QzLightThread* PushForWait(std::uint32_t depth) QZ_REQUIRES(this);

    // Asked by WaitTimed of a waiter that has slept a while without being
    // notified, with the monitor held: 0 to take it off the waiter stack, or
    // how many milliseconds it sleeps on, in its place, before it asks again.
    using OvertakenTest = std::uint32_t (*)(void* context);
    enum class WaitEnd { Notified, TimedOut, Overtaken };
    // Requires: as Wait(). Waits like Wait(), until the monotonic `deadline`
    // of the platform layer at most (TimedOut then); where `overtaken` is not
    // null, a waiter that has slept `firstTestMs` without being notified also
    // takes the monitor back and asks `overtaken(context)` (Overtaken when it
    // says 0). Either way the caller holds the monitor at its old depth again,
    // and a waiter that did not end Notified has left the stack.
    WaitEnd WaitTimed(std::int64_t deadline, std::uint32_t firstTestMs, OvertakenTest overtaken,
                      void* context) QZ_REQUIRES(this);

    QzLightThread* mOwner = nullptr;
    QzLightThread* mWaiters = nullptr;
    std::uint32_t mEnterCount = 0;
    // For the primitives built on the monitor (MonitorSlowPath): the
    // millisecond of the monotonic clock, wrapping, from which a waiter may
    // claim a hand-over again. Guarded by the monitor; in the record's
    // padding, so that sizeof is unchanged.
    std::uint32_t mNextClaimMs = 0;
  };

  // ---------------------------------------------------------------------------
  // Runable: work handed to a light thread without deriving from it. The
  // library calls only Run, and never creates, copies or destroys a Runable;
  // the application keeps it alive until every light thread built on it is
  // done.
  class QZTHREAD_EXPORT Runable {
   public:
    virtual void Run() = 0;
    virtual ~Runable() = default;
  };

  // ---------------------------------------------------------------------------
  // SafeWaitDone: waits, when its scope ends, until the guarded light thread
  // is done (at once if it was never started, or where WaitDone returns at
  // once). Starts nothing. Copying is refused: two guards would wait twice
  // and a copy could outlive the scope it was meant to close.
  class QZTHREAD_EXPORT SafeWaitDone {
   public:
    explicit SafeWaitDone(QzLightThread& thread) noexcept : mThread(thread) {}
    ~SafeWaitDone() { mThread.WaitDone(); }
    SafeWaitDone(const SafeWaitDone&) = delete;
    SafeWaitDone& operator=(const SafeWaitDone&) = delete;

   private:
    QzLightThread& mThread;
  };

  // ---------------------------------------------------------------------------
  // The light thread itself.
  //
  // | state       | mStarted | mDone | mPartner | IsDone |
  // |-------------|----------|-------|----------|--------|
  // | not started | false    | false | false    | true   |
  // | running     | true     | false | false    | false  |
  // | done        | true     | true  | false    | true   |
  // | partner     | true     | false | true     | false  |
  //
  // | state       | Start                    | IsDone | WaitDone        | destructor     |
  // |-------------|--------------------------|--------|-----------------|----------------|
  // | not started | runs the work: running   | true   | returns at once | does not wait  |
  // | running     | true, starts nothing     | false  | blocks to done  | blocks to done |
  // | done        | true, starts nothing     | true   | returns at once | does not wait  |
  // | partner     | true, starts nothing     | false  | returns at once | does not wait  |
  //
  // A failed Start leaves the light thread not started. The work runs at most
  // once, on a new thread one priority step below normal. Nothing is thrown:
  // only Start and InitializePartner can fail, and they return false.
  // Work that ends by an exception ends the process through std::terminate,
  // as a std::thread's would: the light thread is never marked done, so
  // carrying on would leave its waiters asleep for ever.
  // Memory: everything the work did is visible to a thread when its WaitDone
  // returns, when its IsDone returns true after the work returned, and when
  // the destructor returns.
  // Lifetime: destroyed by one thread, never from its own work, and not while
  // another thread is inside Start, IsDone or WaitDone on it. The destructor
  // of a running light thread waits for the work; a derived class whose work
  // is its overridden Run must be done before its own destructor begins.
  // Copying is refused.

  // Builds a light thread whose work is its own virtual Run.
  QzLightThread() noexcept;
  // Builds a light thread whose work is runable.Run(); runable is not owned.
  explicit QzLightThread(Runable& runable) noexcept;
  virtual ~QzLightThread();
  QzLightThread(const QzLightThread&) = delete;
  QzLightThread& operator=(const QzLightThread&) = delete;

  // Starts the work on a new thread, once; gives the calling thread a partner
  // first. Returns: true when started now or before (also for a partner);
  // false when the caller's partner, the wake semaphore or the thread could not
  // be made, leaving the light thread not started and usable.
  bool Start();
  // True if the work has returned or the light thread was never started;
  // false for a partner. Takes no lock; the answer may be outdated at once.
  bool IsDone() const noexcept;
  // Blocks until the work has returned; returns at once if never started.
  // Also returns at once, without waiting, on a partner (it is never done)
  // and when called from this light thread's own work (which cannot end
  // while it waits for itself): either wait would otherwise never end.
  void WaitDone();
  // WaitDone, waiting at most `seconds` (see qzthread/time_limit.h).
  // Returns: true when the work has returned or the light thread was never
  // started; false when the time ran out first, and at once on a partner and
  // from this light thread's own work, which cannot be done while they wait.
  bool WaitDoneFor(double seconds);
  bool WaitDoneFor(qz::Duration limit) { return WaitDoneFor(limit.Seconds()); }
  bool WaitDoneUntil(qz::Deadline deadline) { return WaitDoneFor(deadline.Seconds()); }

  // Gives up the rest of the calling thread's time slice.
  static void Yield() noexcept;
  // The number of processors of the machine, asked anew at every call.
  static unsigned long ProcessorCount() noexcept;

  // The calling thread's light thread. A thread that has none is given a
  // partner first; if that fails, a process-wide placeholder partner that no
  // thread waits with is returned, so the reference is always valid.
  static QzLightThread& CurrentThread();
  // True when the calling thread has a light thread (started or partner).
  static bool HasPartner() noexcept;
  // Gives the calling thread a partner unless it has a light thread already.
  // Returns: true when the thread has a light thread on return.
  static bool InitializePartner();

  // Light threads are allocated through the platform layer, so that a failed
  // allocation of a partner is an ordinary, testable false return.
  static void* operator new(std::size_t bytes);
  static void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept;
  static void operator delete(void* memory) noexcept;

 protected:
  // The default work: returns at once. Derived classes override it.
  virtual void Run();

 private:
  friend class ::LightThreadTestPeer;
  friend class ::MonitorTestPeer;
  class PartnerPointer;
  class PartnerEntry;

  enum PartnerThreadKeyword { PartnerThread = 0 };

  // Builds a partner object; the argument only selects this constructor.
  explicit QzLightThread(PartnerThreadKeyword) noexcept;

  static QzLightThread*& CurrentThreadPointer() noexcept;
  static PartnerList& GetPartnerList();
  // Run on an adopted thread as it ends: gives its partner back to the
  // registry, for the next thread that adopts one.
  static void PartnerThreadEnded(void* partner) noexcept;
  // noexcept: an exception that leaves the work ends the process here.
  static void LightThreadEntry(void* thread) noexcept;
  void Body() noexcept;

  // The record, in this order. mStarted and mDone are written only under
  // mMonitor; they are atomic so that IsDone may read them without it.
  Monitor mMonitor;
  Runable* mRunable;
  std::atomic<bool> mStarted;
  std::atomic<bool> mDone;
  bool mPartner;
  QzLightThread* mNextWaiter;
  qz::platform::WakeSemaphore* mWakeSemaphore;

  static_assert(sizeof(std::atomic<bool>) == 1, "the started and done flags are one byte each");
};

// The monitor's record: the virtual table pointer and the lock's record (48
// bytes on every target, the record being 8-aligned), two pointers, the enter
// count and the slow path's claim clock, which fills what was padding.
static_assert(sizeof(QzLightThread::Monitor) == 48 + 2 * sizeof(void*) + 8,
              "the monitor's size is unchanged");

// -----------------------------------------------------------------------------
// QzCallableThread: a light thread whose work is a callable given at
// construction (a lambda, a function object, a function pointer, a
// std::function), kept by value in the object for its whole life and called
// once, with no arguments, by Start. Everything QzLightThread says holds; the
// destructor waits for the work before the callable is destroyed.
//
//   QzCallableThread worker([&] { Produce(queue); });
//   worker.Start();
//   ...
//   worker.WaitDone();
//
// QzFunctionThread, its form over std::function<void()>, has one type for any
// callable, for containers of light threads.
template <typename Work>
class QzCallableThread final : public QzLightThread {
 public:
  explicit QzCallableThread(Work work) noexcept(std::is_nothrow_move_constructible_v<Work>)
      : mWork(std::move(work)) {}
  // Waits for the work (WaitDone) before the callable goes.
  ~QzCallableThread() override { WaitDone(); }
  QzCallableThread(const QzCallableThread&) = delete;
  QzCallableThread& operator=(const QzCallableThread&) = delete;

 private:
  void Run() override { mWork(); }

  Work mWork;
};

template <typename Work>
QzCallableThread(Work) -> QzCallableThread<Work>;

using QzFunctionThread = QzCallableThread<std::function<void()>>;
