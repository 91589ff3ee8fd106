// The checked build's failure report and holder table. Compiled only into a
// library configured with QZ_CHECKED.
#include "checked/contract.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace qz::checked {
namespace {

// The table in a few shards, each behind a lock of its own, so that threads
// working on different objects seldom meet here.
constexpr std::size_t kShards = 16;

struct Shard {
  Shard() noexcept { platform::RecursiveLockInit(mLock); }
  platform::RecursiveLockRecord mLock;
  std::unordered_map<const void*, std::uint32_t> mHolders;
};

Shard& ShardOf(const void* object) noexcept {
  // Never destroyed: threads still running when the process exits may take
  // or give back a lock after static destructors have begun.
  static Shard* const shards = new Shard[kShards];
  const auto address = reinterpret_cast<std::uintptr_t>(object);
  return shards[(address >> 6) % kShards];
}

class ShardHold {
 public:
  explicit ShardHold(Shard& shard) noexcept : mShard(shard) {
    platform::RecursiveLockEnter(mShard.mLock);
  }
  ~ShardHold() { platform::RecursiveLockLeave(mShard.mLock); }
  ShardHold(const ShardHold&) = delete;
  ShardHold& operator=(const ShardHold&) = delete;

 private:
  Shard& mShard;
};

}  // namespace

void Fail(const char* operation, const char* rule) noexcept {
  std::fprintf(stderr, "qzthread: %s: %s\n", operation, rule);
  std::fflush(stderr);
  std::abort();
}

void RecordHolder(const void* object) noexcept {
  Shard& shard = ShardOf(object);
  ShardHold hold(shard);
  shard.mHolders[object] = platform::CurrentThreadId();
}

void ForgetHolder(const void* object) noexcept {
  Shard& shard = ShardOf(object);
  ShardHold hold(shard);
  shard.mHolders.erase(object);
}

bool CallerIsHolder(const void* object) noexcept {
  Shard& shard = ShardOf(object);
  ShardHold hold(shard);
  const auto found = shard.mHolders.find(object);
  return found != shard.mHolders.end() && found->second == platform::CurrentThreadId();
}

}  // namespace qz::checked
