// SPDX-License-Identifier: Apache-2.0
// Internal header, not installed.
//
// The partner registry: owning pointers to partner objects, the entries that
// pair them with their thread's identifier, and the process-wide list that
// owns every partner until the module is unloaded. QzLightThread reaches the
// one list through GetPartnerList; nothing here is part of the library's
// public interface.
#pragma once

#include <qzthread/lightthread/light_thread.h>

#include <cstdint>

#include "platform/test_hooks.h"

// PartnerPointer: owns one partner object. Copying transfers ownership, as an
// owning pointer of this registry's design always did: the copy takes the
// object and the ownership, and the source keeps naming the object without
// owning it. Only a non-const source can be copied from, so no copy can ever
// duplicate ownership; copying a const PartnerPointer does not compile.
class QZ_TEST_HOOK QzLightThread::PartnerPointer {
 public:
  // Takes a newly allocated object (null is allowed and owns nothing).
  explicit PartnerPointer(QzLightThread* object = nullptr) noexcept
      : mOwns(object != nullptr), mObject(object) {}
  PartnerPointer(PartnerPointer& source) noexcept : mOwns(source.mOwns), mObject(source.mObject) {
    source.mOwns = false;
  }
  PartnerPointer(const PartnerPointer&) = delete;
  PartnerPointer& operator=(const PartnerPointer&) = delete;
  // Deletes the object, through the virtual destructor, if this pointer owns it.
  virtual ~PartnerPointer();

  bool mOwns;
  QzLightThread* mObject;
};

// PartnerEntry: a registered partner and the identifier of its thread.
// Copying and destruction follow PartnerPointer's rules.
class QZ_TEST_HOOK QzLightThread::PartnerEntry : public PartnerPointer {
 public:
  PartnerEntry(PartnerPointer& partner, std::uint32_t threadId) noexcept
      : PartnerPointer(partner), mThreadId(threadId) {}
  PartnerEntry(PartnerEntry& source) noexcept
      : PartnerPointer(source), mThreadId(source.mThreadId) {}
  PartnerEntry(const PartnerEntry&) = delete;
  PartnerEntry& operator=(const PartnerEntry&) = delete;
  ~PartnerEntry() override = default;

  std::uint32_t mThreadId;
};

// PartnerList: the registry. Entries are appended in registration order and
// never removed while the list lives; the storage, from the platform
// allocator, doubles when full (capacity 0, 1, 2, 4, 8, ...). A partner whose
// thread has ended is released: its entry stays, marked free (thread
// identifier kFreeThreadId), and Reuse gives the partner, wake semaphore and
// all, to the next thread that adopts one, so the list grows only to the
// largest number of adopted threads alive at once. Add, Reuse, Release and
// Find hold mLock for their whole run and take no other lock. The destructor
// runs at module unload without the lock and deletes every partner.
// Copying is refused: the list owns its partners.
class QZ_TEST_HOOK QzLightThread::PartnerList {
 public:
  PartnerList() noexcept = default;
  ~PartnerList() = default;
  PartnerList(const PartnerList&) = delete;
  PartnerList& operator=(const PartnerList&) = delete;

  // Appends an entry that takes the object out of `partner` (always, success
  // or not). Returns: true when stored; false when the storage could not grow,
  // in which case the object has been deleted.
  bool Add(unsigned long threadId, PartnerPointer& partner);
  // Moves the entries into new storage of `capacity` entries. Returns false,
  // changing nothing, when the storage cannot be allocated or `capacity` is
  // not above zero or is below the number of entries.
  bool Reserve(int capacity);
  // The object of the last entry registered for `threadId`, or null.
  QzLightThread* Find(unsigned long threadId);
  // A released partner, now registered for `threadId`, or null when none is
  // free.
  QzLightThread* Reuse(unsigned long threadId);
  // Marks the entry of `object` free, for Reuse. An object that is not in
  // the list, or is free already, changes nothing.
  void Release(const QzLightThread* object);

  // The thread identifier of a free entry: no thread has it (Linux thread
  // ids stay below the kernel's limit of 2^22; Windows ones are multiples of 4).
  static constexpr std::uint32_t kFreeThreadId = 0xFFFFFFFFu;
  // The thread identifier of an abandoned entry, in a forked child: its
  // thread was one of the parent's, which the child does not have. Its
  // partner is never given out again, since it may sit on a monitor's waiter
  // stack (its thread may have been inside a wait at the fork); it is deleted
  // with the registry. Like kFreeThreadId, no thread has it.
  static constexpr std::uint32_t kAbandonedThreadId = 0xFFFFFFFEu;

  // The library's fork procedures (platform::WatchForks), registered as the
  // library is loaded (light_thread.cpp). Before a fork, PrepareFork takes
  // the library's process-wide locks on the forking thread, always in this
  // order, so that no other thread is inside one at the fork:
  //   1. this registry's lock (the registry is built first if it is not yet,
  //      so that no thread is half way through building it either);
  //   2. in the checked variant, the holder table's shards, in index order
  //      (checked/contract.h).
  // No thread ever holds one of them while it takes another, so the order
  // cannot deadlock with them. After the fork, ParentAfterFork gives them
  // back in the reverse order. ChildAfterFork first forgets what belonged to
  // the threads that the child does not have (their claims on the locks,
  // their entries here, which become abandoned, and in the checked variant
  // their records in the holder table), keeps the forking thread's own
  // partner registered under its new thread identifier, and then gives the
  // locks back.
  static void PrepareFork() noexcept;
  static void ParentAfterFork() noexcept;
  static void ChildAfterFork() noexcept;

 private:
  friend class ::LightThreadTestPeer;

  // The fork procedures' steps on this list. ResetInChild marks every entry
  // abandoned that is neither free nor `kept`'s, registers `kept` (the forking
  // thread's partner, or null) under `keptThreadId`, and resets the lock,
  // which the caller holds, for the child's threads (see
  // platform::RecursiveLockResetInChild).
  void LockForFork() noexcept;
  void UnlockAfterFork() noexcept;
  void ResetInChild(const QzLightThread* kept, std::uint32_t keptThreadId) noexcept;
  // Registered at load: the fork procedures (see PrepareFork).
  static const bool sForksWatched;

  // The growable entry array. Its storage holds mCapacity entries, of which
  // indices 0 to mCount - 1 are in use; null while mCapacity is 0. A test hook
  // like the list around it: a nested class does not take the export from
  // its enclosing class on Windows, and the tests build lists of their own.
  class QZ_TEST_HOOK EntryArray {
   public:
    EntryArray() noexcept = default;
    EntryArray(const EntryArray&) = delete;
    EntryArray& operator=(const EntryArray&) = delete;
    // Destroys the entries in index order, then frees the storage.
    virtual ~EntryArray();

    std::int32_t mCapacity = 0;
    std::int32_t mCount = 0;
    PartnerEntry* mEntries = nullptr;
  };

  CriticalSection mLock;
  EntryArray mArray;
  std::int32_t mFreeCount = 0;  // entries marked free
};
