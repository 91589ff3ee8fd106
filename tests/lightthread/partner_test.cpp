// SPDX-License-Identifier: Apache-2.0
// Thread identity and partners: the current-thread slot on threads the
// library did not start, adoption and its failure paths, the partner registry
// (growth, lookup, failure to grow, destruction) and the owning pointer that
// moves partner objects into it.
#include <gtest/gtest.h>
#include <qzthread/lightthread/light_thread.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/fault_seam.h"
#include "support/fault_seam_fixture.h"
#include "support/free_partners_taken.h"
#include "support/kernel_thread_id.h"
#include "support/light_thread_peer.h"

namespace {

using Peer = LightThreadTestPeer;
using PartnerList = Peer::PartnerList;
using PartnerPointer = Peer::PartnerPointer;
using PartnerEntry = Peer::PartnerEntry;
namespace seam = qz::platform::seam;

// The identifier the registry keys a thread by: the operating system's id of
// the calling thread.
std::uint32_t ThisThreadId() { return static_cast<std::uint32_t>(qz_test::KernelThreadId()); }

// Copies of live locks, of the registry and of light threads do not compile.
template <typename T>
constexpr bool kCopyRefused = !std::is_copy_constructible_v<T> && !std::is_copy_assignable_v<T> &&
                              !std::is_move_constructible_v<T> && !std::is_move_assignable_v<T>;
static_assert(kCopyRefused<QzLightThread::CriticalSection>);
static_assert(kCopyRefused<QzLightThread::Monitor>);
static_assert(kCopyRefused<QzLightThread>);
static_assert(kCopyRefused<PartnerList>);
// An owning pointer moves its object out of a modifiable source only: nothing
// can be copied out of a const one, so no copy ever duplicates ownership, and
// assignment, which would drop or duplicate the target's object, is refused.
static_assert(std::is_constructible_v<PartnerPointer, PartnerPointer&>);
static_assert(!std::is_constructible_v<PartnerPointer, const PartnerPointer&>);
static_assert(!std::is_copy_assignable_v<PartnerPointer>);
static_assert(!std::is_constructible_v<PartnerPointer, PartnerPointer&&>);
static_assert(std::is_constructible_v<PartnerEntry, PartnerEntry&>);
static_assert(!std::is_constructible_v<PartnerEntry, const PartnerEntry&>);
static_assert(!std::is_copy_assignable_v<PartnerEntry>);

// Runs `body` on a new thread that the library did not start, and joins it.
template <typename Body>
void OnForeignThread(Body body) {
  std::thread(body).join();
}

// Counts of live wake semaphores and allocations around a step, to see that a
// failure left nothing behind and that destruction released everything.
struct LiveCounts {
  long mSemaphores = seam::LiveSemaphores();
  long mAllocations = seam::LiveAllocations();
  bool operator==(const LiveCounts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LiveCounts& counts) {
  return out << counts.mSemaphores << " semaphores, " << counts.mAllocations << " allocations";
}

using PartnerTest = qz_test::FaultSeamFixture<>;

// --- The slot and adoption on foreign threads ------------------------------------

TEST_F(PartnerTest, InitializePartnerGivesAForeignThreadARegisteredPartnerOnce) {
  OnForeignThread([] {
    EXPECT_FALSE(QzLightThread::HasPartner());
    EXPECT_EQ(Peer::Slot(), nullptr);
    PartnerList& registry = Peer::Registry();
    const std::int32_t before = Peer::Count(registry);

    ASSERT_TRUE(QzLightThread::InitializePartner());
    QzLightThread* const partner = Peer::Slot();
    ASSERT_NE(partner, nullptr);
    EXPECT_TRUE(QzLightThread::HasPartner());
    EXPECT_EQ(&QzLightThread::CurrentThread(), partner);
    EXPECT_TRUE(Peer::Started(*partner));
    EXPECT_FALSE(Peer::Done(*partner));
    EXPECT_TRUE(Peer::Partner(*partner));
    EXPECT_EQ(Peer::RunableOf(*partner), nullptr);
    EXPECT_EQ(Peer::NextWaiter(*partner), nullptr);
    ASSERT_NE(Peer::WakeSemaphoreOf(*partner), nullptr);
    EXPECT_EQ(seam::Units(Peer::WakeSemaphoreOf(*partner)), 0);
    ASSERT_EQ(Peer::Count(registry), before + 1);
    const PartnerEntry& entry = Peer::Entry(registry, before);
    EXPECT_EQ(entry.mObject, partner);
    EXPECT_TRUE(entry.mOwns);
    EXPECT_EQ(entry.mThreadId, ThisThreadId());
    EXPECT_EQ(registry.Find(ThisThreadId()), partner);

    // A second call creates nothing and leaves the registry alone.
    const LiveCounts counts;
    EXPECT_TRUE(QzLightThread::InitializePartner());
    EXPECT_EQ(Peer::Slot(), partner);
    EXPECT_EQ(Peer::Count(registry), before + 1);
    EXPECT_EQ(LiveCounts(), counts);
  });
}

TEST_F(PartnerTest, CurrentThreadOnAForeignThreadAdoptsAPartner) {
  const qz_test::FreePartnersTaken fresh;  // a new partner, not a reused one
  OnForeignThread([] {
    ASSERT_FALSE(QzLightThread::HasPartner());
    const std::int32_t before = Peer::Count(Peer::Registry());
    QzLightThread& current = QzLightThread::CurrentThread();
    EXPECT_TRUE(QzLightThread::HasPartner());
    EXPECT_EQ(&current, Peer::Slot());
    EXPECT_TRUE(Peer::Partner(current));
    EXPECT_NE(Peer::WakeSemaphoreOf(current), nullptr);
    EXPECT_EQ(Peer::Count(Peer::Registry()), before + 1);
    EXPECT_EQ(&QzLightThread::CurrentThread(), &current);  // the same one from now on
  });
}

class RecordingWork : public QzLightThread::Runable {
 public:
  void Run() override {
    mSlotBefore = Peer::Slot();
    mCounts = LiveCounts();
    mCount = Peer::Count(Peer::Registry());
    mInitialized = QzLightThread::InitializePartner();
    mSlotAfter = Peer::Slot();
    mUnchanged = LiveCounts() == mCounts && Peer::Count(Peer::Registry()) == mCount;
  }
  QzLightThread* mSlotBefore = nullptr;
  QzLightThread* mSlotAfter = nullptr;
  LiveCounts mCounts;
  std::int32_t mCount = 0;
  bool mInitialized = false;
  bool mUnchanged = false;
};

TEST_F(PartnerTest, InitializePartnerInAStartedThreadKeepsItsOwnLightThread) {
  RecordingWork work;
  QzLightThread thread(work);
  ASSERT_TRUE(thread.Start());
  thread.WaitDone();
  EXPECT_EQ(work.mSlotBefore, &thread);
  EXPECT_TRUE(work.mInitialized);
  EXPECT_EQ(work.mSlotAfter, &thread);
  EXPECT_TRUE(work.mUnchanged);
}

// --- Adoption failures ----------------------------------------------------------------

struct AdoptionFault {
  const char* mName;
  seam::Fault mFault;
  int mNth;            // which call of that kind fails
  bool mFillRegistry;  // make the registry full first, so that Add must grow it
};

std::ostream& operator<<(std::ostream& out, const AdoptionFault& fault) {
  return out << fault.mName;
}

using AdoptionFails = qz_test::FaultSeamFixture<::testing::TestWithParam<AdoptionFault>>;

TEST_P(AdoptionFails, LeavesTheThreadWithoutPartnerAndNothingBehind) {
  const AdoptionFault fault = GetParam();
  const qz_test::FreePartnersTaken fresh;  // every step of making a partner runs
  PartnerList& registry = Peer::Registry();
  if (fault.mFillRegistry) {
    // Registered objects of no thread; the registry owns them from here on.
    while (Peer::Count(registry) == 0 || Peer::Count(registry) < Peer::Capacity(registry)) {
      PartnerPointer filler(Peer::NewPartnerObject());
      ASSERT_TRUE(registry.Add(0, filler));
    }
  }
  OnForeignThread([&] {
    const std::int32_t count = Peer::Count(registry);
    const std::int32_t capacity = Peer::Capacity(registry);
    const PartnerEntry* const entries = Peer::Storage(registry);
    const LiveCounts counts;
    seam::FailNth(fault.mFault, fault.mNth);
    EXPECT_FALSE(QzLightThread::InitializePartner());
    EXPECT_FALSE(seam::Armed(fault.mFault));  // the failure did happen
    EXPECT_FALSE(QzLightThread::HasPartner());
    EXPECT_EQ(Peer::Slot(), nullptr);
    EXPECT_EQ(Peer::Count(registry), count);
    EXPECT_EQ(Peer::Capacity(registry), capacity);
    EXPECT_EQ(Peer::Storage(registry), entries);
    EXPECT_EQ(LiveCounts(), counts);  // object freed, semaphore closed
    EXPECT_EQ(registry.Find(ThisThreadId()), nullptr);

    // Nothing of the failed attempt stands in the way of the next one.
    EXPECT_TRUE(QzLightThread::InitializePartner());
    EXPECT_NE(Peer::Slot(), nullptr);
    EXPECT_EQ(registry.Find(ThisThreadId()), Peer::Slot());
  });
}

INSTANTIATE_TEST_SUITE_P(Faults, AdoptionFails,
                         ::testing::Values(
                             // InitializePartner allocates the object first, then creates its
                             // semaphore, then (with a full registry) the registry's new storage.
                             AdoptionFault{"ObjectAllocation", seam::Fault::Allocation, 1, false},
                             AdoptionFault{"SemaphoreCreation", seam::Fault::SemaphoreCreate, 1,
                                           false},
                             AdoptionFault{"RegistryGrowth", seam::Fault::Allocation, 2, true}),
                         [](const auto& tested) { return std::string(tested.param.mName); });

TEST_F(PartnerTest, CurrentThreadWhenAdoptionFailsStillReturnsAUsableObject) {
  const qz_test::FreePartnersTaken fresh;  // the adoption makes a semaphore
  OnForeignThread([] {
    seam::FailNth(seam::Fault::SemaphoreCreate, 1);
    QzLightThread& fallback = QzLightThread::CurrentThread();
    EXPECT_FALSE(QzLightThread::HasPartner());
    EXPECT_TRUE(Peer::Partner(fallback));
    EXPECT_EQ(Peer::Registry().Find(ThisThreadId()), nullptr);
    // Once adoption can succeed the thread gets a partner of its own.
    QzLightThread& current = QzLightThread::CurrentThread();
    EXPECT_TRUE(QzLightThread::HasPartner());
    EXPECT_NE(&current, &fallback);
    EXPECT_EQ(&current, Peer::Slot());
  });
}

// --- The registry -----------------------------------------------------------------------

TEST_F(PartnerTest, AddGrowsTheStorageByDoublingAndKeepsRegistrationOrder) {
  ASSERT_TRUE(QzLightThread::InitializePartner());  // before counting: starting needs it
  const LiveCounts counts;
  {
    PartnerList list;
    EXPECT_EQ(Peer::Capacity(list), 0);
    EXPECT_EQ(Peer::Count(list), 0);
    const std::int32_t expectedCapacity[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    std::vector<QzLightThread*> objects;
    for (std::int32_t i = 0; i < 9; ++i) {
      objects.push_back(Peer::NewObjectWithSemaphore());
      ASSERT_NE(objects.back(), nullptr);
      PartnerPointer partner(objects.back());
      ASSERT_TRUE(list.Add(static_cast<unsigned long>(100 + i), partner));
      EXPECT_FALSE(partner.mOwns);  // the registry owns it now
      EXPECT_EQ(partner.mObject, objects.back());
      EXPECT_EQ(Peer::Count(list), i + 1);
      EXPECT_EQ(Peer::Capacity(list), expectedCapacity[i]) << "after " << i + 1 << " entries";
    }
    for (std::int32_t i = 0; i < 9; ++i) {
      const PartnerEntry& entry = Peer::Entry(list, i);
      EXPECT_TRUE(entry.mOwns);
      EXPECT_EQ(entry.mObject, objects[static_cast<std::size_t>(i)]);
      EXPECT_EQ(entry.mThreadId, static_cast<std::uint32_t>(100 + i));
    }
  }
  // Destroying the list deleted every object and closed every semaphore.
  EXPECT_EQ(LiveCounts(), counts);
}

TEST_F(PartnerTest, FindReturnsTheLatestEntryOfAnIdentifier) {
  PartnerList list;
  EXPECT_EQ(list.Find(7), nullptr);
  QzLightThread* const older = Peer::NewPartnerObject();
  QzLightThread* const other = Peer::NewPartnerObject();
  QzLightThread* const newer = Peer::NewPartnerObject();
  const std::pair<unsigned long, QzLightThread*> registrations[] = {
      {7, older}, {8, other}, {7, newer}};
  for (const auto& [id, object] : registrations) {
    PartnerPointer partner(object);
    ASSERT_TRUE(list.Add(id, partner));
  }
  // A thread id reused after its thread ended: the newer partner wins.
  EXPECT_EQ(list.Find(7), newer);
  EXPECT_EQ(list.Find(8), other);
  EXPECT_EQ(list.Find(9), nullptr);
}

TEST_F(PartnerTest, ReserveMovesTheEntriesOrChangesNothingWhenStorageIsRefused) {
  PartnerList list;
  std::vector<QzLightThread*> objects;
  for (unsigned long id = 1; id <= 3; ++id) {
    objects.push_back(Peer::NewPartnerObject());
    PartnerPointer partner(objects.back());
    ASSERT_TRUE(list.Add(id, partner));
  }
  ASSERT_EQ(Peer::Capacity(list), 4);
  const PartnerEntry* const storage = Peer::Storage(list);
  {
    seam::ScopedFault fault(seam::Fault::Allocation, 1);
    EXPECT_FALSE(list.Reserve(32));
  }
  EXPECT_EQ(Peer::Capacity(list), 4);
  EXPECT_EQ(Peer::Count(list), 3);
  EXPECT_EQ(Peer::Storage(list), storage);

  ASSERT_TRUE(list.Reserve(32));
  EXPECT_EQ(Peer::Capacity(list), 32);
  ASSERT_EQ(Peer::Count(list), 3);
  for (std::int32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(Peer::Entry(list, i).mOwns);
    EXPECT_EQ(Peer::Entry(list, i).mObject, objects[static_cast<std::size_t>(i)]);
    EXPECT_EQ(Peer::Entry(list, i).mThreadId, static_cast<std::uint32_t>(i + 1));
  }
}

TEST_F(PartnerTest, AddThatCannotGrowDeletesTheObjectAndLeavesTheListAsItWas) {
  PartnerList list;
  for (unsigned long id = 1; id <= 2; ++id) {
    PartnerPointer partner(Peer::NewPartnerObject());
    ASSERT_TRUE(list.Add(id, partner));
  }
  ASSERT_EQ(Peer::Capacity(list), 2);  // full: the next Add must grow
  const PartnerEntry* const storage = Peer::Storage(list);
  QzLightThread* const object = Peer::NewObjectWithSemaphore();
  ASSERT_NE(object, nullptr);
  const LiveCounts before;
  PartnerPointer partner(object);
  {
    seam::ScopedFault fault(seam::Fault::Allocation, 1);
    EXPECT_FALSE(list.Add(3, partner));
  }
  EXPECT_FALSE(partner.mOwns);  // taken out even though it was not stored
  EXPECT_EQ(seam::LiveSemaphores(), before.mSemaphores - 1);
  EXPECT_EQ(seam::LiveAllocations(), before.mAllocations - 1);
  EXPECT_EQ(Peer::Count(list), 2);
  EXPECT_EQ(Peer::Capacity(list), 2);
  EXPECT_EQ(Peer::Storage(list), storage);
  EXPECT_EQ(list.Find(3), nullptr);
}

// --- The owning pointer ---------------------------------------------------------------

TEST_F(PartnerTest, PartnerPointerCopyMovesOwnershipAndOnlyTheOwnerDeletes) {
  ASSERT_TRUE(QzLightThread::InitializePartner());  // before counting: starting needs it
  const LiveCounts counts;
  {
    PartnerPointer empty;
    EXPECT_FALSE(empty.mOwns);
    EXPECT_EQ(empty.mObject, nullptr);
    PartnerPointer none(nullptr);
    EXPECT_FALSE(none.mOwns);
  }
  QzLightThread* const object = Peer::NewObjectWithSemaphore();
  ASSERT_NE(object, nullptr);
  {
    PartnerPointer first(object);
    EXPECT_TRUE(first.mOwns);
    EXPECT_EQ(first.mObject, object);
    {
      PartnerPointer second(first);
      EXPECT_TRUE(second.mOwns);
      EXPECT_EQ(second.mObject, object);
      EXPECT_FALSE(first.mOwns);
      EXPECT_EQ(first.mObject, object);  // still names it, readable
      EXPECT_NE(Peer::WakeSemaphoreOf(*first.mObject), nullptr);
      {
        PartnerEntry entry(second, 42);  // an entry takes it the same way
        EXPECT_TRUE(entry.mOwns);
        EXPECT_FALSE(second.mOwns);
        PartnerEntry copy(entry);
        EXPECT_TRUE(copy.mOwns);
        EXPECT_FALSE(entry.mOwns);
        EXPECT_EQ(copy.mThreadId, 42U);
        EXPECT_EQ(copy.mObject, object);
        EXPECT_NE(LiveCounts(), counts);  // the owner has not gone yet
      }
      // The last owner, `copy`, deleted the object with its semaphore.
      EXPECT_EQ(LiveCounts(), counts);
    }
  }
  EXPECT_EQ(LiveCounts(), counts);  // and no former owner deleted it again
}

}  // namespace
