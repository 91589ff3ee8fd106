// SPDX-License-Identifier: Apache-2.0
// Support for the stress suite: the seed, per-thread random streams, the
// budget that bounds a scenario (an operation count in the short form, a
// duration in the soak form), the watchdog that fails a stuck scenario, and a
// crew of partner threads that start together.
//
// Environment:
//   QZ_STRESS_SEED=<n>     replaces the fixed seed (printed by every scenario).
//   QZ_STRESS_SECONDS=<s>  runs the soak form for s seconds per scenario, also
//                          in a build without QZ_LONG_STRESS.
//   QZ_STRESS_THREADS=<n>  replaces the thread count (never below 16).
#pragma once

#include <gtest/gtest.h>
#include <qzthread/lightthread/light_thread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qz_stress {

// The seed every scenario starts from unless QZ_STRESS_SEED says otherwise.
inline constexpr std::uint64_t kDefaultSeed = 0x5eed2026'12230001ULL;

inline std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

inline std::uint64_t Seed() { return EnvNumber("QZ_STRESS_SEED", kDefaultSeed); }

// Seconds per scenario in the soak form; 0 selects the short form.
inline std::uint64_t SoakSeconds() {
#if defined(QZ_STRESS_SOAK_SECONDS)
  return EnvNumber("QZ_STRESS_SECONDS", QZ_STRESS_SOAK_SECONDS);
#else
  return EnvNumber("QZ_STRESS_SECONDS", 0);
#endif
}

inline bool Soak() { return SoakSeconds() != 0; }

// At least 16 threads, and more than the machine has processors.
inline int ThreadCount() {
  const auto cpus = static_cast<int>(QzLightThread::ProcessorCount());
  const auto wanted = static_cast<int>(EnvNumber("QZ_STRESS_THREADS", 0));
  return std::max({16, cpus + 4, wanted});
}

// Four times as many threads as the machine has processors, and at least 16
// (QZ_STRESS_THREADS may ask for more): so many that most of them are
// preempted while they hold an object or wait for it.
inline int OversubscribedThreadCount() {
  const auto cpus = static_cast<int>(QzLightThread::ProcessorCount());
  const auto wanted = static_cast<int>(EnvNumber("QZ_STRESS_THREADS", 0));
  return std::max({16, 4 * cpus, wanted});
}

// A random stream of one thread of one scenario.
class Random {
 public:
  Random(std::uint64_t seed, std::uint64_t stream)
      : mEngine(seed ^ (0x9e3779b97f4a7c15ULL * (stream + 1))) {}
  // Uniform in [low, high].
  std::uint32_t Between(std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(mEngine);
  }
  // True with probability percent / 100.
  bool Chance(std::uint32_t percent) { return Between(0, 99) < percent; }

 private:
  std::mt19937_64 mEngine;
};

// Busy work of a random length, up to `most` steps, inside a hold, so that
// holds overlap in time if the object lets them.
inline void Work(Random& random, std::uint32_t most) {
  volatile std::uint32_t sink = 0;
  const std::uint32_t steps = random.Between(0, most);
  for (std::uint32_t i = 0; i < steps; ++i) sink = sink + i;
}

// Says when a thread of a scenario has done enough: after `operations` steps
// in the short form, when the soak duration has passed in the soak form. The
// clock is read once every 64 steps.
class Budget {
 public:
  explicit Budget(std::uint64_t operations)
      : mOperations(operations),
        mDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(SoakSeconds())) {}
  bool More(std::uint64_t done) const {
    if (!Soak()) return done < mOperations;
    if (done % 64 != 0) return true;
    return std::chrono::steady_clock::now() < mDeadline;
  }

 private:
  std::uint64_t mOperations;
  std::chrono::steady_clock::time_point mDeadline;
};

// Fails the process with a message naming the scenario, its step and the
// seed when the scenario has not reached its next Kick (or its end) within
// the bound. A stuck thread cannot be unwound (its objects live on stacks that
// other threads use), so the watchdog aborts rather than returning a failure:
// the test fails, it does not hang. The bound is generous on purpose: it
// catches threads that never return, it measures nothing.
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::seconds bound = std::chrono::seconds(120))
      : mWhat(std::move(what)), mBound(bound), mDeadline(Clock::now() + bound) {
    mThread = std::thread([this] { Watch(); });
  }
  ~Watchdog() {
    {
      std::lock_guard hold(mMutex);
      mStop = true;
    }
    mWake.notify_one();
    mThread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts a new bound, for step `step` (a trial number, a round).
  void Kick(std::uint64_t step) {
    std::lock_guard hold(mMutex);
    mStep = step;
    mDeadline = Clock::now() + mBound;
  }
  // Adds a line to what the watchdog prints when it fires.
  void Describe(std::function<std::string()> describe) {
    std::lock_guard hold(mMutex);
    mDescribe = std::move(describe);
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Watch() {
    std::unique_lock hold(mMutex);
    while (!mStop) {
      if (Clock::now() >= mDeadline) {
        std::fprintf(stderr,
                     "\nWATCHDOG: %s did not finish step %llu within %lld s (seed 0x%llx): a "
                     "thread never returned (lost wake-up or deadlock)\n",
                     mWhat.c_str(), static_cast<unsigned long long>(mStep),
                     static_cast<long long>(mBound.count()),
                     static_cast<unsigned long long>(Seed()));
        std::fflush(stderr);
        // Describing may need a lock that a stuck thread holds: abort
        // regardless after a while.
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::seconds(10));
          std::abort();
        }).detach();
        if (mDescribe) std::fprintf(stderr, "WATCHDOG: %s\n", mDescribe().c_str());
        std::fflush(stderr);
        std::abort();
      }
      mWake.wait_until(hold, std::min(mDeadline, Clock::now() + std::chrono::milliseconds(200)));
    }
  }

  const std::string mWhat;
  const std::chrono::seconds mBound;
  std::mutex mMutex;
  std::condition_variable mWake;
  Clock::time_point mDeadline;
  std::uint64_t mStep = 0;
  bool mStop = false;
  std::function<std::string()> mDescribe;
  std::thread mThread;  // last: everything above exists before it runs
};

// Runs body(index) on `threads` partner threads that start together, and
// joins them. Every thread gets its light thread before the start signal, so
// adoption is not part of the race being tested (except where a scenario
// wants it to be and adopts in its body).
inline void RunCrew(int threads, const std::function<void(int)>& body, bool adopt = true) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> crew;
  crew.reserve(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    crew.emplace_back([&, i] {
      if (adopt) QzLightThread::InitializePartner();
      ready.fetch_add(1, std::memory_order_acq_rel);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      body(i);
    });
  }
  while (ready.load(std::memory_order_acquire) != threads) std::this_thread::yield();
  go.store(true, std::memory_order_release);
  for (auto& thread : crew) thread.join();
}

// Runs round(index, seed) `shortRounds` times in the short form, and as many
// times as fit the duration in the soak form (at least once). Each round
// draws its own seed from the scenario's and is one bound of the watchdog.
// Returns: the number of rounds run.
template <typename Round>
std::uint64_t Rounds(Watchdog& watchdog, std::uint64_t shortRounds, Round round) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(SoakSeconds());
  std::uint64_t done = 0;
  while (Soak() ? (done == 0 || std::chrono::steady_clock::now() < deadline) : done < shortRounds) {
    watchdog.Kick(done);
    round(done, Seed() + 0x1000193ULL * done);
    if (::testing::Test::HasFailure()) break;
    ++done;
  }
  return done;
}

// Prints the scenario's seed, thread count and form, and records them in the
// test's XML output.
inline void Announce(const char* scenario, int threads) {
  const std::string crew = threads > 0 ? std::to_string(threads) + " threads, " : "";
  const std::string form = Soak() ? "soak " + std::to_string(SoakSeconds()) + " s" : "short";
  std::printf("[stress] %s: seed 0x%llx, %s%s\n", scenario, static_cast<unsigned long long>(Seed()),
              crew.c_str(), form.c_str());
  ::testing::Test::RecordProperty("seed", std::to_string(Seed()));
}

// Prints what a scenario did, for the soak record.
inline void Report(const char* scenario, const std::string& counts) {
  std::printf("[stress] %s done: %s\n", scenario, counts.c_str());
  std::fflush(stdout);
}

// A scenario of rounds under one name: announced when it is made, its rounds
// run as Rounds runs them under a watchdog of that name, and what they did
// reported under the name at the end.
class Scenario {
 public:
  Scenario(std::string name, int threads) : mName(std::move(name)), mWatchdog(mName) {
    Announce(mName.c_str(), threads);
  }

  // The watchdog that bounds each round, for a round to describe its state.
  Watchdog& Watch() { return mWatchdog; }
  // Runs round(index, seed) as Rounds does, and returns how many rounds ran.
  template <typename Round>
  std::uint64_t Run(std::uint64_t shortRounds, Round round) {
    mRounds = Rounds(mWatchdog, shortRounds, round);
    return mRounds;
  }
  // Reports "<rounds> rounds, <counts>".
  void Report(const std::string& counts) const {
    qz_stress::Report(mName.c_str(), std::to_string(mRounds) + " rounds, " + counts);
  }

 private:
  const std::string mName;
  Watchdog mWatchdog;
  std::uint64_t mRounds = 0;
};

// Runs trial(index) kTrials times in the short form, and until the soak
// duration has passed (and at least kTrials times) in the soak form, with one
// watchdog bound per trial. Stops at the first failed expectation. Returns
// how many trials ran.
inline constexpr std::uint64_t kTrials = 1000;

template <typename Trial>
std::uint64_t Trials(const std::string& what, Trial trial) {
  Watchdog watchdog(what, std::chrono::seconds(60));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(SoakSeconds());
  std::uint64_t done = 0;
  while (Soak() ? (done < kTrials || std::chrono::steady_clock::now() < deadline)
                : done < kTrials) {
    watchdog.Kick(done);
    trial(done);
    if (::testing::Test::HasFailure()) break;
    ++done;
  }
  Report(what.c_str(), std::to_string(done) + " trials");
  return done;
}

}  // namespace qz_stress
