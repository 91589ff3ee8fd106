// SPDX-License-Identifier: Apache-2.0
// Threads that come and go leave nothing behind. A std::thread that adopts a
// partner hands it back when it ends, and the next thread to adopt one is
// given it again, wake semaphore and all, so the library's allocations, wake
// semaphores and registry entries stay bounded by the most threads adopted at
// once however many come and go; a reused partner serves its new thread as a
// new one would, and a thread that never adopted has none. The operating-
// system threads under light threads end, and give their stacks back, once
// their work is done.
#include <gtest/gtest.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <qzthread/lightthread/light_thread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault_seam.h"
#include "support/bounded_thread.h"
#include "support/build_kind.h"
#include "support/emulator.h"
#include "support/fault_seam_fixture.h"
#include "support/gate.h"
#include "support/kernel_thread_id.h"
#include "support/light_thread_peer.h"
#include "support/monitor_peer.h"
#include "support/process_usage.h"
#include "support/wait_until.h"

namespace {

namespace seam = qz::platform::seam;
using Peer = LightThreadTestPeer;
using Monitor = QzLightThread::Monitor;
using Synchronize = QzLightThread::Synchronize;
using qz_test::WaitUntil;

// The identifier the registry keys a thread by.
std::uint32_t ThisThreadId() { return static_cast<std::uint32_t>(qz_test::KernelThreadId()); }

// What the library holds: blocks from its allocator, wake semaphores, and
// entries in the partner registry.
struct LibraryCounts {
  long mAllocations = seam::LiveAllocations();
  long mSemaphores = seam::LiveSemaphores();
  long mPartners = Peer::Count(Peer::Registry());
  bool operator==(const LibraryCounts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LibraryCounts& counts) {
  return out << counts.mAllocations << " allocations, " << counts.mSemaphores
             << " wake semaphores, " << counts.mPartners << " registry entries";
}

using qz_test::Gate;

class ThreadChurnTest : public qz_test::FaultSeamFixture<> {
 protected:
  // The test's own thread has its partner before anything is counted, so
  // the counts below see only what the other threads make. One thread is
  // started and joined first, too: a sanitizer starts a thread of its own
  // with the process's first thread, which must not count as left behind.
  void SetUp() override {
    std::thread([] {}).join();
    ASSERT_TRUE(QzLightThread::InitializePartner());
  }
};

// --- Adopted threads give their partners back --------------------------------------

// The three ways a thread the library did not start comes by a partner.
enum class Adoption { kInitializePartner, kCurrentThread, kFirstWait };
constexpr int kAdoptions = 3;

const char* NameOf(Adoption how) {
  switch (how) {
    case Adoption::kInitializePartner:
      return "InitializePartner";
    case Adoption::kCurrentThread:
      return "CurrentThread";
    case Adoption::kFirstWait:
      return "a first Monitor::Wait";
  }
  return "?";
}

// The threads of one wave, all of which adopt and are alive with their
// partners at the same moment before any of them ends.
constexpr int kWave = 64;

// One wave of adopting threads. Those that adopt by InitializePartner or
// CurrentThread then wait at a gate; those that adopt by waiting on a monitor
// sleep there. Run returns once every thread has been released and has ended,
// with a description of the first thing that went wrong, or "" if nothing
// did. The threads share the wave's ownership: one that a fault leaves asleep
// is left running when the bound runs out, with the wave it still uses, so
// the test fails instead of hanging.
class AdoptingWave : public std::enable_shared_from_this<AdoptingWave> {
 public:
  explicit AdoptingWave(int wave) : mWave(wave) {}

  static std::string Run(int wave, const QzLightThread* ownPartner) {
    return std::make_shared<AdoptingWave>(wave)->RunThreads(ownPartner);
  }

 private:
  std::string RunThreads(const QzLightThread* ownPartner) {
    std::vector<std::thread> threads;
    threads.reserve(kWave);
    int waiters = 0;
    for (int i = 0; i < kWave; ++i) {
      // Rotated by the wave, so every position adopts every way in turn.
      const auto how = static_cast<Adoption>((i + mWave) % kAdoptions);
      if (how == Adoption::kFirstWait) ++waiters;
      mResults[static_cast<std::size_t>(i)].mHow = how;
      threads.emplace_back([wave = shared_from_this(), i] {
        wave->Adopt(wave->mResults[static_cast<std::size_t>(i)]);
        wave->mEnded.fetch_add(1, std::memory_order_release);
      });
    }
    // Every thread holds its partner now, none has ended: the gate and the
    // monitor keep them all. (More entries on the stack than sleepers is a
    // fault, seen below, not a reason to wait on.)
    const auto sleepers = static_cast<std::size_t>(waiters);
    std::vector<QzLightThread*> sleeping;
    const bool allAdopted = WaitUntil([&] {
      if (mGated.load(std::memory_order_acquire) != kWave - waiters) return false;
      sleeping = MonitorTestPeer::WaitersUpTo(mMonitor, sleepers + 1);
      return sleeping.size() >= sleepers;
    });
    std::string problem = allAdopted ? ProblemWhileAllAlive(sleeping, ownPartner)
                                     : "not every thread adopted a partner and waited";
    mGate.Open();
    {
      Synchronize hold(mMonitor);
      mReleased = true;
      mMonitor.NotifyAll();
    }
    // After a fault seen already, threads may never wake (two of them given
    // one partner sleep on one semaphore): they are not waited for.
    const bool allEnded = problem.empty() && WaitUntil([&] {
                            return mEnded.load(std::memory_order_acquire) == kWave;
                          });
    for (std::thread& thread : threads) {
      if (allEnded) {
        thread.join();
      } else {
        thread.detach();
      }
    }
    if (!problem.empty()) return problem;
    if (!allEnded) return "not every thread ended once released";

    for (std::size_t i = 0; i < mResults.size(); ++i) {
      const Result& result = mResults[i];
      std::ostringstream where;
      where << "thread " << i << " (adopting by " << NameOf(result.mHow) << "): ";
      if (!result.mHadNone) return where.str() + "had a partner before it adopted one";
      if (!result.mAdopted) return where.str() + "could not adopt";
      if (!result.mOwn) return where.str() + "its CurrentThread is not its own partner";
      if (result.mWaits != (result.mHow == Adoption::kFirstWait ? 1 : 0)) {
        return where.str() + "woke from its wait without being notified";
      }
    }
    return "";
  }

  // With every thread of the wave alive and adopted: the partners of those at
  // the gate and of those asleep on the monitor are one each, none of them
  // the test thread's own.
  std::string ProblemWhileAllAlive(const std::vector<QzLightThread*>& sleeping,
                                   const QzLightThread* ownPartner) const {
    std::vector<const QzLightThread*> partners(sleeping.begin(), sleeping.end());
    for (const Result& result : mResults) {
      if (result.mHow != Adoption::kFirstWait) partners.push_back(result.mPartner);
    }
    if (partners.size() != static_cast<std::size_t>(kWave)) {
      return "the monitor's waiter stack holds more entries than threads sleep on it";
    }
    for (const QzLightThread* partner : partners) {
      if (partner == nullptr) return "a thread has no partner after adopting one";
      if (partner == ownPartner) return "a thread was given the partner of a live thread";
    }
    std::sort(partners.begin(), partners.end());
    if (std::adjacent_find(partners.begin(), partners.end()) != partners.end()) {
      return "two threads alive at once were given the same partner";
    }
    return "";
  }

  struct Result {
    Adoption mHow = Adoption::kInitializePartner;
    bool mHadNone = false;  // no partner before adopting
    bool mAdopted = false;
    bool mOwn = false;  // CurrentThread() is the partner in the slot
    int mWaits = 0;     // returns from Monitor::Wait
    const QzLightThread* mPartner = nullptr;
  };

  void Adopt(Result& result) {
    result.mHadNone = !QzLightThread::HasPartner() && Peer::Slot() == nullptr;
    switch (result.mHow) {
      case Adoption::kInitializePartner:
        result.mAdopted = QzLightThread::InitializePartner();
        break;
      case Adoption::kCurrentThread:
        // On a failed adoption CurrentThread hands out a placeholder and the
        // slot stays empty.
        result.mAdopted = &QzLightThread::CurrentThread() == Peer::Slot();
        break;
      case Adoption::kFirstWait: {
        Synchronize hold(mMonitor);
        while (!mReleased) {
          mMonitor.Wait();
          ++result.mWaits;
        }
        result.mAdopted = QzLightThread::HasPartner();
        break;
      }
    }
    QzLightThread* const partner = Peer::Slot();
    result.mPartner = partner;
    result.mOwn = partner != nullptr && QzLightThread::HasPartner() && Peer::Partner(*partner) &&
                  &QzLightThread::CurrentThread() == partner;
    if (result.mHow != Adoption::kFirstWait) {
      mGated.fetch_add(1, std::memory_order_release);
      mGate.Pass();
    }
  }

  const int mWave;
  std::array<Result, kWave> mResults{};
  std::atomic<int> mGated{0};
  std::atomic<int> mEnded{0};
  Gate mGate;
  Monitor mMonitor;
  bool mReleased = false;  // under mMonitor
};

// The threads that come and go. Without reuse each one leaves a partner
// (some 350 bytes and a wake semaphore; on Windows a kernel handle) behind
// for ever. A thread here costs some 50 to 70 us, nearly all of it the
// kernel's making and unmaking of the thread and its stack, and about as much
// on two cores as on fifteen: a million would take over a minute, so 40 000
// (625 waves, about three seconds). That is still more than the 32 768
// identifiers of Linux's default pid_max, so identifiers of ended threads are
// handed out again during the run, and enough for a partner left behind per
// thread to show in resident memory (some 14 MB) as well as in the counts
// (there at once, after the second wave). A thread costs ten times more under
// a sanitizer, which keeps its own record of every thread, and more again
// under Wine, where each start is a round trip to the Wine server: there 4096
// threads (64 waves) take two to four seconds. QZ_CHURN_THREADS=<n> runs n
// instead, for the long form: QZ_CHURN_THREADS=1000000 takes a minute or so.
long ChurnThreads() {
  if (const char* text = std::getenv("QZ_CHURN_THREADS")) {
    const long wanted = std::strtol(text, nullptr, 10);
    if (wanted > 0) return wanted;
  }
  return qz_test::ScaledCount(40000, 4096);
}
const long kChurnThreads = ChurnThreads();

// How far the process's resident memory may grow over the churn after its
// first wave: the allocator's per-thread arenas and cached stacks settle in
// the first waves and then stay; a partner left behind per thread would
// grow it by some 350 bytes each, hundreds of megabytes in all.
constexpr std::uint64_t kResidentGrowth = 4u << 20;

// How many more partners, allocations and wake semaphores than the threads
// alive at once the library may hold: the registry's storage, and a few
// partners it may keep aside.
constexpr long kSlack = 8;

TEST_F(ThreadChurnTest, AdoptingThreadsThatComeAndGoReusePartnersInsteadOfLeakingThem) {
  const QzLightThread* const ownPartner = Peer::Slot();
  const long waves = kChurnThreads / kWave;
  const LibraryCounts start;
#if defined(_WIN32)
  long handlesAfterWarmUp = 0;
#else
  std::uint64_t residentAfterWarmUp = 0;
#endif

  for (long wave = 0; wave < waves; ++wave) {
    ASSERT_EQ(AdoptingWave::Run(static_cast<int>(wave), ownPartner), "") << "in wave " << wave;
    // Every thread of the wave has ended: what it adopted is back, and the
    // library holds no more than one wave's partners.
    const LibraryCounts now;
    const bool bounded = now.mPartners - start.mPartners <= kWave + kSlack &&
                         now.mAllocations - start.mAllocations <= kWave + kSlack &&
                         now.mSemaphores - start.mSemaphores <= kWave + kSlack;
    ASSERT_TRUE(bounded) << "after wave " << wave << " of " << kWave << " threads each ("
                         << (wave + 1) * kWave << " threads in all) the library holds " << now
                         << "; before the first it held " << start;
    if (wave == 0) {
      // The first wave has warmed up what the process keeps for later
      // threads (the allocator's arenas, cached stacks).
#if defined(_WIN32)
      handlesAfterWarmUp = qz_test::ProcessHandleCount();
#else
      residentAfterWarmUp = qz_test::ProcessMemoryUse().mResident;
#endif
    }
  }

#if defined(_WIN32)
  // A partner's wake semaphore is a kernel semaphore there: one handle per
  // partner left behind.
  const long handles = qz_test::ProcessHandleCount();
  ASSERT_GT(handlesAfterWarmUp, 0) << "the system does not say how many handles are open";
  EXPECT_LE(handles - handlesAfterWarmUp, kSlack)
      << handlesAfterWarmUp << " handles after the first wave, " << handles << " at the end";
#else
  // The counters see only what the library allocates through its own layer;
  // the process's resident memory sees everything.
  const std::uint64_t resident = qz_test::ProcessMemoryUse().mResident;
  if (qz_test::UnderEmulator()) {
    GTEST_SKIP() << "resident memory not checked: under the emulator it is the emulator's, which "
                    "grows with every thread it has run ("
                 << (residentAfterWarmUp >> 10) << " KiB after the first wave, " << (resident >> 10)
                 << " KiB after " << waves * kWave
                 << " threads); the library's own counts above held in every wave";
  }
  if (!qz_test::kSanitizedBuild) {
    // Not under a sanitizer: AddressSanitizer's quarantine of freed memory
    // grows resident memory by tens of MB over the churn whatever the library
    // does, and the fewer threads of a sanitized build would leave too little
    // behind to see there; the counts above see it.
    EXPECT_LE(resident, residentAfterWarmUp + kResidentGrowth)
        << (residentAfterWarmUp >> 10) << " KiB resident after the first wave, " << (resident >> 10)
        << " KiB after " << waves * kWave << " threads";
  }
#endif
}

// --- A reused partner serves its new thread ----------------------------------------------

TEST_F(ThreadChurnTest, ThreadGivenAnEndedThreadsPartnerOwnsItAndWaitsWithIt) {
  // A thread adopts and ends, so that a partner is free for the next one.
  std::thread([] { EXPECT_TRUE(QzLightThread::InitializePartner()); }).join();
  const LibraryCounts before;

  struct Shared {
    Monitor mMonitor;
    bool mReleased = false;  // under mMonitor
    std::atomic<const QzLightThread*> mSelf{nullptr};
    int mWaits = 0;
    bool mWoken = false;
    LibraryCounts mAfterAdoption;
  };
  auto shared = std::make_shared<Shared>();
  qz_test::BoundedThread waiter([shared] {
    EXPECT_FALSE(QzLightThread::HasPartner());
    EXPECT_EQ(Peer::Slot(), nullptr);
    const bool adopted = QzLightThread::InitializePartner();
    shared->mAfterAdoption = LibraryCounts();
    EXPECT_TRUE(adopted);
    QzLightThread* const self = Peer::Slot();
    if (!adopted || self == nullptr) {
      shared->mSelf.store(&QzLightThread::CurrentThread(), std::memory_order_release);
      return;
    }
    // Its own, as a new partner would be: in its slot, what CurrentThread
    // returns, registered under this thread's identifier, and in the state of
    // a partner that has never waited.
    EXPECT_TRUE(QzLightThread::HasPartner());
    EXPECT_EQ(&QzLightThread::CurrentThread(), self);
    EXPECT_EQ(Peer::Registry().Find(ThisThreadId()), self);
    EXPECT_TRUE(Peer::Partner(*self));
    EXPECT_TRUE(Peer::Started(*self));
    EXPECT_FALSE(Peer::Done(*self));
    EXPECT_EQ(Peer::RunableOf(*self), nullptr);
    EXPECT_EQ(Peer::NextWaiter(*self), nullptr);
    EXPECT_FALSE(self->IsDone());
    qz::platform::WakeSemaphore* const wake = Peer::WakeSemaphoreOf(*self);
    EXPECT_NE(wake, nullptr);
    if (wake != nullptr) {
      EXPECT_EQ(seam::Units(wake), 0) << "a unit left over would end its first wait at once";
    }
    Synchronize hold(shared->mMonitor);
    shared->mSelf.store(self, std::memory_order_release);
    while (!shared->mReleased) {
      shared->mMonitor.Wait();
      ++shared->mWaits;
    }
    shared->mWoken = true;
  });

  // Notified only once it really sleeps on the monitor, with its partner.
  const QzLightThread* self = nullptr;
  ASSERT_TRUE(WaitUntil([&] {
    self = shared->mSelf.load(std::memory_order_acquire);
    return self != nullptr && (waiter.Done() || MonitorTestPeer::IsWaiting(shared->mMonitor, self));
  }));
  {
    Synchronize hold(shared->mMonitor);
    shared->mReleased = true;
    shared->mMonitor.Notify();
  }
  ASSERT_TRUE(waiter.Finish());
  EXPECT_TRUE(shared->mWoken);
  EXPECT_EQ(shared->mWaits, 1) << "one wait, ended by the one Notify";
  EXPECT_EQ(shared->mAfterAdoption, before)
      << "the partner of the thread that ended was reused: nothing was allocated, no "
         "semaphore made and no entry added";
  EXPECT_NE(self, Peer::Slot()) << "not the partner of a thread that is still alive";
}

TEST_F(ThreadChurnTest, ThreadThatNeverAdoptedHasNoPartnerWhilePartnersAreFree) {
  // Partners of ended threads are free for the taking, yet a thread that does
  // not adopt one is given none: not at its start, and not by calls that do
  // not need one (entering and leaving a monitor, asking about light threads).
  for (int i = 0; i < 4; ++i) {
    std::thread([] { EXPECT_TRUE(QzLightThread::InitializePartner()); }).join();
  }
  std::thread([] {
    const LibraryCounts before;
    EXPECT_FALSE(QzLightThread::HasPartner());
    EXPECT_EQ(Peer::Slot(), nullptr);
    Monitor monitor;
    { Synchronize hold(monitor); }
    QzLightThread notStarted;
    EXPECT_TRUE(notStarted.IsDone());
    notStarted.WaitDone();
    QzLightThread::Yield();
    EXPECT_GT(QzLightThread::ProcessorCount(), 0UL);
    EXPECT_FALSE(QzLightThread::HasPartner());
    EXPECT_EQ(Peer::Slot(), nullptr);
    EXPECT_EQ(LibraryCounts(), before);
  }).join();
}

// A Runable whose work uses its light thread the ways a partner is used: it
// asks for the current thread, for a partner, and waits on a monitor.
class UsesItsLightThread : public QzLightThread::Runable {
 public:
  void Run() override {
    mSelf.store(&QzLightThread::CurrentThread(), std::memory_order_relaxed);
    mInitialized.store(QzLightThread::InitializePartner(), std::memory_order_relaxed);
    Synchronize hold(mMonitor);
    mWaiting.store(true, std::memory_order_release);
    while (!mReleased) mMonitor.Wait();
  }
  void Release() {
    Synchronize hold(mMonitor);
    mReleased = true;
    mMonitor.Notify();
  }
  Monitor mMonitor;
  bool mReleased = false;  // under mMonitor
  std::atomic<bool> mWaiting{false};
  std::atomic<const QzLightThread*> mSelf{nullptr};
  std::atomic<bool> mInitialized{false};
};

TEST_F(ThreadChurnTest, LightThreadsThatEndGiveNothingToTheRegistry) {
  // A light thread started by Start belongs to the application, not to the
  // registry: when its thread ends, its object must not be handed to the next
  // thread that adopts a partner, nor counted among the partners.
  constexpr int kLightThreads = 8;
  std::vector<std::unique_ptr<UsesItsLightThread>> works;
  std::vector<std::unique_ptr<QzLightThread>> threads;
  for (int i = 0; i < kLightThreads; ++i) {
    works.push_back(std::make_unique<UsesItsLightThread>());
    threads.push_back(std::make_unique<QzLightThread>(*works.back()));
  }
  const long threadsBefore = qz_test::ProcessThreadCount();
  const LibraryCounts before;
  for (int i = 0; i < kLightThreads; ++i) {
    ASSERT_TRUE(threads[static_cast<std::size_t>(i)]->Start());
  }
  for (int i = 0; i < kLightThreads; ++i) {
    UsesItsLightThread& work = *works[static_cast<std::size_t>(i)];
    QzLightThread& thread = *threads[static_cast<std::size_t>(i)];
    ASSERT_TRUE(WaitUntil([&] {
      return work.mWaiting.load(std::memory_order_acquire) &&
             MonitorTestPeer::IsWaiting(work.mMonitor, &thread);
    }));
    work.Release();
    thread.WaitDone();
    EXPECT_EQ(work.mSelf.load(), &thread);
    EXPECT_TRUE(work.mInitialized.load());
  }
  // Their threads have ended, and with them whatever a thread does as it
  // ends. (The count may come back below the one taken before: a thread
  // joined just before may still have been counted then.) The objects are
  // still alive, so no later allocation can take their addresses.
  ASSERT_TRUE(WaitUntil([&] { return qz_test::ProcessThreadCount() <= threadsBefore; }));
  const long semaphoresOfTheLightThreads = kLightThreads;
  const LibraryCounts after;
  EXPECT_EQ(after.mPartners, before.mPartners);
  EXPECT_EQ(after.mAllocations, before.mAllocations);
  EXPECT_EQ(after.mSemaphores, before.mSemaphores + semaphoresOfTheLightThreads);

  for (int i = 0; i < 2 * kLightThreads; ++i) {
    std::thread([&] {
      ASSERT_TRUE(QzLightThread::InitializePartner());
      QzLightThread* const partner = Peer::Slot();
      EXPECT_TRUE(Peer::Partner(*partner));
      for (const auto& thread : threads) {
        EXPECT_NE(partner, thread.get()) << "a started light thread was given out as a partner";
      }
    }).join();
  }
}

// --- The operating-system threads of light threads end ----------------------------------

// Light threads in waves: each wave starts its light threads, waits for each,
// and destroys them. Starting one is cheap here (a few tens of microseconds);
// under a sanitizer or Wine it costs ten to a hundred times more.
const long kLightThreadsStarted = qz_test::ScaledCount(4096, 1024);

// How far the address space may grow over them once the thread count is back
// at its baseline: the C library keeps a few ended threads' stacks for reuse
// (some tens of MB) and may not yet have unmapped the stacks of the last
// threads to end. A thread that ended unjoined keeps its whole stack mapped
// (8 MB by default), so thousands of them would grow it by tens of GB.
constexpr std::uint64_t kVirtualGrowth = 512u << 20;

void StartAndFinishLightThreads(int count) {
  std::vector<std::unique_ptr<QzLightThread>> threads;
  for (int i = 0; i < count; ++i) {
    threads.push_back(std::make_unique<QzLightThread>());
    ASSERT_TRUE(threads.back()->Start());
  }
  for (const auto& thread : threads) thread->WaitDone();
}

// The thread counts below come back to "no more than before" rather than to
// the count before: a thread joined just before this test may still be
// counted for a moment when the baseline is taken, and not afterwards.
TEST_F(ThreadChurnTest, LightThreadsThatEndLeaveNoOperatingSystemThreadBehind) {
#if defined(__GLIBC__)
  // A thread's first allocation may make the C library reserve a heap of its
  // own for it (64 MB of address space each, up to eight per CPU), more of
  // them the more threads start at once: held to the heaps it has, the C
  // library leaves the address space to the threads' stacks alone.
  mallopt(M_ARENA_MAX, 1);
#endif
  const long baseline = qz_test::ProcessThreadCount();
  ASSERT_GT(baseline, 0);
  // A first wave warms up what the process keeps for later threads.
  StartAndFinishLightThreads(kWave);
  ASSERT_TRUE(WaitUntil([&] { return qz_test::ProcessThreadCount() <= baseline; }))
      << "after the first wave";
#if defined(_WIN32)
  const long handlesBefore = qz_test::ProcessHandleCount();
#else
  const std::uint64_t virtualBefore = qz_test::ProcessMemoryUse().mVirtual;
#endif

  for (long started = 0; started < kLightThreadsStarted; started += kWave) {
    StartAndFinishLightThreads(kWave);
  }
  // A thread may still be on its way out just after its work returned; all
  // of them end.
  long threads = 0;
  EXPECT_TRUE(WaitUntil([&] { return (threads = qz_test::ProcessThreadCount()) <= baseline; }))
      << threads << " threads, " << baseline << " before " << kLightThreadsStarted
      << " light threads";

#if defined(_WIN32)
  const long handles = qz_test::ProcessHandleCount();
  ASSERT_GT(handlesBefore, 0) << "the system does not say how many handles are open";
  EXPECT_LE(handles - handlesBefore, kSlack)
      << handlesBefore << " handles before, " << handles << " after " << kLightThreadsStarted
      << " light threads";
#else
  const std::uint64_t virtualAfter = qz_test::ProcessMemoryUse().mVirtual;
  if (qz_test::UnderEmulator()) {
    GTEST_SKIP() << "address space not checked: under the emulator it is the emulator's, which "
                    "grows with every thread it has run ("
                 << (virtualBefore >> 20) << " MiB before, " << (virtualAfter >> 20)
                 << " MiB after " << kLightThreadsStarted
                 << " light threads); the thread count above held";
  }
  EXPECT_LE(virtualAfter, virtualBefore + kVirtualGrowth)
      << (virtualBefore >> 20) << " MiB of address space before, " << (virtualAfter >> 20)
      << " MiB after " << kLightThreadsStarted << " light threads";
#endif
}

}  // namespace
