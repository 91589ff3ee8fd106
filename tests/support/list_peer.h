// SPDX-License-Identifier: Apache-2.0
// Test peer of the core list library: reads a list's links and each node's
// own record, and checks the list's invariants by walking it both ways. The
// peer takes no lock; callers use it where no other thread changes the list.
#pragma once

#include <gtest/gtest.h>
#include <qzthread/listlib/list.h>

#include <vector>

class ListTestPeer {
 public:
  // The nodes from head to tail.
  static std::vector<QzNode*> Nodes(const QzList& list) {
    std::vector<QzNode*> nodes;
    for (QzNode* n = list.mHead.mNext; n != &list.mEnd && n != nullptr; n = n->mNext) {
      nodes.push_back(n);
    }
    return nodes;
  }

  // The list a node says it is in (null for none).
  static const QzList* ListOf(const QzNode& node) { return node.mList; }
  // Whether the node's record is that of a node in no list.
  static bool Detached(const QzNode& node) {
    return node.mNext == nullptr && node.mPrev == nullptr && node.mList == nullptr;
  }
  // The end marker: the node that mNext of the last node leads to.
  static const QzNode* EndMarker(const QzList& list) { return &list.mEnd; }
  static const QzNode* NextLink(const QzNode& node) { return node.mNext; }

  // Checks every invariant of the list and that it holds exactly `expected`,
  // in that order. Records a failure (and returns false) on any breach.
  static ::testing::AssertionResult Holds(const QzList& list,
                                          const std::vector<QzNode*>& expected) {
    if (list.mHead.mPrev != nullptr || list.mEnd.mNext != nullptr) {
      return ::testing::AssertionFailure() << "a marker's outer link is set";
    }
    if (list.mHead.mList != nullptr || list.mEnd.mList != nullptr) {
      return ::testing::AssertionFailure() << "a marker claims a list";
    }
    std::vector<QzNode*> forward;
    const QzNode* prev = &list.mHead;
    for (QzNode* n = list.mHead.mNext; n != &list.mEnd; n = n->mNext) {
      if (n == nullptr) return ::testing::AssertionFailure() << "forward walk hit null";
      if (n->mPrev != prev) return ::testing::AssertionFailure() << "mPrev does not match";
      if (n->mList != &list) return ::testing::AssertionFailure() << "node names another list";
      if (forward.size() > expected.size()) {
        return ::testing::AssertionFailure() << "more nodes than expected (or a cycle)";
      }
      forward.push_back(n);
      prev = n;
    }
    if (list.mEnd.mPrev != prev) return ::testing::AssertionFailure() << "end marker's mPrev";
    if (forward != expected) {
      return ::testing::AssertionFailure() << "holds " << forward.size() << " nodes, expected "
                                           << expected.size() << " (or another order)";
    }
    return ::testing::AssertionSuccess();
  }
};
