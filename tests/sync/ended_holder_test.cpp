// SPDX-License-Identifier: Apache-2.0
// A thread that ends while it holds a lock, and the thread that comes after
// it in the same place: started right after the first was joined, it is given
// the ended thread's stack, and with it its thread handle and thread pointer
// (tests/support/thread_handle.h), and, when both adopt a partner, the ended
// thread's partner (the registry gives it to the next adopter). None of that
// makes it the holder: the try forms fail and the timed forms run out, so the
// lock stays held for good, as a std::mutex whose owner ended does, and an
// Exit by the newcomer changes nothing (CriticalSection, Monitor).
//
// A Lock has no owner: any thread may give it back, so the newcomer may Put
// it and then take it, in every build.
//
// The checked build stops a program as a thread ends holding a
// CriticalSection, Monitor or QzSemaphore (tests/checked/contract_test.cpp),
// so those cases step aside there.
#include <gtest/gtest.h>
#include <qzthread/qzthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/sync_names.h"
#include "support/thread_handle.h"

namespace {

using namespace qz_test::sync_names;

// A lock behind its standard names, of one of the kinds that record who holds
// them (the recursive ones) or not (Lock).
struct Held {
  std::function<void()> mLock;
  std::function<bool()> mTryLock;
  std::function<bool()> mTryLockFor;  // a short limit: it cannot be met
  std::function<void()> mUnlock;
};

template <typename Kind>
std::shared_ptr<Held> Make() {
  auto lock = std::make_shared<Kind>();
  return std::shared_ptr<Held>(
      new Held{[lock] { lock->lock(); }, [lock] { return lock->try_lock(); },
               [lock] { return lock->try_lock_for(std::chrono::milliseconds(20)); },
               [lock] { lock->unlock(); }});
}

// The locks that stay held when a test ends, never destroyed.
std::vector<std::shared_ptr<Held>>& HeldForGood() {
  static auto* const kept = new std::vector<std::shared_ptr<Held>>;
  return *kept;
}

struct Case {
  std::string mName;
  std::function<std::shared_ptr<Held>()> mMake;
  bool mOwned;        // records its holder (everything but Lock)
  bool mRefusesExit;  // an unlock by a thread that does not hold it changes nothing
  bool mAdopt;        // both threads adopt a partner
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.mName; }

class EndedHolder : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
#if defined(QZ_CHECKED)
    if (GetParam().mOwned) {
      GTEST_SKIP() << "the checked build stops a thread that ends holding the lock "
                      "(tests/checked)";
    }
#endif
  }
};

// What a thread is in the eyes of those who would mistake it for another.
struct Identity {
  std::uintptr_t mHandle = 0;
  const QzLightThread* mPartner = nullptr;
};

Identity Me(bool adopt) {
  Identity me;
  me.mHandle = qz_test::ThreadHandle();
  if (adopt && QzLightThread::InitializePartner()) me.mPartner = &QzLightThread::CurrentThread();
  return me;
}

TEST_P(EndedHolder, TheThreadThatTakesItsPlaceIsNotTheHolder) {
  const Case& c = GetParam();
  // Kept for good when it stays held: destroying a held lock breaks its
  // contract, and its holder is gone.
  std::shared_ptr<Held> lock = c.mMake();

  Identity first;
  std::thread([&] {
    first = Me(c.mAdopt);
    lock->mLock();
  }).join();

  Identity second;
  bool tried = true;
  bool triedFor = true;
  bool afterExit = false;
  std::thread([&] {
    second = Me(c.mAdopt);
    tried = lock->mTryLock();
    triedFor = lock->mTryLockFor();
    if (!c.mRefusesExit) return;
    // Not the holder, so its Exit changes nothing.
    lock->mUnlock();
    afterExit = lock->mTryLock();
  }).join();

  if (qz_test::kJoinedThreadsHandleIsReused) {
    EXPECT_EQ(second.mHandle, first.mHandle) << "the second thread did not take the first's place";
  }
  if (c.mAdopt) {
    EXPECT_EQ(second.mPartner, first.mPartner) << "the partner was not passed on";
  }
  EXPECT_FALSE(tried) << "the second thread got in with the try form";
  EXPECT_FALSE(triedFor) << "the second thread got in with the timed form";
  EXPECT_FALSE(afterExit) << "the second thread's Exit freed the ended thread's lock";
  if (c.mOwned) {
    // Held for good: it outlives the test (and the program's exit, where
    // destroying it would break its contract too).
    HeldForGood().push_back(lock);
    return;
  }
  // Lock: any thread may give it back, and then take it.
  bool taken = false;
  std::thread([&] {
    lock->mUnlock();
    taken = lock->mTryLock();
    if (taken) lock->mUnlock();
  }).join();
  EXPECT_TRUE(taken);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EndedHolder,
    // A Permit by a thread that does not hold a QzMutexSemaphore is not
    // refused (its header: it corrupts the lock), so no case makes one.
    ::testing::Values(Case{"CriticalSection", &Make<CriticalSection>, true, true, false},
                      Case{"CriticalSectionPartners", &Make<CriticalSection>, true, true, true},
                      Case{"Monitor", &Make<Monitor>, true, true, false},
                      Case{"MonitorPartners", &Make<Monitor>, true, true, true},
                      Case{"QzMutexSemaphore", &Make<QzMutexSemaphore>, true, false, false},
                      Case{"QzMutexSemaphorePartners", &Make<QzMutexSemaphore>, true, false, true},
                      Case{"Lock", &Make<Lock>, false, false, false},
                      Case{"LockPartners", &Make<Lock>, false, false, true}),
    [](const ::testing::TestParamInfo<Case>& param) { return param.param.mName; });

}  // namespace
