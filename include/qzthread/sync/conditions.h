// SPDX-License-Identifier: Apache-2.0
// QzLightThread::Condition and its two kinds, SharedCondition and
// ExclusiveCondition, and the scope guard HoldConditionClear.
//
// A condition is a flag that threads wait for: Get blocks while it is not
// ready, Put makes it ready and wakes waiters. Both kinds are one Monitor and
// one State; they differ in what a Get does to a ready condition. A
// SharedCondition stays ready, letting every Get through, until somebody
// Clears it; an ExclusiveCondition lets one Get through per Put, and that Get
// makes it not ready again. Every operation holds the condition's own monitor
// once, through a Synchronize guard; a Get that cannot go on waits on the
// monitor and re-tests the state when it is woken. HoldConditionClear clears a
// condition for the length of a scope and puts it at the end.
//
// Puts are not counted: a Put on a ready condition leaves it ready and wakes
// as its kind does. A woken thread may be overtaken before it gets the
// monitor back (by an ExclusiveCondition::Get that consumes the Put, or by a
// Clear); it then finds the condition not ready and waits again, on top of the
// waiter stack.
//
// Memory (both kinds): everything a thread did before Put is visible to a
// thread whose Get returns on that Put.
//
// The conditions have no waits with a predicate, as Monitor has: the state a
// Get waits for is the condition's own, tested under its own monitor, which
// no caller holds, so a predicate of the caller's could read nothing that
// the condition guards. A condition class of an application's own reaches
// mMonitor and waits on it with Monitor's predicate forms.
#pragma once

#include <qzthread/lightthread/light_thread.h>

#include <chrono>
#include <cstdint>

class SyncTestPeer;

// The conditions' destructors are deliberately not virtual: the virtual
// operations of a condition are exactly Put and Get, in that order. A derived
// condition must therefore never be deleted through a pointer to Condition.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

// -----------------------------------------------------------------------------
// Condition: the abstract base of both kinds, and of an application's own.
//
// Costs: one Monitor and a 32-bit state, no allocation. Clear and IsReady
// never block and hold the monitor for one access; what Put and Get cost is
// said by each kind.
//
// A state value other than NotReady and Ready (the constructor accepts any)
// counts as ready for Get, which tests for NotReady, but IsReady, which tests
// for Ready, reports false for it.
//
// Lifetime: usable from the end of its constructor to the start of its
// destructor; destroy only when no thread waits in Get and no
// HoldConditionClear on it is alive. Copying is refused: a copy would not
// share the original's waiters.
class QZTHREAD_EXPORT QzLightThread::Condition {
 public:
  // Stored as a 32-bit value.
  enum State : std::int32_t { NotReady = 0, Ready = 1 };

  // Builds a condition that is NotReady.
  // Constant-initialised: usable as a global before main.
  constexpr Condition() noexcept : mState(NotReady) {}
  // Builds a condition in the given state.
  constexpr explicit Condition(State state) noexcept : mState(state) {}
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Makes the condition NotReady; wakes nobody, since nobody waits for that.
  // Never blocks.
  void Clear();
  // Returns: whether the state equals Ready at the moment of the call; the
  // answer may be out of date as soon as it is returned. Never blocks.
  bool IsReady();

  // Makes the condition ready and wakes waiters, as the kind decides.
  virtual void Put() = 0;
  // Waits until the condition is ready, with what the kind does to it then.
  virtual void Get() = 0;

 protected:
  // Every wait and wake of the condition happens on mMonitor; mState is read
  // and written only while it is held. A condition class of an application's
  // own follows the same rule, which clang++ -Wthread-safety checks.
  Monitor mMonitor;
  State mState QZ_GUARDED_BY(mMonitor);

 private:
  friend class ::SyncTestPeer;
};

static_assert(sizeof(QzLightThread::Condition::State) == 4,
              "a condition's state is stored as a 32-bit value");

// -----------------------------------------------------------------------------
// SharedCondition: once put, stays ready for every Get until Cleared.
//
// | state     | Put                       | Get                   | Clear              |
// |-----------|---------------------------|-----------------------|--------------------|
// | not ready | Ready; wakes every waiter | waits                 | stays, wakes nobody|
// | ready     | Ready; wakes every waiter | returns, stays ready  | NotReady           |
//
// Put wakes every waiter; they get the monitor back one at a time, in the
// order the lock grants, and each passes unless a Clear came first.
//
// Put once and never Cleared, it is a one-shot notification, what a
// notification object or a latch of count 1 is used for: one thread Puts when
// the event has happened, any number of threads Get (or GetFor) until it has,
// and TryGet or IsReady ask without waiting. Everything the putting thread did
// before its Put is visible to each thread whose Get returns.
class QZTHREAD_EXPORT QzLightThread::SharedCondition : public Condition {
 public:
  // Constant-initialised: usable as a global before main.
  constexpr SharedCondition() noexcept = default;
  constexpr explicit SharedCondition(State state) noexcept : Condition(state) {}
  ~SharedCondition();
  SharedCondition(const SharedCondition&) = delete;
  SharedCondition& operator=(const SharedCondition&) = delete;

  // Makes the condition Ready and wakes every waiter. Never blocks; may be
  // called from any thread.
  void Put() override;
  // Returns once the condition is ready; leaves it so.
  // Blocks: while the condition is NotReady.
  // Requires: the caller has a light thread, or one can be made for it.
  void Get() override;

  // Get without waiting: true when the condition is ready (it stays so),
  // false when it is NotReady. Never blocks.
  bool TryGet();
  // Get, waiting at most `seconds` (see qzthread/time_limit.h): true when the
  // condition was ready in time (it stays so), false when the time ran out
  // first. Requires: as Get().
  bool GetFor(double seconds);
  bool GetFor(qz::Duration limit) { return GetFor(limit.Seconds()); }
  bool GetUntil(qz::Deadline deadline) { return GetFor(deadline.Seconds()); }
};

// -----------------------------------------------------------------------------
// ExclusiveCondition: each Put lets one Get through, and that Get makes the
// condition NotReady again.
//
// | state     | Put                             | Get                      | Clear    |
// |-----------|---------------------------------|--------------------------|----------|
// | not ready | Ready; wakes the most recent    | waits                    | stays    |
// |           | waiter, if any                  |                          |          |
// | ready     | stays Ready; wakes the most     | NotReady, returns        | NotReady |
// |           | recent waiter, if any           |                          |          |
//
// Waiters are served newest first. The test that finds the condition ready
// and the reset to NotReady happen in one hold of the monitor, so each Ready,
// whether from a Put or from the constructor, lets at most one Get through.
class QZTHREAD_EXPORT QzLightThread::ExclusiveCondition : public Condition {
 public:
  // Constant-initialised: usable as a global before main.
  constexpr ExclusiveCondition() noexcept = default;
  constexpr explicit ExclusiveCondition(State state) noexcept : Condition(state) {}
  ~ExclusiveCondition();
  ExclusiveCondition(const ExclusiveCondition&) = delete;
  ExclusiveCondition& operator=(const ExclusiveCondition&) = delete;

  // Makes the condition Ready and wakes the most recent waiter, if any. Never
  // blocks; may be called from any thread.
  void Put() override;
  // Returns once the condition is ready, and makes it NotReady.
  // Blocks: while the condition is NotReady.
  // Requires: the caller has a light thread, or one can be made for it.
  void Get() override;

  // Get without waiting: true when the condition was ready, which this call
  // then consumed (NotReady again); false when it is NotReady. Never blocks.
  bool TryGet();
  // Get, waiting at most `seconds` (see qzthread/time_limit.h): true when
  // the call consumed a Ready in time, false when the time ran out first. A
  // getter whose time runs out consumes nothing, and a Put that woke it just
  // then is passed to the next waiter, so no Put is lost. Requires: as Get().
  bool GetFor(double seconds);
  bool GetFor(qz::Duration limit) { return GetFor(limit.Seconds()); }
  bool GetUntil(qz::Deadline deadline) { return GetFor(deadline.Seconds()); }
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// -----------------------------------------------------------------------------
// HoldConditionClear: clears a condition when built and puts it, through the
// condition's own virtual Put, when its scope ends.
//
// It does not restore the state the condition had before: afterwards the
// condition has been put, even if it was NotReady when the guard began. It
// holds no lock in between, so other threads may Put (or Clear) the condition
// meanwhile; the guard's own Put at the end follows regardless.
// Lifetime: lives within one scope; the condition must outlive it. Copying is
// refused, since each copy would put the condition once more.
class QZTHREAD_EXPORT QzLightThread::HoldConditionClear {
 public:
  // Clears the condition. Never blocks.
  explicit HoldConditionClear(Condition& condition);
  // Puts the condition. Never blocks for the library's own kinds.
  ~HoldConditionClear();
  HoldConditionClear(const HoldConditionClear&) = delete;
  HoldConditionClear& operator=(const HoldConditionClear&) = delete;

 private:
  Condition& mCondition;
};
