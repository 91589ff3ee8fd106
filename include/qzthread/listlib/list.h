// SPDX-License-Identifier: Apache-2.0
// The core list library: intrusive, doubly linked lists of nodes.
//
// A QzNode is an element that can sit in at most one QzList at a time; it
// carries its own links, so linking and unlinking allocate nothing and never
// fail. A QzNamedNode adds a name that FindByName looks up. A QzList is the
// header of one list. Nothing here locks: QzSharedList (locks/shared_list.h)
// is the list that several threads may use at once.
//
// Shape. A list embeds two marker nodes, a head marker before the first node
// and an end marker after the last one. Following mNext from the last node of
// a list therefore leads to the end marker, the one node whose own mNext is
// null; in an empty list the head marker's mNext is the end marker. A node in
// no list has null links. Each linked node also remembers which list it is
// in, so Remove and Insert tell in constant time whether a node belongs to
// *this* list, and leave a node of another list alone.
//
// Choices, operation by operation:
// - AddHead, AddTail: link a node first or last. Null, or a node that is
//   already in a list (this one or another), is ignored: the call changes
//   nothing. To move a node, Remove it first.
// - Insert(node, after): links `node` (the first argument, a node in no list)
//   directly behind `after` (the second argument, a node of this list); with a
//   null `after` it links `node` first. Nothing happens when `node` is null or
//   already linked, or when `after` is neither null nor a node of this list.
// - RemHead, RemTail: unlink and return the first or last node; null for an
//   empty list.
// - Remove(node): unlinks a node of this list and returns true; for null or a
//   node that is not in this list it changes nothing and returns false.
// - FindByName(name): the first named node, walking from the head, whose name
//   equals `name` character for character (case-sensitive, as strcmp). A node
//   whose name pointer is null never matches, nodes that are not named nodes
//   are skipped, and a null `name` finds nothing. Null when nothing matches.
// - FindByIndex(index): the node at `index`, counting from 0 at the head; null
//   for a negative index or one at or past the number of nodes.
// - Iterate(callback, data): calls the callback once per node from head to
//   tail with this list, the node, the node's position (0 for the first node)
//   and `data`. A callback returning QzListIteratorStatus::Continue lets the
//   walk go on; Stop ends it at once. Iterate returns Stop when a callback
//   stopped the walk, Continue when it reached the end (so also for an empty
//   list, or a null callback, which visits nothing). The position passed is
//   the number of nodes visited before this one, which equals the node's index
//   while the callback changes nothing before it.
//   The walk reads each node's successor before calling the callback with
//   the node, and goes on from that successor. So the callback may Remove, or
//   destroy, the node it was handed; it may add nodes (one linked behind that
//   successor is visited later in the walk, one linked before it is not, so
//   an AddTail from the callback of the last node is not visited); it must
//   not remove or destroy any other node of the list during the walk.
//
// What each operation does with a node `n`, by the state `n` is in:
//
// | state of n      | AddHead/AddTail(n) | Insert(n, a)    | Remove(n)     | destroy n  |
// |-----------------|--------------------|-----------------|---------------|------------|
// | in no list      | linked first/last  | linked behind a | false, no-op  | no-op      |
// | in this list    | ignored            | ignored         | true, unlinks | unlinks    |
// | in another list | ignored            | ignored         | false, no-op  | unlinks    |
//
// (Insert also ignores an `a` that is neither null nor a node of this list.
// A list's markers, which a derived node can reach by following mNext, count
// as linked: every call above ignores them, and they are never unlinked.)
// No call with a node, null or not, corrupts a list. Invalid, with undefined
// effect: passing a pointer to a destroyed node, and breaking Iterate's rule
// above.
//
// Lifetime. Destroying a node that is still linked unlinks it first, so the
// list never holds a dangling link. Destroying a list unlinks every node that
// is still in it (the nodes themselves are not destroyed and may join another
// list later). Neither takes a lock: a node of a list that other threads use
// must be removed under that list's lock before it is destroyed.
//
// Costs: a node is five words (its vtable pointer, the two links, its list and
// a flag); a list embeds its two markers. AddHead, AddTail, Insert, RemHead,
// RemTail and Remove take constant time; FindByName, FindByIndex and Iterate
// walk the list. Nothing blocks or allocates. No operation is thread-safe on
// its own.
//
// Copying nodes or lists is refused at compile time: a copy would duplicate
// links that belong to one list.
#pragma once

#include <qzthread/qzthread_export.h>

class ListTestPeer;
class QzList;

// What a callback of QzList::Iterate tells the walk, and what Iterate returns.
enum class QzListIteratorStatus : int {
  Continue = 0,  // go on with the next node
  Stop = 1,      // end the walk now
};

// QzNode: an element of at most one list. Polymorphic so that a list of
// derived nodes can be handled through QzNode pointers; its only virtual
// operation is the destructor.
class QZTHREAD_EXPORT QzNode {
 public:
  // A node in no list.
  QzNode() noexcept;
  // Unlinks the node from its list, if it is in one.
  virtual ~QzNode();
  QzNode(const QzNode&) = delete;
  QzNode& operator=(const QzNode&) = delete;

 protected:
  // The link that mNext of `node` holds (see mNext), for derived classes that
  // follow links of nodes other than themselves.
  static QzNode* NextOf(const QzNode* node) noexcept { return node->mNext; }

  // The following node: a real node, or the end marker of the list (whose own
  // mNext is null) when this is the last one; null while in no list.
  // Written only by QzList.
  QzNode* mNext;

 private:
  friend class QzList;
  friend class QzNamedNode;
  friend class ::ListTestPeer;

  // For QzNamedNode only: marks the node as named, so FindByName looks at it
  // and may treat it as a QzNamedNode. Private, so no other class can claim
  // to be named without being one.
  struct NamedNodeTag {};
  explicit QzNode(NamedNodeTag) noexcept;

  QzNode* mPrev;  // the preceding node or the head marker; null in no list
  QzList* mList;  // the list this node is in; null in none (and for markers)
  const bool mNamed;
};

// QzNamedNode: a node with a name. mNodeName points at zero-terminated
// characters that the node does not own; derived classes set it and keep the
// characters alive (QzThread points it at a buffer inside itself).
class QZTHREAD_EXPORT QzNamedNode : public QzNode {
 public:
  // A named node whose name pointer is null (it matches no FindByName).
  QzNamedNode() noexcept;
  // A named node whose name pointer is `name` (not copied).
  explicit QzNamedNode(const char* name) noexcept;
  ~QzNamedNode() override;
  QzNamedNode(const QzNamedNode&) = delete;
  QzNamedNode& operator=(const QzNamedNode&) = delete;

  // The name pointer, null when the node has no name.
  const char* GetName() const noexcept { return mNodeName; }

 protected:
  const char* mNodeName;
};

// QzList: the header of one list. Not polymorphic: never destroy a derived
// list through a QzList pointer.
class QZTHREAD_EXPORT QzList {
 public:
  using IteratorCallback = QzListIteratorStatus (*)(QzList* list, QzNode* node, long index,
                                                    void* data);

  // An empty list.
  QzList() noexcept;
  // Unlinks every node that is still in the list (see Lifetime above).
  ~QzList();
  QzList(const QzList&) = delete;
  QzList& operator=(const QzList&) = delete;

  // Requires: `node` in no list (otherwise the call does nothing).
  void AddHead(QzNode* node) noexcept;
  void AddTail(QzNode* node) noexcept;
  // Links `node` behind `after` (a node of this list), or first for a null
  // `after`. See the choices above for the calls that do nothing.
  void Insert(QzNode* node, QzNode* after) noexcept;
  // Returns: the first (last) node, now in no list; null when empty.
  QzNode* RemHead() noexcept;
  QzNode* RemTail() noexcept;
  // Returns: true when `node` was in this list and is now unlinked; false,
  // changing nothing, for null or a node that is not in this list.
  bool Remove(QzNode* node) noexcept;
  // Returns: the first named node whose name equals `name`, or null.
  QzNamedNode* FindByName(const char* name) const noexcept;
  // Returns: the node at 0-based `index`, or null when there is none.
  QzNode* FindByIndex(long index) const noexcept;
  // Calls `callback` for each node from head to tail until one returns Stop.
  // Returns: Stop when a callback stopped the walk, otherwise Continue.
  QzListIteratorStatus Iterate(IteratorCallback callback, void* data);

 private:
  friend class QzNode;
  friend class ::ListTestPeer;

  // True for a real node in no list; false for null, a linked node or a
  // list's marker.
  static bool IsFree(const QzNode* node) noexcept;
  // Requires: `node` in no list, `before` linked here (or the head marker).
  void LinkBehind(QzNode* node, QzNode* before) noexcept;
  // Requires: `node` is a real node of this list.
  static void Unlink(QzNode* node) noexcept;

  QzNode mHead;  // marker before the first node; mHead.mPrev stays null
  QzNode mEnd;   // marker after the last node; mEnd.mNext stays null
};
