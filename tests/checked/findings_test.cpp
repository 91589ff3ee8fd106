// SPDX-License-Identifier: Apache-2.0
// The checked build's findings beyond a single broken rule: the lock order
// (a cycle of "held while taking" between lock objects is reported on the
// take that closes it, although no run deadlocked), the wait-for picture of
// a hang, what a report names (object, thread, operation, call site) and what
// happens on a finding as the program chose (abort, log each finding once,
// ignore; by a call or by QZ_CHECKED_ON_ERROR).
//
// Every case runs in a death-test child (threadsafe style: the child starts
// afresh, so the findings logged before, which are logged once per process,
// and the environment read at the first finding are the case's own). The
// child logs each report to stderr and ends with the number of reports as
// its status, so a case says both how many reports there were and what they
// said.
#include <gtest/gtest.h>
#include <qzthread/qzthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/emulator.h"
#include "support/environment.h"
#include "support/latch.h"
#include "support/partner_thread.h"
#include "support/sync_names.h"
#include "support/sync_peer.h"
#include "support/taken_elsewhere.h"
#include "support/wait_until.h"
#include "sync/deferred_readers.h"

using namespace qz_test::sync_names;

// --- A lock of any kind ---------------------------------------------------------------

namespace {

// The lock kinds the lock order follows, a ReadWriteLock once by each side.
enum class Kind { Section, Monitor, Forbid, Lock, Writer, Reader };

const char* NameOf(Kind kind) {
  switch (kind) {
    case Kind::Section:
      return "CriticalSection";
    case Kind::Monitor:
      return "Monitor";
    case Kind::Forbid:
      return "QzSemaphore";
    case Kind::Lock:
      return "Lock";
    case Kind::Writer:
    case Kind::Reader:
      return "ReadWriteLock";
  }
  return "";
}

// The operation that a blocking take of `kind` reports.
const char* TakeOf(Kind kind) {
  switch (kind) {
    case Kind::Section:
      return "CriticalSection::Enter";
    case Kind::Monitor:
      return "Monitor::Enter";
    case Kind::Forbid:
      return "QzSemaphore::Forbid";
    case Kind::Lock:
      return "Lock::Get";
    case Kind::Writer:
      return "ReadWriteLock::GetWriter";
    case Kind::Reader:
      return "ReadWriteLock::GetReader";
  }
  return "";
}

// One lock of a kind, made in storage of its own (so that a case can make a
// new one at the address of a destroyed one), with its blocking, try and
// timed takes and its give-back.
class AnyLock {
 public:
  AnyLock(Kind kind, const char* name) : mKind(kind) {
    Make();
    Name(name);
  }
  ~AnyLock() { Destroy(); }
  AnyLock(const AnyLock&) = delete;
  AnyLock& operator=(const AnyLock&) = delete;

  // Destroys the lock and makes a new one of the same kind at its address.
  void Remake(const char* name) {
    Destroy();
    Make();
    Name(name);
  }
  const void* Address() const { return &mStorage; }
  // The lock of a Writer or Reader.
  ReadWriteLock& AsReadWrite() {
    return *std::launder(reinterpret_cast<ReadWriteLock*>(&mStorage));
  }

  void Take() {
    switch (mKind) {
      case Kind::Section:
      case Kind::Monitor:
        Section().Enter();
        break;
      case Kind::Forbid:
        AsForbid().Forbid();
        break;
      case Kind::Lock:
        AsLock().Get();
        break;
      case Kind::Writer:
        AsReadWrite().GetWriter();
        break;
      case Kind::Reader:
        AsReadWrite().GetReader();
        break;
    }
  }
  bool TryTake() {
    switch (mKind) {
      case Kind::Section:
      case Kind::Monitor:
        return Section().TryEnter();
      case Kind::Forbid:
        return AsForbid().TryForbid();
      case Kind::Lock:
        return AsLock().TryGet();
      case Kind::Writer:
        return AsReadWrite().TryGetWriter();
      case Kind::Reader:
        return AsReadWrite().TryGetReader();
    }
    return false;
  }
  bool TakeFor(double seconds) {
    switch (mKind) {
      case Kind::Section:
      case Kind::Monitor:
        return Section().EnterFor(seconds);
      case Kind::Forbid:
        return AsForbid().ForbidFor(seconds);
      case Kind::Lock:
        return AsLock().GetFor(seconds);
      case Kind::Writer:
        return AsReadWrite().GetWriterFor(seconds);
      case Kind::Reader:
        return AsReadWrite().GetReaderFor(seconds);
    }
    return false;
  }
  // A take by another thread that keeps this kind's takes out: the write
  // lock for a read share, the same take for the others; and its give-back.
  void TakeExclusively() {
    if (mKind == Kind::Reader) {
      AsReadWrite().GetWriter();
    } else {
      Take();
    }
  }
  void GiveExclusively() {
    if (mKind == Kind::Reader) {
      AsReadWrite().PutWriter();
    } else {
      Give();
    }
  }
  void Give() {
    switch (mKind) {
      case Kind::Section:
      case Kind::Monitor:
        Section().Exit();
        break;
      case Kind::Forbid:
        AsForbid().Permit();
        break;
      case Kind::Lock:
        AsLock().Put();
        break;
      case Kind::Writer:
        AsReadWrite().PutWriter();
        break;
      case Kind::Reader:
        AsReadWrite().PutReader();
        break;
    }
  }

 private:
  void Make() {
    switch (mKind) {
      case Kind::Section:
        new (&mStorage) CriticalSection;
        break;
      case Kind::Monitor:
        new (&mStorage) Monitor;
        break;
      case Kind::Forbid:
        new (&mStorage) QzMutexSemaphore;
        break;
      case Kind::Lock:
        new (&mStorage) Lock;
        break;
      case Kind::Writer:
      case Kind::Reader:
        new (&mStorage) ReadWriteLock;
        break;
    }
  }
  void Destroy() {
    switch (mKind) {
      case Kind::Section:
        Section().~CriticalSection();
        break;
      case Kind::Monitor:
        static_cast<Monitor&>(Section()).~Monitor();
        break;
      case Kind::Forbid:
        AsForbid().~QzMutexSemaphore();
        break;
      case Kind::Lock:
        AsLock().~Lock();
        break;
      case Kind::Writer:
      case Kind::Reader:
        AsReadWrite().~ReadWriteLock();
        break;
    }
  }
  void Name(const char* name) {
    switch (mKind) {
      case Kind::Section:
      case Kind::Monitor:
        Section().SetName(name);
        break;
      case Kind::Forbid:
        AsForbid().SetName(name);
        break;
      case Kind::Lock:
        AsLock().SetName(name);
        break;
      case Kind::Writer:
      case Kind::Reader:
        AsReadWrite().SetName(name);
        break;
    }
  }
  CriticalSection& Section() {
    return *std::launder(reinterpret_cast<CriticalSection*>(&mStorage));
  }
  QzMutexSemaphore& AsForbid() {
    return *std::launder(reinterpret_cast<QzMutexSemaphore*>(&mStorage));
  }
  Lock& AsLock() { return *std::launder(reinterpret_cast<Lock*>(&mStorage)); }

  const Kind mKind;
  union Storage {
    Storage() {}
    ~Storage() {}
    CriticalSection mSection;
    Monitor mMonitor;
    QzMutexSemaphore mForbid;
    Lock mLock;
    ReadWriteLock mReadWrite;
  } mStorage;
};

// Takes `first`, then `second`, and gives both back.
void Nested(AnyLock& first, AnyLock& second) {
  first.Take();
  second.Take();
  second.Give();
  first.Give();
}

// --- The child's side ---------------------------------------------------------------

std::atomic<int> gReports{0};

void CountAndWrite(const char* report, void* /*context*/) {
  std::fprintf(stderr, "%s\n", report);
  gReports.fetch_add(1);
}

// Runs `scenario` with each finding logged once and counted, then ends the
// process with the count as its status.
[[noreturn]] void RunLogged(const std::function<void()>& scenario) {
  qz::SetCheckedOnError(qz::CheckedOnError::Log);
  qz::SetCheckedReportHandler(&CountAndWrite, nullptr);
  scenario();
  std::fflush(stderr);
  std::_Exit(gReports.load());
}

// The patterns below are POSIX regular expressions, which GoogleTest has on
// POSIX systems only (its own on Windows knows no classes or groups), and the
// call sites they name are read from dynamic symbols, which Windows reports
// do not show: on Windows the cases step aside.
void SkipWhereThePatternsCannotBeRead() {
#if defined(_WIN32)
  GTEST_SKIP() << "POSIX regular expressions and symbol names (Linux only)";
#endif
}

class FindingsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SkipWhereThePatternsCannotBeRead();
    qz_test::UseDeathTestStyleForThreads();
  }
};

// --- The lock order -------------------------------------------------------------------

struct OrderCase {
  std::string mName;
  std::function<void()> mRun;
  int mReports;          // how many reports the case makes
  std::string mPattern;  // what stderr must show
};

std::ostream& operator<<(std::ostream& out, const OrderCase& tested) { return out << tested.mName; }

constexpr Kind kKinds[] = {Kind::Section, Kind::Monitor, Kind::Forbid,
                           Kind::Lock,    Kind::Writer,  Kind::Reader};
constexpr Kind kRecursiveKinds[] = {Kind::Section, Kind::Monitor, Kind::Forbid, Kind::Reader};

std::string KindName(Kind kind) {
  return kind == Kind::Writer ? "Writer" : kind == Kind::Reader ? "Reader" : NameOf(kind);
}

std::vector<OrderCase> OrderCases() {
  std::vector<OrderCase> cases;
  // Two locks taken in both orders by one thread, one order after the other:
  // no deadlock can happen, and the second order is reported, on the take
  // that closes the cycle (of the first lock, while the second is held).
  // Every kind on both sides. A read share held and a read share asked for
  // of the same lock do not wait for each other, so a cycle through a lock
  // taken only as a reader on both of its edges is no deadlock: not reported.
  for (const Kind a : kKinds) {
    for (const Kind b : kKinds) {
      const bool readerOnly = a == Kind::Reader || b == Kind::Reader;
      cases.push_back(
          {"TwoLocksInBothOrders" + KindName(a) + "Then" + KindName(b),
           [a, b] {
             AnyLock first(a, "first");
             AnyLock second(b, "second");
             Nested(first, second);
             Nested(second, first);
           },
           readerOnly ? 0 : 1,
           readerOnly ? std::string()
                      : std::string("qzthread: lock order: ") + TakeOf(a) + " on " + NameOf(a) +
                            " 0x[0-9a-f]+ \"first\" closes a cycle of 2 locks, a potential "
                            "deadlock"});
    }
  }
  cases.push_back({"TwoThreadsOneAfterTheOther",
                   [] {
                     AnyLock a(Kind::Lock, "a");
                     AnyLock b(Kind::Monitor, "b");
                     PartnerThread([&] {
                       qz::SetThreadName("first");
                       Nested(a, b);
                     }).Join();
                     PartnerThread([&] {
                       qz::SetThreadName("second");
                       Nested(b, a);
                     }).Join();
                   },
                   1,
                   "closes a cycle of 2 locks.*thread [0-9]+ \"second\".*\n"
                   "  Monitor 0x[0-9a-f]+ \"b\" held \\(taken at .*\\) while thread [0-9]+ "
                   "\"second\" took Lock 0x[0-9a-f]+ \"a\" with Lock::Get at .*<- this take\n"
                   "  Lock 0x[0-9a-f]+ \"a\" held \\(taken at .*\\) while thread [0-9]+ "
                   "\"first\" took Monitor 0x[0-9a-f]+ \"b\" with Monitor::Enter at "});
  cases.push_back({"ThreeLockCycle",
                   [] {
                     AnyLock a(Kind::Section, "a");
                     AnyLock b(Kind::Lock, "b");
                     AnyLock c(Kind::Forbid, "c");
                     Nested(a, b);
                     Nested(b, c);
                     Nested(c, a);
                   },
                   1,
                   "lock order: CriticalSection::Enter on CriticalSection 0x[0-9a-f]+ \"a\" "
                   "closes a cycle of 3 locks"});
  // A read share held while a monitor is taken, and the monitor held while
  // the write lock is asked for: the writer waits for the reader, which waits
  // for the monitor.
  cases.push_back({"ReaderThenMonitorAndMonitorThenWriter",
                   [] {
                     ReadWriteLock lock;
                     Monitor monitor;
                     lock.SetName("table");
                     lock.GetReader();
                     monitor.Enter();
                     monitor.Exit();
                     lock.PutReader();
                     monitor.Enter();
                     lock.GetWriter();
                     lock.PutWriter();
                     monitor.Exit();
                   },
                   1,
                   "lock order: ReadWriteLock::GetWriter on ReadWriteLock 0x[0-9a-f]+ \"table\" "
                   "closes a cycle of 2 locks.*\n.*\n  ReadWriteLock 0x[0-9a-f]+ \"table\" held "
                   "as a read share"});
  // The same with a share that is deferred: the lock's readers defer once
  // this thread has taken kMeetingsToDefer shares beside another, and its
  // next share is recorded in its slot, not in the word (the child aborts
  // otherwise); it is recorded as held all the same, and given back from the
  // slot.
  cases.push_back({"DeferredReaderThenMonitorAndMonitorThenWriter",
                   [] {
                     ReadWriteLock lock;
                     Monitor monitor;
                     lock.SetName("table");
                     lock.GetReader();
                     for (std::uint32_t i = 0; i < qz::sync::kMeetingsToDefer; ++i) {
                       lock.GetReader();
                       lock.PutReader();
                     }
                     lock.PutReader();
                     lock.GetReader();
                     if (Peer::DeferredReaders(lock) != 1) std::abort();
                     monitor.Enter();
                     monitor.Exit();
                     lock.PutReader();
                     if (Peer::Readers(lock) != 0) std::abort();
                     monitor.Enter();
                     lock.GetWriter();
                     lock.PutWriter();
                     monitor.Exit();
                   },
                   1,
                   "lock order: ReadWriteLock::GetWriter on ReadWriteLock 0x[0-9a-f]+ \"table\" "
                   "closes a cycle of 2 locks.*\n.*\n  ReadWriteLock 0x[0-9a-f]+ \"table\" held "
                   "as a read share"});
  // Read shares wait only for a writer: a share of a, then a share of b,
  // against b's write lock, then a's: the writer of a waits for the reader
  // of a, which waits for the writer of b. With a share of a asked for
  // instead, nobody waits for a: no cycle.
  cases.push_back({"SharesAgainstWriteLocksInTheOtherOrder",
                   [] {
                     AnyLock a(Kind::Reader, "a");
                     AnyLock b(Kind::Reader, "b");
                     Nested(a, b);
                     b.AsReadWrite().GetWriter();
                     a.AsReadWrite().GetWriter();
                     a.AsReadWrite().PutWriter();
                     b.AsReadWrite().PutWriter();
                   },
                   1,
                   "lock order: ReadWriteLock::GetWriter on ReadWriteLock 0x[0-9a-f]+ \"a\" "
                   "closes a cycle of 2 locks"});
  cases.push_back({"SharesAgainstAWriteLockAndAShareInTheOtherOrder",
                   [] {
                     AnyLock a(Kind::Reader, "a");
                     AnyLock b(Kind::Reader, "b");
                     Nested(a, b);
                     b.AsReadWrite().GetWriter();
                     a.Take();
                     a.Give();
                     b.AsReadWrite().PutWriter();
                   },
                   0, ""});
  // No report where no deadlock can come of the order.
  cases.push_back({"ConsistentOrderFromSeveralThreads",
                   [] {
                     AnyLock a(Kind::Monitor, "a");
                     AnyLock b(Kind::Lock, "b");
                     AnyLock c(Kind::Writer, "c");
                     for (int i = 0; i < 3; ++i) {
                       PartnerThread([&] {
                         Nested(a, b);
                         Nested(b, c);
                         Nested(a, c);
                       }).Join();
                     }
                   },
                   0, ""});
  for (const Kind a : kRecursiveKinds) {
    // Taken again while a later lock is held: a recursive level (or one more
    // read share) cannot wait, so it is no edge back to the first lock.
    cases.push_back({"TakenAgainWhileALaterLockIsHeld" + KindName(a),
                     [a] {
                       AnyLock first(a, "first");
                       AnyLock second(Kind::Lock, "second");
                       first.Take();
                       second.Take();
                       first.Take();
                       first.Give();
                       second.Give();
                       first.Give();
                       Nested(first, second);
                     },
                     0, ""});
  }
  for (const Kind a : kKinds) {
    // A try that fails, and a timed take that runs out, while `second` is
    // held: neither took the lock, so neither is an edge; the order taken
    // afterwards is then the only one.
    cases.push_back({"FailedTryAndTimedOutTake" + KindName(a),
                     [a] {
                       AnyLock first(a, "first");
                       AnyLock second(Kind::Section, "second");
                       {
                         const qz_test::HeldElsewhere holder([&] { first.TakeExclusively(); },
                                                             [&] { first.GiveExclusively(); });
                         second.Take();
                         EXPECT_FALSE(first.TryTake());
                         EXPECT_FALSE(first.TakeFor(0.001));
                         second.Give();
                       }
                       Nested(first, second);
                     },
                     0, ""});
    // A try that succeeds adds no edge either: it could not have waited.
    cases.push_back({"SuccessfulTry" + KindName(a),
                     [a] {
                       AnyLock first(a, "first");
                       AnyLock second(Kind::Monitor, "second");
                       second.Take();
                       EXPECT_TRUE(first.TryTake());
                       first.Give();
                       second.Give();
                       Nested(first, second);
                     },
                     0, ""});
    // A timed take that succeeds could have waited: its edge is kept (for a
    // read share, the cycle through it is no deadlock, as above).
    cases.push_back({"SuccessfulTimedTake" + KindName(a),
                     [a] {
                       AnyLock first(a, "first");
                       AnyLock second(Kind::Monitor, "second");
                       second.Take();
                       EXPECT_TRUE(first.TakeFor(60.0));
                       first.Give();
                       second.Give();
                       Nested(first, second);
                     },
                     a == Kind::Reader ? 0 : 1,
                     a == Kind::Reader ? "" : "closes a cycle of 2 locks"});
    // A destroyed lock leaves the graph: a new lock at its address, taken in
    // the other order, is no cycle with the edges of the old one.
    cases.push_back({"DestroyedAndItsAddressReused" + KindName(a),
                     [a] {
                       AnyLock first(a, "first");
                       AnyLock second(Kind::Lock, "second");
                       Nested(first, second);
                       const void* const address = first.Address();
                       first.Remake("new");
                       EXPECT_EQ(first.Address(), address);
                       Nested(second, first);
                     },
                     0, ""});
  }
  return cases;
}

class LockOrderDeathTest : public ::testing::TestWithParam<OrderCase> {
 protected:
  void SetUp() override {
    SkipWhereThePatternsCannotBeRead();
    qz_test::UseDeathTestStyleForThreads();
  }
};

TEST_P(LockOrderDeathTest, ReportsEveryCycleAndNothingElse) {
  const OrderCase& tested = GetParam();
  EXPECT_EXIT(RunLogged(tested.mRun), ::testing::ExitedWithCode(tested.mReports), tested.mPattern);
}

INSTANTIATE_TEST_SUITE_P(Orders, LockOrderDeathTest, ::testing::ValuesIn(OrderCases()),
                         [](const ::testing::TestParamInfo<OrderCase>& named) {
                           return named.param.mName;
                         });

// By default a cycle stops the program, as a broken rule does.
TEST_F(FindingsDeathTest, ACycleAbortsByDefault) {
  EXPECT_DEATH(
      {
        Lock a;
        Lock b;
        a.Get();
        b.Get();
        b.Put();
        a.Put();
        b.Get();
        a.Get();
      },
      "qzthread: lock order: Lock::Get on Lock 0x[0-9a-f]+ closes a cycle of 2 locks");
}

}  // namespace

// --- What a report names ---------------------------------------------------------------
//
// Functions of this file outside the unnamed namespace, and kept out of line,
// so that the program's dynamic symbols (the tests are linked with
// ENABLE_EXPORTS) name them at the call sites a report shows.
namespace qz_findings_test {

[[gnu::noinline]] void WaitsWithoutTheMonitor(Monitor& monitor) {
  static_cast<void>(monitor.WaitFor(0.001));
}

[[gnu::noinline]] void TakesTheSecondLockFirst(Lock& first, Lock& second) {
  second.Get();
  first.Get();
  first.Put();
  second.Put();
}

}  // namespace qz_findings_test

namespace {

// A call site in this program's function `name`, as a report writes it
// after the module's name.
#define QZ_TEST_SITE_IN(name) "\\+0x[0-9a-f]+ \\(qz_findings_test::" name "\\("

// A misuse names the operation called (WaitFor, not the Wait inside it), the
// object with its name, the thread with its name, and the code that called.
TEST_F(FindingsDeathTest, AReportNamesTheOperationTheObjectTheThreadAndTheCaller) {
  EXPECT_EXIT(RunLogged([] {
                qz::SetThreadName("reporter");
                QzLightThread::InitializePartner();
                Monitor monitor;
                monitor.SetName("jobs");
                qz_findings_test::WaitsWithoutTheMonitor(monitor);
              }),
              ::testing::ExitedWithCode(1),
              "qzthread: Monitor::WaitFor: the calling thread does not hold this monitor "
              "\\[Monitor [0-9a-fA-Fx]+ \"jobs\"; thread [0-9]+ \"reporter\"; at "
              "findings_test" QZ_TEST_SITE_IN("WaitsWithoutTheMonitor"));
}

// A cycle's report names both call sites of each edge and the stack of the
// take that closed it.
TEST_F(FindingsDeathTest, ACycleNamesTheCallSitesAndTheStack) {
  EXPECT_EXIT(RunLogged([] {
                Lock first;
                Lock second;
                first.Get();
                second.Get();
                second.Put();
                first.Put();
                qz_findings_test::TakesTheSecondLockFirst(first, second);
              }),
              ::testing::ExitedWithCode(1),
              "at findings_test" QZ_TEST_SITE_IN("TakesTheSecondLockFirst") ".*\n  Lock .* held \\(taken at "
              "findings_test" QZ_TEST_SITE_IN("TakesTheSecondLockFirst") ".*<- this take"
              ".*\n  the stack of this take:\n"
              "    #0 findings_test" QZ_TEST_SITE_IN("TakesTheSecondLockFirst"));
}

// --- What happens on a finding -------------------------------------------------------------

// Logged, each finding once (one per rule, object and call site), and the
// program goes on as the normal library would: the stray Exits change nothing.
TEST_F(FindingsDeathTest, LogReportsEachFindingOnceAndGoesOn) {
  EXPECT_EXIT(RunLogged([] {
                CriticalSection section;
                for (int i = 0; i < 3; ++i) section.Exit();  // one site: one report
                section.Exit();                              // another site: another
                section.Enter();
                section.Exit();
                std::fprintf(stderr, "went on\n");
              }),
              ::testing::ExitedWithCode(2),
              "CriticalSection::Exit: .*\n.*CriticalSection::Exit: .*\nwent on");
}

TEST_F(FindingsDeathTest, IgnoreReportsNothing) {
  EXPECT_EXIT(RunLogged([] {
                qz::SetCheckedOnError(qz::CheckedOnError::Ignore);
                EXPECT_EQ(qz::CurrentCheckedOnError(), qz::CheckedOnError::Ignore);
                CriticalSection().Exit();
                AnyLock a(Kind::Lock, "a");
                AnyLock b(Kind::Lock, "b");
                Nested(a, b);
                Nested(b, a);
              }),
              ::testing::ExitedWithCode(0), "");
}

// The environment chooses when no call does; read by the child at its first
// finding.
TEST_F(FindingsDeathTest, TheEnvironmentChoosesLog) {
  const qz_test::ScopedEnvironment choice("QZ_CHECKED_ON_ERROR", "log");
  EXPECT_EXIT(
      {
        EXPECT_EQ(qz::CurrentCheckedOnError(), qz::CheckedOnError::Log);
        CriticalSection().Exit();
        std::fprintf(stderr, "went on\n");
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "CriticalSection::Exit: .*\nwent on");
}

// --- The wait-for picture of a hang ------------------------------------------------------

std::atomic<bool> gHangReported{false};

void WriteAndWatchForTheHang(const char* report, void* /*context*/) {
  std::fprintf(stderr, "%s\n", report);
  std::fflush(stderr);
  if (std::strncmp(report, "qzthread: hang: ", 16) == 0) gHangReported.store(true);
}

// Two threads deadlock for real, over a Lock and a Monitor: past the
// threshold, one of them writes the picture: each waiting thread, what it
// waits on, who holds that (with where each took it), and the cycle, called
// a deadlock. (The lock order reports the cycle first, at the second take;
// logged, so that both threads go on into the deadlock.)
TEST_F(FindingsDeathTest, ARealDeadlockIsPicturedAndCalledOne) {
  const qz_test::ScopedEnvironment threshold("QZ_CHECKED_HANG_SECONDS", "0.2");
  EXPECT_EXIT(
      {
        qz::SetCheckedOnError(qz::CheckedOnError::Log);
        qz::SetCheckedReportHandler(&WriteAndWatchForTheHang, nullptr);
        auto* lock = new Lock;
        auto* monitor = new Monitor;
        lock->SetName("a");
        monitor->SetName("b");
        auto* firstTaken = new qz_test::Latch(2);
        new PartnerThread([=] {
          qz::SetThreadName("one");
          lock->Get();
          firstTaken->arrive_and_wait();
          monitor->Enter();
        });
        new PartnerThread([=] {
          qz::SetThreadName("two");
          monitor->Enter();
          firstTaken->arrive_and_wait();
          lock->Get();
        });
        static_cast<void>(qz_test::WaitUntil([] { return gHangReported.load(); }));
        std::_Exit(gHangReported.load() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "qzthread: hang: thread [0-9]+ \"(one|two)\" has waited [0-9.]+ s in "
      "(Lock::Get|Monitor::Enter) on .*; every thread that waits:"
      "(\n.*)*\n  thread [0-9]+ \"one\" waits [0-9.]+ s in Monitor::Enter \\(at "
      ".*\\) on Monitor 0x[0-9a-f]+ \"b\", held by thread [0-9]+ \"two\" \\(taken at .*\\)\n"
      "      holding Lock 0x[0-9a-f]+ \"a\", taken at .*\n"
      "qzthread: deadlock: thread [0-9]+ \"(one|two)\" waits for (Lock|Monitor) 0x[0-9a-f]+ "
      "\"(a|b)\", held by thread [0-9]+ \"(one|two)\"; thread");
}

// A long wait with no cycle is pictured once, and the program goes on even
// under the default (abort): it is no fault by itself.
TEST_F(FindingsDeathTest, ALongWaitWithoutADeadlockIsPicturedAndTheProgramGoesOn) {
  const qz_test::ScopedEnvironment threshold("QZ_CHECKED_HANG_SECONDS", "0.2");
  EXPECT_EXIT(
      {
        qz::SetCheckedReportHandler(&WriteAndWatchForTheHang, nullptr);
        Lock lock;
        lock.SetName("held");
        lock.Get();
        PartnerThread waiter([&] {
          qz::SetThreadName("waiter");
          lock.Get();
          lock.Put();
        });
        static_cast<void>(qz_test::WaitUntil([] { return gHangReported.load(); }));
        lock.Put();
        waiter.Join();
        std::fprintf(stderr, "went on\n");
        std::fflush(stderr);
        std::_Exit(gHangReported.load() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "qzthread: hang: thread [0-9]+ \"waiter\" has waited [0-9.]+ s in Lock::Get on Lock "
      "0x[0-9a-f]+ \"held\"; every thread that waits:\n  thread [0-9]+ \"waiter\" waits .* "
      "held by thread [0-9]+ .*\nwent on");
}

}  // namespace
