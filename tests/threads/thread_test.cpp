// SPDX-License-Identifier: Apache-2.0
// QzThread: a new node's fields, the name buffer's cut and padding, the walk
// along a list with its end-marker rule, identifiers, the hooks and which of
// them the destructor reaches, the slot order, and ThreadExit ending the
// process.
#include <gtest/gtest.h>
#include <qzthread/listlib/list.h>
#include <qzthread/locks/shared_list.h>
#include <qzthread/threads/thread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/copy_and_move.h"
#include "support/emulator.h"
#include "support/latch.h"
#include "support/thread_peer.h"
#include "support/vtable_slot.h"

namespace {

using qz_test::CountingThread;
using qz_test::VtableSlot;

static_assert(std::is_abstract_v<QzThread>, "ThreadProc is pure");
static_assert(std::is_base_of_v<QzNamedNode, QzThread>, "a thread node is a named node");
static_assert(std::has_virtual_destructor_v<QzThread>, "destroyed through base pointers");
static_assert(!qz_test::kCopyable<CountingThread>,
              "copying a thread node is refused at compile time");
static_assert(!qz_test::kMovable<CountingThread>, "nor can a thread node be moved");

// The unused bytes of the name buffer, after the terminating zero, are zero.
::testing::AssertionResult ZeroPadded(const CountingThread& thread) {
  const char* const buffer = thread.NameBuffer();
  // The length comes from the first zero byte, so the loop below starts at the terminator itself
  // and runs to the end of the buffer. For "worker" it checks byte 6 up to kNameSize - 1.
  const std::size_t length = std::strlen(buffer);
  if (length >= QzThread::kNameSize) return ::testing::AssertionFailure() << "not terminated";
  for (std::size_t i = length; i < QzThread::kNameSize; ++i) {
    if (buffer[i] != '\0') return ::testing::AssertionFailure() << "byte " << i << " is set";
  }
  return ::testing::AssertionSuccess();
}

TEST(ThreadNode, NewNodeHoldsZerosAnEmptyNameAndNoKill) {
  CountingThread thread;
  EXPECT_EQ(thread.GetID(), 0u);
  EXPECT_EQ(thread.GetParentID(), 0u);
  EXPECT_FALSE(thread.Killed());
  // The one-argument form compares with the node's own identifier, so a new node, whose identifier
  // is 0, matches 0.
  EXPECT_TRUE(thread.SameThread(0));
  EXPECT_FALSE(thread.SameThread(1));
  // The node's name is the thread's own buffer, empty and zero throughout.
  EXPECT_EQ(thread.GetName(), thread.NameBuffer());
  EXPECT_STREQ(thread.GetName(), "");
  EXPECT_TRUE(ZeroPadded(thread));
  EXPECT_EQ(thread.GetNext(), nullptr) << "a thread in no list has no successor";
}

// The two values differ, so accessors that were swapped would fail. 0xFFFFFFFF is the largest
// 32-bit identifier and must come through the unsigned long parameter of SameThread unchanged,
// without sign extension where that type is wider.
TEST(ThreadNode, IdentifiersSetByADerivedClassAreWhatTheAccessorsRead) {
  CountingThread thread;
  thread.SetIds(0xFFFFFFFFu, 7);
  EXPECT_EQ(thread.GetID(), 0xFFFFFFFFu);
  EXPECT_EQ(thread.GetParentID(), 7u);
  EXPECT_TRUE(thread.SameThread(0xFFFFFFFFul));
  // 7 is the parent's identifier, which SameThread must not take into account.
  EXPECT_FALSE(thread.SameThread(7));
}

// `given` goes to Name and `kept` is what must be read back. `label` names the case both in the
// test's name and in failure output.
struct NameCase {
  const char* label;
  std::string given;
  std::string kept;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label instead of the
// raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class ThreadName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ThreadName, KeepsAtMost39CharactersAndZeroesTheRest) {
  const NameCase& c = GetParam();
  CountingThread thread;
  // A full-length name first, so leftovers of it would show.
  thread.Name(std::string(39, 'x').c_str());
  thread.Name(c.given.c_str());
  EXPECT_EQ(std::string(thread.GetName()), c.kept);
  // Renaming rewrites the buffer in place, so the name pointer still leads to the thread's own
  // storage.
  EXPECT_EQ(thread.GetName(), thread.NameBuffer());
  EXPECT_TRUE(ZeroPadded(thread));
}

// The lengths sit on both sides of the limit: 39 characters fit whole, 40 lose the "b" and 41 lose
// "bc". The different trailing letters would show up if the cut came too late. Labels become test
// name suffixes, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ThreadName,
    ::testing::Values(NameCase{"Short", "worker", "worker"}, NameCase{"Empty", "", ""},
                      NameCase{"ThirtyNine", std::string(39, 'a'), std::string(39, 'a')},
                      NameCase{"Forty", std::string(39, 'a') + "b", std::string(39, 'a')},
                      NameCase{"FortyOne", std::string(39, 'a') + "bc", std::string(39, 'a')},
                      NameCase{"Long", std::string(200, 'q'), std::string(39, 'q')}),
    [](const ::testing::TestParamInfo<NameCase>& param) { return std::string(param.param.label); });

// Starting from a non-empty name shows that null clears the buffer rather than leaving the old
// name in place.
TEST(ThreadName, NullStoresTheEmptyName) {
  CountingThread thread("before");
  thread.Name(nullptr);
  EXPECT_STREQ(thread.GetName(), "");
  EXPECT_TRUE(ZeroPadded(thread));
}

// The array is filled to its last byte with no zero, so Name may not look for a terminator beyond
// kNameSize characters; an unbounded strlen would read past the array.
TEST(ThreadName, FortyReadableCharactersWithoutATerminatorAreCutTo39) {
  char unterminated[QzThread::kNameSize];
  std::memset(unterminated, 'z', sizeof unterminated);
  CountingThread thread;
  thread.Name(unterminated);
  EXPECT_EQ(std::string(thread.GetName()), std::string(39, 'z'));
}

// The rename happens while the node is linked, so the lookup has to compare the names as they are
// at the time of the call, not as they were at AddTail.
TEST(ThreadName, ListsFindAThreadByItsCurrentName) {
  CountingThread first("first");
  CountingThread second("second");
  QzList list;
  list.AddTail(&first);
  list.AddTail(&second);
  EXPECT_EQ(list.FindByName("second"), &second);
  second.Name("renamed");
  EXPECT_EQ(list.FindByName("second"), nullptr);
  EXPECT_EQ(list.FindByName("renamed"), &second);
  // The nodes are locals of the test, so they are unlinked while the list and both threads still
  // exist.
  list.Remove(&first);
  list.Remove(&second);
}

TEST(ThreadIdentity, StaticSameThreadComparesItsArguments) {
  struct Pair {
    unsigned long a, b;
    bool same;
  };
  for (const Pair& p : {Pair{0, 0, true}, Pair{5, 5, true}, Pair{5, 6, false},
                        Pair{0xFFFFFFFFul, 0xFFFFFFFFul, true}, Pair{0, 0xFFFFFFFFul, false}}) {
    EXPECT_EQ(QzThread::SameThread(p.a, p.b), p.same) << p.a << " vs " << p.b;
  }
}

TEST(ThreadIdentity, CurrentIdIsStablePerThreadAndDistinctAcrossLiveThreads) {
  const std::uint32_t mine = QzThread::GetCurrentID();
  EXPECT_EQ(QzThread::GetCurrentID(), mine);
  EXPECT_NE(mine, 0u);

  // One row per thread: column 0 is read before the latch, column 1 after it. Each thread writes
  // only its own row and the test reads after the joins, so no lock is needed.
  std::uint32_t ids[2][2] = {};
  qz_test::Latch bothRead(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop changes it while the thread may still be starting.
    threads.emplace_back([&, i] {
      ids[i][0] = QzThread::GetCurrentID();
      // Both threads stay alive until both have read their id.
      bothRead.arrive_and_wait();
      ids[i][1] = QzThread::GetCurrentID();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids[0][0], ids[0][1]);
  EXPECT_EQ(ids[1][0], ids[1][1]);
  EXPECT_NE(ids[0][0], ids[1][0]);
  EXPECT_NE(ids[0][0], mine);
  EXPECT_NE(ids[1][0], mine);
}

// GetNext over the lists a thread node can be in: the plain list and the
// shared one, whose end markers are met the same way.
template <typename List>
class ThreadWalk : public ::testing::Test {};
using ListKinds = ::testing::Types<QzList, QzSharedList>;
TYPED_TEST_SUITE(ThreadWalk, ListKinds);

TYPED_TEST(ThreadWalk, FollowsTheListAndEndsWithNullAtTheEndMarker) {
  CountingThread a("a"), b("b"), c("c");
  TypeParam list;
  list.AddTail(&a);
  list.AddTail(&b);
  list.AddTail(&c);
  EXPECT_EQ(a.GetNext(), &b);
  EXPECT_EQ(b.GetNext(), &c);
  // The last node's successor is the list's end marker, which GetNext must report as null instead
  // of returning it as a thread.
  EXPECT_EQ(c.GetNext(), nullptr);

  list.Remove(&b);
  EXPECT_EQ(a.GetNext(), &c);
  EXPECT_EQ(b.GetNext(), nullptr) << "a removed thread is in no list";
  list.Remove(&c);
  EXPECT_EQ(a.GetNext(), nullptr) << "the only thread of a list is also its last";
  list.Remove(&a);
  EXPECT_EQ(a.GetNext(), nullptr);
}

// One recorded sleep shows that the call went through virtual dispatch; a direct call of
// QzThread::Sleep would leave the count at 0, as the next test shows.
TEST(ThreadHooks, BaseThreadProcCallsTheSleepOverrideWithZero) {
  CountingThread thread;
  thread.BaseThreadProc();
  EXPECT_EQ(thread.Sleeps(), 1);
  EXPECT_EQ(thread.LastSleep(), 0);
}

TEST(ThreadHooks, BaseHooksReturnAtOnceAndChangeNothing) {
  CountingThread thread("hooks");
  thread.SetIds(3, 4);
  // The qualified name bypasses virtual dispatch, so the base body runs and the override's counter
  // stays at 0. The ThreadKill call below works the same way.
  thread.QzThread::Sleep(1000000);  // would be a quarter hour if it slept
  thread.WaitForExit();
  thread.BaseThreadNotify();
  EXPECT_TRUE(thread.BaseThreadInit());
  thread.QzThread::ThreadKill();
  EXPECT_EQ(thread.GetID(), 3u);
  EXPECT_EQ(thread.GetParentID(), 4u);
  EXPECT_FALSE(thread.Killed());
  EXPECT_STREQ(thread.GetName(), "hooks");
  EXPECT_EQ(thread.Sleeps(), 0);
  EXPECT_EQ(thread.Kills(), 0);
}

// By the time the base destructor runs, the derived part is gone and a virtual call resolves to
// the base version. The counter lives outside the object, so it can still be read after the reset.
TEST(ThreadHooks, DestructorDoesNotReachTheThreadKillOverride) {
  int reached = 0;
  auto thread = std::make_unique<CountingThread>();
  thread->OnKill([](CountingThread&, void* data) { ++*static_cast<int*>(data); }, &reached);
  thread.reset();
  EXPECT_EQ(reached, 0);
}

// The virtual operations sit in the vtable in the order of the binary
// interface; the destructor takes the first two entries.
class SlotProbe : public QzThread {
 public:
  // ThreadProc is protected in this class, so the member pointers are formed inside it. No object
  // is needed.
  static std::vector<std::ptrdiff_t> Slots() {
    return {VtableSlot(&SlotProbe::ThreadKill), VtableSlot(&SlotProbe::Sleep),
            VtableSlot(&SlotProbe::ThreadProc), VtableSlot(&SlotProbe::ThreadNotify),
            VtableSlot(&SlotProbe::ThreadInit), VtableSlot(&SlotProbe::ThreadExit)};
  }

 protected:
  // Overriding a virtual function reuses its slot, so this does not shift the positions being
  // measured.
  void ThreadProc() override {}
};

TEST(ThreadLayout, VirtualOperationsFollowTheDestructorInSlotOrder) {
  // The destructor's two entries are slots 0 and 1, so ThreadKill starts at 2. Adding or
  // reordering a virtual function ahead of these would change the numbers.
  EXPECT_EQ(SlotProbe::Slots(), (std::vector<std::ptrdiff_t>{2, 3, 4, 5, 6, 7}));
}

// ThreadExit ends the whole process with status 0 after the exit handlers.
TEST(ThreadDeathTest, ThreadExitEndsTheProcessWithStatusZero) {
  qz_test::UseDeathTestStyleForThreads();
  // The block runs in a child process and the pattern is matched against its stderr, which is why
  // the handler writes there. If ThreadExit returned, abort would end the child by a signal and
  // the status check would fail.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handlers ran\n", stderr); });
        CountingThread thread;
        thread.BaseThreadExit();
        std::fputs("ThreadExit returned\n", stderr);
        std::abort();
      },
      ::testing::ExitedWithCode(0), "exit handlers ran");
}

TEST(ThreadDeathTest, ThreadExitOnAnotherThreadEndsEveryThread) {
  qz_test::UseDeathTestStyleForThreads();
  // The empty pattern accepts any output, so only the exit status counts. Nothing arrives at the
  // latch: if ThreadExit ended just the calling thread, the child would wait forever instead of
  // exiting with 0.
  EXPECT_EXIT(
      {
        qz_test::Latch never(1);
        std::thread exiting([] {
          CountingThread thread;
          thread.BaseThreadExit();
        });
        never.wait();  // only the end of the process gets this thread out
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
