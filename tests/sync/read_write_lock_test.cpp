// SPDX-License-Identifier: Apache-2.0
// ReadWriteLock: shared reading, exclusive writing, no writer preference, which
// Put wakes whom and in what order, misuse that must leave exclusion intact,
// and readers and writers together under contention.
#include <gtest/gtest.h>
#include <qzthread/sync/read_write_lock.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/copy_and_move.h"
#include "support/monitor_peer.h"
#include "support/sync_names.h"
#include "support/sync_peer.h"
#include "support/wait_until.h"

namespace {

using namespace qz_test::sync_names;

static_assert(!qz_test::kCopyable<ReadWriteLock>, "a read-write lock cannot be copied");
static_assert(!qz_test::kMovable<ReadWriteLock>, "a read-write lock cannot be moved");

// The bodies of threads that take `lock` once, to write or to read, and give
// it straight back.
auto WritesOnce(ReadWriteLock& lock) {
  return [&lock] {
    lock.GetWriter();
    lock.PutWriter();
  };
}
auto ReadsOnce(ReadWriteLock& lock) {
  return [&lock] {
    lock.GetReader();
    lock.PutReader();
  };
}

void ExpectFree(ReadWriteLock& lock) {
  EXPECT_EQ(Peer::Readers(lock), 0);
  EXPECT_FALSE(Peer::Writer(lock));
  EXPECT_EQ(Peer::WaiterCount(lock), 0u);
}

// --- Taking the lock without waiting -------------------------------------------------------

TEST(ReadWriteLockTest, NewLockGrantsAReaderAndAWriterAtOnce) {
  ReadWriteLock lock;
  ExpectFree(lock);
  lock.GetReader();
  EXPECT_EQ(Peer::Readers(lock), 1);
  lock.PutReader();
  ExpectFree(lock);
  lock.GetWriter();
  EXPECT_TRUE(Peer::Writer(lock));
  EXPECT_EQ(Peer::Readers(lock), 0);
  lock.PutWriter();
  ExpectFree(lock);
}

TEST(ReadWriteLockTest, ThreeReadersHoldSharesAtOnce) {
  ReadWriteLock lock;
  std::array<std::unique_ptr<PartnerThread>, 3> readers;
  for (auto& reader : readers) {
    reader = std::make_unique<PartnerThread>([&] { lock.GetReader(); });
    ASSERT_TRUE(WaitUntilDone(*reader));
  }
  EXPECT_EQ(Peer::Readers(lock), 3);
  // A share taken by one thread may be given back by another.
  for (int i = 0; i < 3; ++i) lock.PutReader();
  ExpectFree(lock);
}

// --- Writers wait for every share ------------------------------------------------------------

// One reader holds a share and a writer waits: a newcomer's GetReader still
// returns at once (no writer preference), the first PutReader leaves the
// writer asleep, and the last one wakes it.
TEST(ReadWriteLockTest, WriterWaitsForTheLastShareWhileReadersStillGetIn) {
  ReadWriteLock lock;
  lock.GetReader();
  PartnerThread writer(WritesOnce(lock));
  ASSERT_TRUE(WaitUntilWaiting(lock, writer));

  PartnerThread newcomer([&] { lock.GetReader(); });
  ASSERT_TRUE(WaitUntilDone(newcomer));
  EXPECT_EQ(Peer::Readers(lock), 2);

  {
    // Held across the PutReader, so a wrongly woken writer could not be back
    // on the stack before we look: a wake pops it within PutReader itself.
    const qz_test::TriedHold hold(Peer::MonitorOf(lock));
    lock.PutReader();
    EXPECT_TRUE(Peer::IsWaiting(lock, writer.Self()));
    EXPECT_EQ(Peer::Readers(lock), 1);
  }
  std::thread([&] { lock.PutReader(); }).join();
  ASSERT_TRUE(WaitUntilDone(writer));
  ExpectFree(lock);
}

// A reader's further GetReader returns at once, also while a writer waits.
TEST(ReadWriteLockTest, ReaderTakesASecondShareWhileAWriterWaits) {
  ReadWriteLock lock;
  lock.GetReader();
  PartnerThread writer(WritesOnce(lock));
  ASSERT_TRUE(WaitUntilWaiting(lock, writer));
  lock.GetReader();
  EXPECT_EQ(Peer::Readers(lock), 2);
  EXPECT_TRUE(Peer::IsWaiting(lock, writer.Self()));
  lock.PutReader();
  lock.PutReader();
  ASSERT_TRUE(WaitUntilDone(writer));
  ExpectFree(lock);
}

// Two writers wait on a read-held lock, W1 first. The last share wakes W2
// alone, which takes the lock; W1 goes on waiting until W2's PutWriter.
TEST(ReadWriteLockTest, LastShareWakesTheNewestWriterAlone) {
  ReadWriteLock lock;
  lock.GetReader();
  std::atomic<bool> w2Inside{false};
  std::atomic<bool> w2MayLeave{false};
  PartnerThread w1(WritesOnce(lock));
  ASSERT_TRUE(WaitUntilWaiting(lock, w1));
  PartnerThread w2([&] {
    lock.GetWriter();
    w2Inside.store(true);
    static_cast<void>(WaitUntil([&] { return w2MayLeave.load(); }));
    lock.PutWriter();
  });
  ASSERT_TRUE(WaitUntilWaiting(lock, w2));

  {
    const qz_test::TriedHold hold(Peer::MonitorOf(lock));
    lock.PutReader();
    EXPECT_EQ(MonitorTestPeer::Waiters(Peer::MonitorOf(lock)),
              (std::vector<QzLightThread*>{const_cast<QzLightThread*>(w1.Self())}))
        << "only the newest writer is woken";
  }
  ASSERT_TRUE(WaitUntil([&] { return w2Inside.load(); }));
  EXPECT_TRUE(Peer::Writer(lock));
  EXPECT_TRUE(Peer::IsWaiting(lock, w1.Self()));
  EXPECT_EQ(Peer::WaiterCount(lock), 1u);

  w2MayLeave.store(true);
  ASSERT_TRUE(WaitUntilDone(w2));
  ASSERT_TRUE(WaitUntilDone(w1));
  ExpectFree(lock);
}

// A writer holds the lock while two readers and a writer wait. PutWriter
// wakes all three; then either both readers hold shares and the writer waits
// again, or the writer holds the lock and both readers wait again.
TEST(ReadWriteLockTest, PutWriterWakesEveryWaiterAndEachTakesWhatItMay) {
  ReadWriteLock lock;
  lock.GetWriter();
  std::atomic<bool> release{false};
  auto holdUntilReleased = [&] { static_cast<void>(WaitUntil([&] { return release.load(); })); };
  PartnerThread r1([&] {
    lock.GetReader();
    holdUntilReleased();
    lock.PutReader();
  });
  ASSERT_TRUE(WaitUntilWaiting(lock, r1));
  PartnerThread r2([&] {
    lock.GetReader();
    holdUntilReleased();
    lock.PutReader();
  });
  ASSERT_TRUE(WaitUntilWaiting(lock, r2));
  std::atomic<bool> writerInside{false};
  PartnerThread w([&] {
    lock.GetWriter();
    writerInside.store(true);
    holdUntilReleased();
    lock.PutWriter();
  });
  ASSERT_TRUE(WaitUntilWaiting(lock, w));

  {
    // Hold the monitor so the woken threads cannot re-test yet.
    const qz_test::TriedHold hold(Peer::MonitorOf(lock));
    lock.PutWriter();
    EXPECT_EQ(Peer::WaiterCount(lock), 0u) << "PutWriter wakes every waiter";
  }

  // The two outcomes, once all three have re-tested.
  const auto readersWon = [&] {
    return Peer::Readers(lock) == 2 && Peer::IsWaiting(lock, w.Self());
  };
  const auto writerWon = [&] {
    return writerInside.load() && Peer::IsWaiting(lock, r1.Self()) &&
           Peer::IsWaiting(lock, r2.Self());
  };
  ASSERT_TRUE(WaitUntil([&] { return readersWon() || writerWon(); }));
  if (writerInside.load()) {
    EXPECT_EQ(Peer::Readers(lock), 0);
    EXPECT_TRUE(Peer::Writer(lock));
  } else {
    EXPECT_FALSE(Peer::Writer(lock));
  }
  release.store(true);
  ASSERT_TRUE(WaitUntilDone(r1));
  ASSERT_TRUE(WaitUntilDone(r2));
  ASSERT_TRUE(WaitUntilDone(w));
  ExpectFree(lock);
}

// A reader woken by PutWriter can be overtaken by a newcomer's GetWriter
// before it has the monitor back; it then waits again.
TEST(ReadWriteLockTest, WokenReaderOvertakenByAWriterWaitsAgain) {
  ReadWriteLock lock;
  lock.GetWriter();
  PartnerThread reader(ReadsOnce(lock));
  ASSERT_TRUE(WaitUntilWaiting(lock, reader));
  {
    const qz_test::TriedHold hold(Peer::MonitorOf(lock));
    lock.PutWriter();
    lock.GetWriter();  // free: taken at once
  }
  ASSERT_TRUE(WaitUntilWaiting(lock, reader));
  EXPECT_TRUE(Peer::Writer(lock));
  lock.PutWriter();
  ASSERT_TRUE(WaitUntilDone(reader));
  ExpectFree(lock);
}

// --- Misuse leaves the exclusion intact ----------------------------------------------------

// An unbalanced PutReader is ignored: the count does not go below 0, so a
// later reader and a writer can never both be let in.
TEST(ReadWriteLockTest, UnbalancedPutReaderIsIgnored) {
#if defined(QZ_CHECKED)
  GTEST_SKIP() << "the checked build stops on an unbalanced PutReader (tests/checked)";
#endif
  ReadWriteLock lock;
  lock.PutReader();
  ExpectFree(lock);

  lock.GetWriter();
  lock.PutReader();  // no share out while a writer holds the lock
  EXPECT_TRUE(Peer::Writer(lock));
  EXPECT_EQ(Peer::Readers(lock), 0);
  PartnerThread reader(ReadsOnce(lock));
  ASSERT_TRUE(WaitUntilWaiting(lock, reader)) << "the writer still excludes readers";
  lock.PutWriter();
  ASSERT_TRUE(WaitUntilDone(reader));

  lock.GetReader();
  PartnerThread writer(WritesOnce(lock));
  ASSERT_TRUE(WaitUntilWaiting(lock, writer)) << "the share still excludes writers";
  lock.PutReader();
  ASSERT_TRUE(WaitUntilDone(writer));
  ExpectFree(lock);
}

// A PutWriter with no write lock granted wakes every waiter; each re-tests
// and waits again, since the read share that kept it out is still there.
TEST(ReadWriteLockTest, UnbalancedPutWriterOnAReadHeldLockChangesNothing) {
#if defined(QZ_CHECKED)
  GTEST_SKIP() << "the checked build stops on an unbalanced PutWriter (tests/checked)";
#endif
  ReadWriteLock lock;
  lock.GetReader();
  PartnerThread writer(WritesOnce(lock));
  ASSERT_TRUE(WaitUntilWaiting(lock, writer));
  {
    const qz_test::TriedHold hold(Peer::MonitorOf(lock));
    lock.PutWriter();
    EXPECT_EQ(Peer::WaiterCount(lock), 0u);
  }
  ASSERT_TRUE(WaitUntilWaiting(lock, writer));
  EXPECT_EQ(Peer::Readers(lock), 1);
  EXPECT_FALSE(Peer::Writer(lock));
  lock.PutReader();
  ASSERT_TRUE(WaitUntilDone(writer));
  ExpectFree(lock);
}

// A writer that asks again waits for itself, until another thread gives its
// lock back; the lock counts grants, not threads.
TEST(ReadWriteLockTest, WritersSecondGetWriterWaitsForAnotherThreadsPut) {
#if defined(QZ_CHECKED)
  GTEST_SKIP() << "the checked build stops on a writer's second GetWriter (tests/checked)";
#endif
  ReadWriteLock lock;
  PartnerThread writer([&] {
    lock.GetWriter();
    lock.GetWriter();
  });
  ASSERT_TRUE(WaitUntilWaiting(lock, writer));
  EXPECT_TRUE(Peer::Writer(lock));
  lock.PutWriter();
  ASSERT_TRUE(WaitUntilDone(writer));
  EXPECT_TRUE(Peer::Writer(lock));
  lock.PutWriter();
  ExpectFree(lock);
}

// At the largest share count a GetReader waits instead of overflowing, and
// the PutReader that makes room lets it in.
TEST(ReadWriteLockTest, ReaderAtTheLargestShareCountWaitsForRoom) {
  constexpr std::int32_t kMaxShares = std::numeric_limits<std::int32_t>::max();
  ReadWriteLock lock;
  Peer::SetReaders(lock, kMaxShares - 1);
  lock.GetReader();
  EXPECT_EQ(Peer::Readers(lock), kMaxShares);

  PartnerThread reader([&] { lock.GetReader(); });
  ASSERT_TRUE(WaitUntilWaiting(lock, reader));
  EXPECT_EQ(Peer::Readers(lock), kMaxShares);
  lock.PutReader();
  ASSERT_TRUE(WaitUntilDone(reader));
  EXPECT_EQ(Peer::Readers(lock), kMaxShares);
  Peer::SetReaders(lock, 0);
  ExpectFree(lock);
}

// --- Readers and writers together under contention ------------------------------------------

struct MixCase {
  int mThreads;
  int mIterations;
  int mWriteEvery;  // one operation in this many is a write
};

class ReadWriteTrafficTest : public testing::TestWithParam<MixCase> {};

// Writers bump two plain fields that must stay equal; readers check them and
// that no writer is inside. A reader beside a writer sees them differ (and
// ThreadSanitizer reports the race); a lost wake-up hangs until the test's
// timeout.
TEST_P(ReadWriteTrafficTest, ReadersNeverSeeAWriterAndWritesAreNotLost) {
  const MixCase mix = GetParam();
  ReadWriteLock lock;
  long first = 0;
  long second = 0;
  std::atomic<int> readersInside{0};
  std::atomic<int> writersInside{0};
  std::atomic<bool> broken{false};
  std::atomic<long> writes{0};
  std::vector<std::unique_ptr<PartnerThread>> threads;
  threads.reserve(static_cast<std::size_t>(mix.mThreads));
  for (int t = 0; t < mix.mThreads; ++t) {
    threads.push_back(std::make_unique<PartnerThread>([&, t] {
      for (int i = 0; i < mix.mIterations; ++i) {
        if ((i + t) % mix.mWriteEvery == 0) {
          lock.GetWriter();
          if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) broken.store(true);
          ++first;
          ++second;
          writersInside.fetch_sub(1);
          lock.PutWriter();
          writes.fetch_add(1);
        } else {
          lock.GetReader();
          readersInside.fetch_add(1);
          if (writersInside.load() != 0 || first != second) broken.store(true);
          readersInside.fetch_sub(1);
          lock.PutReader();
        }
      }
    }));
  }
  for (auto& thread : threads) thread->Join();
  EXPECT_FALSE(broken.load());
  EXPECT_EQ(first, writes.load());
  EXPECT_EQ(second, writes.load());
  ExpectFree(lock);
}

INSTANTIATE_TEST_SUITE_P(Traffic, ReadWriteTrafficTest,
                         testing::Values(MixCase{2, 3000, 2}, MixCase{4, 1000, 20},
                                         MixCase{8, 300, 5}),
                         [](const testing::TestParamInfo<MixCase>& param) {
                           return std::to_string(param.param.mThreads) + "threads_write1in" +
                                  std::to_string(param.param.mWriteEvery);
                         });

}  // namespace
