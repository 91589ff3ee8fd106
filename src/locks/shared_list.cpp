// SPDX-License-Identifier: Apache-2.0
// QzSharedList: each list operation between the virtual Forbid and Permit.
#include <qzthread/locks/shared_list.h>

namespace {

// Holds one level of a shared list's lock for a scope, through the virtual
// Forbid and Permit. In `return QzList::Op(...)` the result is computed while
// held and Permit runs after it, before the caller sees it: the order
// Forbid, list operation, Permit, return.
class Hold {
 public:
  explicit Hold(QzSharedList& list) : mList(list) { mList.Forbid(); }
  ~Hold() { mList.Permit(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  QzSharedList& mList;
};

}  // namespace

QzSharedList::~QzSharedList() = default;

bool QzSharedList::InitList() { return QzMutexSemaphore::Init(1); }

QzNode* QzSharedList::RemHead() {
  Hold hold(*this);
  return QzList::RemHead();
}

QzNode* QzSharedList::RemTail() {
  Hold hold(*this);
  return QzList::RemTail();
}

void QzSharedList::AddHead(QzNode* node) {
  Hold hold(*this);
  QzList::AddHead(node);
}

void QzSharedList::AddTail(QzNode* node) {
  Hold hold(*this);
  QzList::AddTail(node);
}

void QzSharedList::Insert(QzNode* node, QzNode* after) {
  Hold hold(*this);
  QzList::Insert(node, after);
}

QzNamedNode* QzSharedList::FindByName(const char* name) {
  Hold hold(*this);
  return QzList::FindByName(name);
}

QzNode* QzSharedList::FindByIndex(long index) {
  Hold hold(*this);
  return QzList::FindByIndex(index);
}

QzListIteratorStatus QzSharedList::Iterate(IteratorCallback callback, void* data) {
  Hold hold(*this);
  return QzList::Iterate(callback, data);
}
