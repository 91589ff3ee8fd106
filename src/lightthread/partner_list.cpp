// SPDX-License-Identifier: Apache-2.0
// The partner registry: owning pointers, entries and the process-wide list.
#include "lightthread/partner_list.h"

#include <limits>
#include <new>

#include "checked/contract.h"
#include "platform/platform.h"

namespace platform = qz::platform;

QzLightThread::PartnerPointer::~PartnerPointer() {
  if (mOwns && mObject != nullptr) delete mObject;
}

QzLightThread::PartnerList::EntryArray::~EntryArray() {
  for (std::int32_t i = 0; i < mCount; ++i) mEntries[i].~PartnerEntry();
  platform::Free(mEntries);
}

bool QzLightThread::PartnerList::Add(unsigned long threadId, PartnerPointer& partner) {
  qz::checked::InnerHold guard(mLock);
  // The identifier is a 32-bit value by contract; the platform layer never
  // hands out a wider one, so the conversion loses nothing.
  PartnerEntry entry(partner, static_cast<std::uint32_t>(threadId));
  bool stored = false;
  if (mArray.mCount < mArray.mCapacity ||
      (mArray.mCount <= std::numeric_limits<std::int32_t>::max() / 2 &&
       Reserve(mArray.mCount == 0 ? 1 : 2 * mArray.mCount))) {
    new (&mArray.mEntries[mArray.mCount]) PartnerEntry(entry);
    ++mArray.mCount;
    stored = true;
  }
  // If the entry was not stored it still owns the object, and deletes it here,
  // under mLock; that destroys the object's own monitor without entering it.
  return stored;
}

bool QzLightThread::PartnerList::Reserve(int capacity) {
  if (capacity <= 0 || capacity < mArray.mCount) return false;
  auto* block = static_cast<PartnerEntry*>(
      platform::Allocate(static_cast<std::size_t>(capacity) * sizeof(PartnerEntry)));
  if (block == nullptr) return false;
  for (std::int32_t i = 0; i < mArray.mCount; ++i) {
    new (&block[i]) PartnerEntry(mArray.mEntries[i]);  // moves the ownership
    mArray.mEntries[i].~PartnerEntry();                // owns nothing any more
  }
  platform::Free(mArray.mEntries);
  mArray.mCapacity = capacity;
  mArray.mEntries = block;
  return true;
}

QzLightThread* QzLightThread::PartnerList::Find(unsigned long threadId) {
  qz::checked::InnerHold guard(mLock);
  QzLightThread* found = nullptr;
  for (std::int32_t i = 0; i < mArray.mCount; ++i) {
    if (mArray.mEntries[i].mThreadId == threadId) found = mArray.mEntries[i].mObject;
  }
  return found;
}

QzLightThread* QzLightThread::PartnerList::Reuse(unsigned long threadId) {
  qz::checked::InnerHold guard(mLock);
  if (mFreeCount == 0) return nullptr;
  // The newest free entry first: its partner's memory was touched last.
  for (std::int32_t i = mArray.mCount - 1; i >= 0; --i) {
    PartnerEntry& entry = mArray.mEntries[i];
    if (entry.mThreadId == kFreeThreadId) {
      entry.mThreadId = static_cast<std::uint32_t>(threadId);
      --mFreeCount;
      return entry.mObject;
    }
  }
  return nullptr;
}

void QzLightThread::PartnerList::Release(const QzLightThread* object) {
  qz::checked::InnerHold guard(mLock);
  for (std::int32_t i = mArray.mCount - 1; i >= 0; --i) {
    PartnerEntry& entry = mArray.mEntries[i];
    if (entry.mObject == object) {
      if (entry.mThreadId != kFreeThreadId) {
        entry.mThreadId = kFreeThreadId;
        ++mFreeCount;
      }
      return;
    }
  }
}

// The registry's lock is taken and given back in the platform layer directly:
// the steps run inside fork(), where nothing else of the library may run.
void QzLightThread::PartnerList::LockForFork() noexcept {
  platform::RecursiveLockEnter(mLock.mSection);
}

void QzLightThread::PartnerList::UnlockAfterFork() noexcept {
  platform::RecursiveLockLeave(mLock.mSection);
}

void QzLightThread::PartnerList::ResetInChild(const QzLightThread* kept,
                                              std::uint32_t keptThreadId) noexcept {
  for (std::int32_t i = 0; i < mArray.mCount; ++i) {
    PartnerEntry& entry = mArray.mEntries[i];
    if (entry.mObject == kept) {
      entry.mThreadId = keptThreadId;
    } else if (entry.mThreadId != kFreeThreadId) {
      entry.mThreadId = kAbandonedThreadId;
    }
  }
  platform::RecursiveLockResetInChild(mLock.mSection);
  platform::RecursiveLockLeave(mLock.mSection);
}
