// SPDX-License-Identifier: Apache-2.0
// Internal header, not installed.
//
// The checked build's lock-order graph: one node per lock object (by
// address, not by class) and an edge A -> B for "B was taken while A was
// held", each edge kept with the thread and the two call sites of its first
// occurrence. A take that adds an edge closing a cycle is a potential
// deadlock, even when this run never deadlocks: threads taking the locks of
// the cycle in its orders at the same time would wait for one another for
// ever. Compiled only into a library configured with QZ_CHECKED.
//
// Read shares of a ReadWriteLock wait only for a writer, so a cycle is
// reported only when each of its locks could really hold up the next take:
// at every lock, the hold on it and the take that waits for it are not both
// read shares.
//
// Cost, bounded: an edge is searched for a cycle only when it is new (the
// first time one lock is taken while another is held), and that search
// visits only nodes already in the graph; an edge that exists costs a
// look-up per held lock. The graph holds at most kMaxLocks locks at once:
// beyond them, a lock that is not yet in it is not followed (a thread
// rarely holds more than a few, and a destroyed lock leaves the graph, so
// the bound is on the locks alive and taken nested at one time).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz::checked {

class ReportText;

// A lock that the calling thread holds: the edges' sources.
struct HeldLock {
  const void* mLock;
  const char* mKind;
  const void* mWhere;  // the code that took it
  bool mShared;        // a read share of a ReadWriteLock
};

// A thread's cache of edges that are in the graph, so that a take it has
// made before, under the same locks, looks up nothing under the graph's
// lock: a small table indexed by a hash of the pair of locks, emptied when
// any lock has left the graph since it was filled. Kept in the thread's
// record (checked/contract.cpp), never shared.
struct EdgeCache {
  static constexpr std::size_t kEdges = 64;
  struct Edge {
    const void* mFrom;
    const void* mTo;
    unsigned mMode;
  };
  std::uint64_t mForgotten = ~std::uint64_t{0};
  Edge mEdges[kEdges] = {};
};

// The take of `lock` (of `kind`, by `operation`, a read share when
// `shared`, called from `where`) by the calling thread, which holds the
// `count` locks of `held` (none of them `lock` itself): adds their edges to
// it. When one closes a cycle, writes the report of it to `text` and its key
// to `key` and returns true (once per cycle: its edges are then in the graph).
// `cache` is the calling thread's.
bool AddOrderEdges(const HeldLock* held, int count, const void* lock, const char* kind,
                   const char* operation, bool shared, const void* where, std::uint32_t threadId,
                   const char* threadName, EdgeCache& cache, ReportText& text,
                   std::uint64_t& key) noexcept;

// A lock being destroyed leaves the graph with every edge to and from it,
// so that a later lock at the same address starts afresh.
void ForgetLock(const void* lock) noexcept;

// The graph's lock around a fork(), as LockTableForFork and its partners
// (checked/contract.h) do for theirs.
void LockGraphForFork() noexcept;
void UnlockGraphAfterFork() noexcept;
void ResetGraphInChild() noexcept;

// How many locks the graph follows at most at one time.
constexpr std::size_t kMaxLocks = 1u << 16;

}  // namespace qz::checked
