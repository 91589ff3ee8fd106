// SPDX-License-Identifier: Apache-2.0
// QzLightThread: the current-thread slot, partners, and the life of a light
// thread from Start through its work to destruction.
#include <qzthread/lightthread/light_thread.h>

#include <atomic>
#include <new>

#include "checked/contract.h"
#include "lightthread/partner_list.h"
#include "platform/compiler.h"
#include "platform/platform.h"
#include "platform/sanitizer_hooks.h"
#include "sync/slow_path.h"

namespace platform = qz::platform;

namespace {

// The current-thread slot. Initial-exec keeps every read one %fs-relative
// load, the cost Monitor::Enter pays on each entry.
QZ_TLS QzLightThread* tCurrentThread = nullptr;

// Set as the partner registry is destroyed (at unload, or at exit), after
// which a fork leaves it alone; and whether the fork under way took its lock
// (written and read by the forking thread alone, inside fork()).
std::atomic<bool> gRegistryGone{false};
bool gRegistryLockedForFork = false;

}  // namespace

// --- Allocation --------------------------------------------------------------------

void* QzLightThread::operator new(std::size_t bytes) {
  void* memory = platform::Allocate(bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* QzLightThread::operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return platform::Allocate(bytes);
}

void QzLightThread::operator delete(void* memory) noexcept { platform::Free(memory); }

// --- Identity and partners -------------------------------------------------------------

QzLightThread*& QzLightThread::CurrentThreadPointer() noexcept { return tCurrentThread; }

bool QzLightThread::HasPartner() noexcept { return tCurrentThread != nullptr; }

QzLightThread& QzLightThread::CurrentThread() {
  if (tCurrentThread == nullptr && !InitializePartner()) {
    // Adoption failed. Hand out a partner that no thread is registered with
    // and that has no wake semaphore, rather than a dangling reference.
    // Built once, by the first caller; the compiler's guard hands it to the
    // others, which ThreadSanitizer is told of as it cannot see the guard's
    // check (platform/sanitizer_hooks.h).
    struct Placeholder {
      Placeholder() noexcept { platform::HappensBefore(this); }
      QzLightThread mThread{PartnerThread};
    };
    static Placeholder sPlaceholder;
    platform::HappensAfter(&sPlaceholder);
    return sPlaceholder.mThread;
  }
  return *tCurrentThread;
}

bool QzLightThread::InitializePartner() {
  if (HasPartner()) return true;
  PartnerList& registry = GetPartnerList();
  const std::uint32_t threadId = platform::CurrentThreadId();
  // A partner that an ended thread gave back comes first: its wake semaphore
  // is at 0 (its thread's last wait took the last unit), and it is on no
  // waiter stack (only a waiting thread is).
  QzLightThread* object = registry.Reuse(threadId);
  if (object == nullptr) {
    object = new (std::nothrow) QzLightThread(PartnerThread);
    if (object == nullptr) return false;
    PartnerPointer partner(object);
    object->mWakeSemaphore = platform::WakeSemaphoreCreate();
    if (object->mWakeSemaphore == nullptr) return false;  // `partner` deletes the object
    // Add takes the ownership out of `partner` whatever it returns; on failure
    // it has already deleted the object.
    if (!registry.Add(threadId, partner)) return false;
  }
  tCurrentThread = object;
  // When the thread's end cannot be watched, its partner simply stays its
  // own until the registry goes, as every partner did before reuse.
  static_cast<void>(
      platform::WatchThreadEnd(platform::ThreadEndWatch::Partner, &PartnerThreadEnded, object));
  return true;
}

void QzLightThread::PartnerThreadEnded(void* partner) noexcept {
  // The registry's lock, taken below, leaves the checked build's record of
  // what the thread holds as it is, for the check of the thread's end.
  QZ_CHECKED_ONLY(qz::checked::CallerEnding());
  auto* const object = static_cast<QzLightThread*>(partner);
  // Normally run by the ending thread itself, whose slot then names nobody:
  // code of its that still runs (other thread-end handlers) adopts anew.
  if (tCurrentThread == object) tCurrentThread = nullptr;
  GetPartnerList().Release(object);
}

QzLightThread::PartnerList& QzLightThread::GetPartnerList() {
  // Built once, by the first caller, even when first calls overlap; its
  // destruction is registered on this module's exit list as it is built, so
  // it runs at unload before the objects the module built at load. The
  // watching of adopted threads' ends stops first, in the destructor's body,
  // before the list's own destructor: no thread's end touches the list after.
  // The list is the only member, so the registry's address is the list's.
  // The first caller's construction reaches the other callers through the
  // compiler's guard, whose check ThreadSanitizer cannot see: it is told of
  // the hand-off itself (platform/sanitizer_hooks.h), for the list's lock.
  struct Registry {
    Registry() noexcept { platform::HappensBefore(this); }
    ~Registry() {
      // A fork from now on leaves the registry alone (see PrepareFork).
      gRegistryGone.store(true, std::memory_order_relaxed);
      platform::StopWatchingThreadEnds();
    }
    PartnerList mList;
  };
  static Registry sRegistry;
  platform::HappensAfter(&sRegistry);
  return sRegistry.mList;
}

// --- Fork ---------------------------------------------------------------------------------

void QzLightThread::PartnerList::PrepareFork() noexcept {
  // 1: the registry's lock. Built first if nobody has built it yet: a thread
  // that is building it at the fork would leave the child a construction
  // that never ends. Relaxed, and read by the forking thread alone: the flag
  // is set as the registry goes, at unload or exit, and guards nothing else.
  gRegistryLockedForFork = !gRegistryGone.load(std::memory_order_relaxed);
  if (gRegistryLockedForFork) GetPartnerList().LockForFork();
  // 2: the checked holder table.
  QZ_CHECKED_ONLY(qz::checked::LockTableForFork());
}

void QzLightThread::PartnerList::ParentAfterFork() noexcept {
  QZ_CHECKED_ONLY(qz::checked::UnlockTableAfterFork());
  if (gRegistryLockedForFork) GetPartnerList().UnlockAfterFork();
}

void QzLightThread::PartnerList::ChildAfterFork() noexcept {
  QZ_CHECKED_ONLY(qz::checked::ResetTableInChild());
  if (!gRegistryLockedForFork) return;
  // The forking thread's own partner stays its own, under the identifier the
  // platform layer now gives the thread; a light thread the library started
  // is in no entry, and a thread without a light thread keeps none.
  const QzLightThread* const self = tCurrentThread;
  GetPartnerList().ResetInChild(self != nullptr && self->mPartner ? self : nullptr,
                                platform::CurrentThreadId());
}

// Registered as the library is loaded, before any of its process-wide state
// can be in use.
const bool QzLightThread::PartnerList::sForksWatched = [] {
  platform::WatchForks({&PrepareFork, &ParentAfterFork, &ChildAfterFork});
  return true;
}();

QzLightThread::QzLightThread(PartnerThreadKeyword) noexcept
    : mRunable(nullptr),
      mStarted(true),
      mDone(false),
      mPartner(true),
      mNextWaiter(nullptr),
      mWakeSemaphore(nullptr) {}

// --- Lifecycle -----------------------------------------------------------------------------

QzLightThread::QzLightThread() noexcept
    : mRunable(nullptr),
      mStarted(false),
      mDone(false),
      mPartner(false),
      mNextWaiter(nullptr),
      mWakeSemaphore(nullptr) {}

QzLightThread::QzLightThread(Runable& runable) noexcept
    : mRunable(&runable),
      mStarted(false),
      mDone(false),
      mPartner(false),
      mNextWaiter(nullptr),
      mWakeSemaphore(nullptr) {}

QzLightThread::~QzLightThread() {
  if (!mPartner) {
    qz::checked::InnerHold guard(mMonitor);
    // Relaxed loads: both flags are written under mMonitor, which we hold.
    QZ_CONTRACT(tCurrentThread != this || mDone.load(std::memory_order_relaxed), this,
                "QzLightThread::~QzLightThread",
                "a running light thread destroyed from its own work");
    QZ_CONTRACT(!ContractAccess::HasWaiters(mMonitor), this, "QzLightThread::~QzLightThread",
                "destroyed while another thread waits for it in WaitDone");
    while (mStarted.load(std::memory_order_relaxed) && !mDone.load(std::memory_order_relaxed)) {
      mMonitor.Wait();
    }
  }
  // Body set mDone and left mMonitor before we could see it, and touches the
  // object no more, so the semaphore and the monitor can go now.
  platform::WakeSemaphoreClose(mWakeSemaphore);
}

bool QzLightThread::Start() {
  if (!InitializePartner()) return false;
  qz::checked::InnerHold guard(mMonitor);
  // Relaxed: mStarted is written under mMonitor, which we hold.
  if (mStarted.load(std::memory_order_relaxed)) return true;
  if (mWakeSemaphore == nullptr) {
    mWakeSemaphore = platform::WakeSemaphoreCreate();
    if (mWakeSemaphore == nullptr) return false;
  }
  // The semaphore exists before the thread does, so the work may wait on
  // monitors from its first step. A failed start keeps it for the next Start.
  if (!platform::StartDetachedThread(&LightThreadEntry, this)) return false;
  // Release: pairs with IsDone's acquire loads.
  mStarted.store(true, std::memory_order_release);
  return true;
}

void QzLightThread::LightThreadEntry(void* thread) noexcept {
  auto* const self = static_cast<QzLightThread*>(thread);
  tCurrentThread = self;
  platform::LowerThreadPriority();
  self->Body();
  // The checked build stops a light thread whose work returned holding a
  // lock that knows its holder, here: the thread's own end comes after it
  // has left the library's code, too late to run any of it.
  QZ_CHECKED_ONLY(qz::checked::CallerEnds());
}

void QzLightThread::Body() noexcept {
  // No lock is held while the work runs. An exception from the work meets
  // this function's noexcept and ends the process: marking the light thread
  // done would tell its waiters that work finished which did not.
  if (mRunable != nullptr) {
    mRunable->Run();
  } else {
    Run();
  }
  qz::checked::InnerHold guard(mMonitor);
  // IsDone reads mDone without the monitor, so the sanitizer (which does not
  // see this store) is told of the release here; WaitDone, WaitDoneFor and
  // the destructor read it under the monitor, whose lock reports the hand-off.
  qz::platform::HappensBefore(&mDone);
  mDone.store(true, std::memory_order_release);
  // Every waiter is released: each is inside WaitDone, a SafeWaitDone or the
  // destructor, and each finds mDone set when it re-enters.
  mMonitor.NotifyAll();
  // Leaving the guard is our last touch of the object.
}

bool QzLightThread::IsDone() const noexcept {
  // Acquire: a true mDone shows everything the work did.
  if (mDone.load(std::memory_order_acquire)) {
    qz::platform::HappensAfter(&mDone);
    return true;
  }
  // Acquire: pairs with the release in Start.
  return !mStarted.load(std::memory_order_acquire);
}

void QzLightThread::WaitDone() {
  // A partner is started and never done, and work that waits for its own
  // light thread can never return: both waits would last for ever, so they
  // return at once. mPartner never changes, and the slot is this thread's.
  if (mPartner || tCurrentThread == this) return;
  qz::checked::InnerHold guard(mMonitor);
  // Relaxed loads: both flags are written under mMonitor, which we hold.
  while (mStarted.load(std::memory_order_relaxed) && !mDone.load(std::memory_order_relaxed)) {
    mMonitor.Wait();
  }
}

bool QzLightThread::WaitDoneFor(double seconds) {
  // As WaitDone, a partner and a light thread's own work would wait for ever;
  // they are not done, and waiting cannot change that.
  if (mPartner || tCurrentThread == this) return false;
  const std::int64_t deadline = platform::DeadlineAfter(seconds);
  qz::checked::InnerHold guard(mMonitor);
  // Relaxed loads: as WaitDone.
  while (mStarted.load(std::memory_order_relaxed) && !mDone.load(std::memory_order_relaxed)) {
    // The body's NotifyAll comes after it set mDone, so a time-out can be
    // answered by one more look at the flags.
    if (!MonitorSlowPath::WaitUntil(mMonitor, deadline)) return IsDone();
  }
  return true;
}

void QzLightThread::Run() {}

void QzLightThread::Yield() noexcept { platform::YieldTimeSlice(); }

unsigned long QzLightThread::ProcessorCount() noexcept { return platform::ProcessorCount(); }
