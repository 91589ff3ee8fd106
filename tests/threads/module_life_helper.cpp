// SPDX-License-Identifier: Apache-2.0
// The helper module of the module-life test: links qzthread, so opening it
// after the library (or instead of it) shares that one loaded copy, and uses
// the library the way an application would, from several threads.
#include <qzthread/lightthread/light_thread.h>
#include <qzthread/threads/thread.h>
#include <qzthread/threads/thread_manager.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/light_thread_peer.h"
#include "support/thread_peer.h"
#include "threads/module_life.h"

namespace {

using qz_module_life::FreshState;
using qz_module_life::Use;
using qz_test::CountingThread;
using Peer = ThreadMgrTestPeer;

// The work of one light thread: note its OS thread, look its worker's node up
// in sThreadList by name and walk the list under its lock.
class Lookup : public QzLightThread::Runable {
 public:
  Lookup(const char* name, const QzThread* expected, std::uint32_t* id)
      : mName(name), mExpected(expected), mId(id) {}
  void Run() override {
    *mId = QzThread::GetCurrentID();
    QzSharedList& list = Peer::List();
    mFound = list.FindByName(mName) == mExpected;
    list.Forbid();
    for (auto* t = static_cast<QzThread*>(list.FindByIndex(0)); t != nullptr; t = t->GetNext()) {
      ++mWalked;
    }
    list.Permit();
  }
  bool Found() const { return mFound && mWalked > 0; }

 private:
  const char* mName;
  const QzThread* mExpected;
  std::uint32_t* mId;
  bool mFound = false;
  int mWalked = 0;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void qz_module_fresh_state(FreshState* state) {
  state->mInitFlag = Peer::InitFlag();
  state->mListEmpty = Peer::List().FindByIndex(0) == nullptr;
  state->mCallerHasPartner = QzLightThread::HasPartner();
  state->mThreadList = &Peer::List();
}

__attribute__((visibility("default"))) void qz_module_use(int workers, Use* use) {
  *use = Use{};
  use->mInitFlag = QzThreadMgr::Init() && Peer::InitFlag();
  std::atomic<int> adopted{QzLightThread::InitializePartner() ? 1 : 0};
  std::atomic<int> done{0};
  std::atomic<int> found{0};
  std::atomic<int> kills{0};
  std::atomic<int> arrived{0};
  const int started = workers < qz_module_life::kMaxWorkers ? workers : qz_module_life::kMaxWorkers;
  std::vector<std::thread> threads;
  for (int i = 0; i < started; ++i) {
    threads.emplace_back([&, i] {
      if (QzLightThread::InitializePartner()) adopted.fetch_add(1);
      // Every worker has adopted before any goes on, so all are alive at once
      // and none is given the partner of one that has already ended.
      arrived.fetch_add(1);
      while (arrived.load() < started) std::this_thread::yield();
      const std::string name = "worker-" + std::to_string(i);
      CountingThread node(name.c_str());
      node.SetIds(QzThread::GetCurrentID(), 0);
      Peer::List().AddTail(&node);
      Lookup work(node.GetName(), &node, &use->mLightThreadIds[i]);
      {
        auto light = std::make_unique<QzLightThread>(work);
        if (light->Start()) {
          light->WaitDone();
          if (light->IsDone()) done.fetch_add(1);
        }
      }
      if (work.Found()) found.fetch_add(1);
      QzThreadMgr::RemoveThread(&node);
      kills.fetch_add(node.Kills());
    });
  }
  for (auto& t : threads) t.join();
  use->mAdopted = adopted.load();
  use->mLightThreadsDone = done.load();
  use->mFoundByName = found.load();
  use->mKills = kills.load();
  use->mListEmpty = Peer::List().FindByIndex(0) == nullptr;
  auto& registry = LightThreadTestPeer::Registry();
  use->mRegistry = &registry;
  use->mRegistryEntries = LightThreadTestPeer::Count(registry);
}

}  // extern "C"
