// SPDX-License-Identifier: Apache-2.0
// Test peer of the thread-node family: the manager's protected statics, and a
// thread node whose hooks count and record what reaches them.
#pragma once

#include <qzthread/threads/thread.h>
#include <qzthread/threads/thread_manager.h>

#include <atomic>
#include <cstdint>

// Reaches sThreadList and sThreadListInit as a derived class of the manager
// may.
class ThreadMgrTestPeer : public QzThreadMgr {
 public:
  static QzSharedList& List() { return sThreadList; }
  static bool InitFlag() { return std::atomic_ref<bool>(sThreadListInit).load(); }
  // Puts the manager back into "not initialised", which nothing else can.
  static void ResetInitFlag() { std::atomic_ref<bool>(sThreadListInit).store(false); }
};

namespace qz_test {

// A thread node whose overridable hooks count their calls; a test may add an
// action to ThreadKill. The protected members are reachable for setting the
// identifiers and calling the base hooks.
class CountingThread : public QzThread {
 public:
  using KillAction = void (*)(CountingThread& self, void* data);

  CountingThread() = default;
  explicit CountingThread(const char* name) { SetThreadName(name); }

  void ThreadKill() override {
    mKills.fetch_add(1, std::memory_order_relaxed);
    if (mKillAction != nullptr) mKillAction(*this, mKillData);
  }
  void Sleep(int milliseconds) override {
    mSleeps.fetch_add(1, std::memory_order_relaxed);
    mLastSleep.store(milliseconds, std::memory_order_relaxed);
  }

  void OnKill(KillAction action, void* data) {
    mKillAction = action;
    mKillData = data;
  }
  int Kills() const { return mKills.load(std::memory_order_relaxed); }
  int Sleeps() const { return mSleeps.load(std::memory_order_relaxed); }
  int LastSleep() const { return mLastSleep.load(std::memory_order_relaxed); }

  // The protected operations and fields, for tests.
  void Name(const char* name) { SetThreadName(name); }
  const char* NameBuffer() const { return mName; }
  void BaseThreadProc() { QzThread::ThreadProc(); }
  void BaseThreadNotify() { QzThread::ThreadNotify(); }
  bool BaseThreadInit() { return QzThread::ThreadInit(); }
  void BaseThreadExit() { QzThread::ThreadExit(); }
  void SetIds(std::uint32_t id, std::uint32_t parent) {
    mThreadId = id;
    mParentId = parent;
  }

 protected:
  void ThreadProc() override {}

 private:
  std::atomic<int> mKills{0};
  std::atomic<int> mSleeps{0};
  std::atomic<int> mLastSleep{-1};
  KillAction mKillAction = nullptr;
  void* mKillData = nullptr;
};

}  // namespace qz_test
