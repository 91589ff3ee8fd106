// SPDX-License-Identifier: Apache-2.0
// QzThread: fields, hooks and the walk along a list of thread nodes.
#include <qzthread/threads/thread.h>

#include <cstring>

#include "platform/platform.h"

QzThread::QzThread() noexcept : mThreadId(0), mParentId(0), mName{}, mKilled(false) {
  mNodeName = mName;
}

QzThread::~QzThread() {
  // The derived part is already gone, so only our own ThreadKill can run;
  // say so rather than leave it to the rules of virtual calls in destructors.
  QzThread::ThreadKill();
}

void QzThread::ThreadKill() {}

void QzThread::Sleep(int /*milliseconds*/) {}

void QzThread::ThreadProc() { Sleep(0); }

void QzThread::ThreadNotify() {}

bool QzThread::ThreadInit() { return true; }

void QzThread::ThreadExit() { qz::platform::EndProcess(0); }

QzThread* QzThread::GetNext() const noexcept {
  QzNode* const next = mNext;
  // A thread in no list has no successor at all.
  if (next == nullptr) return nullptr;
  // The end marker is the one node whose own link is null.
  if (NextOf(next) == nullptr) return nullptr;
  // Every node of a list walked this way is a QzThread (see the header).
  return static_cast<QzThread*>(next);
}

bool QzThread::SameThread(unsigned long id) const noexcept { return mThreadId == id; }

bool QzThread::SameThread(unsigned long a, unsigned long b) noexcept { return a == b; }

std::uint32_t QzThread::GetCurrentID() noexcept { return qz::platform::CurrentThreadId(); }

void QzThread::WaitForExit() {}

void QzThread::SetThreadName(const char* name) noexcept {
  // What strncpy with the count 40 followed by zeroing the last character
  // leaves: up to 39 characters of `name`, stopping at its zero, and zeros in
  // the rest of the buffer. A null `name` reads as the empty one.
  std::size_t length = 0;
  if (name != nullptr) {
    while (length < sizeof mName - 1 && name[length] != '\0') {
      mName[length] = name[length];
      ++length;
    }
  }
  std::memset(mName + length, 0, sizeof mName - length);
}
