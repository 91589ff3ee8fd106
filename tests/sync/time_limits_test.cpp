// SPDX-License-Identifier: Apache-2.0
// The time limits every timed form shares, over every object that has one: a
// limit of 0, a negative one or NaN only tries (false at once when the object
// must wait, true when it need not), a short limit runs out leaving the
// object as it was and not before it has passed, and a long or infinite limit
// waits until another thread lets the caller through. Each form is called
// with a limit in seconds, as a std::chrono duration and as a deadline on the
// steady and the system clock, and under its standard name where it has one.
#include <gtest/gtest.h>
#include <qzthread/lightthread/light_thread.h>
#include <qzthread/locks/forbid_permit.h>
#include <qzthread/sync/conditions.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <ratio>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/blocked_thread.h"
#include "support/bounded_thread.h"
#include "support/gate.h"
#include "support/light_thread_peer.h"
#include "support/monitor_peer.h"
#include "support/sync_names.h"
#include "support/sync_peer.h"
#include "support/taken_elsewhere.h"
#include "support/wait_until.h"

namespace {

using qz_test::kTimedWaitsSleepInLock;
using qz_test::LockSleepers;
using qz_test::TakenElsewhere;
using namespace qz_test::sync_names;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Runs out while the object stays blocked; its length is never measured.
constexpr double kShort = 0.002;
// Never runs out while a test goes on: the release comes first.
constexpr double kLong = 60.0;

// Which form a call reaches: a plain number is seconds and converts to no
// std::chrono form, so the semaphore's one-unit form takes no number at all
// (DecrementFor(2) would read as two units); any duration or time point does.
template <typename S>
concept DecrementsForANumberAlone = requires(S& s) {
  s.DecrementFor(2);
};
template <typename S>
concept DecrementsForADuration = requires(S& s) {
  s.DecrementFor(std::chrono::milliseconds(2));
};
template <typename L>
concept GetsUntilATimePoint = requires(L& l) {
  l.GetUntil(std::chrono::system_clock::now());
};
static_assert(!std::is_convertible_v<double, qz::Duration>, "a number is not a duration");
static_assert(!DecrementsForANumberAlone<Semaphore>, "DecrementFor(2) does not compile");
static_assert(DecrementsForADuration<Semaphore>, "a duration is one unit's limit");
static_assert(GetsUntilATimePoint<Lock>, "a time point of any clock is a deadline");

// How the limit is handed to the timed form: to the library's own names (in
// seconds, as a duration, as a time point of either clock), or to the
// standard names (try_lock_for, try_acquire_until, ...) of the objects that
// have them, as a duration or a time point of the steady clock.
enum class Form {
  Seconds,
  Duration,
  SteadyDeadline,
  SystemDeadline,
  StandardDuration,
  StandardDeadline
};

std::string FormName(Form form) {
  switch (form) {
    case Form::Seconds:
      return "Seconds";
    case Form::Duration:
      return "Duration";
    case Form::SteadyDeadline:
      return "SteadyDeadline";
    case Form::SystemDeadline:
      return "SystemDeadline";
    case Form::StandardDuration:
      return "StandardDuration";
    case Form::StandardDeadline:
      return "StandardDeadline";
  }
  return "Unknown";
}

void PrintTo(Form form, std::ostream* out) { *out << FormName(form); }

// One object with a timed form, and what a test needs to drive it. The test's
// own thread blocks and releases it; the timed call runs on a thread of its
// own (a PartnerThread) and gives back what it took, so the object ends as
// free as it began.
class Subject {
 public:
  virtual ~Subject() = default;
  // Puts the object where the timed call must wait.
  virtual void Block() = 0;
  // Undoes Block, no call being in progress.
  virtual void Unblock() = 0;
  // Lets a call that waits through (and, for most objects, undoes Block).
  virtual void Release() { Unblock(); }
  // The timed call with the given limit; gives back what it took.
  bool Call(double seconds, Form form) {
    using namespace std::chrono;
    const duration<double> limit(seconds);
    switch (form) {
      case Form::Seconds:
        return For(seconds);
      case Form::Duration:
        return For(duration_cast<microseconds>(limit));
      case Form::SteadyDeadline:
        return Until(steady_clock::now() + duration_cast<steady_clock::duration>(limit));
      case Form::SystemDeadline:
        return Until(system_clock::now() + duration_cast<system_clock::duration>(limit));
      case Form::StandardDuration:
        return StandardFor(duration_cast<microseconds>(limit));
      case Form::StandardDeadline:
        return StandardUntil(steady_clock::now() + duration_cast<steady_clock::duration>(limit));
    }
    return false;
  }
  // The timed call with any std::chrono duration or time point as it comes,
  // converted as the call converts it; gives back what it took.
  bool CallWithin(qz::Duration limit) { return ForAny(limit); }
  bool CallBy(qz::Deadline deadline) { return UntilAny(deadline); }
  // Whether `caller` waits inside the call.
  virtual bool Waiting(const PartnerThread& caller) = 0;
  // Whether the object is as Block left it, with nobody waiting on it.
  virtual bool AsBlocked() = 0;
  // Whether the object is as it was built, with nobody waiting on it.
  virtual bool AsBuilt() = 0;
  // Whether a call that needs no wait succeeds (a monitor's wait always waits).
  virtual bool CanPassAtOnce() const { return true; }
  // Whether the object has the standard names of its timed call.
  virtual bool HasStandardNames() const = 0;

 protected:
  virtual bool StandardFor(qz::Duration limit) = 0;
  virtual bool StandardUntil(qz::Deadline deadline) = 0;
  virtual bool For(double seconds) = 0;
  virtual bool For(std::chrono::microseconds limit) = 0;
  virtual bool Until(std::chrono::steady_clock::time_point deadline) = 0;
  virtual bool Until(std::chrono::system_clock::time_point deadline) = 0;
  virtual bool ForAny(qz::Duration limit) = 0;
  virtual bool UntilAny(qz::Deadline deadline) = 0;
};

// The object's timed call under its standard name, where it has one.
template <typename S>
concept HasStandardTimedCall = requires(S& s, qz::Duration limit, qz::Deadline deadline) {
  s.StandardTimedFor(limit);
  s.StandardTimedUntil(deadline);
};

// The forms of one object's timed call, from one generic call (and one under
// the standard name, where the object has it).
template <typename Derived>
class SubjectOf : public Subject {
 public:
  bool HasStandardNames() const override { return HasStandardTimedCall<Derived>; }

 protected:
  bool StandardFor(qz::Duration limit) override {
    if constexpr (HasStandardTimedCall<Derived>) {
      return Self().StandardTimedFor(limit);
    } else {
      ADD_FAILURE() << "no standard name";
      return false;
    }
  }
  bool StandardUntil(qz::Deadline deadline) override {
    if constexpr (HasStandardTimedCall<Derived>) {
      return Self().StandardTimedUntil(deadline);
    } else {
      ADD_FAILURE() << "no standard name";
      return false;
    }
  }
  bool For(double seconds) override { return Self().TimedFor(seconds); }
  bool For(std::chrono::microseconds limit) override { return Self().TimedFor(limit); }
  bool Until(std::chrono::steady_clock::time_point deadline) override {
    return Self().TimedUntil(deadline);
  }
  bool Until(std::chrono::system_clock::time_point deadline) override {
    return Self().TimedUntil(deadline);
  }
  bool ForAny(qz::Duration limit) override { return Self().TimedFor(limit); }
  bool UntilAny(qz::Deadline deadline) override { return Self().TimedUntil(deadline); }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

// CriticalSection and Monitor through EnterFor, QzMutexSemaphore through
// ForbidFor: recursive locks held by the test's thread; a waiter sleeps in
// the kernel.
template <typename Section>
class SectionSubject final : public SubjectOf<SectionSubject<Section>> {
 public:
  void Block() override { mSection.Enter(); }
  void Unblock() override { mSection.Exit(); }
  template <typename Limit>
  bool TimedFor(const Limit& limit) {
    return Done(mSection.EnterFor(limit));
  }
  template <typename Deadline>
  bool TimedUntil(const Deadline& deadline) {
    return Done(mSection.EnterUntil(deadline));
  }
  bool StandardTimedFor(qz::Duration limit) { return Done(mSection.try_lock_for(limit)); }
  bool StandardTimedUntil(qz::Deadline deadline) { return Done(mSection.try_lock_until(deadline)); }
  bool Waiting(const PartnerThread&) override {
    return LockSleepers(mSection) > 0 || !kTimedWaitsSleepInLock;
  }
  bool AsBlocked() override { return !Free(); }
  bool AsBuilt() override { return Free(); }

 private:
  bool Done(bool entered) {
    if (entered) mSection.Exit();
    return entered;
  }
  bool Free() {
    return TakenElsewhere([&] { return mSection.TryEnter(); }, [&] { mSection.Exit(); });
  }
  Section mSection;
};

class ForbidSubject final : public SubjectOf<ForbidSubject> {
 public:
  void Block() override { mLock.Forbid(); }
  void Unblock() override { mLock.Permit(); }
  template <typename Limit>
  bool TimedFor(const Limit& limit) {
    return Done(mLock.ForbidFor(limit));
  }
  template <typename Deadline>
  bool TimedUntil(const Deadline& deadline) {
    return Done(mLock.ForbidUntil(deadline));
  }
  bool StandardTimedFor(qz::Duration limit) { return Done(mLock.try_lock_for(limit)); }
  bool StandardTimedUntil(qz::Deadline deadline) { return Done(mLock.try_lock_until(deadline)); }
  bool Waiting(const PartnerThread&) override {
    return LockSleepers(mLock) > 0 || !kTimedWaitsSleepInLock;
  }
  bool AsBlocked() override { return !Free(); }
  bool AsBuilt() override { return Free(); }

 private:
  bool Done(bool entered) {
    if (entered) mLock.Permit();
    return entered;
  }
  bool Free() {
    return TakenElsewhere([&] { return mLock.TryForbid(); }, [&] { mLock.Permit(); });
  }
  QzMutexSemaphore mLock;
};

// Monitor::WaitFor: always waits; a Notify lets it through. Nothing to block.
class MonitorWaitSubject final : public SubjectOf<MonitorWaitSubject> {
 public:
  void Block() override {}
  void Unblock() override {}
  void Release() override {
    QzLightThread::Synchronize hold(mMonitor);
    mMonitor.Notify();
  }
  template <typename Limit>
  bool TimedFor(const Limit& limit) {
    QzLightThread::Synchronize hold(mMonitor);
    const bool notified = mMonitor.WaitFor(limit);
    EXPECT_EQ(MonitorTestPeer::EnterCount(mMonitor), 1u) << "re-entered at its depth";
    return notified;
  }
  template <typename Deadline>
  bool TimedUntil(const Deadline& deadline) {
    QzLightThread::Synchronize hold(mMonitor);
    const bool notified = mMonitor.WaitUntil(deadline);
    EXPECT_EQ(MonitorTestPeer::EnterCount(mMonitor), 1u) << "re-entered at its depth";
    return notified;
  }
  bool Waiting(const PartnerThread& caller) override {
    return MonitorTestPeer::IsWaiting(mMonitor, caller.Self());
  }
  bool AsBlocked() override { return AsBuilt(); }
  bool AsBuilt() override {
    return MonitorTestPeer::WaiterCount(mMonitor) == 0 &&
           MonitorTestPeer::EnterCount(mMonitor) == 0 &&
           MonitorTestPeer::Owner(mMonitor) == nullptr;
  }
  bool CanPassAtOnce() const override { return false; }

 private:
  Monitor mMonitor;
};

// Monitor::WaitFor and WaitUntil with a predicate: built with the predicate
// true, so a call passes at once; blocked, the predicate is false until the
// release makes it true and notifies.
class MonitorPredicateSubject final : public SubjectOf<MonitorPredicateSubject> {
 public:
  void Block() override { SetReady(false); }
  void Unblock() override { SetReady(true); }
  void Release() override {
    QzLightThread::Synchronize hold(mMonitor);
    mReady = true;
    mMonitor.Notify();
  }
  template <typename Limit>
  bool TimedFor(const Limit& limit) {
    QzLightThread::Synchronize hold(mMonitor);
    const bool ready = mMonitor.WaitFor(limit, [this]() QZ_REQUIRES(mMonitor) { return mReady; });
    EXPECT_EQ(MonitorTestPeer::EnterCount(mMonitor), 1u) << "re-entered at its depth";
    return ready;
  }
  template <typename Deadline>
  bool TimedUntil(const Deadline& deadline) {
    QzLightThread::Synchronize hold(mMonitor);
    const bool ready =
        mMonitor.WaitUntil(deadline, [this]() QZ_REQUIRES(mMonitor) { return mReady; });
    EXPECT_EQ(MonitorTestPeer::EnterCount(mMonitor), 1u) << "re-entered at its depth";
    return ready;
  }
  bool Waiting(const PartnerThread& caller) override {
    return MonitorTestPeer::IsWaiting(mMonitor, caller.Self());
  }
  bool AsBlocked() override { return Is(false); }
  bool AsBuilt() override { return Is(true); }

 private:
  void SetReady(bool ready) {
    QzLightThread::Synchronize hold(mMonitor);
    mReady = ready;
  }
  bool Is(bool ready) {
    bool readyNow = false;
    {
      QzLightThread::Synchronize hold(mMonitor);
      readyNow = mReady;
    }
    return readyNow == ready && MonitorTestPeer::WaiterCount(mMonitor) == 0 &&
           MonitorTestPeer::EnterCount(mMonitor) == 0 &&
           MonitorTestPeer::Owner(mMonitor) == nullptr;
  }
  Monitor mMonitor;
  bool mReady QZ_GUARDED_BY(mMonitor) = true;
};

// Semaphore::DecrementFor(n) with `n` units built in (DecrementAtOnceFor(n)
// with kAtOnce); blocked, one unit is left there, so a call that took what
// there is would show in the count.
template <unsigned long kUnits, bool kAtOnce = false>
class SemaphoreSubject final : public SubjectOf<SemaphoreSubject<kUnits, kAtOnce>> {
 public:
  void Block() override { mSemaphore.Decrement(kUnits - (kUnits > 1 ? 1 : 0)); }
  void Unblock() override { mSemaphore.Increment(kUnits - (kUnits > 1 ? 1 : 0)); }
  template <typename Limit>
  bool TimedFor(const Limit& limit) {
    if constexpr (kAtOnce) return Done(mSemaphore.DecrementAtOnceFor(kUnits, limit));
    return Done(mSemaphore.DecrementFor(kUnits, limit));
  }
  template <typename Deadline>
  bool TimedUntil(const Deadline& deadline) {
    if constexpr (kAtOnce) return Done(mSemaphore.DecrementAtOnceUntil(kUnits, deadline));
    return Done(kUnits == 1 ? mSemaphore.DecrementUntil(deadline)
                            : mSemaphore.DecrementUntil(kUnits, deadline));
  }
  // One unit: the standard semaphore's try_acquire_for and try_acquire_until.
  bool StandardTimedFor(qz::Duration limit) requires(kUnits == 1) {
    return Done(mSemaphore.try_acquire_for(limit));
  }
  bool StandardTimedUntil(qz::Deadline deadline) requires(kUnits == 1) {
    return Done(mSemaphore.try_acquire_until(deadline));
  }
  bool Waiting(const PartnerThread& caller) override {
    return Peer::IsWaiting(mSemaphore, caller.Self());
  }
  bool AsBlocked() override { return Is(kUnits > 1 ? 1 : 0); }
  bool AsBuilt() override { return Is(kUnits); }

 private:
  bool Done(bool taken) {
    if (taken) mSemaphore.Increment(kUnits);
    return taken;
  }
  bool Is(std::uint32_t count) {
    return Peer::Count(mSemaphore) == count && Peer::WaiterCount(mSemaphore) == 0;
  }
  Semaphore mSemaphore{kUnits};
};

class LockSubject final : public SubjectOf<LockSubject> {
 public:
  void Block() override { mLock.Get(); }
  void Unblock() override { mLock.Put(); }
  template <typename Limit>
  bool TimedFor(const Limit& limit) {
    return Done(mLock.GetFor(limit));
  }
  template <typename Deadline>
  bool TimedUntil(const Deadline& deadline) {
    return Done(mLock.GetUntil(deadline));
  }
  bool StandardTimedFor(qz::Duration limit) { return Done(mLock.try_lock_for(limit)); }
  bool StandardTimedUntil(qz::Deadline deadline) { return Done(mLock.try_lock_until(deadline)); }
  bool Waiting(const PartnerThread& caller) override {
    return Peer::IsWaiting(mLock, caller.Self());
  }
  bool AsBlocked() override { return Peer::Held(mLock) && Peer::WaiterCount(mLock) == 0; }
  bool AsBuilt() override { return !Peer::Held(mLock) && Peer::WaiterCount(mLock) == 0; }

 private:
  bool Done(bool taken) {
    if (taken) mLock.Put();
    return taken;
  }
  Lock mLock;
};

// A read-write lock's timed Get in one mode, blocked by a holder in another.
enum class Mode { Reader, Writer };

class ReadWriteSubject final : public SubjectOf<ReadWriteSubject> {
 public:
  ReadWriteSubject(Mode call, Mode blocker) : mCall(call), mBlocker(blocker) {}
  void Block() override {
    if (mBlocker == Mode::Reader) {
      mLock.GetReader();
    } else {
      mLock.GetWriter();
    }
  }
  void Unblock() override {
    if (mBlocker == Mode::Reader) {
      mLock.PutReader();
    } else {
      mLock.PutWriter();
    }
  }
  template <typename Limit>
  bool TimedFor(const Limit& limit) {
    return Done(mCall == Mode::Reader ? mLock.GetReaderFor(limit) : mLock.GetWriterFor(limit));
  }
  template <typename Deadline>
  bool TimedUntil(const Deadline& deadline) {
    return Done(mCall == Mode::Reader ? mLock.GetReaderUntil(deadline)
                                      : mLock.GetWriterUntil(deadline));
  }
  bool StandardTimedFor(qz::Duration limit) {
    return Done(mCall == Mode::Reader ? mLock.try_lock_shared_for(limit)
                                      : mLock.try_lock_for(limit));
  }
  bool StandardTimedUntil(qz::Deadline deadline) {
    return Done(mCall == Mode::Reader ? mLock.try_lock_shared_until(deadline)
                                      : mLock.try_lock_until(deadline));
  }
  bool Waiting(const PartnerThread& caller) override {
    return Peer::IsWaiting(mLock, caller.Self());
  }
  bool AsBlocked() override {
    return Is(mBlocker == Mode::Reader ? 1 : 0, mBlocker == Mode::Writer);
  }
  bool AsBuilt() override { return Is(0, false); }

 private:
  bool Done(bool taken) {
    if (taken) {
      if (mCall == Mode::Reader) {
        mLock.PutReader();
      } else {
        mLock.PutWriter();
      }
    }
    return taken;
  }
  bool Is(std::int32_t readers, bool writer) {
    return Peer::Readers(mLock) == readers && Peer::Writer(mLock) == writer &&
           Peer::WaiterCount(mLock) == 0;
  }
  ReadWriteLock mLock;
  const Mode mCall;
  const Mode mBlocker;
};

// A condition built Ready, blocked by a Clear; a call that got through puts
// it again (for the exclusive kind, whose Get consumed the Ready).
template <typename Condition>
class ConditionSubject final : public SubjectOf<ConditionSubject<Condition>> {
 public:
  void Block() override { mCondition.Clear(); }
  void Unblock() override { mCondition.Put(); }
  template <typename Limit>
  bool TimedFor(const Limit& limit) {
    return Done(mCondition.GetFor(limit));
  }
  template <typename Deadline>
  bool TimedUntil(const Deadline& deadline) {
    return Done(mCondition.GetUntil(deadline));
  }
  bool Waiting(const PartnerThread& caller) override {
    return Peer::IsWaiting(mCondition, caller.Self());
  }
  bool AsBlocked() override { return Is(QzLightThread::Condition::NotReady); }
  bool AsBuilt() override { return Is(QzLightThread::Condition::Ready); }

 private:
  bool Done(bool got) {
    if (got) mCondition.Put();
    return got;
  }
  bool Is(QzLightThread::Condition::State state) {
    return Peer::StateOf(mCondition) == state && Peer::WaiterCount(mCondition) == 0;
  }
  Condition mCondition{QzLightThread::Condition::Ready};
};

// WaitDoneFor of a light thread whose work blocks on a gate. Built not
// started, which counts as done; blocked, it runs until the gate opens.
class WaitDoneSubject final : public SubjectOf<WaitDoneSubject> {
 public:
  ~WaitDoneSubject() override {
    if (mWorker) Finish();
  }
  void Block() override {
    mGate = std::make_unique<qz_test::Gate>();
    mWorker = std::make_unique<QzFunctionThread>([gate = mGate.get()] { gate->Pass(); });
    ASSERT_TRUE(mWorker->Start());
  }
  void Unblock() override { Finish(); }
  void Release() override { mGate->Open(); }
  template <typename Limit>
  bool TimedFor(const Limit& limit) {
    return Target().WaitDoneFor(limit);
  }
  template <typename Deadline>
  bool TimedUntil(const Deadline& deadline) {
    return Target().WaitDoneUntil(deadline);
  }
  bool Waiting(const PartnerThread& caller) override {
    return LightThreadTestPeer::IsWaitingFor(Target(), caller.Self());
  }
  bool AsBlocked() override {
    return !Target().IsDone() && LightThreadTestPeer::WaiterCount(Target()) == 0;
  }
  bool AsBuilt() override { return Target().IsDone(); }

 private:
  QzLightThread& Target() { return mWorker ? static_cast<QzLightThread&>(*mWorker) : mUnstarted; }
  void Finish() {
    mGate->Open();
    mWorker.reset();  // waits for the work
    mGate.reset();
  }
  QzLightThread mUnstarted;
  std::unique_ptr<qz_test::Gate> mGate;
  std::unique_ptr<QzFunctionThread> mWorker;
};

struct SubjectCase {
  const char* mName;
  std::function<std::unique_ptr<Subject>()> mMake;
};

void PrintTo(const SubjectCase& subject, std::ostream* out) { *out << subject.mName; }

std::vector<SubjectCase> Subjects() {
  return {
      {"CriticalSectionEnterFor",
       [] { return std::make_unique<SectionSubject<CriticalSection>>(); }},
      {"MonitorEnterFor", [] { return std::make_unique<SectionSubject<Monitor>>(); }},
      {"MutexSemaphoreForbidFor", [] { return std::make_unique<ForbidSubject>(); }},
      {"MonitorWaitFor", [] { return std::make_unique<MonitorWaitSubject>(); }},
      {"MonitorWaitForAPredicate", [] { return std::make_unique<MonitorPredicateSubject>(); }},
      {"SemaphoreDecrementFor", [] { return std::make_unique<SemaphoreSubject<1>>(); }},
      {"SemaphoreDecrementForThree", [] { return std::make_unique<SemaphoreSubject<3>>(); }},
      {"SemaphoreDecrementAtOnceForThree",
       [] { return std::make_unique<SemaphoreSubject<3, true>>(); }},
      {"LockGetFor", [] { return std::make_unique<LockSubject>(); }},
      {"ReaderForBesideWriter",
       [] { return std::make_unique<ReadWriteSubject>(Mode::Reader, Mode::Writer); }},
      {"WriterForBesideReader",
       [] { return std::make_unique<ReadWriteSubject>(Mode::Writer, Mode::Reader); }},
      {"WriterForBesideWriter",
       [] { return std::make_unique<ReadWriteSubject>(Mode::Writer, Mode::Writer); }},
      {"SharedConditionGetFor",
       [] { return std::make_unique<ConditionSubject<QzLightThread::SharedCondition>>(); }},
      {"ExclusiveConditionGetFor",
       [] { return std::make_unique<ConditionSubject<QzLightThread::ExclusiveCondition>>(); }},
      {"WaitDoneFor", [] { return std::make_unique<WaitDoneSubject>(); }},
  };
}

// A timed call on a thread of its own, with a light thread to wait with.
class CallThread {
 public:
  CallThread(Subject& subject, double seconds, Form form)
      : CallThread(subject, [seconds, form](Subject& s) { return s.Call(seconds, form); }) {}
  CallThread(Subject& subject, std::function<bool(Subject&)> call)
      : mThread([this, &subject, call = std::move(call)] {
          mCalling.store(true);
          mResult.store(call(subject) ? 1 : 0);
        }) {}
  // 1: the call returned true, 0: false; waits for it.
  int Result() {
    EXPECT_TRUE(WaitUntilDone(mThread));
    mThread.Join();
    return mResult.load();
  }
  // Waits until the call is inside the subject's wait.
  [[nodiscard]] bool WaitUntilWaiting(Subject& subject) {
    return WaitUntil(
        [&] { return mCalling.load() && (mThread.Done() || subject.Waiting(mThread)); });
  }
  bool Done() const { return mThread.Done(); }

 private:
  std::atomic<bool> mCalling{false};
  std::atomic<int> mResult{-1};
  PartnerThread mThread;  // last: the fields above exist before the body runs
};

std::string LimitName(double seconds) {
  if (std::isnan(seconds)) return "NaN";
  if (std::isinf(seconds)) return seconds > 0 ? "Infinity" : "MinusInfinity";
  if (seconds < 0) return "Negative";
  if (seconds == 0) return "Zero";
  return seconds < 1 ? "Short" : "Long";
}

// --- Limits that only try, and short limits: false at once, nothing changed ------

using FailCase = std::tuple<SubjectCase, double, Form>;

class TimedFormRunsOut : public ::testing::TestWithParam<FailCase> {};

TEST_P(TimedFormRunsOut, ReturnsFalseAndLeavesTheObjectAsItWas) {
  const auto& [subjectCase, seconds, form] = GetParam();
  std::unique_ptr<Subject> subject = subjectCase.mMake();
  subject->Block();
  ASSERT_TRUE(subject->AsBlocked());
  CallThread call(*subject, seconds, form);
  EXPECT_EQ(call.Result(), 0);
  EXPECT_TRUE(subject->AsBlocked()) << "a call that ran out leaves nothing of its own behind";
  subject->Unblock();
  EXPECT_TRUE(subject->AsBuilt());
}

std::vector<FailCase> FailCases() {
  std::vector<FailCase> cases;
  for (const SubjectCase& subject : Subjects()) {
    for (double seconds : {0.0, -1.0, kNaN, -kInfinity, kShort}) {
      cases.emplace_back(subject, seconds, Form::Seconds);
    }
    for (Form form : {Form::Duration, Form::SteadyDeadline, Form::SystemDeadline}) {
      for (double seconds : {0.0, -1.0, kShort}) cases.emplace_back(subject, seconds, form);
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Limits, TimedFormRunsOut, ::testing::ValuesIn(FailCases()),
                         [](const ::testing::TestParamInfo<FailCase>& param) {
                           return std::string(std::get<0>(param.param).mName) + "_" +
                                  LimitName(std::get<1>(param.param)) + "_" +
                                  FormName(std::get<2>(param.param));
                         });

// --- A limit that runs out has passed in full when the call returns ---------------
//
// A call whose time runs out returns no sooner than its limit has passed: the
// steady clock, read just before the call and just after it, has moved on by
// the limit at least (less a microsecond, for the limit's rounding to the
// clock's units). A lower bound alone, which no scheduling can break: how
// much later the call returns is never asserted. Every timed form, under the
// library's names and the standard ones; not a deadline of the system clock,
// which may be set forward meanwhile and so shorten the time left.

using RunsOutCase = std::tuple<SubjectCase, Form>;

class TimedFormRunsOutNoSooner : public ::testing::TestWithParam<RunsOutCase> {};

TEST_P(TimedFormRunsOutNoSooner, ThanItsLimitHasPassed) {
  using namespace std::chrono;
  const SubjectCase& subjectCase = std::get<0>(GetParam());
  const Form form = std::get<1>(GetParam());
  std::unique_ptr<Subject> subject = subjectCase.mMake();
  subject->Block();
  std::atomic<std::int64_t> waitedNs{-1};
  CallThread call(*subject, [&waitedNs, form](Subject& called) {
    const steady_clock::time_point start = steady_clock::now();
    const bool passed = called.Call(kShort, form);
    waitedNs.store(duration_cast<nanoseconds>(steady_clock::now() - start).count());
    return passed;
  });
  EXPECT_EQ(call.Result(), 0);
  const nanoseconds limit = duration_cast<nanoseconds>(duration<double>(kShort));
  EXPECT_GE(nanoseconds(waitedNs.load()), limit - microseconds(1))
      << "the call gave up before its limit had passed";
  EXPECT_TRUE(subject->AsBlocked()) << "a call that ran out leaves nothing of its own behind";
  subject->Unblock();
  EXPECT_TRUE(subject->AsBuilt());
}

std::vector<RunsOutCase> RunsOutCases() {
  std::vector<RunsOutCase> cases;
  for (const SubjectCase& subject : Subjects()) {
    for (Form form : {Form::Seconds, Form::Duration, Form::SteadyDeadline}) {
      cases.emplace_back(subject, form);
    }
    if (!subject.mMake()->HasStandardNames()) continue;
    for (Form form : {Form::StandardDuration, Form::StandardDeadline}) {
      cases.emplace_back(subject, form);
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Limits, TimedFormRunsOutNoSooner, ::testing::ValuesIn(RunsOutCases()),
                         [](const ::testing::TestParamInfo<RunsOutCase>& param) {
                           return std::string(std::get<0>(param.param).mName) + "_" +
                                  FormName(std::get<1>(param.param));
                         });

// --- Limits that only try, on an object that lets the call through --------------

using PassCase = std::tuple<SubjectCase, double>;

class TimedFormTriesOnAFreeObject : public ::testing::TestWithParam<PassCase> {};

TEST_P(TimedFormTriesOnAFreeObject, Succeeds) {
  const auto& [subjectCase, seconds] = GetParam();
  std::unique_ptr<Subject> subject = subjectCase.mMake();
  CallThread call(*subject, seconds, Form::Seconds);
  EXPECT_EQ(call.Result(), 1);
  EXPECT_TRUE(subject->AsBuilt());
}

std::vector<PassCase> PassCases() {
  std::vector<PassCase> cases;
  for (const SubjectCase& subject : Subjects()) {
    if (!subject.mMake()->CanPassAtOnce()) continue;  // a monitor's wait always waits
    for (double seconds : {0.0, -1.0, kNaN, kShort}) cases.emplace_back(subject, seconds);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Limits, TimedFormTriesOnAFreeObject, ::testing::ValuesIn(PassCases()),
                         [](const ::testing::TestParamInfo<PassCase>& param) {
                           return std::string(std::get<0>(param.param).mName) + "_" +
                                  LimitName(std::get<1>(param.param));
                         });

// --- Long and infinite limits: waits, and the release lets it through ------------

class TimedFormIsReleased : public ::testing::TestWithParam<FailCase> {};

TEST_P(TimedFormIsReleased, ReturnsTrueOnceAnotherThreadLetsItThrough) {
  const auto& [subjectCase, seconds, form] = GetParam();
  std::unique_ptr<Subject> subject = subjectCase.mMake();
  subject->Block();
  CallThread call(*subject, seconds, form);
  ASSERT_TRUE(call.WaitUntilWaiting(*subject));
  EXPECT_FALSE(call.Done()) << "the call waits while the object is blocked";
  subject->Release();
  EXPECT_EQ(call.Result(), 1);
  EXPECT_TRUE(subject->AsBuilt());
}

std::vector<FailCase> ReleaseCases() {
  std::vector<FailCase> cases;
  for (const SubjectCase& subject : Subjects()) {
    cases.emplace_back(subject, kInfinity, Form::Seconds);
    for (Form form : {Form::Seconds, Form::Duration, Form::SteadyDeadline, Form::SystemDeadline}) {
      cases.emplace_back(subject, kLong, form);
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Limits, TimedFormIsReleased, ::testing::ValuesIn(ReleaseCases()),
                         [](const ::testing::TestParamInfo<FailCase>& param) {
                           return std::string(std::get<0>(param.param).mName) + "_" +
                                  LimitName(std::get<1>(param.param)) + "_" +
                                  FormName(std::get<2>(param.param));
                         });

// --- The ends of the clocks and the durations: min() only tries, max() has no limit ----
//
// Each standard clock's time_point::min() and max(), time points in units
// coarser and finer than their clock's, and min() and max() of each standard
// duration type, handed to every timed form as they are. The far ends lie
// further from "now" than the clock's own type can subtract, so a conversion
// that subtracts first overflows.

enum class Reach { OnlyTries, NoLimit };

struct ExtremeLimit {
  std::string mName;
  // The timed call with the limit, on a subject.
  std::function<bool(Subject&)> mCall;
  // The limit as the timed forms take it, in seconds.
  std::function<double()> mSeconds;
  Reach mReach;
  // Whether it is its type's own min() or max(), which convert to minus or
  // plus infinity exactly.
  bool mEnd;
};

void PrintTo(const ExtremeLimit& limit, std::ostream* out) { *out << limit.mName; }

template <typename Point>
ExtremeLimit PointLimit(std::string name, Point point, Reach reach, bool end) {
  return {std::move(name), [point](Subject& subject) { return subject.CallBy(point); },
          [point] { return qz::Deadline(point).Seconds(); }, reach, end};
}

template <typename Limit>
ExtremeLimit DurationLimit(std::string name, Limit limit, Reach reach) {
  return {std::move(name), [limit](Subject& subject) { return subject.CallWithin(limit); },
          [limit] { return qz::Duration(limit).Seconds(); }, reach, true};
}

template <typename Clock, typename Unit = typename Clock::duration>
void AddEnds(std::vector<ExtremeLimit>& limits, const std::string& name) {
  using Point = std::chrono::time_point<Clock, Unit>;
  limits.push_back(PointLimit(name + "Min", Point::min(), Reach::OnlyTries, true));
  limits.push_back(PointLimit(name + "Max", Point::max(), Reach::NoLimit, true));
}

template <typename Unit>
void AddDurationEnds(std::vector<ExtremeLimit>& limits, const std::string& name) {
  limits.push_back(DurationLimit(name + "Min", Unit::min(), Reach::OnlyTries));
  limits.push_back(DurationLimit(name + "Max", Unit::max(), Reach::NoLimit));
}

std::vector<ExtremeLimit> ExtremeLimits() {
  using namespace std::chrono;
  std::vector<ExtremeLimit> limits;
  AddEnds<steady_clock>(limits, "SteadyClock");
  AddEnds<system_clock>(limits, "SystemClock");
  AddEnds<high_resolution_clock>(limits, "HighResolutionClock");
  AddEnds<file_clock>(limits, "FileClock");
  // In hours: max() does not fit the clock's nanoseconds. In double seconds:
  // min() is the lowest double. In picoseconds: "now" does not fit at all.
  AddEnds<system_clock, hours>(limits, "SystemClockInHours");
  AddEnds<steady_clock, duration<double>>(limits, "SteadyClockInDoubleSeconds");
  AddEnds<system_clock, duration<std::int64_t, std::pico>>(limits, "SystemClockInPicoseconds");
  // Near the ends and at the epochs, in the past or the future by more than
  // the clock's type can subtract from "now".
  limits.push_back(
      PointLimit("SystemClockEpoch", system_clock::time_point{}, Reach::OnlyTries, false));
  limits.push_back(
      PointLimit("SteadyClockEpoch", steady_clock::time_point{}, Reach::OnlyTries, false));
  limits.push_back(PointLimit("SystemClockMinPlusAnHour", system_clock::time_point::min() + 1h,
                              Reach::OnlyTries, false));
  limits.push_back(PointLimit("SystemClockMaxLessAnHour", system_clock::time_point::max() - 1h,
                              Reach::NoLimit, false));
  AddDurationEnds<nanoseconds>(limits, "Nanoseconds");
  AddDurationEnds<microseconds>(limits, "Microseconds");
  AddDurationEnds<milliseconds>(limits, "Milliseconds");
  AddDurationEnds<seconds>(limits, "Seconds");
  AddDurationEnds<minutes>(limits, "Minutes");
  AddDurationEnds<hours>(limits, "Hours");
  AddDurationEnds<days>(limits, "Days");
  AddDurationEnds<years>(limits, "Years");
  AddDurationEnds<duration<double>>(limits, "DoubleSeconds");
  AddDurationEnds<duration<float, std::milli>>(limits, "FloatMilliseconds");
  return limits;
}

// More than a century: a limit that no test, and no program, outlives.
constexpr double kCenturies = 100 * 365.25 * 24 * 3600;

class TimeLimitEndConverts : public ::testing::TestWithParam<ExtremeLimit> {};

TEST_P(TimeLimitEndConverts, ToATryOrToNoLimit) {
  const ExtremeLimit& limit = GetParam();
  const double seconds = limit.mSeconds();
  if (limit.mReach == Reach::OnlyTries) {
    EXPECT_FALSE(seconds > 0) << seconds;
    if (limit.mEnd) {
      EXPECT_EQ(seconds, -kInfinity);
    }
  } else {
    EXPECT_GT(seconds, kCenturies);
    if (limit.mEnd) {
      EXPECT_EQ(seconds, kInfinity) << "no deadline";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, TimeLimitEndConverts, ::testing::ValuesIn(ExtremeLimits()),
                         [](const ::testing::TestParamInfo<ExtremeLimit>& param) {
                           return param.param.mName;
                         });

using ExtremeCase = std::tuple<SubjectCase, ExtremeLimit>;

std::vector<ExtremeCase> ExtremeCases(Reach reach) {
  std::vector<ExtremeCase> cases;
  for (const SubjectCase& subject : Subjects()) {
    for (const ExtremeLimit& limit : ExtremeLimits()) {
      if (limit.mReach == reach) cases.emplace_back(subject, limit);
    }
  }
  return cases;
}

std::string ExtremeCaseName(const ::testing::TestParamInfo<ExtremeCase>& param) {
  return std::string(std::get<0>(param.param).mName) + "_" + std::get<1>(param.param).mName;
}

// The call on a thread of its own, bounded: a call that waits on the blocked
// object fails the test instead of hanging it, and the object is then
// released so that the call can end. 1: true, 0: false, -1: it did not return.
int BoundedCall(const std::shared_ptr<Subject>& subject,
                const std::function<bool(Subject&)>& call) {
  auto result = std::make_shared<std::atomic<int>>(-1);
  qz_test::BoundedThread caller([subject, call, result] { result->store(call(*subject) ? 1 : 0); });
  if (!caller.Finish()) {
    subject->Release();
    return -1;
  }
  return result->load();
}

class TimeLimitEndOnlyTries : public ::testing::TestWithParam<ExtremeCase> {};

TEST_P(TimeLimitEndOnlyTries, FalseAtOnceOnABlockedObjectTrueOnAFreeOne) {
  const auto& [subjectCase, limit] = GetParam();
  const std::shared_ptr<Subject> subject = subjectCase.mMake();
  subject->Block();
  ASSERT_TRUE(subject->AsBlocked());
  ASSERT_EQ(BoundedCall(subject, limit.mCall), 0) << "the call only tries";
  EXPECT_TRUE(subject->AsBlocked()) << "a call that only tried leaves nothing of its own behind";
  subject->Unblock();
  ASSERT_TRUE(subject->AsBuilt());
  if (subject->CanPassAtOnce()) {
    EXPECT_EQ(BoundedCall(subject, limit.mCall), 1);
    EXPECT_TRUE(subject->AsBuilt());
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, TimeLimitEndOnlyTries,
                         ::testing::ValuesIn(ExtremeCases(Reach::OnlyTries)), ExtremeCaseName);

class TimeLimitEndHasNoLimit : public ::testing::TestWithParam<ExtremeCase> {};

TEST_P(TimeLimitEndHasNoLimit, TrueAtOnceOnAFreeObjectAndWaitsForTheReleaseOnABlockedOne) {
  const auto& [subjectCase, limit] = GetParam();
  std::unique_ptr<Subject> subject = subjectCase.mMake();
  if (subject->CanPassAtOnce()) {
    CallThread free(*subject, limit.mCall);
    EXPECT_EQ(free.Result(), 1);
    ASSERT_TRUE(subject->AsBuilt());
  }
  subject->Block();
  CallThread call(*subject, limit.mCall);
  ASSERT_TRUE(call.WaitUntilWaiting(*subject));
  EXPECT_FALSE(call.Done()) << "the call waits while the object is blocked";
  subject->Release();
  EXPECT_EQ(call.Result(), 1);
  EXPECT_TRUE(subject->AsBuilt());
}

INSTANTIATE_TEST_SUITE_P(Ends, TimeLimitEndHasNoLimit,
                         ::testing::ValuesIn(ExtremeCases(Reach::NoLimit)), ExtremeCaseName);

}  // namespace
