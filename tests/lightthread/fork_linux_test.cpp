// SPDX-License-Identifier: Apache-2.0
// A process whose threads use the library busily forks, again and again; each
// child uses the library itself (monitors, a monitor wait, Locks, the write
// side of a ReadWriteLock, a ReadWriteLock whose readers defer their shares
// in the slots the parent's readers were using, a partner for the forking thread, a light thread
// started and waited for, a thread of its own that adopts a partner and starts
// a light thread) and exits. Every child must exit with status 0. A child that
// hangs (on a lock of the library's own that a parent thread held at the fork,
// never to be given back in the child) is caught by a generous bound on its
// wait and killed; one that aborts (a checked build's report) shows as its
// signal; one whose step went wrong exits with that step's number. Half the
// children end with _exit, half with exit.
//
// A child uses its own objects only: one that another parent thread held at
// the fork behaves in the child as after that thread ended.
//
// The test is of the library, not of the platform layer alone, so it lives
// here rather than in tests/platform/ (whose programs hold a copy of the
// platform layer of their own, with test hooks that would not see the
// library's).
#include <gtest/gtest.h>
#include <qzthread/qzthread.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/fault_seam.h"
#include "support/build_kind.h"
#include "support/kernel_thread_id.h"
#include "support/light_thread_peer.h"
#include "support/sync_names.h"

namespace {

using namespace qz_test::sync_names;

#if defined(__SANITIZE_THREAD__)
#define QZ_FORK_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QZ_FORK_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QZ_FORK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QZ_FORK_TEST_ASAN 1
#endif
#endif
// ThreadSanitizer cannot follow a child of a multithreaded parent that starts
// threads: it takes the child's new thread, which glibc gives the stack of
// one of the parent's threads, for that thread started twice, and stops the
// child. Under it the children leave out the steps that start threads; the
// parent's side (the fork procedures racing the busy threads) is still seen.
#if defined(QZ_FORK_TEST_TSAN)
constexpr bool kChildrenStartThreads = false;
#else
constexpr bool kChildrenStartThreads = true;
#endif

}  // namespace

#if defined(QZ_FORK_TEST_TSAN)
// And it would keep every child that ends through exit() a second longer, for
// reports of threads that a child does not have.
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
#endif

namespace {

// The parent's busy threads: each takes the shared Locks, the write side of the
// shared ReadWriteLock and the shared Monitor, starts a light thread and waits
// for it, and starts a thread that adopts a partner (which goes back to the
// registry when that thread ends), over and over until told to stop. So at a
// fork some parent thread is, now and then, inside each of the library's
// process-wide locks: the partner registry's and, in the checked build, the
// holder table's. Every thread takes a Lock before the Monitor, never after.
class BusyParent {
 public:
  explicit BusyParent(int threads) {
    for (int i = 0; i < threads; ++i) {
      mThreads.emplace_back([this, i] { Churn(i); });
    }
  }
  ~BusyParent() {
    mStop.store(true);
    for (auto& thread : mThreads) thread.join();
  }
  BusyParent(const BusyParent&) = delete;
  BusyParent& operator=(const BusyParent&) = delete;

  // Rounds done by all threads so far.
  long Rounds() const { return mRounds.load(); }

 private:
  void Churn(int index) {
    QzLightThread::InitializePartner();
    while (!mStop.load()) {
      {
        QzLightThread::HoldLock lock(mLocks[index % 2]);
        Synchronize monitor(mMonitor);
        ++mShared;
      }
      {
        QzLightThread::HoldWriter writer(mReadWrite);
        ++mWritten;
      }
      {
        // Shares taken beside others let the read-mostly lock's readers defer, so at
        // a fork parent threads hold shares in the deferred-reader slots, or
        // are half way through recording one; now and then a writer moves
        // them.
        QzLightThread::HoldReader first(mReadMostly);
        for (int i = 0; i < 8; ++i) QzLightThread::HoldReader second(mReadMostly);
      }
      if (index % 4 == 0) {
        QzLightThread::HoldWriter writer(mReadMostly);
      }
      QzCallableThread light([this] {
        QzLightThread::HoldLock lock(mLocks[1]);
        Synchronize monitor(mMonitor);
        ++mShared;
      });
      if (light.Start()) light.WaitDone();
      std::thread adopting([this] {
        if (!QzLightThread::InitializePartner()) return;
        QzLightThread::HoldLock lock(mLocks[0]);
        Synchronize monitor(mMonitor);
        ++mShared;
      });
      adopting.join();
      mRounds.fetch_add(1);
    }
  }

  Lock mLocks[2];
  ReadWriteLock mReadWrite;
  ReadWriteLock mReadMostly;
  Monitor mMonitor;
  long mShared = 0;   // guarded by mMonitor
  long mWritten = 0;  // guarded by mReadWrite's write side
  std::atomic<bool> mStop{false};
  std::atomic<long> mRounds{0};
  std::vector<std::thread> mThreads;  // last: the objects above exist first
};

// What a child does. `hadPartner`: whether the forking thread had a partner
// at the fork. Returns the exit status: 0 when every step did what it should,
// otherwise the number of the first step that did not. Its threads take the
// Monitor before the Lock, never after.
int ChildBody(bool hadPartner) {
  // What the child inherited, read before it starts anything, judged last (5)
  // so that a hang in the steps between shows as such: the forking thread is
  // known by its own id; of the threads the library started none is left; a
  // partner it had is registered under its id.
  const qz_test::KernelTid self = qz_test::KernelThreadId();
  const bool inheritedOk =
      QzThread::GetCurrentID() == static_cast<std::uint32_t>(self) &&
      qz::platform::seam::LiveThreads() == 0 &&
      (!hadPartner || LightThreadTestPeer::Registry().Find(static_cast<unsigned long>(self)) ==
                          &QzLightThread::CurrentThread());

  Monitor monitor;
  Lock lock;
  ReadWriteLock readWrite;
  int shared = 0;

  // 1: a partner for the forking thread, made now if it had none (the partner
  // registry).
  if (!QzLightThread::InitializePartner()) return 1;

  // 2: the objects, from the forking thread itself (the holder table).
  {
    Synchronize hold(monitor);
    QzLightThread::HoldLock held(lock);
    QzLightThread::HoldWriter writer(readWrite);
    ++shared;
  }
  if (!monitor.TryEnter()) return 2;
  monitor.Exit();

  // 6: a read-mostly lock of the child's own, whose readers defer, in the
  // deferred-reader slots that the parent's threads were using at the fork:
  // the forking thread's third share goes to its slot, a writer's try sees
  // it, and once every share is back the lock is free.
  {
    ReadWriteLock readMostly;
    readMostly.GetReader();
    for (int i = 0; i < 8; ++i) {  // readers that meet often defer
      readMostly.GetReader();
      readMostly.PutReader();
    }
    readMostly.GetReader();
    readMostly.GetReader();
    if (readMostly.TryGetWriter()) return 6;
    for (int i = 0; i < 3; ++i) readMostly.PutReader();
    if (!readMostly.TryGetWriter()) return 6;
    readMostly.PutWriter();
  }

  if (kChildrenStartThreads) {
    // 3: a light thread that waits on the monitor for the forking thread's
    // Notify, taking the Lock once woken.
    bool go = false;
    QzCallableThread light([&] {
      Synchronize hold(monitor);
      monitor.Wait([&]() QZ_REQUIRES(monitor) { return go; });
      QzLightThread::HoldLock held(lock);
      ++shared;
    });
    if (!light.Start()) return 3;
    {
      Synchronize hold(monitor);
      go = true;
      monitor.Notify();
    }
    light.WaitDone();
    if (shared != 2) return 3;

    // 4: a thread the library did not start adopts a partner (the partner
    // registry again) and starts a light thread of its own.
    bool adoptedOk = false;
    std::thread adopting([&] {
      if (!QzLightThread::InitializePartner()) return;
      QzCallableThread inner([&] {
        QzLightThread::HoldWriter writer(readWrite);
        ++shared;
      });
      if (!inner.Start()) return;
      inner.WaitDone();
      Synchronize hold(monitor);
      QzLightThread::HoldLock held(lock);
      adoptedOk = ++shared == 4;
    });
    adopting.join();
    if (!adoptedOk) return 4;
  }
  return inheritedOk ? 0 : 5;
}

// A forked child that has not been reaped yet.
struct Child {
  pid_t mPid;
  std::chrono::steady_clock::time_point mDeadline;
};

enum class Outcome { Exited0, ExitedOther, Signalled, Hung };

// Generous: a hang detector, never a timing assertion. A child that has not
// ended by then is stuck for good.
constexpr std::chrono::seconds kChildPatience{30};

// The forks: the first half from a thread without a partner, whose child
// adopts one through the registry; the second half from a thread with one,
// which its child keeps.
TEST(Fork, ChildrenOfABusyParentUseTheLibraryAndExit) {
#if defined(QZ_FORK_TEST_ASAN)
  // Seen: children hung in the sanitizer's allocator, on a lock of its own
  // that a parent thread held at the fork; it has no fork handling of its own
  // (GCC 12's), so a child's malloc may hang there whatever the library does.
  GTEST_SKIP() << "AddressSanitizer's allocator is not safe across fork";
#endif
  // Seen under qemu-aarch64 (user mode): a child of a parent with running
  // threads that starts threads of its own fails the emulator's own
  // assertions ("cpu_exec: assertion failed: (cpu == current_cpu)") and
  // hangs, whatever the library does.
  if (qz_test::UnderEmulator()) GTEST_SKIP() << "the emulator is not safe across fork";
  const int children = static_cast<int>(qz_test::ScaledCount(300, 100));
  constexpr int kBusyThreads = 4;
  constexpr std::size_t kAtOnce = 4;  // children alive at the same time

  ASSERT_FALSE(QzLightThread::HasPartner());
  BusyParent parent(kBusyThreads);
  // Every busy thread is past its first round before the first fork.
  ASSERT_TRUE(WaitUntil([&] { return parent.Rounds() >= kBusyThreads; }));

  int counts[4] = {0, 0, 0, 0};
  std::ostringstream failures;
  std::vector<Child> alive;
  auto settle = [&](const Child& child, Outcome outcome, int detail) {
    ++counts[static_cast<int>(outcome)];
    if (outcome == Outcome::Exited0) return;
    static const char* const kWhat[] = {"", "exited with", "killed by signal", "hung"};
    failures << " child " << child.mPid << ": " << kWhat[static_cast<int>(outcome)];
    if (outcome != Outcome::Hung) failures << ' ' << detail;
    failures << ';';
  };
  // Reaps the children that have ended, and kills those past their bound.
  auto reap = [&] {
    for (auto it = alive.begin(); it != alive.end();) {
      int status = 0;
      const pid_t done = waitpid(it->mPid, &status, WNOHANG);
      if (done == it->mPid) {
        if (WIFEXITED(status)) {
          const int code = WEXITSTATUS(status);
          settle(*it, code == 0 ? Outcome::Exited0 : Outcome::ExitedOther, code);
        } else {
          settle(*it, Outcome::Signalled, WIFSIGNALED(status) ? WTERMSIG(status) : -1);
        }
        it = alive.erase(it);
      } else if (std::chrono::steady_clock::now() > it->mDeadline) {
        kill(it->mPid, SIGKILL);
        waitpid(it->mPid, &status, 0);
        settle(*it, Outcome::Hung, 0);
        it = alive.erase(it);
      } else {
        ++it;
      }
    }
  };

  for (int forked = 0; forked < children;) {
    if (alive.size() == kAtOnce) {
      reap();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (forked == children / 2) {
      ASSERT_TRUE(QzLightThread::InitializePartner());
    }
    const bool hadPartner = QzLightThread::HasPartner();
    // Every other child ends through exit(), which destroys the library's
    // static objects (the partner registry among them, its lock free, the
    // checked build checks) and flushes the standard streams: they are
    // flushed here first, so that no child writes the parent's output again.
    const bool throughExit = forked % 2 == 1;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int status = ChildBody(hadPartner);
      if (throughExit) std::exit(status);  // NOLINT(concurrency-mt-unsafe)
      _exit(status);
    }
    ASSERT_GT(pid, 0) << "fork failed, errno " << errno;
    alive.push_back({pid, std::chrono::steady_clock::now() + kChildPatience});
    ++forked;
  }
  while (!alive.empty()) {
    reap();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const int failed = children - counts[static_cast<int>(Outcome::Exited0)];
  EXPECT_EQ(failed, 0) << failed << " of " << children << " children failed ("
                       << counts[static_cast<int>(Outcome::Hung)] << " hung, "
                       << counts[static_cast<int>(Outcome::Signalled)] << " killed by a signal, "
                       << counts[static_cast<int>(Outcome::ExitedOther)]
                       << " with a failed step):" << failures.str();
}

}  // namespace
