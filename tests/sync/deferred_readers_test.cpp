// SPDX-License-Identifier: Apache-2.0
// ReadWriteLock's deferred readers: readers of a lock that readers hold
// together record their shares in the process-wide slots instead of the
// lock's word; a writer marks the word, moves the recorded shares into the
// count and waits for them. The contract is the same as without them: no
// writer preference, a reader's further share beside a waiting writer,
// shares given back by any thread, an unbalanced PutReader ignored, the try
// and timed forms. The handshake's two orders are forced at the testing
// library's stops: a reader that recorded before a writer's mark keeps the
// share the writer moved, and one that records after the writer swept
// withdraws its record and waits.
#include "sync/deferred_readers.h"

#include <gtest/gtest.h>
#include <qzthread/sync/read_write_lock.h>

#include <cstdint>

#include "support/held_at_stop.h"
#include "support/latch.h"
#include "support/sync_names.h"
#include "support/sync_peer.h"
#include "support/taken_elsewhere.h"
#include "support/wait_until.h"

namespace {

using namespace qz_test::sync_names;
using qz::platform::seam::Stop;
using qz_test::FreeElsewhere;
using qz_test::HeldAtStop;
using qz_test::Latch;

// kMeetingsToDefer shares taken in the word, each beside another, by the
// calling thread; then all given back: from now on the lock's readers defer
// (until a writer marks it), the calling thread's too.
void MeetReaders(ReadWriteLock& lock) {
  lock.GetReader();
  for (std::uint32_t i = 0; i < qz::sync::kMeetingsToDefer; ++i) {
    lock.GetReader();
    lock.PutReader();
  }
  lock.PutReader();
  ASSERT_TRUE(Peer::Deferring(lock));
  ASSERT_EQ(Peer::Readers(lock), 0);
}

// One share taken and given back on a thread's first use of the lock: a
// thread tries its slot only for the lock whose readers it last saw
// deferring, which its first share of the lock, taken in the word, shows it.
void SeeDeferring(ReadWriteLock& lock) {
  lock.GetReader();
  lock.PutReader();
}

void ExpectFree(ReadWriteLock& lock) {
  EXPECT_EQ(Peer::CountedReaders(lock), 0);
  EXPECT_EQ(Peer::DeferredReaders(lock), 0u);
  EXPECT_FALSE(Peer::Writer(lock));
  EXPECT_EQ(Peer::MarkedWriters(lock), 0u);
  EXPECT_EQ(Peer::WaiterCount(lock), 0u);
}

// A reader on a thread of its own that sees the lock (SeeDeferring), takes
// one share by `take` and holds it until Release, then gives it back (unless
// told to keep it).
class Reader {
 public:
  template <typename Take>
  Reader(ReadWriteLock& lock, Take take)
      : mThread([this, &lock, take] {
          SeeDeferring(lock);
          take(lock);
          mTaken.count_down();
          mRelease.wait();
          if (mGive) lock.PutReader();
        }) {}
  explicit Reader(ReadWriteLock& lock) : Reader(lock, [](ReadWriteLock& l) { l.GetReader(); }) {}
  ~Reader() { Release(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void WaitTaken() { mTaken.wait(); }
  // Lets the thread give its share back (or, with give false, end keeping
  // it) and waits for its end.
  void Release(bool give = true) {
    if (mReleased) return;
    mReleased = true;
    mGive = give;
    mRelease.count_down();
    mThread.Join();
  }
  PartnerThread& Thread() { return mThread; }

 private:
  Latch mTaken{1};
  Latch mRelease{1};
  bool mGive = true;
  bool mReleased = false;
  PartnerThread mThread;  // last: the fields above exist before its body runs
};

// --- Which shares are deferred ------------------------------------------------------------------

// A reader alone keeps its share in the word, however often it comes; so do
// readers that meet fewer than kMeetingsToDefer times in a row between
// writers they see. A thread that has met that many lets the next readers defer; its
// own next share goes to its slot, and the one after, its slot being taken,
// to the word.
TEST(DeferredReadersTest, OnlyReadersThatMeetOftenLetTheNextOnesDefer) {
  ReadWriteLock lock;
  for (int i = 0; i < 3; ++i) {
    lock.GetReader();
    EXPECT_EQ(Peer::CountedReaders(lock), 1);
    lock.PutReader();
  }
  EXPECT_FALSE(Peer::Deferring(lock));

  lock.GetReader();
  for (std::uint32_t i = 0; i + 1 < qz::sync::kMeetingsToDefer; ++i) {
    lock.GetReader();
    lock.PutReader();
  }
  {
    // A share taken beside a waiting writer: the meetings start again.
    PartnerThread writer([&] {
      lock.GetWriter();
      lock.PutWriter();
    });
    ASSERT_TRUE(WaitUntilWaiting(lock, writer));
    lock.GetReader();
    lock.PutReader();
    lock.PutReader();
    ASSERT_TRUE(WaitUntilDone(writer));
  }
  lock.GetReader();
  for (std::uint32_t i = 0; i + 1 < qz::sync::kMeetingsToDefer; ++i) {
    lock.GetReader();
    lock.PutReader();
  }
  EXPECT_FALSE(Peer::Deferring(lock));
  lock.GetReader();
  EXPECT_TRUE(Peer::Deferring(lock));
  EXPECT_EQ(Peer::CountedReaders(lock), 2);
  {
    Reader other(lock);
    other.WaitTaken();
    EXPECT_EQ(Peer::DeferredReaders(lock), 1u);
    EXPECT_EQ(Peer::CountedReaders(lock), 2);
    lock.GetReader();
    EXPECT_EQ(Peer::DeferredReaders(lock), 2u);
    lock.GetReader();
    EXPECT_EQ(Peer::DeferredReaders(lock), 2u);
    EXPECT_EQ(Peer::CountedReaders(lock), 3);
    lock.PutReader();
    lock.PutReader();
  }
  lock.PutReader();
  lock.PutReader();
  ExpectFree(lock);
}

// --- Writers and deferred shares ---------------------------------------------------------------

// A writer moves the deferred share into the count and waits for it; a
// newcomer is still let in (no writer preference), in the word; the last
// PutReader, of the moved share, wakes the writer.
TEST(DeferredReadersTest, WriterMovesTheDeferredSharesAndWaitsForThem) {
  ReadWriteLock lock;
  MeetReaders(lock);
  Reader deferred(lock);
  deferred.WaitTaken();
  ASSERT_EQ(Peer::DeferredReaders(lock), 1u);

  PartnerThread writer([&] {
    lock.GetWriter();
    lock.PutWriter();
  });
  ASSERT_TRUE(WaitUntilWaiting(lock, writer));
  EXPECT_EQ(Peer::DeferredReaders(lock), 0u);
  EXPECT_EQ(Peer::CountedReaders(lock), 1);
  EXPECT_FALSE(Peer::Deferring(lock));
  EXPECT_EQ(Peer::MarkedWriters(lock), 1u);

  {
    Reader newcomer(lock);
    newcomer.WaitTaken();
    EXPECT_EQ(Peer::CountedReaders(lock), 2);
    EXPECT_EQ(Peer::DeferredReaders(lock), 0u);
  }
  EXPECT_TRUE(Peer::IsWaiting(lock, writer.Self()));
  deferred.Release();
  ASSERT_TRUE(WaitUntilDone(writer));
  ExpectFree(lock);
}

// A reader that holds a deferred share takes another at once while a writer
// waits: no deadlock of a recursive reader behind a marked writer.
TEST(DeferredReadersTest, ReaderWithADeferredShareTakesAnotherWhileAWriterWaits) {
  ReadWriteLock lock;
  MeetReaders(lock);
  Latch writerWaits(1);
  Latch secondTaken(1);
  PartnerThread reader([&] {
    SeeDeferring(lock);
    lock.GetReader();
    writerWaits.wait();
    lock.GetReader();
    secondTaken.count_down();
    lock.PutReader();
    lock.PutReader();
  });
  ASSERT_TRUE(qz_test::WaitUntil([&] { return Peer::DeferredReaders(lock) == 1u; }));
  PartnerThread writer([&] {
    lock.GetWriter();
    lock.PutWriter();
  });
  ASSERT_TRUE(WaitUntilWaiting(lock, writer));
  writerWaits.count_down();
  secondTaken.wait();
  ASSERT_TRUE(WaitUntilDone(writer));
  ASSERT_TRUE(WaitUntilDone(reader));
  ExpectFree(lock);
}

// The try and timed writers see deferred shares as shares: a TryGetWriter
// fails and a GetWriterFor runs out, each leaving the moved share in the count
// and no mark of its own, so readers may defer again once they meet.
TEST(DeferredReadersTest, TryAndTimedWritersSeeDeferredShares) {
  struct Case {
    const char* mName;
    bool (*mAttempt)(ReadWriteLock&);
  };
  const Case cases[] = {
      {"TryGetWriter", [](ReadWriteLock& l) { return l.TryGetWriter(); }},
      {"try_lock", [](ReadWriteLock& l) { return l.try_lock(); }},
      {"GetWriterFor", [](ReadWriteLock& l) { return l.GetWriterFor(0.005); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mName);
    ReadWriteLock lock;
    MeetReaders(lock);
    Reader deferred(lock);
    deferred.WaitTaken();
    ASSERT_EQ(Peer::DeferredReaders(lock), 1u);
    EXPECT_FALSE(c.mAttempt(lock));
    EXPECT_EQ(Peer::CountedReaders(lock), 1);
    EXPECT_EQ(Peer::DeferredReaders(lock), 0u);
    EXPECT_EQ(Peer::MarkedWriters(lock), 0u);
    EXPECT_FALSE(Peer::Writer(lock));
    deferred.Release();
    ExpectFree(lock);
    MeetReaders(lock);
    EXPECT_TRUE(c.mAttempt(lock));
    lock.PutWriter();
    ExpectFree(lock);
  }
}

// --- Shares are counted, not owned ------------------------------------------------------------

// A share deferred by a thread that has ended is given back by another
// thread's PutReader, which finds it in that thread's slot; a PutReader
// after that, with no share out, is ignored.
TEST(DeferredReadersTest, AnotherThreadsPutReaderGivesBackADeferredShare) {
  ReadWriteLock lock;
  MeetReaders(lock);
  {
    Reader ender(lock);
    ender.WaitTaken();
    ender.Release(false);
  }
  ASSERT_EQ(Peer::DeferredReaders(lock), 1u);
  ASSERT_EQ(Peer::CountedReaders(lock), 0);
  lock.PutReader();
  EXPECT_EQ(Peer::Readers(lock), 0);
  EXPECT_TRUE(FreeElsewhere(lock));
#if !defined(QZ_CHECKED)
  // Unbalanced: nothing is out anywhere.
  MeetReaders(lock);
  lock.PutReader();
  EXPECT_EQ(Peer::Readers(lock), 0);
  Reader after(lock);
  after.WaitTaken();
  EXPECT_EQ(Peer::Readers(lock), 1);
  EXPECT_FALSE(FreeElsewhere(lock));
  after.Release();
  EXPECT_TRUE(FreeElsewhere(lock));
#endif
  ExpectFree(lock);
}

// --- The handshake's two orders ----------------------------------------------------------------

// A reader that recorded its share before the writer's mark: the writer's
// move takes the share into the count, and the reader, re-checking, finds
// its record gone and keeps the moved share (no writer is in).
TEST(DeferredReadersTest, ReaderThatRecordedBeforeTheMarkKeepsTheMovedShare) {
  ReadWriteLock lock;
  MeetReaders(lock);
  HeldAtStop recorded(Stop::DeferredReaderRecorded);
  Reader reader(lock);
  ASSERT_TRUE(recorded.WaitUntilHeld());
  EXPECT_EQ(Peer::DeferredReaders(lock), 1u);
  EXPECT_FALSE(lock.TryGetWriter());
  EXPECT_EQ(Peer::DeferredReaders(lock), 0u);
  EXPECT_EQ(Peer::CountedReaders(lock), 1);
  recorded.Release();
  reader.WaitTaken();
  EXPECT_EQ(Peer::CountedReaders(lock), 1);
  EXPECT_FALSE(FreeElsewhere(lock));
  reader.Release();
  ExpectFree(lock);
}

// A reader that records its share after a writer has marked, swept and taken
// the lock: its re-check sees the mark, it withdraws the record and waits for
// the writer like any reader.
TEST(DeferredReadersTest, ReaderThatRecordsAfterTheSweepWithdrawsAndWaits) {
  ReadWriteLock lock;
  MeetReaders(lock);
  HeldAtStop records(Stop::DeferredReaderRecords);
  Reader reader(lock);
  ASSERT_TRUE(records.WaitUntilHeld());
  lock.GetWriter();
  EXPECT_TRUE(Peer::Writer(lock));
  records.Release();
  ASSERT_TRUE(WaitUntilWaiting(lock, reader.Thread()));
  EXPECT_EQ(Peer::DeferredReaders(lock), 0u);
  lock.PutWriter();
  reader.WaitTaken();
  EXPECT_EQ(Peer::CountedReaders(lock), 1);
  reader.Release();
  ExpectFree(lock);
}

}  // namespace
