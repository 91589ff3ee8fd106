// SPDX-License-Identifier: Apache-2.0
// QzSharedList: each of the eight locked operations gives what the list
// operation gives, between one virtual Forbid and one virtual Permit; each
// waits while another thread holds the list; many threads add at once; an
// Iterate callback uses the same list; Remove takes no lock.
#include <gtest/gtest.h>
#include <qzthread/locks/shared_list.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/blocked_thread.h"
#include "support/copy_and_move.h"
#include "support/list_peer.h"
#include "support/wait_until.h"

namespace {

using Peer = ListTestPeer;
using qz_test::LockSleepers;
using qz_test::WaitUntil;

static_assert(std::is_base_of_v<QzList, QzSharedList> &&
                  std::is_base_of_v<QzMutexSemaphore, QzSharedList>,
              "a shared list is a list and a mutex semaphore");
static_assert(!qz_test::kCopyable<QzSharedList> && !std::is_move_constructible_v<QzSharedList>,
              "a shared list is not copied");
static_assert(std::has_virtual_destructor_v<QzSharedList>, "destroyed through a lock pointer");

// Another thread takes and gives back the list's lock; if it is not free this
// never returns and the test's timeout reports it.
void ExpectFree(QzSharedList& list) {
  std::thread([&] {
    list.Forbid();
    list.Permit();
  }).join();
}

// --- The eight operations, against the plain list -----------------------------------

// Five named nodes; the list under test starts as [n0 n1 n2].
struct Fixture {
  explicit Fixture(QzList& list) : mList(list) {
    for (std::size_t i = 0; i < 5; ++i) {
      // Appended rather than "n" + std::to_string(i): GCC 12 at -O3 warns of an
      // overlapping copy inside that operator+ that cannot happen (-Wrestrict).
      mNames[i] = "n";
      mNames[i] += std::to_string(i);
      mNodes.push_back(std::make_unique<QzNamedNode>(mNames[i].c_str()));
    }
    for (std::size_t i = 0; i < 3; ++i) list.AddTail(mNodes[i].get());
  }
  // -1 for null, else the index of the node.
  int IndexOf(const QzNode* node) const {
    for (std::size_t i = 0; i < 5; ++i) {
      if (mNodes[i].get() == node) return static_cast<int>(i);
    }
    return -1;
  }
  std::vector<int> Contents() const {
    std::vector<int> indices;
    for (QzNode* node : Peer::Nodes(mList)) indices.push_back(IndexOf(node));
    return indices;
  }

  QzList& mList;
  std::string mNames[5];
  std::vector<std::unique_ptr<QzNamedNode>> mNodes;
};

QzListIteratorStatus StopAtN1(QzList*, QzNode* node, long, void* data) {
  auto* const visited = static_cast<std::vector<QzNode*>*>(data);
  visited->push_back(node);
  return static_cast<QzNamedNode*>(node)->GetName() == std::string("n1")
             ? QzListIteratorStatus::Stop
             : QzListIteratorStatus::Continue;
}

// One call of a locked operation on a QzSharedList, or of the plain one on a
// QzList: the result is the index of the node returned (-1 for null or no
// result), or for Iterate the status times 100 plus the number of visits.
template <typename List>
int Call(const char* name, List& list, Fixture& f) {
  const std::string op = name;
  if (op == "RemHead") return f.IndexOf(list.RemHead());
  if (op == "RemTail") return f.IndexOf(list.RemTail());
  if (op == "AddHead") return list.AddHead(f.mNodes[3].get()), -1;
  if (op == "AddTail") return list.AddTail(f.mNodes[3].get()), -1;
  if (op == "Insert") return list.Insert(f.mNodes[3].get(), f.mNodes[1].get()), -1;
  if (op == "Insert linked") return list.Insert(f.mNodes[0].get(), f.mNodes[1].get()), -1;
  if (op == "FindByName") return f.IndexOf(list.FindByName("n2"));
  if (op == "FindByName missing") return f.IndexOf(list.FindByName("n4"));
  if (op == "FindByIndex") return f.IndexOf(list.FindByIndex(1));
  if (op == "FindByIndex missing") return f.IndexOf(list.FindByIndex(3));
  if (op == "Iterate") {
    std::vector<QzNode*> visited;
    const int status = static_cast<int>(list.Iterate(StopAtN1, &visited));
    return status * 100 + static_cast<int>(visited.size());
  }
  ADD_FAILURE() << "no such operation " << op;
  return -2;
}

constexpr const char* kOperations[] = {"RemHead",     "RemTail",
                                       "AddHead",     "AddTail",
                                       "Insert",      "Insert linked",
                                       "FindByName",  "FindByName missing",
                                       "FindByIndex", "FindByIndex missing",
                                       "Iterate"};

// A shared list that records each Forbid and Permit with the list's contents
// at that moment, so a test sees every locked operation and where in it the
// list changed.
class RecordingList : public QzSharedList {
 public:
  void Forbid() override {
    QzSharedList::Forbid();
    mEvents.push_back({'F', Peer::Nodes(*this).size()});
  }
  void Permit() override {
    mEvents.push_back({'P', Peer::Nodes(*this).size()});
    QzSharedList::Permit();
  }
  struct Event {
    char mKind;
    std::size_t mSize;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> mEvents;
};

TEST(SharedList, EachLockedOperationGivesTheListsResultBetweenOneForbidAndOnePermit) {
  for (const char* op : kOperations) {
    SCOPED_TRACE(op);
    QzList plain;
    Fixture plainNodes(plain);
    const int expected = Call(op, plain, plainNodes);

    RecordingList shared;
    Fixture sharedNodes(shared);
    const std::size_t before = Peer::Nodes(shared).size();
    const int result = Call(op, shared, sharedNodes);

    EXPECT_EQ(result, expected);
    EXPECT_EQ(sharedNodes.Contents(), plainNodes.Contents());
    EXPECT_TRUE(Peer::Holds(shared, Peer::Nodes(shared)));
    // Exactly one pair, through the overrides; the list changed inside it.
    const std::vector<RecordingList::Event> pair = {{'F', before},
                                                    {'P', Peer::Nodes(shared).size()}};
    EXPECT_EQ(shared.mEvents, pair);
    ExpectFree(shared);
  }
}

TEST(SharedList, RemoveAndInitListTakeNoLockAndTheLockOperationsAreTheOverrides) {
  RecordingList list;
  Fixture nodes(list);
  EXPECT_TRUE(list.Remove(nodes.mNodes[1].get()));
  EXPECT_FALSE(list.Remove(nodes.mNodes[4].get()));  // in no list: harmless
  EXPECT_TRUE(list.InitList());
  EXPECT_TRUE(list.Init(0));
  EXPECT_TRUE(list.mEvents.empty());
  EXPECT_EQ(nodes.Contents(), (std::vector<int>{0, 2}));
  // A bracket of the caller's own nests the operations' pairs inside it.
  list.Forbid();
  list.AddHead(nodes.mNodes[1].get());
  list.RemTail();
  list.Permit();
  const std::vector<RecordingList::Event> expected = {{'F', 2}, {'F', 2}, {'P', 3},
                                                      {'F', 3}, {'P', 2}, {'P', 2}};
  EXPECT_EQ(list.mEvents, expected);
  EXPECT_EQ(nodes.Contents(), (std::vector<int>{1, 0}));
}

// An Init override that reports false, to show InitList does not reach it.
class OverridingInit : public QzSharedList {
 public:
  bool Init(int) override {
    ++mCalls;
    return false;
  }
  int mCalls = 0;
};

TEST(SharedList, InitListIsTrueEveryTimeAndCallsTheMutexInitDirectly) {
  OverridingInit list;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(list.InitList());
  EXPECT_EQ(list.mCalls, 0);
  QzNamedNode node("x");
  list.AddTail(&node);
  EXPECT_EQ(list.FindByName("x"), &node);
  EXPECT_EQ(list.RemHead(), &node);
}

TEST(SharedList, RemovingFromAnEmptyListGivesNullAndLeavesTheLockFree) {
  QzSharedList list;  // InitList never called
  EXPECT_EQ(list.RemHead(), nullptr);
  EXPECT_EQ(list.RemTail(), nullptr);
  EXPECT_EQ(list.FindByIndex(0), nullptr);
  ExpectFree(list);
}

// --- Exclusion ---------------------------------------------------------------------------

// A shared list that counts arrivals in Forbid, so a test can tell that a
// thread has reached the lock.
class ArrivalList : public QzSharedList {
 public:
  void Forbid() override {
    mArrived.fetch_add(1);
    QzSharedList::Forbid();
  }
  std::atomic<int> mArrived{0};
};

TEST(SharedList, EveryLockedOperationWaitsWhileAnotherThreadHoldsTheList) {
  for (const char* op : kOperations) {
    SCOPED_TRACE(op);
    ArrivalList list;
    Fixture nodes(list);
    // The holder: Forbid, then changes of its own, then (later) Permit.
    list.Forbid();
    list.AddHead(nodes.mNodes[4].get());
    const std::vector<int> held = nodes.Contents();

    std::atomic<bool> done{false};
    std::thread other([&] {
      Call(op, list, nodes);
      done.store(true);
    });
    ASSERT_TRUE(WaitUntil([&] { return list.mArrived.load() == 3; }));
    ASSERT_TRUE(WaitUntil([&] { return LockSleepers(list) == 1; }));
    // Still the holder's: the other operation has neither run nor returned.
    EXPECT_FALSE(done.load());
    EXPECT_EQ(list.RemTail(), nodes.mNodes[2].get());
    EXPECT_EQ(nodes.Contents(), (std::vector<int>{4, 0, 1}));
    EXPECT_NE(held, nodes.Contents());
    EXPECT_FALSE(done.load());
    list.Permit();
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    other.join();
    EXPECT_TRUE(Peer::Holds(list, Peer::Nodes(list)));
    ExpectFree(list);
  }
}

struct AddCase {
  std::size_t mThreads;
  std::size_t mNodesPerThread;
};

void PrintTo(const AddCase& c, std::ostream* out) {
  *out << c.mThreads << " threads x " << c.mNodesPerThread << " nodes";
}

class ConcurrentAddTail : public testing::TestWithParam<AddCase> {};

TEST_P(ConcurrentAddTail, EveryNodeEndsUpInTheListOnceInEachThreadsOrder) {
  const AddCase c = GetParam();
  QzSharedList list;
  std::vector<std::vector<QzNode>> nodes(c.mThreads);
  for (auto& batch : nodes) batch = std::vector<QzNode>(c.mNodesPerThread);
  std::atomic<std::size_t> ready{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < c.mThreads; ++t) {
    threads.emplace_back([&, t] {
      // Start together, so the adds really overlap.
      ready.fetch_add(1);
      while (ready.load() < c.mThreads) std::this_thread::yield();
      for (QzNode& node : nodes[t]) list.AddTail(&node);
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<QzNode*> linked = Peer::Nodes(list);
  EXPECT_TRUE(Peer::Holds(list, linked));
  ASSERT_EQ(linked.size(), c.mThreads * c.mNodesPerThread);
  std::vector<QzNode*> sorted = linked;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a node twice";
  for (std::size_t t = 0; t < c.mThreads; ++t) {
    // Each thread's nodes are all there, in the order it added them.
    std::vector<QzNode*> mine;
    for (QzNode* node : linked) {
      if (node >= nodes[t].data() && node < nodes[t].data() + nodes[t].size()) {
        mine.push_back(node);
      }
    }
    ASSERT_EQ(mine.size(), nodes[t].size()) << "thread " << t;
    for (std::size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(mine[i], &nodes[t][i]);
  }
  while (list.RemHead() != nullptr) {
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ConcurrentAddTail,
                         testing::Values(AddCase{2, 2000}, AddCase{8, 500}, AddCase{16, 100}),
                         [](const testing::TestParamInfo<AddCase>& param) {
                           return std::to_string(param.param.mThreads) + "x" +
                                  std::to_string(param.param.mNodesPerThread);
                         });

TEST(SharedList, NodesPassedThroughByManyThreadsArriveExactlyOnce) {
  constexpr std::size_t kProducers = 4;
  constexpr std::size_t kConsumers = 4;
  constexpr std::size_t kPerProducer = 1000;
  QzSharedList list;
  std::vector<QzNode> nodes(kProducers * kPerProducer);
  std::vector<std::atomic<int>> seen(nodes.size());
  std::atomic<std::size_t> taken{0};
  std::vector<std::thread> threads;
  for (std::size_t p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (std::size_t i = 0; i < kPerProducer; ++i) {
        QzNode* const node = &nodes[p * kPerProducer + i];
        if (i % 2 == 0) {
          list.AddTail(node);
        } else {
          list.AddHead(node);
        }
      }
    });
  }
  for (std::size_t c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      while (taken.load() < nodes.size()) {
        QzNode* const node = c % 2 == 0 ? list.RemHead() : list.RemTail();
        if (node == nullptr) {
          std::this_thread::yield();
          continue;
        }
        EXPECT_TRUE(Peer::Detached(*node));
        seen[static_cast<std::size_t>(node - nodes.data())].fetch_add(1);
        taken.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), 1) << "node " << i;
  EXPECT_TRUE(Peer::Holds(list, {}));
}

// --- Iterate's callback on the same list -------------------------------------------------

struct Lookups {
  QzSharedList* mList;
  std::vector<QzNamedNode*> mFound;
  std::function<void(QzNode*)> mDuringVisit;
};

// The callback is handed the list part; the shared list is the same object.
QzListIteratorStatus LookUpTheNextName(QzList* list, QzNode* node, long, void* data) {
  auto* const lookups = static_cast<Lookups*>(data);
  auto* const shared = static_cast<QzSharedList*>(list);
  EXPECT_EQ(shared, lookups->mList);
  if (lookups->mDuringVisit) lookups->mDuringVisit(node);
  // The locked lookup nests inside the walk's hold instead of waiting for it.
  lookups->mFound.push_back(shared->FindByName(static_cast<QzNamedNode*>(node)->GetName()));
  lookups->mFound.push_back(lookups->mList->FindByName("n2"));
  return QzListIteratorStatus::Continue;
}

TEST(SharedList, AnIterateCallbackLooksUpTheSameListWhileOtherThreadsWait) {
  ArrivalList list;
  Fixture nodes(list);
  QzNamedNode late("late");
  std::atomic<bool> added{false};
  std::thread other;
  Lookups lookups{&list, {}, nullptr};
  lookups.mDuringVisit = [&](QzNode* node) {
    if (node != nodes.mNodes[0].get()) return;
    // Another thread's AddTail during the walk waits until Iterate returns.
    other = std::thread([&] {
      list.AddTail(&late);
      added.store(true);
    });
    // Arrivals: Iterate's own Forbid, then the other thread's.
    ASSERT_TRUE(WaitUntil([&] { return list.mArrived.load() == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return LockSleepers(list) == 1; }));
  };
  EXPECT_EQ(list.Iterate(LookUpTheNextName, &lookups), QzListIteratorStatus::Continue);
  // Three visits, none of "late": it was added only after the walk.
  std::vector<QzNamedNode*> expected;
  for (std::size_t i = 0; i < 3; ++i) {
    expected.push_back(nodes.mNodes[i].get());
    expected.push_back(nodes.mNodes[2].get());
  }
  EXPECT_EQ(lookups.mFound, expected);
  ASSERT_TRUE(WaitUntil([&] { return added.load(); }));
  other.join();
  EXPECT_EQ(list.FindByIndex(3), &late);
  list.Remove(&late);
  ExpectFree(list);
}

QzListIteratorStatus Throw(QzList*, QzNode*, long, void*) { throw std::runtime_error("callback"); }

TEST(SharedList, IterateGivesTheLockBackWhenTheCallbackThrows) {
  QzSharedList list;
  Fixture nodes(list);
  EXPECT_THROW(list.Iterate(Throw, nullptr), std::runtime_error);
  ExpectFree(list);
}

}  // namespace
