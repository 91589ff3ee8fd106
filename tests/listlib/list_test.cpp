// SPDX-License-Identifier: Apache-2.0
// The core list library: linking and unlinking by node state, the shape that
// derived nodes walk (the end marker), name and index lookups, the walk of
// Iterate and what its callback may do, and what destruction unlinks.
#include <gtest/gtest.h>
#include <qzthread/listlib/list.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "support/copy_and_move.h"
#include "support/list_peer.h"

namespace {

using Peer = ListTestPeer;

// A copy would duplicate links that belong to one list, so none compiles.
static_assert(!qz_test::kCopyable<QzNode>, "a node is not copied");
static_assert(!qz_test::kCopyable<QzNamedNode>, "a named node is not copied");
static_assert(!qz_test::kCopyable<QzList>, "a list is not copied");
static_assert(!std::is_move_constructible_v<QzList> && !std::is_move_constructible_v<QzNode>,
              "nor moved");
static_assert(std::has_virtual_destructor_v<QzNode> && std::has_virtual_destructor_v<QzNamedNode>,
              "nodes are destroyed through node pointers");
static_assert(!std::is_polymorphic_v<QzList>, "the list header is not polymorphic");

// A derived node that follows mNext the way a thread node's GetNext does: the
// node mNext leads to is the end marker when its own mNext is null.
class WalkingNode : public QzNamedNode {
 public:
  explicit WalkingNode(const char* name) : QzNamedNode(name) {}
  WalkingNode* Next() const {
    QzNode* const next = mNext;
    if (next == nullptr || NextOf(next) == nullptr) return nullptr;
    return static_cast<WalkingNode*>(next);
  }
  QzNode* RawNext() const { return mNext; }
  // Derived classes own the name pointer, as a thread node does.
  void Rename(const char* name) { mNodeName = name; }
};

// Five named nodes n0..n4; a list that holds n0, n1, n2; another list; n3 and
// n4 in no list.
class ListTest : public testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < 3; ++i) mList.AddTail(&mNodes[i]);
    ASSERT_TRUE(Peer::Holds(mList, Of({0, 1, 2})));
  }

  std::vector<QzNode*> Of(std::initializer_list<std::size_t> indices) {
    std::vector<QzNode*> nodes;
    for (std::size_t i : indices) nodes.push_back(&mNodes[i]);
    return nodes;
  }

  std::array<WalkingNode, 5> mNodes{WalkingNode("n0"), WalkingNode("n1"), WalkingNode("n2"),
                                    WalkingNode("n3"), WalkingNode("n4")};
  QzList mList;
  QzList mOther;
};

// --- Linking and unlinking, by the state of the node ---------------------------------

enum class Call { AddHead, AddTail, Insert, RemHead, RemTail, Remove };

// Node arguments: 0..4 for n0..n4, or one of these.
constexpr int kNull = -1;
constexpr int kOwnEnd = 10;    // this list's end marker
constexpr int kOtherEnd = 11;  // the other list's end marker

// What a call gave back.
constexpr int kNone = -1;  // no result, null or false
constexpr int kTrueResult = 9;

struct EditCase {
  const char* mName;
  Call mCall;
  int mNode;
  int mAfter;                          // Insert only
  bool mOtherHoldsN4;                  // n4 starts in the other list (else in none)
  std::vector<std::size_t> mExpected;  // the list afterwards
  int mReturned;                       // kNone, kTrueResult or the returned node
};

// Every case starts from [n0 n1 n2], n3 in no list.
const EditCase kEditCases[] = {
    {"AddHead links first", Call::AddHead, 3, 0, false, {3, 0, 1, 2}, kNone},
    {"AddTail links last", Call::AddTail, 3, 0, false, {0, 1, 2, 3}, kNone},
    {"Insert behind null links first", Call::Insert, 3, kNull, false, {3, 0, 1, 2}, kNone},
    {"Insert behind the first", Call::Insert, 3, 0, false, {0, 3, 1, 2}, kNone},
    {"Insert behind the last links last", Call::Insert, 3, 2, false, {0, 1, 2, 3}, kNone},
    {"RemHead returns the first", Call::RemHead, 0, 0, false, {1, 2}, 0},
    {"RemTail returns the last", Call::RemTail, 0, 0, false, {0, 1}, 2},
    {"Remove the first", Call::Remove, 0, 0, false, {1, 2}, kTrueResult},
    {"Remove the middle", Call::Remove, 1, 0, false, {0, 2}, kTrueResult},
    {"Remove the last", Call::Remove, 2, 0, false, {0, 1}, kTrueResult},
    // Calls that change nothing.
    {"AddHead null", Call::AddHead, kNull, 0, false, {0, 1, 2}, kNone},
    {"AddTail null", Call::AddTail, kNull, 0, false, {0, 1, 2}, kNone},
    {"Insert null", Call::Insert, kNull, 0, false, {0, 1, 2}, kNone},
    {"AddHead of a node of this list", Call::AddHead, 2, 0, false, {0, 1, 2}, kNone},
    {"AddTail of a node of this list", Call::AddTail, 0, 0, false, {0, 1, 2}, kNone},
    {"AddTail of a node of another list", Call::AddTail, 4, 0, true, {0, 1, 2}, kNone},
    {"Insert of a linked node", Call::Insert, 2, 0, false, {0, 1, 2}, kNone},
    {"Insert behind a node in no list", Call::Insert, 3, 4, false, {0, 1, 2}, kNone},
    {"Insert behind itself", Call::Insert, 3, 3, false, {0, 1, 2}, kNone},
    {"Insert behind a node of another list", Call::Insert, 3, 4, true, {0, 1, 2}, kNone},
    {"Remove null", Call::Remove, kNull, 0, false, {0, 1, 2}, kNone},
    {"Remove a node in no list", Call::Remove, 3, 0, false, {0, 1, 2}, kNone},
    {"Remove a node of another list", Call::Remove, 4, 0, true, {0, 1, 2}, kNone},
    // The markers are reachable through mNext; they are never nodes to link.
    {"AddTail of another list's end marker", Call::AddTail, kOtherEnd, 0, false, {0, 1, 2}, kNone},
    {"AddHead of this list's end marker", Call::AddHead, kOwnEnd, 0, false, {0, 1, 2}, kNone},
    {"Insert behind this list's end marker", Call::Insert, 3, kOwnEnd, false, {0, 1, 2}, kNone},
    {"Remove this list's end marker", Call::Remove, kOwnEnd, 0, false, {0, 1, 2}, kNone},
};

TEST_F(ListTest, EachCallLinksWhatItSaysAndIgnoresTheRest) {
  const auto node = [this](int which) -> QzNode* {
    if (which == kNull) return nullptr;
    if (which == kOwnEnd) return const_cast<QzNode*>(Peer::EndMarker(mList));
    if (which == kOtherEnd) return const_cast<QzNode*>(Peer::EndMarker(mOther));
    return &mNodes[static_cast<std::size_t>(which)];
  };
  for (const EditCase& c : kEditCases) {
    SCOPED_TRACE(c.mName);
    while (mList.RemHead() != nullptr) {
    }
    while (mOther.RemHead() != nullptr) {
    }
    for (std::size_t i = 0; i < 3; ++i) mList.AddTail(&mNodes[i]);
    if (c.mOtherHoldsN4) mOther.AddTail(&mNodes[4]);

    const void* returned = nullptr;
    switch (c.mCall) {
      case Call::AddHead:
        mList.AddHead(node(c.mNode));
        break;
      case Call::AddTail:
        mList.AddTail(node(c.mNode));
        break;
      case Call::Insert:
        mList.Insert(node(c.mNode), node(c.mAfter));
        break;
      case Call::RemHead:
        returned = mList.RemHead();
        break;
      case Call::RemTail:
        returned = mList.RemTail();
        break;
      case Call::Remove:
        returned = mList.Remove(node(c.mNode)) ? &kTrueResult : nullptr;
        break;
    }

    std::vector<QzNode*> expected;
    for (std::size_t i : c.mExpected) expected.push_back(&mNodes[i]);
    EXPECT_TRUE(Peer::Holds(mList, expected));
    EXPECT_TRUE(Peer::Holds(mOther, c.mOtherHoldsN4 ? Of({4}) : Of({})));
    if (c.mReturned == kNone) {
      EXPECT_EQ(returned, nullptr);
    } else if (c.mReturned == kTrueResult) {
      EXPECT_EQ(returned, &kTrueResult);
    } else {
      EXPECT_EQ(returned, node(c.mReturned));
    }
    // Every node that the list does not hold is in no list, or in `other`.
    for (std::size_t i = 0; i < 5; ++i) {
      const bool listed = std::find(expected.begin(), expected.end(), &mNodes[i]) != expected.end();
      EXPECT_EQ(Peer::ListOf(mNodes[i]) == &mList, listed) << "n" << i;
      if (!listed && !(c.mOtherHoldsN4 && i == 4)) {
        EXPECT_TRUE(Peer::Detached(mNodes[i])) << "n" << i;
      }
    }
  }
}

TEST(List, AnEmptyListGivesNullEverywhereAndVisitsNothing) {
  QzList list;
  EXPECT_TRUE(Peer::Holds(list, {}));
  EXPECT_EQ(list.RemHead(), nullptr);
  EXPECT_EQ(list.RemTail(), nullptr);
  EXPECT_EQ(list.FindByIndex(0), nullptr);
  EXPECT_EQ(list.FindByName("n0"), nullptr);
  int calls = 0;
  EXPECT_EQ(list.Iterate(
                [](QzList*, QzNode*, long, void* data) {
                  ++*static_cast<int*>(data);
                  return QzListIteratorStatus::Stop;
                },
                &calls),
            QzListIteratorStatus::Continue);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(Peer::Holds(list, {}));
}

TEST_F(ListTest, TheLastNodeLeadsToAnEndMarkerWhoseNextIsNull) {
  EXPECT_EQ(mNodes[0].Next(), &mNodes[1]);
  EXPECT_EQ(mNodes[1].Next(), &mNodes[2]);
  EXPECT_EQ(mNodes[2].Next(), nullptr);
  EXPECT_EQ(mNodes[2].RawNext(), Peer::EndMarker(mList));
  EXPECT_EQ(Peer::NextLink(*Peer::EndMarker(mList)), nullptr);
  // Still so after the tail changes, at both ends of the edits.
  mList.AddTail(&mNodes[3]);
  EXPECT_EQ(mNodes[2].Next(), &mNodes[3]);
  EXPECT_EQ(mNodes[3].Next(), nullptr);
  ASSERT_EQ(mList.RemTail(), &mNodes[3]);
  ASSERT_EQ(mList.RemTail(), &mNodes[2]);
  EXPECT_EQ(mNodes[1].RawNext(), Peer::EndMarker(mList));
  EXPECT_EQ(mNodes[2].RawNext(), nullptr);  // a node in no list has no successor
}

TEST_F(ListTest, ANodeMovesToAnotherListOnceRemoved) {
  mOther.AddTail(&mNodes[1]);  // still in mList: ignored
  EXPECT_TRUE(Peer::Holds(mOther, {}));
  ASSERT_TRUE(mList.Remove(&mNodes[1]));
  mOther.AddTail(&mNodes[1]);
  EXPECT_TRUE(Peer::Holds(mList, Of({0, 2})));
  EXPECT_TRUE(Peer::Holds(mOther, Of({1})));
  EXPECT_FALSE(mList.Remove(&mNodes[1]));  // now another list's: left alone
  EXPECT_TRUE(Peer::Holds(mOther, Of({1})));
}

// --- Lookups ---------------------------------------------------------------------------

TEST(List, FindByNameComparesWholeNamesCaseSensitivelyAndSkipsNullNames) {
  QzNode plain;
  QzNamedNode unnamed;  // null name pointer
  QzNamedNode empty("");
  QzNamedNode alpha("alpha");
  QzNamedNode beta("beta");
  QzNamedNode secondBeta("beta");
  QzList list;
  for (QzNode* node : std::vector<QzNode*>{&plain, &unnamed, &alpha, &empty, &beta, &secondBeta}) {
    list.AddTail(node);
  }
  const struct {
    const char* mName;
    const QzNamedNode* mFound;
  } cases[] = {
      {"alpha", &alpha},  {"beta", &beta},  // the first of two
      {"", &empty},                         // the null name before it does not match
      {"Alpha", nullptr}, {"alph", nullptr},  {"alphas", nullptr},
      {"gamma", nullptr}, {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mName == nullptr ? "(null)" : c.mName);
    EXPECT_EQ(list.FindByName(c.mName), c.mFound);
  }
  // The name is read at lookup time: a derived node may change it.
  WalkingNode renamed("before");
  list.AddHead(&renamed);
  EXPECT_EQ(list.FindByName("before"), &renamed);
  renamed.Rename("beta");
  EXPECT_EQ(list.FindByName("beta"), &renamed);
  EXPECT_EQ(list.FindByName("before"), nullptr);
  char buffer[8] = "alpha";  // equal characters at another address still match
  EXPECT_EQ(list.FindByName(buffer), &alpha);
  list.Remove(&renamed);
}

TEST_F(ListTest, FindByIndexCountsFromZeroAtTheHead) {
  const struct {
    long mIndex;
    int mFound;  // -1: null
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, -1}, {-1, -1}, {LONG_MAX, -1}, {LONG_MIN, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mIndex);
    EXPECT_EQ(mList.FindByIndex(c.mIndex),
              c.mFound < 0 ? nullptr : &mNodes[static_cast<std::size_t>(c.mFound)]);
  }
}

// --- Iterate ---------------------------------------------------------------------------

struct Visit {
  QzList* mList;
  QzNode* mNode;
  long mPosition;
};

struct Walk {
  std::vector<Visit> mVisits;
  std::function<QzListIteratorStatus(QzList*, QzNode*, long)> mOnVisit;
};

QzListIteratorStatus Record(QzList* list, QzNode* node, long position, void* data) {
  auto* const walk = static_cast<Walk*>(data);
  walk->mVisits.push_back({list, node, position});
  return walk->mOnVisit ? walk->mOnVisit(list, node, position) : QzListIteratorStatus::Continue;
}

TEST_F(ListTest, IterateVisitsHeadToTailWithPositionsAndTheData) {
  Walk walk;
  EXPECT_EQ(mList.Iterate(Record, &walk), QzListIteratorStatus::Continue);
  ASSERT_EQ(walk.mVisits.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(walk.mVisits[i].mList, &mList);
    EXPECT_EQ(walk.mVisits[i].mNode, &mNodes[i]);
    EXPECT_EQ(walk.mVisits[i].mPosition, static_cast<long>(i));
  }
  EXPECT_EQ(mList.Iterate(nullptr, &walk), QzListIteratorStatus::Continue);
  EXPECT_TRUE(Peer::Holds(mList, Of({0, 1, 2})));
}

TEST_F(ListTest, ACallbackReturningStopEndsTheWalkAtOnce) {
  for (long stopAt = 0; stopAt < 3; ++stopAt) {
    SCOPED_TRACE(stopAt);
    Walk walk;
    walk.mOnVisit = [stopAt](QzList*, QzNode*, long position) {
      return position == stopAt ? QzListIteratorStatus::Stop : QzListIteratorStatus::Continue;
    };
    EXPECT_EQ(mList.Iterate(Record, &walk), QzListIteratorStatus::Stop);
    EXPECT_EQ(walk.mVisits.size(), static_cast<size_t>(stopAt + 1));
  }
}

TEST_F(ListTest, ACallbackMayRemoveTheNodeItIsHanded) {
  Walk walk;
  walk.mOnVisit = [](QzList* list, QzNode* node, long) {
    EXPECT_TRUE(list->Remove(node));
    return QzListIteratorStatus::Continue;
  };
  EXPECT_EQ(mList.Iterate(Record, &walk), QzListIteratorStatus::Continue);
  ASSERT_EQ(walk.mVisits.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(walk.mVisits[i].mNode, &mNodes[i]);
    EXPECT_EQ(walk.mVisits[i].mPosition,
              static_cast<long>(i));  // nodes visited before, not the index now
  }
  EXPECT_TRUE(Peer::Holds(mList, {}));
}

TEST(List, ACallbackMayDestroyTheNodeItIsHanded) {
  QzList list;
  for (int i = 0; i < 4; ++i) list.AddTail(new QzNamedNode("heap"));
  Walk walk;
  walk.mOnVisit = [](QzList*, QzNode* node, long position) {
    if (position % 2 == 0) delete node;  // destruction unlinks it
    return QzListIteratorStatus::Continue;
  };
  EXPECT_EQ(list.Iterate(Record, &walk), QzListIteratorStatus::Continue);
  EXPECT_EQ(walk.mVisits.size(), 4u);
  const std::vector<QzNode*> left = Peer::Nodes(list);
  EXPECT_TRUE(Peer::Holds(list, {walk.mVisits[1].mNode, walk.mVisits[3].mNode}));
  for (QzNode* node : left) delete node;
  EXPECT_TRUE(Peer::Holds(list, {}));
}

TEST_F(ListTest, NodesAddedDuringTheWalkAreVisitedOnlyWhenLinkedBehindTheNextOne) {
  // Added while visiting n0 (n1 is next): AddTail lands behind n1, so it is
  // visited; AddHead and Insert behind n0 land before n1, so they are not.
  Walk walk;
  walk.mOnVisit = [this](QzList* list, QzNode* node, long) {
    if (node == &mNodes[0]) {
      list->AddTail(&mNodes[3]);
      list->AddHead(&mNodes[4]);
    }
    return QzListIteratorStatus::Continue;
  };
  mList.Iterate(Record, &walk);
  std::vector<QzNode*> visited;
  for (const Visit& v : walk.mVisits) visited.push_back(v.mNode);
  EXPECT_EQ(visited, Of({0, 1, 2, 3}));
  EXPECT_TRUE(Peer::Holds(mList, Of({4, 0, 1, 2, 3})));

  // From the last node's callback the successor is the end marker: an AddTail
  // there is not visited in this walk.
  ASSERT_EQ(mList.RemTail(), &mNodes[3]);
  Walk last;
  last.mOnVisit = [this](QzList* list, QzNode* node, long) {
    if (node == &mNodes[2]) list->AddTail(&mNodes[3]);
    if (node == &mNodes[0]) list->Insert(nullptr, node);  // ignored, harmless
    return QzListIteratorStatus::Continue;
  };
  mList.Iterate(Record, &last);
  EXPECT_EQ(last.mVisits.size(), 4u);
  EXPECT_EQ(last.mVisits.back().mNode, &mNodes[2]);
  EXPECT_TRUE(Peer::Holds(mList, Of({4, 0, 1, 2, 3})));
}

// --- Lifetime --------------------------------------------------------------------------

TEST(List, DestroyingALinkedNodeUnlinksItWhereverItIs) {
  for (std::size_t victim = 0; victim < 3; ++victim) {
    SCOPED_TRACE(victim);
    QzList list;
    std::vector<std::unique_ptr<QzNamedNode>> nodes;
    for (int i = 0; i < 3; ++i) {
      nodes.push_back(std::make_unique<QzNamedNode>("n"));
      list.AddTail(nodes.back().get());
    }
    nodes[victim].reset();
    std::vector<QzNode*> expected;
    for (auto& node : nodes) {
      if (node) expected.push_back(node.get());
    }
    EXPECT_TRUE(Peer::Holds(list, expected));
  }
  // Destroying a node in no list touches nothing.
  QzList list;
  auto lone = std::make_unique<QzNode>();
  lone.reset();
  EXPECT_TRUE(Peer::Holds(list, {}));
}

TEST(List, DestroyingAListLeavesItsNodesFreeForAnotherList) {
  QzNamedNode a("a");
  QzNamedNode b("b");
  {
    QzList list;
    list.AddTail(&a);
    list.AddTail(&b);
  }
  EXPECT_TRUE(Peer::Detached(a));
  EXPECT_TRUE(Peer::Detached(b));
  QzList next;
  next.AddTail(&b);
  next.AddTail(&a);
  EXPECT_TRUE(Peer::Holds(next, {&b, &a}));
  EXPECT_EQ(next.FindByName("a"), &a);
}

}  // namespace
