// SPDX-License-Identifier: Apache-2.0
// The core list library: nodes, named nodes and the list header.
#include <qzthread/listlib/list.h>

#include <cstring>

// --- Nodes ---------------------------------------------------------------------------

QzNode::QzNode() noexcept : mNext(nullptr), mPrev(nullptr), mList(nullptr), mNamed(false) {}

QzNode::QzNode(NamedNodeTag) noexcept
    : mNext(nullptr), mPrev(nullptr), mList(nullptr), mNamed(true) {}

QzNode::~QzNode() {
  // A linked node leaves its list as it dies, so the list never keeps a link
  // to freed memory. Markers have no list and skip this.
  if (mList != nullptr) QzList::Unlink(this);
}

QzNamedNode::QzNamedNode() noexcept : QzNode(NamedNodeTag{}), mNodeName(nullptr) {}

QzNamedNode::QzNamedNode(const char* name) noexcept : QzNode(NamedNodeTag{}), mNodeName(name) {}

QzNamedNode::~QzNamedNode() = default;

// --- The list --------------------------------------------------------------------------

// Invariants, for a list L:
//   (L1) L.mHead.mPrev and L.mEnd.mNext are null; the markers' mList is null.
//   (L2) walking mNext from L.mHead reaches L.mEnd, and each real node n on
//        the way has n.mList == &L and n.mNext->mPrev == n.
//   (L3) a node in no list has null mNext, mPrev and mList.
// (L2) makes "is this node in L?" the one test node->mList == this.
// (L4) a marker always has one non-null link (the head marker its mNext, the
//      end marker its mPrev), so by (L3) "in no list" is the test that both
//      links are null: a marker, reachable by following mNext, is never taken
//      for a free node and linked into a list.

static_assert(sizeof(QzNode) == 5 * sizeof(void*),
              "a node is its vtable pointer, two links, its list and the named flag");

QzList::QzList() noexcept {
  mHead.mNext = &mEnd;
  mEnd.mPrev = &mHead;
}

QzList::~QzList() {
  QzNode* node = mHead.mNext;
  while (node != &mEnd) {
    QzNode* const next = node->mNext;
    node->mNext = nullptr;
    node->mPrev = nullptr;
    node->mList = nullptr;
    node = next;
  }
}

bool QzList::IsFree(const QzNode* node) noexcept {
  return node != nullptr && node->mNext == nullptr && node->mPrev == nullptr;
}

void QzList::LinkBehind(QzNode* node, QzNode* before) noexcept {
  QzNode* const after = before->mNext;
  node->mPrev = before;
  node->mNext = after;
  node->mList = this;
  before->mNext = node;
  after->mPrev = node;
}

void QzList::Unlink(QzNode* node) noexcept {
  node->mPrev->mNext = node->mNext;
  node->mNext->mPrev = node->mPrev;
  node->mNext = nullptr;
  node->mPrev = nullptr;
  node->mList = nullptr;
}

void QzList::AddHead(QzNode* node) noexcept {
  if (!IsFree(node)) return;
  LinkBehind(node, &mHead);
}

void QzList::AddTail(QzNode* node) noexcept {
  if (!IsFree(node)) return;
  LinkBehind(node, mEnd.mPrev);
}

void QzList::Insert(QzNode* node, QzNode* after) noexcept {
  if (!IsFree(node)) return;
  if (after == nullptr) {
    LinkBehind(node, &mHead);
  } else if (after->mList == this) {
    LinkBehind(node, after);
  }
}

QzNode* QzList::RemHead() noexcept {
  QzNode* const node = mHead.mNext;
  if (node == &mEnd) return nullptr;
  Unlink(node);
  return node;
}

QzNode* QzList::RemTail() noexcept {
  QzNode* const node = mEnd.mPrev;
  if (node == &mHead) return nullptr;
  Unlink(node);
  return node;
}

bool QzList::Remove(QzNode* node) noexcept {
  // (L2): membership is the node's own record, so a node of another list, of
  // none, or a marker (whose mList is null) is left alone.
  if (node == nullptr || node->mList != this) return false;
  Unlink(node);
  return true;
}

QzNamedNode* QzList::FindByName(const char* name) const noexcept {
  if (name == nullptr) return nullptr;
  for (QzNode* node = mHead.mNext; node != &mEnd; node = node->mNext) {
    if (!node->mNamed) continue;
    // mNamed is set only by QzNamedNode's constructor, so the cast is exact.
    auto* const named = static_cast<QzNamedNode*>(node);
    const char* const candidate = named->GetName();
    if (candidate != nullptr && std::strcmp(candidate, name) == 0) return named;
  }
  return nullptr;
}

QzNode* QzList::FindByIndex(long index) const noexcept {
  if (index < 0) return nullptr;
  QzNode* node = mHead.mNext;
  for (; node != &mEnd && index > 0; --index) node = node->mNext;
  return node == &mEnd ? nullptr : node;
}

QzListIteratorStatus QzList::Iterate(IteratorCallback callback, void* data) {
  if (callback == nullptr) return QzListIteratorStatus::Continue;
  long position = 0;
  QzNode* node = mHead.mNext;
  while (node != &mEnd) {
    // Taken before the call and `node` is not touched after it: the callback
    // may unlink or destroy `node`, but not its successor, so `next` is still
    // a node of this list, or the end marker, when the callback returns.
    QzNode* const next = node->mNext;
    if (callback(this, node, position, data) == QzListIteratorStatus::Stop) {
      return QzListIteratorStatus::Stop;
    }
    ++position;
    node = next;
  }
  return QzListIteratorStatus::Continue;
}
