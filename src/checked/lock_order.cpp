// SPDX-License-Identifier: Apache-2.0
// The checked build's lock-order graph (checked/lock_order.h). Compiled
// only into a library configured with QZ_CHECKED.
#include "checked/lock_order.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "checked/report.h"
#include "platform/platform.h"

namespace qz::checked {
namespace {

// The modes of an edge's takes: bit (held shared) * 2 + (taken shared).
constexpr unsigned ModeBit(bool heldShared, bool takenShared) noexcept {
  return 1u << ((heldShared ? 2u : 0u) + (takenShared ? 1u : 0u));
}

// Whether a thread that holds a lock in one mode holds up a take of it in
// the other: unless both are read shares.
constexpr bool HoldsUp(bool heldShared, bool takenShared) noexcept {
  return !(heldShared && takenShared);
}

// A node's place in the graph's table. A type of this file's, so that the
// containers' code over it is this file's too (over standard types alone it
// would be an instantiation that the standard library's default visibility
// exports from the library).
struct NodeRef {
  std::uint32_t mIndex;
};

// "B taken while A held", kept in A's node, with its first occurrence.
struct Edge {
  NodeRef mTo;
  unsigned mModes;  // ModeBit of every pair of modes seen
  const void* mHeldWhere;
  const void* mTakeWhere;
  const char* mOperation;
  std::uint32_t mThreadId;
  char mThreadName[32];
};

struct Node {
  const void* mLock = nullptr;  // null: the slot is free
  const char* mKind = nullptr;
  std::vector<Edge> mOut;
  std::vector<NodeRef> mIn;  // the nodes with an edge to this one, once each
  // The last search that reached this node, per mode of the take that
  // reached it (exclusive, shared), so that each search visits it once.
  std::uint32_t mReached[2] = {0, 0};
};

struct Graph {
  std::vector<Node> mNodes;
  std::vector<NodeRef> mFree;
  std::unordered_map<const void*, NodeRef> mIndex;
  std::uint32_t mSearch = 0;
};

// Guards the graph; constant-initialised (a free lock), taken by the
// graph's users only, never while they hold another of the checked build's
// locks.
platform::RecursiveLockRecord gGraphLock;
// Never destroyed: locks may be taken and destroyed after static
// destructors have begun. Made at the first edge.
Graph* gGraph = nullptr;

// Counts the locks that left the graph; a thread's cache of the edges it
// knows (below) is good while the count is what it was when the cache was
// filled. Changed under gGraphLock. Release and acquire: a lock destroyed
// (and a new one made at its address) before a take, in the program's order,
// is seen by that take's look at the count, so no cached edge names it.
std::atomic<std::uint64_t> gForgotten{0};

std::size_t SlotOf(const void* from, const void* to) noexcept {
  const auto a = reinterpret_cast<std::uintptr_t>(from);
  const auto b = reinterpret_cast<std::uintptr_t>(to);
  return ((a >> 4) * 31 + (b >> 4)) % EdgeCache::kEdges;
}

// Whether every edge of the take is in the calling thread's cache, which is
// emptied first if a lock left the graph since it was filled.
bool AllCached(EdgeCache& cache, const HeldLock* held, int count, const void* lock,
               bool shared) noexcept {
  const std::uint64_t forgotten = gForgotten.load(std::memory_order_acquire);
  if (cache.mForgotten != forgotten) {
    cache = EdgeCache{};
    cache.mForgotten = forgotten;
    return false;
  }
  for (int i = 0; i < count; ++i) {
    const EdgeCache::Edge& edge = cache.mEdges[SlotOf(held[i].mLock, lock)];
    const unsigned mode = ModeBit(held[i].mShared, shared);
    if (edge.mFrom != held[i].mLock || edge.mTo != lock || edge.mMode != mode) return false;
  }
  return true;
}

class GraphHold {
 public:
  GraphHold() noexcept { platform::RecursiveLockEnter(gGraphLock); }
  ~GraphHold() { platform::RecursiveLockLeave(gGraphLock); }
  GraphHold(const GraphHold&) = delete;
  GraphHold& operator=(const GraphHold&) = delete;
};

// The node of `lock`, made if need be; null when the graph is full.
Node* NodeOf(Graph& graph, const void* lock, const char* kind, NodeRef& ref) {
  const auto found = graph.mIndex.find(lock);
  if (found != graph.mIndex.end()) {
    ref = found->second;
    return &graph.mNodes[ref.mIndex];
  }
  if (graph.mIndex.size() >= kMaxLocks) return nullptr;
  if (graph.mFree.empty()) {
    ref = NodeRef{static_cast<std::uint32_t>(graph.mNodes.size())};
    graph.mNodes.emplace_back();
  } else {
    ref = graph.mFree.back();
    graph.mFree.pop_back();
  }
  Node& node = graph.mNodes[ref.mIndex];
  node.mLock = lock;
  node.mKind = kind;
  graph.mIndex.emplace(lock, ref);
  return &node;
}

Edge* EdgeTo(Node& from, NodeRef to) noexcept {
  for (Edge& edge : from.mOut) {
    if (edge.mTo.mIndex == to.mIndex) return &edge;
  }
  return nullptr;
}

// One step of the search: a node reached by a take in `shared` mode, and the
// next of its edges to follow.
struct Step {
  NodeRef mNode;
  bool mShared;
  std::size_t mNext;
};

// Searches a path from `to` (taken in mode `takenShared`) back to `from`
// (held in mode `heldShared`) along which every lock holds up the take that
// reaches it. Returns it in `path` (its first step is `to`), or false.
bool FindCycle(Graph& graph, NodeRef from, bool heldShared, NodeRef to, bool takenShared,
               std::vector<Step>& path) {
  const std::uint32_t search = ++graph.mSearch;
  if (search == 0) {
    // The stamps wrapped: clear them all once, so that no stale one matches.
    for (Node& node : graph.mNodes) node.mReached[0] = node.mReached[1] = 0;
    graph.mSearch = 1;
    return FindCycle(graph, from, heldShared, to, takenShared, path);
  }
  path.clear();
  path.push_back(Step{to, takenShared, 0});
  graph.mNodes[to.mIndex].mReached[takenShared ? 1 : 0] = search;
  while (!path.empty()) {
    Step& step = path.back();
    if (step.mNode.mIndex == from.mIndex && HoldsUp(heldShared, step.mShared)) return true;
    Node& node = graph.mNodes[step.mNode.mIndex];
    if (step.mNext == node.mOut.size()) {
      path.pop_back();
      continue;
    }
    const Edge& edge = node.mOut[step.mNext++];
    for (const bool shared : {false, true}) {
      // An edge leads on in mode `shared` if one of its takes in that mode
      // was made while this lock was held in a mode that holds up the take
      // that reached it.
      const bool leads =
          ((edge.mModes & ModeBit(false, shared)) != 0 && HoldsUp(false, step.mShared)) ||
          ((edge.mModes & ModeBit(true, shared)) != 0 && HoldsUp(true, step.mShared));
      std::uint32_t& reached = graph.mNodes[edge.mTo.mIndex].mReached[shared ? 1 : 0];
      if (!leads || reached == search) continue;
      reached = search;
      path.push_back(Step{edge.mTo, shared, 0});
      break;
    }
  }
  return false;
}

void AddLine(ReportText& text, const Node& held, const Edge& edge, const Node& taken,
             bool heldShared, bool takenShared, const char* note) {
  text.Add("\n  ");
  text.AddObject(held.mKind, held.mLock);
  text.Add(" held%s (taken at ", heldShared ? " as a read share" : "");
  text.AddSite(edge.mHeldWhere);
  text.Add(") while ");
  text.AddThread(edge.mThreadId, edge.mThreadName);
  text.Add(" took ");
  text.AddObject(taken.mKind, taken.mLock);
  text.Add(" with %s%s at ", edge.mOperation, takenShared ? " (a read share)" : "");
  text.AddSite(edge.mTakeWhere);
  text.Add("%s", note);
}

// The mode in which the cycle's path held the source of `edge`, which it
// left by a take in mode `takenShared`: exclusive where such a take was made
// under an exclusive hold (which holds up any take), else a read share.
bool HeldModeOnPath(const Edge& edge, bool takenShared) noexcept {
  return (edge.mModes & ModeBit(false, takenShared)) == 0;
}

}  // namespace

bool AddOrderEdges(const HeldLock* held, int count, const void* lock, const char* kind,
                   const char* operation, bool shared, const void* where, std::uint32_t threadId,
                   const char* threadName, EdgeCache& cache, ReportText& text,
                   std::uint64_t& key) noexcept {
  if (AllCached(cache, held, count, lock, shared)) return false;
  GraphHold hold;
  // An allocation failure here ends the process, as misuse does in this
  // variant: the graph cannot be kept without its storage.
  if (gGraph == nullptr) gGraph = new Graph;  // NOLINT(bugprone-unhandled-exception-at-new)
  Graph& graph = *gGraph;
  NodeRef to{};
  if (NodeOf(graph, lock, kind, to) == nullptr) return false;
  for (int i = 0; i < count; ++i) {
    NodeRef from{};
    if (NodeOf(graph, held[i].mLock, held[i].mKind, from) == nullptr) continue;
    const unsigned mode = ModeBit(held[i].mShared, shared);
    Node& source = graph.mNodes[from.mIndex];
    Edge* edge = EdgeTo(source, to);
    if (edge != nullptr && (edge->mModes & mode) != 0) {
      // Known: nothing new, and from now on known without the graph's lock.
      cache.mEdges[SlotOf(held[i].mLock, lock)] = EdgeCache::Edge{held[i].mLock, lock, mode};
      continue;
    }
    if (edge == nullptr) {
      Edge made{to, 0, held[i].mWhere, where, operation, threadId, {}};
      // The thread's name as the system has it, where it was given none here.
      if (threadName == nullptr || threadName[0] == '\0') {
        static_cast<void>(platform::CurrentThreadName(made.mThreadName, sizeof made.mThreadName));
      } else {
        std::snprintf(made.mThreadName, sizeof made.mThreadName, "%s", threadName);
      }
      source.mOut.push_back(made);
      graph.mNodes[to.mIndex].mIn.push_back(from);
      edge = &source.mOut.back();
    }
    edge->mModes |= mode;
    std::vector<Step> path;
    if (!FindCycle(graph, from, held[i].mShared, to, shared, path)) {
      cache.mEdges[SlotOf(held[i].mLock, lock)] = EdgeCache::Edge{held[i].mLock, lock, mode};
      continue;
    }

    // The report: the take that closed the cycle, then the cycle's other
    // edges in their order, each with its first occurrence.
    const Node& target = graph.mNodes[to.mIndex];
    text.Add("qzthread: lock order: %s on ", operation);
    text.AddObject(kind, lock);
    text.Add(" closes a cycle of %u locks, a potential deadlock [",
             static_cast<unsigned>(path.size()));
    // This take, as its line shows it (the edge may have been made before,
    // by a take in other modes).
    Edge current{to, mode, held[i].mWhere, where, operation, threadId, {}};
    if (threadName != nullptr && threadName[0] != '\0') {
      std::snprintf(current.mThreadName, sizeof current.mThreadName, "%s", threadName);
    } else {
      static_cast<void>(
          platform::CurrentThreadName(current.mThreadName, sizeof current.mThreadName));
    }
    text.AddThread(threadId, current.mThreadName);
    text.Add("; at ");
    text.AddSite(where);
    text.Add("]");
    key = KeyOf(kKeyStart, lock);
    AddLine(text, source, current, target, held[i].mShared, shared, "  <- this take");
    for (std::size_t k = 0; k + 1 < path.size(); ++k) {
      const Node& node = graph.mNodes[path[k].mNode.mIndex];
      const Node& next = graph.mNodes[path[k + 1].mNode.mIndex];
      const Edge* step = EdgeTo(graph.mNodes[path[k].mNode.mIndex], path[k + 1].mNode);
      const bool heldShared = HeldModeOnPath(*step, path[k + 1].mShared);
      AddLine(text, node, *step, next, heldShared, path[k + 1].mShared, "");
      key = KeyOf(key, node.mLock);
    }
    text.Add("\n  the stack of this take:");
    text.AddStackFrom(where);
    return true;
  }
  return false;
}

void ForgetLock(const void* lock) noexcept {
  GraphHold hold;
  if (gGraph == nullptr) return;
  Graph& graph = *gGraph;
  const auto found = graph.mIndex.find(lock);
  if (found == graph.mIndex.end()) return;
  const NodeRef ref = found->second;
  graph.mIndex.erase(found);
  Node& node = graph.mNodes[ref.mIndex];
  // Its edges out of the targets' lists of sources, and the edges into it
  // out of their sources.
  for (const Edge& edge : node.mOut) {
    std::vector<NodeRef>& in = graph.mNodes[edge.mTo.mIndex].mIn;
    std::erase_if(in, [ref](NodeRef source) { return source.mIndex == ref.mIndex; });
  }
  for (const NodeRef source : node.mIn) {
    std::erase_if(graph.mNodes[source.mIndex].mOut,
                  [ref](const Edge& edge) { return edge.mTo.mIndex == ref.mIndex; });
  }
  node = Node{};
  graph.mFree.push_back(ref);
  gForgotten.fetch_add(1, std::memory_order_release);
}

void LockGraphForFork() noexcept { platform::RecursiveLockEnter(gGraphLock); }

void UnlockGraphAfterFork() noexcept { platform::RecursiveLockLeave(gGraphLock); }

void ResetGraphInChild() noexcept {
  platform::RecursiveLockResetInChild(gGraphLock);
  platform::RecursiveLockLeave(gGraphLock);
}

}  // namespace qz::checked
