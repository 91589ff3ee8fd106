// SPDX-License-Identifier: Apache-2.0
// The checked build's contract checks: each misuse that a header forbids
// stops the program with its one-line message, and the uses that come close
// to a rule without breaking it go through.
//
// Every misuse runs in a death-test child (threadsafe style: the child starts
// afresh and runs only that case). Threads that a case starts are never
// joined: the child either aborts, or, if a check were missing, returns from
// the statement and is reported as not having died.
#include <gtest/gtest.h>
#include <qzthread/qzthread.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "support/emulator.h"
#include "support/light_thread_peer.h"
#include "support/monitor_peer.h"
#include "support/sync_names.h"
#include "support/sync_peer.h"
#include "support/wait_until.h"

namespace {

using namespace qz_test::sync_names;

// --- Helpers for the death-test children -------------------------------------

// Starts `body` on a thread with a light thread, never to be joined.
template <typename Body>
PartnerThread& Spawn(Body body) {
  return *new PartnerThread(std::move(body));
}

// Keeps a helper thread where it is for good.
[[noreturn]] void Park() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Starts a thread that takes a lock with `take` and keeps it; returns once the
// lock is taken.
template <typename Take>
void HeldByAnotherThread(Take take) {
  auto* taken = new std::atomic<bool>(false);
  Spawn([take, taken] {
    take();
    taken->store(true, std::memory_order_release);
    Park();
  });
  static_cast<void>(qz_test::WaitUntil([taken] { return taken->load(std::memory_order_acquire); }));
}

// Starts a thread that runs `wait` and returns once that thread is on the
// waiter stack of `monitor`.
template <typename Wait>
void WaitingOn(Monitor& monitor, Wait wait) {
  PartnerThread& waiter = Spawn(std::move(wait));
  const QzLightThread* self = waiter.Self();
  static_cast<void>(qz_test::WaitUntil([&] { return MonitorTestPeer::IsWaiting(monitor, self); }));
}

// A condition of a kind that nothing derives from, so that it may be deleted:
// the conditions' destructors are not virtual, by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <typename Kind>
class Final final : public Kind {};
#pragma GCC diagnostic pop

// Work that stays running, and the one that misuses its own light thread.
class Endless : public QzLightThread::Runable {
 public:
  void Run() override { Park(); }
};

class DestroysItself : public QzLightThread::Runable {
 public:
  QzLightThread* mThread = nullptr;
  void Run() override { delete mThread; }
};

// Gives a misuse that happens on another thread the time to happen.
void AwaitTheEnd() {
  static_cast<void>(qz_test::WaitUntil([] { return false; }));
}

// --- The misuses ----------------------------------------------------------------

struct Misuse {
  const char* mName;
  void (*mRun)();
  const char* mMessage;  // what stderr must show
};

std::ostream& operator<<(std::ostream& out, const Misuse& misuse) { return out << misuse.mName; }

const Misuse kMisuses[] = {
    // CriticalSection
    {"CriticalSectionExitWhenFree", [] { CriticalSection().Exit(); },
     "qzthread: CriticalSection::Exit: the calling thread does not hold this critical section"},
    {"CriticalSectionExitByAnotherThanTheHolder",
     [] {
       auto* section = new CriticalSection;
       HeldByAnotherThread([section] { section->Enter(); });
       section->Exit();
     },
     "qzthread: CriticalSection::Exit: the calling thread does not hold this critical section"},
    {"CriticalSectionDestroyedWhileTheCallerHoldsIt",
     [] {
       auto* section = new CriticalSection;
       section->Enter();
       delete section;
     },
     "qzthread: CriticalSection::~CriticalSection: destroyed while a thread holds it"},
    {"CriticalSectionDestroyedWhileAnotherThreadHoldsIt",
     [] {
       auto* section = new CriticalSection;
       HeldByAnotherThread([section] { section->Enter(); });
       delete section;
     },
     "qzthread: CriticalSection::~CriticalSection: destroyed while a thread holds it"},

    {"CriticalSectionAssertHeldWhenFree", [] { CriticalSection().AssertHeld(); },
     "qzthread: CriticalSection::AssertHeld: the calling thread does not hold this critical "
     "section"},
    {"CriticalSectionAssertHeldByAnotherThanTheHolder",
     [] {
       auto* section = new CriticalSection;
       HeldByAnotherThread([section] { section->Enter(); });
       section->AssertHeld();
     },
     "qzthread: CriticalSection::AssertHeld: the calling thread does not hold this critical "
     "section"},

    // Monitor
    {"MonitorAssertHeldAfterItsLastExit",
     [] {
       Monitor monitor;
       monitor.Enter();
       monitor.Enter();
       monitor.Exit();
       monitor.AssertHeld();  // one level left: passes
       monitor.Exit();
       monitor.AssertHeld();
     },
     "qzthread: CriticalSection::AssertHeld: the calling thread does not hold this critical "
     "section"},
    {"MonitorExitWhenFree", [] { Monitor().Exit(); },
     "qzthread: Monitor::Exit: the calling thread does not hold this monitor"},
    {"MonitorExitOnceMoreThanEntered",
     [] {
       Monitor monitor;
       monitor.Enter();
       monitor.Exit();
       monitor.Exit();
     },
     "qzthread: Monitor::Exit: the calling thread does not hold this monitor"},
    {"MonitorExitByAnotherThanTheHolder",
     [] {
       auto* monitor = new Monitor;
       HeldByAnotherThread([monitor] { monitor->Enter(); });
       monitor->Exit();
     },
     "qzthread: Monitor::Exit: the calling thread does not hold this monitor"},
    {"MonitorWaitWithoutHoldingIt",
     [] {
       QzLightThread::InitializePartner();
       Monitor().Wait();
     },
     "qzthread: Monitor::Wait: the calling thread does not hold this monitor"},
    {"MonitorTimedWaitWithoutHoldingIt",
     [] {
       QzLightThread::InitializePartner();
       Monitor().Wait(2.5);
     },
     "qzthread: Monitor::Wait: the calling thread does not hold this monitor"},
    {"MonitorWaitWhileAnotherThreadHoldsIt",
     [] {
       auto* monitor = new Monitor;
       HeldByAnotherThread([monitor] { monitor->Enter(); });
       QzLightThread::InitializePartner();
       monitor->Wait();
     },
     "qzthread: Monitor::Wait: the calling thread does not hold this monitor"},
    {"MonitorDestroyedWhileTheCallerHoldsIt",
     [] {
       auto* monitor = new Monitor;
       monitor->Enter();
       delete monitor;
     },
     "qzthread: Monitor::~Monitor: destroyed while a thread holds it"},
    {"MonitorDestroyedWhileAnotherThreadHoldsIt",
     [] {
       auto* monitor = new Monitor;
       HeldByAnotherThread([monitor] { monitor->Enter(); });
       delete monitor;
     },
     "qzthread: Monitor::~Monitor: destroyed while a thread holds it"},
    {"MonitorDestroyedWhileAThreadWaitsOnIt",
     [] {
       auto* monitor = new Monitor;
       WaitingOn(*monitor, [monitor] {
         QzLightThread::Synchronize hold(*monitor);
         monitor->Wait();
       });
       delete monitor;
     },
     "qzthread: Monitor::~Monitor: destroyed while a thread waits on it"},

    // Forbid/Permit locks
    {"QzSemaphoreAssertHeldWhenFree", [] { QzMutexSemaphore().AssertHeld(); },
     "qzthread: QzSemaphore::AssertHeld: the calling thread does not hold this lock"},
    {"QzSemaphoreAssertHeldByAnotherThanTheHolder",
     [] {
       auto* lock = new QzSyncSemaphore;
       HeldByAnotherThread([lock] { lock->Forbid(); });
       lock->AssertHeld();
     },
     "qzthread: QzSemaphore::AssertHeld: the calling thread does not hold this lock"},
    {"PermitWithoutForbid", [] { QzSyncSemaphore().Permit(); },
     "qzthread: QzSemaphore::Permit: the calling thread does not hold this lock"},
    {"PermitOnceMoreThanForbid",
     [] {
       QzMutexSemaphore lock;
       lock.Forbid();
       lock.Forbid();
       lock.Permit();
       lock.Permit();
       lock.Permit();
     },
     "qzthread: QzSemaphore::Permit: the calling thread does not hold this lock"},
    {"PermitByAnotherThanTheHolder",
     [] {
       auto* lock = new QzMutexSemaphore;
       HeldByAnotherThread([lock] { lock->Forbid(); });
       lock->Permit();
     },
     "qzthread: QzSemaphore::Permit: the calling thread does not hold this lock"},
    {"QzSemaphoreDestroyedWhileHeld",
     [] {
       auto* lock = new QzMutexSemaphore;
       lock->Forbid();
       delete lock;
     },
     "qzthread: QzSemaphore::~QzSemaphore: destroyed while a thread holds it"},
    {"QzSemaphoreDestroyedWhileAnotherThreadHoldsIt",
     [] {
       auto* lock = new QzSyncSemaphore;
       HeldByAnotherThread([lock] { lock->Forbid(); });
       delete lock;
     },
     "qzthread: QzSemaphore::~QzSemaphore: destroyed while a thread holds it"},

    // Lock
    {"LockPutWhenFree", [] { Lock().Put(); }, "qzthread: Lock::Put: the lock is not held"},
    {"LockPutOnceMoreThanGet",
     [] {
       Lock lock;
       lock.Get();
       lock.Put();
       lock.Put();
     },
     "qzthread: Lock::Put: the lock is not held"},
    {"LockGetAgainByTheHolder",
     [] {
       Lock lock;
       lock.Get();
       lock.Get();
     },
     "qzthread: Lock::Get: the calling thread holds this lock already"},
    {"LockDestroyedWhileHeld",
     [] {
       auto* lock = new Lock;
       lock->Get();
       delete lock;
     },
     "qzthread: Lock::~Lock: destroyed while the lock is held"},
    {"LockDestroyedWhileAThreadWaitsInGet",
     [] {
       auto* lock = new Lock;
       lock->Get();
       WaitingOn(SyncTestPeer::MonitorOf(*lock), [lock] { lock->Get(); });
       delete lock;
     },
     "qzthread: Lock::~Lock: destroyed while a thread waits in Get"},

    // Semaphore
    {"SemaphoreDestroyedWhileAThreadWaitsInDecrement",
     [] {
       auto* semaphore = new Semaphore;
       WaitingOn(SyncTestPeer::MonitorOf(*semaphore), [semaphore] { semaphore->Decrement(2); });
       delete semaphore;
     },
     "qzthread: Semaphore::~Semaphore: destroyed while a thread waits in Decrement"},
    {"SemaphoreReleaseOfANegativeUpdate", [] { Semaphore().release(-1); },
     "qzthread: Semaphore::release: the update is negative"},

    // ReadWriteLock
    {"PutReaderWhenFree", [] { ReadWriteLock().PutReader(); },
     "qzthread: ReadWriteLock::PutReader: no read share is out"},
    {"PutReaderOnceMoreThanGetReader",
     [] {
       ReadWriteLock lock;
       lock.GetReader();
       lock.GetReader();
       lock.PutReader();
       lock.PutReader();
       lock.PutReader();
     },
     "qzthread: ReadWriteLock::PutReader: no read share is out"},
    {"PutReaderWhileWriteHeld",
     [] {
       ReadWriteLock lock;
       lock.GetWriter();
       lock.PutReader();
     },
     "qzthread: ReadWriteLock::PutReader: no read share is out"},
    {"PutWriterWhenFree", [] { ReadWriteLock().PutWriter(); },
     "qzthread: ReadWriteLock::PutWriter: the write lock is not held"},
    {"PutWriterWhileReadHeld",
     [] {
       ReadWriteLock lock;
       lock.GetReader();
       lock.PutWriter();
     },
     "qzthread: ReadWriteLock::PutWriter: the write lock is not held"},
    {"GetWriterAgainByTheWriter",
     [] {
       ReadWriteLock lock;
       lock.GetWriter();
       lock.GetWriter();
     },
     "qzthread: ReadWriteLock::GetWriter: the calling thread holds the write lock already"},
    {"GetReaderByTheWriter",
     [] {
       ReadWriteLock lock;
       lock.GetWriter();
       lock.GetReader();
     },
     "qzthread: ReadWriteLock::GetReader: the calling thread holds the write lock"},
    {"ReadWriteLockDestroyedWhileReadHeld",
     [] {
       auto* lock = new ReadWriteLock;
       lock->GetReader();
       delete lock;
     },
     "qzthread: ReadWriteLock::~ReadWriteLock: destroyed while a read share or the write lock "
     "is held"},
    {"ReadWriteLockDestroyedWhileWriteHeld",
     [] {
       auto* lock = new ReadWriteLock;
       lock->GetWriter();
       delete lock;
     },
     "qzthread: ReadWriteLock::~ReadWriteLock: destroyed while a read share or the write lock "
     "is held"},
    {"ReadWriteLockDestroyedWhileAWriterWaits",
     [] {
       auto* lock = new ReadWriteLock;
       lock->GetReader();
       WaitingOn(SyncTestPeer::MonitorOf(*lock), [lock] { lock->GetWriter(); });
       delete lock;
     },
     "qzthread: ReadWriteLock::~ReadWriteLock: destroyed while a thread waits on it"},

    // Conditions
    {"SharedConditionDestroyedWhileAThreadWaitsInGet",
     [] {
       auto* condition = new Final<SharedCondition>;
       WaitingOn(SyncTestPeer::MonitorOf(*condition), [condition] { condition->Get(); });
       delete condition;
     },
     "qzthread: Condition::~Condition: destroyed while a thread waits in Get"},
    {"ExclusiveConditionDestroyedWhileAThreadWaitsInGet",
     [] {
       auto* condition = new Final<ExclusiveCondition>;
       WaitingOn(SyncTestPeer::MonitorOf(*condition), [condition] { condition->Get(); });
       delete condition;
     },
     "qzthread: Condition::~Condition: destroyed while a thread waits in Get"},

    // Light threads
    {"LightThreadDestroyedWhileAnotherThreadWaitsInWaitDone",
     [] {
       auto* thread = new QzLightThread(*new Endless);
       static_cast<void>(thread->Start());
       WaitingOn(LightThreadTestPeer::MonitorOf(*thread), [thread] { thread->WaitDone(); });
       delete thread;
     },
     "qzthread: QzLightThread::~QzLightThread: destroyed while another thread waits for it in "
     "WaitDone"},
    {"LightThreadDestroyedFromItsOwnWork",
     [] {
       auto* work = new DestroysItself;
       work->mThread = new QzLightThread(*work);
       static_cast<void>(work->mThread->Start());
       AwaitTheEnd();
     },
     "qzthread: QzLightThread::~QzLightThread: a running light thread destroyed from its own "
     "work"},

    // Threads that end holding a lock that knows its holder: stopped as they
    // end, whatever kind of thread they are (one the library never saw, an
    // adopted one, a light thread), with the lock, the thread and the code
    // that took the lock: this program's, not the library's, also where the
    // outermost take was a try or timed form (whose inner Enter is the
    // library's) and after a wait (which leaves the lock and takes it back
    // inside the library). A Lock has no owner: ending with it is no misuse.
    {"ThreadEndsHoldingAMonitor",
     [] {
       auto* monitor = new Monitor;
       std::thread([monitor] { monitor->Enter(); }).join();
     },
     "qzthread: thread end: thread .* ends holding Monitor .*, taken at contract_test.*; no "
     "later thread can take it: it stays held for good"},
    {"AdoptedThreadEndsHoldingACriticalSectionFromTryEnter",
     [] {
       auto* section = new CriticalSection;
       PartnerThread([section] { static_cast<void>(section->TryEnter()); }).Join();
     },
     "qzthread: thread end: thread .* ends holding CriticalSection .*, taken at contract_test"},
    {"LightThreadEndsHoldingAQzMutexSemaphore",
     [] {
       auto* lock = new QzMutexSemaphore;
       auto* work = new QzFunctionThread([lock] { static_cast<void>(lock->ForbidFor(1.0)); });
       static_cast<void>(work->Start());
       work->WaitDone();
       AwaitTheEnd();
     },
     "qzthread: thread end: thread .* ends holding QzSemaphore .*, taken at contract_test"},
    {"ThreadEndsHoldingAMonitorItWaitedOnAndAnother",
     [] {
       auto* outer = new CriticalSection;
       auto* monitor = new Monitor;
       std::thread([outer, monitor] {
         outer->Enter();
         monitor->Enter();
         static_cast<void>(monitor->WaitFor(0.001));
         outer->Exit();
       }).join();
     },
     "qzthread: thread end: thread .* ends holding Monitor .*, taken at contract_test.*; no later"},
};

class ContractDeathTest : public ::testing::TestWithParam<Misuse> {
 protected:
  void SetUp() override { qz_test::UseDeathTestStyleForThreads(); }
};

TEST_P(ContractDeathTest, StopsWithItsMessage) {
  EXPECT_DEATH(GetParam().mRun(), GetParam().mMessage);
}

INSTANTIATE_TEST_SUITE_P(Misuses, ContractDeathTest, ::testing::ValuesIn(kMisuses),
                         [](const ::testing::TestParamInfo<Misuse>& named) {
                           return std::string(named.param.mName);
                         });

// --- Uses next to a rule that break none -------------------------------------------

// The lock has no owner: a Put from another thread frees it, and the thread
// whose Get took it may then take it again.
TEST(ContractAcceptsTest, FormerHolderGetsALockAgainAfterAnotherThreadsPut) {
  Lock lock;
  std::atomic<int> gets{0};
  PartnerThread holder([&] {
    lock.Get();
    gets.store(1);
    ASSERT_TRUE(qz_test::WaitUntil([&] { return !SyncTestPeer::Held(lock); }));
    lock.Get();
    gets.store(2);
  });
  ASSERT_TRUE(qz_test::WaitUntil([&] { return gets.load() == 1; }));
  lock.Put();
  ASSERT_TRUE(qz_test::WaitUntilDone(holder));
  EXPECT_EQ(gets.load(), 2);
  lock.Put();
}

// Likewise the write lock, and read shares given back by another thread.
TEST(ContractAcceptsTest, FormerWriterWritesAgainAfterAnotherThreadsPutWriter) {
  ReadWriteLock lock;
  std::atomic<int> step{0};
  PartnerThread writer([&] {
    lock.GetWriter();
    step.store(1);
    ASSERT_TRUE(qz_test::WaitUntil([&] { return step.load() == 2; }));
    lock.GetWriter();
    lock.PutWriter();
    lock.GetReader();
    lock.GetReader();
    step.store(3);
  });
  ASSERT_TRUE(qz_test::WaitUntil([&] { return step.load() == 1; }));
  lock.PutWriter();
  step.store(2);
  ASSERT_TRUE(qz_test::WaitUntilDone(writer));
  lock.PutReader();
  lock.PutReader();
  EXPECT_EQ(SyncTestPeer::Readers(lock), 0);
  EXPECT_FALSE(SyncTestPeer::Writer(lock));
}

// Nested holds are undone level by level, by the holder, down to free; each
// object is destroyed free, right after its last user let go.
TEST(ContractAcceptsTest, NestedHoldsUndoneByTheHolderAndDestroyedFree) {
  auto* monitor = new Monitor;
  monitor->Enter();
  monitor->Enter();
  monitor->Exit();
  monitor->Exit();
  delete monitor;

  auto* lock = new QzMutexSemaphore;
  lock->Forbid();
  lock->Forbid();
  lock->Permit();
  lock->Permit();
  delete lock;

  // The waiter has returned from Decrement, so nobody waits any more.
  auto* semaphore = new Semaphore;
  PartnerThread waiter([&] { semaphore->Decrement(); });
  ASSERT_TRUE(qz_test::WaitUntilWaiting(*semaphore, waiter));
  semaphore->Increment();
  ASSERT_TRUE(qz_test::WaitUntilDone(waiter));
  delete semaphore;
}

// Threads that end holding nothing that knows its holder go unreported: every
// level given back (also after a wait), or a Lock still taken, which any
// thread may give back.
TEST(ContractAcceptsTest, ThreadsEndHoldingNothingButLocksWithoutOwners) {
  CriticalSection section;
  Monitor monitor;
  QzMutexSemaphore forbid;
  Lock lock;
  std::thread([&] {
    section.Enter();
    static_cast<void>(section.TryEnter());
    monitor.Enter();
    static_cast<void>(monitor.WaitFor(0.001));
    forbid.Forbid();
    forbid.Permit();
    monitor.Exit();
    section.Exit();
    section.Exit();
    lock.Get();
  }).join();
  PartnerThread([&] { lock.Put(); }).Join();
  EXPECT_FALSE(SyncTestPeer::Held(lock));
  EXPECT_TRUE(section.TryEnter());
  section.Exit();
}

// A light thread that another thread waited for is destroyed once that wait
// has returned; a never-started one at once, from any thread.
TEST(ContractAcceptsTest, LightThreadDestroyedAfterItsWaitersReturned) {
  class Quick : public QzLightThread::Runable {
   public:
    void Run() override {}
  } work;
  auto* thread = new QzLightThread(work);
  ASSERT_TRUE(thread->Start());
  PartnerThread waiter([&] { thread->WaitDone(); });
  ASSERT_TRUE(qz_test::WaitUntilDone(waiter));
  delete thread;

  std::thread([] {
    Endless idle;
    QzLightThread never(idle);
  }).join();
}

}  // namespace
