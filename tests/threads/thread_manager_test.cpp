// SPDX-License-Identifier: Apache-2.0
// QzThreadMgr: Init and its flag, the operations that do nothing, and
// RemoveThread: the unlink under the list's lock, ThreadKill after it with no
// lock held, and the calls that must change nothing.
#include <gtest/gtest.h>
#include <qzthread/locks/shared_list.h>
#include <qzthread/threads/thread_manager.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/latch.h"
#include "support/list_peer.h"
#include "support/thread_peer.h"
#include "support/wait_until.h"

namespace {

using qz_test::CountingThread;
using qz_test::WaitUntil;
using Peer = ThreadMgrTestPeer;

// The tests call QzThreadMgr's static operations against the one process-wide sThreadList, reached
// through Peer::List(). They link nodes with the list's own AddTail or AddHead, take them out with
// RemoveThread, and then compare the list's exact contents and each CountingThread's count of
// ThreadKill runs. Because the list and the Init flag outlive a single test, each test unlinks
// what it added, and those that depend on the flag reset it first.
static_assert(std::is_empty_v<QzThreadMgr>, "the manager has no fields");
static_assert(!std::is_polymorphic_v<QzThreadMgr>, "nor any virtual operation");

// Every test starts and must end with sThreadList empty and sound.
class ThreadManager : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on a list that an earlier test left
  // filled.
  void SetUp() override { ASSERT_TRUE(ListTestPeer::Holds(Peer::List(), {})); }
  // Runs after the body's local nodes are destroyed, so a test must unlink them before it returns.
  void TearDown() override { EXPECT_TRUE(ListTestPeer::Holds(Peer::List(), {})); }
};

TEST_F(ThreadManager, InitSetsTheFlagOnceAndReturnsTrueEveryTime) {
  // Another test in the same process may have set the flag already; the reset makes the next call
  // a first Init whatever the test order.
  Peer::ResetInitFlag();
  EXPECT_TRUE(QzThreadMgr::Init());
  EXPECT_TRUE(Peer::InitFlag());
  EXPECT_TRUE(QzThreadMgr::Init());
  EXPECT_TRUE(Peer::InitFlag());
}

TEST_F(ThreadManager, OverlappingFirstInitsAllSucceed) {
  Peer::ResetInitFlag();
  constexpr int kThreads = 6;
  qz_test::Latch start(kThreads);
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (QzThreadMgr::Init()) succeeded.fetch_add(1, std::memory_order_relaxed);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), kThreads);
  EXPECT_TRUE(Peer::InitFlag());
}

TEST_F(ThreadManager, TheListWorksWithoutInit) {
  Peer::ResetInitFlag();
  CountingThread a("a");
  Peer::List().AddTail(&a);
  EXPECT_EQ(Peer::List().FindByName("a"), &a);
  QzThreadMgr::RemoveThread(&a);
  EXPECT_EQ(a.Kills(), 1);
  EXPECT_FALSE(Peer::InitFlag()) << "only Init sets the flag";
}

TEST_F(ThreadManager, AddThreadReturnsTrueAndLinksNothing) {
  CountingThread thread("added");
  // Null and a real thread get the same answer, and the list is checked after each.
  for (QzThread* given : {static_cast<QzThread*>(nullptr), static_cast<QzThread*>(&thread)}) {
    EXPECT_TRUE(QzThreadMgr::AddThread(given));
    EXPECT_TRUE(ListTestPeer::Holds(Peer::List(), {}));
  }
  EXPECT_TRUE(ListTestPeer::Detached(thread));
  EXPECT_EQ(thread.Kills(), 0);
}

TEST_F(ThreadManager, WaitForAllReturnsWhileOtherThreadsRun) {
  qz_test::Latch release(1);
  std::thread running([&] { release.wait(); });
  QzThreadMgr::WaitForAll();
  release.count_down();
  running.join();
}

// What ThreadKill of the removed thread saw when it ran.
struct KillWitness {
  // Starts as the list itself, and restInOrder as false, so the expectations fail if the callback
  // never runs.
  const QzList* listOfSelf = &ThreadMgrTestPeer::List();
  bool restInOrder = false;
  std::atomic<bool> probeHeldTheList{false};
  std::thread probe;
  std::vector<QzNode*> rest;
};

TEST_F(ThreadManager, RemoveThreadUnlinksThenCallsTheOverrideWithNoLockHeld) {
  CountingThread a("a"), b("b"), c("c");
  Peer::List().AddTail(&a);
  Peer::List().AddTail(&b);
  Peer::List().AddTail(&c);

  KillWitness witness;
  witness.rest = {&a, &c};
  // The callback captures nothing and reaches the witness through the data pointer, so the witness
  // must outlive the RemoveThread call.
  b.OnKill(
      [](CountingThread& self, void* data) {
        auto& w = *static_cast<KillWitness*>(data);
        w.listOfSelf = ListTestPeer::ListOf(self);
        w.restInOrder = ListTestPeer::Holds(Peer::List(), w.rest);
        // Another thread can take the list now: we hold no level of its lock.
        w.probe = std::thread([&w] {
          Peer::List().Forbid();
          w.probeHeldTheList.store(true, std::memory_order_release);
          Peer::List().Permit();
        });
        // If RemoveThread still held the lock here, the probe would block in Forbid and this wait
        // would time out as a failure. The probe could then finish once RemoveThread let go, so
        // the join below would still return.
        EXPECT_TRUE(WaitUntil([&w] { return w.probeHeldTheList.load(std::memory_order_acquire); }));
      },
      &witness);

  QzThreadMgr::RemoveThread(&b);
  // The callback leaves the probe joinable, and destroying a joinable std::thread ends the
  // program.
  witness.probe.join();

  EXPECT_EQ(b.Kills(), 1);
  EXPECT_EQ(witness.listOfSelf, nullptr) << "ThreadKill ran before the unlink";
  EXPECT_TRUE(witness.restInOrder);
  EXPECT_EQ(a.Kills(), 0);
  EXPECT_EQ(c.Kills(), 0);
  EXPECT_TRUE(ListTestPeer::Holds(Peer::List(), {&a, &c}));
  QzThreadMgr::RemoveThread(&a);
  QzThreadMgr::RemoveThread(&c);
}

// Calls that are outside RemoveThread's precondition change nothing: no list
// is touched and no ThreadKill runs.
TEST_F(ThreadManager, RemoveThreadOfANodeNotInTheListChangesNothing) {
  CountingThread member("member");
  CountingThread loose("loose");
  CountingThread elsewhere("elsewhere");
  CountingThread removed("removed");
  QzSharedList other;
  other.AddTail(&elsewhere);
  Peer::List().AddTail(&member);
  Peer::List().AddTail(&removed);
  // A proper removal first, so this node enters the cases below with one kill; its count must stay
  // at 1 while the others stay at 0.
  QzThreadMgr::RemoveThread(&removed);
  ASSERT_EQ(removed.Kills(), 1);

  struct Case {
    const char* label;
    CountingThread* thread;
  };
  for (const Case& c : {Case{"null", nullptr}, Case{"in no list", &loose},
                        Case{"in another list", &elsewhere}, Case{"already removed", &removed}}) {
    SCOPED_TRACE(c.label);
    QzThreadMgr::RemoveThread(c.thread);
    EXPECT_TRUE(ListTestPeer::Holds(Peer::List(), {&member}));
    EXPECT_TRUE(ListTestPeer::Holds(other, {&elsewhere}));
  }
  EXPECT_EQ(loose.Kills(), 0);
  EXPECT_EQ(elsewhere.Kills(), 0);
  EXPECT_EQ(removed.Kills(), 1);
  EXPECT_EQ(member.Kills(), 0);
  QzThreadMgr::RemoveThread(&member);
  // RemoveThread ignores nodes of another list, as the cases above show, so this one leaves
  // through its own list's Remove.
  other.Remove(&elsewhere);
}

// Removals racing with locked operations and walks of the same list: the
// unlink must be one of the list's locked changes, or links get lost.
TEST_F(ThreadManager, RemovalsFromManyThreadsKeepTheListSound) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::unique_ptr<CountingThread>> nodes;
  for (int i = 0; i < kThreads; ++i) nodes.push_back(std::make_unique<CountingThread>());
  CountingThread resident("resident");
  Peer::List().AddTail(&resident);

  std::atomic<bool> stop{false};
  std::atomic<long> walked{0};
  // The removers start once the walker has walked the list whole once, so the
  // walk the test asserts has happened whatever the scheduler does; it goes
  // on walking while they add and remove.
  qz_test::Latch start(kThreads + 1);
  std::thread walker([&] {
    for (bool first = true; first || !stop.load(std::memory_order_relaxed); first = false) {
      Peer::List().Forbid();
      long seen = 0;
      for (auto* t = static_cast<QzThread*>(Peer::List().FindByIndex(0)); t != nullptr;
           t = t->GetNext()) {
        ++seen;
      }
      Peer::List().Permit();
      walked.fetch_add(seen, std::memory_order_relaxed);
      if (first) start.count_down();
    }
  });
  std::vector<std::thread> removers;
  for (int i = 0; i < kThreads; ++i) {
    removers.emplace_back([&, node = nodes[static_cast<std::size_t>(i)].get()] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
          Peer::List().AddTail(node);
        } else {
          Peer::List().AddHead(node);
        }
        QzThreadMgr::RemoveThread(node);
      }
    });
  }
  for (auto& t : removers) t.join();
  stop.store(true, std::memory_order_relaxed);
  walker.join();

  for (const auto& node : nodes) {
    EXPECT_EQ(node->Kills(), kRounds);
    EXPECT_TRUE(ListTestPeer::Detached(*node));
  }
  EXPECT_TRUE(ListTestPeer::Holds(Peer::List(), {&resident}));
  EXPECT_GT(walked.load(), 0);
  QzThreadMgr::RemoveThread(&resident);
}

}  // namespace
