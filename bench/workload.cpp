// SPDX-License-Identifier: Apache-2.0
// qzthread_workload: the locks under real work. Every thread of a row loops
//
//     take the lock; read-modify-write K shared cache lines; give it back;
//     W ns of private work
//
// The K lines are 64-byte aligned and shared by all threads of the row; the
// private work is a calibrated busy loop (a chain of dependent multiply-adds
// on a thread-private value), not a sleep, so a thread between two takes keeps
// its CPU as a real caller would. With K = 0 the critical section bumps one
// counter placed right after the lock object, on the lock's own last cache
// line, so the exclusion can still be checked.
//
// The matrix is a subset of K in {0, 1, 4, 16} x W in {0, 100 ns, 1 us, 10 us}
// that covers every K and every W:
//
//   exclusive rows (K, W):     (0, 0), (1, 100 ns), (4, 1 us), (16, 10 us), (1, 10 us)
//   read-write rows, 95 % reads, one operation in 20 a write (K, W):
//                              (1, 100 ns), (4, 1 us)
//   read-write rows, 50 % reads, every other operation a write (K, W):
//                              (1, 100 ns), (4, 1 us)
//   read-only rows, 100 % reads (K, W):
//                              (1, 100 ns), (4, 1 us)
//
// each at T = 1, 2, 4, 8, N and 4N threads, N the CPUs of the process's
// affinity mask. A writer increments every word of the K lines; a reader reads
// them and checks that they are all equal.
//
// Variants: ours (Lock, Monitor Enter/Exit, Semaphore of one unit; for the
// read rows ReadWriteLock), the blocking peers (std::mutex, absl::Mutex,
// tbb::mutex; std::shared_mutex, absl::Mutex reader locks, tbb::rw_mutex) and
// the spinning peers (tbb::spin_mutex, tbb::queuing_mutex, ck_spinlock_mcs,
// ck_spinlock_ticket and the bench's own test-and-test-and-set lock;
// tbb::spin_rw_mutex, tbb::queuing_rw_mutex, ck_rwlock, ck_brlock). See
// adapters.h and peer_locks.h.
//
// A run of one variant lasts --duration seconds. A round runs every row once,
// the variants of each row back to back in an order shuffled anew each round,
// so that the variants of a row see the same stretch of a noisy machine; the
// figures are medians over --rounds rounds. Per row and variant:
//
//   ops/s      operations of all threads per second
//   ratios     ours' time per operation over the best blocking peer's and over
//              the best peer's of all, computed within each round and then
//              the median taken: below 1 ours is faster
//   CV         the coefficient of variation of the per-thread operation counts
//   take       p50, p99 and max of a single take (the lock call alone): one
//              take in every kSampleEvery is timed with steady_clock, so the
//              clock reads stay a small part of the loop; p50 and p99 are
//              medians over the rounds, max the largest of any round. On a
//              read-write row a reader's take and a writer's are timed and
//              reported apart, each kind counted by itself (a writer's one in
//              kRareWriterSampleEvery on the 95 % rows, where writes are few)
//   writer     the writer's take of the read-write rows against the best
//              peers' (the fastest blocking and the fastest of all), with the
//              tail targets at T >= N: p99 at most 2 x and max at most 1.5 x
//              the best peer's
//
// After every run the shared lines are checked: every word must equal the
// number of writes done, and no reader may have seen unequal words. A failed
// check stops the program with a message.
//
// Before the matrix the program measures the hardware floors that bound every
// lock from below: two locked read-modify-writes on a private line, a
// compare-exchange plus a plain store, and one cache-line hand-over between two
// cores (a flag ping-ponged between two pinned threads); and the cost of the two
// clock reads that every timed take includes.
//
// Usage: qzthread_workload [--duration=SECONDS] [--rounds=N] [--json=PATH] [--filter=TEXT]
//   --duration  seconds of each run (default 0.12, or QZ_WORKLOAD_DURATION)
//   --rounds    rounds, the figures are medians over them (default 4, or
//               QZ_WORKLOAD_ROUNDS); the default run takes about five and a
//               quarter minutes on 15 CPUs (the 50 % rows, 96 runs a round,
//               about 50 s of it)
//   --json      also writes the results as JSON to PATH
//   --filter    runs only the variants whose name (shape/<T>threads/kind:label,
//               e.g. k4_w1us/15threads/ours:Lock) contains TEXT, or one of
//               several comma-separated texts (the read-write rows alone:
//               --filter=rw95_,rw50_)
// The markdown tables go to standard output, progress to standard error.
#include <absl/synchronization/mutex.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapters.h"
#include "peer_locks.h"
#include "report.h"

namespace {

using qz_bench::Format;
using qz_bench::FormatRate;
using qz_bench::JsonString;

using Clock = std::chrono::steady_clock;

constexpr unsigned kSampleEvery = 16;

// --- The private work -----------------------------------------------------------------------

// One step is a multiply and an add that depends on the previous step, so the
// loop cannot be overlapped or vectorised; the empty asm keeps the compiler
// from folding the chain.
inline std::uint64_t BusyWork(std::uint64_t value, std::uint64_t steps) {
  for (std::uint64_t i = 0; i < steps; ++i) {
    value = value * 6364136223846793005ULL + 1442695040888963407ULL;
    asm volatile("" : "+r"(value));
  }
  return value;
}

std::atomic<std::uint64_t> gSink{0};

// Steps of BusyWork per nanosecond on this machine: the fastest of several
// timed runs, so a preempted one does not count.
double CalibrateBusyWork() {
  constexpr std::uint64_t kSteps = 2'000'000;
  double bestNs = 1e30;
  std::uint64_t value = 1;
  for (int attempt = 0; attempt < 9; ++attempt) {
    const auto before = Clock::now();
    value = BusyWork(value, kSteps);
    const auto after = Clock::now();
    bestNs = std::min(bestNs, std::chrono::duration<double, std::nano>(after - before).count());
  }
  gSink.store(value, std::memory_order_relaxed);  // keeps the result alive
  return static_cast<double>(kSteps) / bestNs;
}

double gStepsPerNs = 1.0;

std::uint64_t StepsFor(double ns) {
  return static_cast<std::uint64_t>(std::llround(ns * gStepsPerNs));
}

// --- Take times -----------------------------------------------------------------------------

// A log-linear histogram of nanoseconds: 16 buckets per power of two, so a
// quantile is known to within about 6 %; the maximum is kept exactly.
class Histogram {
 public:
  void Add(std::uint64_t ns) {
    ++mCounts[Index(ns)];
    ++mTotal;
    mMax = std::max(mMax, ns);
  }
  void Merge(const Histogram& other) {
    for (std::size_t i = 0; i < kBuckets; ++i) mCounts[i] += other.mCounts[i];
    mTotal += other.mTotal;
    mMax = std::max(mMax, other.mMax);
  }
  std::uint64_t Total() const { return mTotal; }
  std::uint64_t Max() const { return mMax; }
  // The middle of the bucket that holds the q-quantile.
  double Quantile(double q) const {
    if (mTotal == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(mTotal)));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += mCounts[i];
      if (seen >= std::max<std::uint64_t>(rank, 1)) {
        return std::min(static_cast<double>(mMax), Middle(i));
      }
    }
    return static_cast<double>(mMax);
  }

 private:
  static constexpr std::size_t kBuckets = 1024;
  static std::size_t Index(std::uint64_t ns) {
    if (ns < 16) return static_cast<std::size_t>(ns);
    const int octave = static_cast<int>(std::bit_width(ns)) - 1;  // 4 and up
    const auto sub = (ns >> (octave - 4)) & 15U;
    return static_cast<std::size_t>(octave - 3) * 16 + static_cast<std::size_t>(sub);
  }
  static double Middle(std::size_t index) {
    if (index < 16) return static_cast<double>(index);
    const auto octave = static_cast<int>(index / 16) + 3;
    const double low = std::ldexp(static_cast<double>(16 + index % 16), octave - 4);
    return low + std::ldexp(0.5, octave - 4);
  }
  std::array<std::uint64_t, kBuckets> mCounts{};
  std::uint64_t mTotal = 0;
  std::uint64_t mMax = 0;
};

// --- The rows -------------------------------------------------------------------------------

enum class Mix { kExclusive, kRead95, kRead50, kRead100 };

// Whether operation `op` of a thread (counted from its index up) is a write.
bool IsWriteOf(Mix mix, unsigned op) {
  switch (mix) {
    case Mix::kExclusive:
      return true;
    case Mix::kRead95:
      return qz_bench::IsWrite(op);  // one in 20
    case Mix::kRead50:
      return op % 2 == 0;
    case Mix::kRead100:
      return false;
  }
  return true;
}

int ReadPercent(Mix mix) {
  switch (mix) {
    case Mix::kExclusive:
      return 0;
    case Mix::kRead95:
      return 95;
    case Mix::kRead50:
      return 50;
    case Mix::kRead100:
      return 100;
  }
  return 0;
}

// A row with both readers and writers, whose writers' takes are reported apart.
bool HasReadersAndWriters(Mix mix) { return mix == Mix::kRead95 || mix == Mix::kRead50; }

// One take in kSampleEvery of each kind (a reader's, a writer's) is timed, each
// kind counted by itself, so the timed takes of a kind are spread over every
// thread whatever the mix. A 95 % row's writer takes are timed one in
// kRareWriterSampleEvery, so a run has enough of them for a 99th percentile;
// the clock reads stay a sixteenth of the operations or a little more (a 95 %
// row: 0.95 / 16 + 0.05 / 4, 7.2 %).
constexpr unsigned kRareWriterSampleEvery = 4;

unsigned WriterSampleEvery(Mix mix) {
  return mix == Mix::kRead95 ? kRareWriterSampleEvery : kSampleEvery;
}

struct Shape {
  const char* mName;
  Mix mMix;
  int mLines;      // K
  double mWorkNs;  // W
};

const Shape kShapes[] = {
    {"k0_w0", Mix::kExclusive, 0, 0},           {"k1_w100ns", Mix::kExclusive, 1, 100},
    {"k4_w1us", Mix::kExclusive, 4, 1'000},     {"k16_w10us", Mix::kExclusive, 16, 10'000},
    {"k1_w10us", Mix::kExclusive, 1, 10'000},   {"rw95_k1_w100ns", Mix::kRead95, 1, 100},
    {"rw95_k4_w1us", Mix::kRead95, 4, 1'000},   {"rw50_k1_w100ns", Mix::kRead50, 1, 100},
    {"rw50_k4_w1us", Mix::kRead50, 4, 1'000},   {"rd100_k1_w100ns", Mix::kRead100, 1, 100},
    {"rd100_k4_w1us", Mix::kRead100, 4, 1'000},
};

// The thread counts: 1, 2, 4, 8, N and 4N, sorted, each once.
std::vector<int> ThreadCounts() {
  const int cpus = qz_bench::AvailableCpus();
  std::vector<int> counts{1, 2, 4, 8, cpus, 4 * cpus};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

struct alignas(64) Line {
  std::array<std::uint64_t, 8> mWords{};
};

// The lock, and the counter of the K = 0 rows right after it.
template <typename LockType>
struct alignas(64) Guarded {
  LockType mLock;
  std::uint64_t mCount = 0;
};

// Written by its thread once, when it stops; each on lines of its own.
struct alignas(64) ThreadResult {
  std::uint64_t mOps = 0;
  std::uint64_t mWrites = 0;
  std::uint64_t mTornReads = 0;
  std::uint64_t mSink = 0;
  Histogram mTakes;        // every take of an exclusive row, a reader's of the others
  Histogram mWriterTakes;  // a writer's take of a row with readers and writers
};

struct RunResult {
  double mOpsPerSecond = 0;
  double mCv = 0;
  double mP50Ns = 0;
  double mP99Ns = 0;
  double mMaxNs = 0;
  std::uint64_t mSamples = 0;
  // A writer's take on a row with readers and writers; 0 samples elsewhere.
  double mWriterP50Ns = 0;
  double mWriterP99Ns = 0;
  double mWriterMaxNs = 0;
  std::uint64_t mWriterSamples = 0;
};

[[noreturn]] void CheckFailed(const std::string& name, const std::string& what) {
  std::cout.flush();
  std::cerr << "qzthread_workload: exclusion check failed in " << name << ": " << what << "\n";
  std::abort();
}

// Runs one variant of one row for `seconds` and checks its lines. Every thread
// reports ready once it has its light thread (and its slot in the lock, where
// the lock keeps one); the clock starts when all are ready and the start flag
// is raised. The stop flag is relaxed: a thread sees it within an operation or
// so, and the count it has by then is its count.
template <typename LockType, bool kShared>
RunResult RunVariant(const Shape& shape, int threads, double seconds, const std::string& name) {
  auto guarded = std::make_unique<Guarded<LockType>>();
  std::vector<Line> lines(static_cast<std::size_t>(shape.mLines));
  std::vector<ThreadResult> results(static_cast<std::size_t>(threads));
  const std::uint64_t steps = StepsFor(shape.mWorkNs);
  const Mix mix = shape.mMix;
  const bool splitTakes = kShared && HasReadersAndWriters(mix);
  const unsigned writerSampleEvery = WriterSampleEvery(mix);
  std::atomic<int> ready{0};
  std::atomic<bool> start{false};
  std::atomic<bool> stop{false};

  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(threads));
  for (int index = 0; index < threads; ++index) {
    pool.emplace_back([&, index] {
      QzLightThread::InitializePartner();
      LockType& lock = guarded->mLock;
      if constexpr (requires { lock.ThreadStart(); }) lock.ThreadStart();
      ThreadResult& result = results[static_cast<std::size_t>(index)];
      Histogram takes;
      Histogram writerTakes;
      std::uint64_t ops = 0;
      std::uint64_t writes = 0;
      std::uint64_t torn = 0;
      std::uint64_t sink = 0;
      std::uint64_t privateValue = static_cast<std::uint64_t>(index) + 1;
      // Each thread starts its count at its own index, so the writes of the
      // read-write rows are spread out.
      unsigned op = static_cast<unsigned>(index);
      ready.fetch_add(1, std::memory_order_relaxed);
      while (!start.load(std::memory_order_acquire)) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        const bool write = !kShared || IsWriteOf(mix, ++op);
        const bool sample =
            write ? writes % writerSampleEvery == 0 : (ops - writes) % kSampleEvery == 0;
        Clock::time_point before;
        if (sample) before = Clock::now();
        if constexpr (kShared) {
          if (write) {
            lock.Acquire();
          } else {
            lock.AcquireShared();
          }
        } else {
          lock.Acquire();
        }
        if (sample) {
          const auto ns = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count());
          (write && splitTakes ? writerTakes : takes).Add(ns);
        }
        if (write) {
          if (lines.empty()) ++guarded->mCount;
          for (Line& line : lines) {
            for (auto& word : line.mWords) ++word;
          }
          ++writes;
        } else {
          const std::uint64_t first = lines.front().mWords[0];
          for (const Line& line : lines) {
            for (const auto word : line.mWords) torn += word != first;
          }
          sink += first;
        }
        if constexpr (kShared) {
          if (write) {
            lock.Release();
          } else {
            lock.ReleaseShared();
          }
        } else {
          lock.Release();
        }
        privateValue = BusyWork(privateValue, steps);
        ++ops;
      }
      if constexpr (requires { lock.ThreadStop(); }) lock.ThreadStop();
      result.mOps = ops;
      result.mWrites = writes;
      result.mTornReads = torn;
      result.mSink = sink + privateValue;
      result.mTakes = takes;
      result.mWriterTakes = writerTakes;
    });
  }
  while (ready.load(std::memory_order_relaxed) < threads) std::this_thread::yield();
  const auto began = Clock::now();
  start.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true, std::memory_order_relaxed);
  const auto ended = Clock::now();
  for (auto& thread : pool) thread.join();

  // The check: every word of every line (or the lock's counter) saw every
  // write, and no reader saw a write half done.
  std::uint64_t total = 0;
  std::uint64_t writes = 0;
  std::uint64_t torn = 0;
  Histogram takes;
  Histogram writerTakes;
  for (const auto& result : results) {
    total += result.mOps;
    writes += result.mWrites;
    torn += result.mTornReads;
    takes.Merge(result.mTakes);
    writerTakes.Merge(result.mWriterTakes);
  }
  if (torn != 0)
    CheckFailed(name, std::to_string(torn) + " words read while a write was under way");
  if (lines.empty() && guarded->mCount != writes) {
    CheckFailed(name, "the counter is " + std::to_string(guarded->mCount) + " after " +
                          std::to_string(writes) + " writes");
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (std::size_t j = 0; j < lines[i].mWords.size(); ++j) {
      if (lines[i].mWords[j] != writes) {
        CheckFailed(name, "word " + std::to_string(j) + " of line " + std::to_string(i) + " is " +
                              std::to_string(lines[i].mWords[j]) + " after " +
                              std::to_string(writes) + " writes");
      }
    }
  }

  RunResult run;
  const double mean = static_cast<double>(total) / threads;
  double squares = 0;
  for (const auto& result : results) {
    const double off = static_cast<double>(result.mOps) - mean;
    squares += off * off;
  }
  run.mCv = mean > 0 ? std::sqrt(squares / threads) / mean : 0.0;
  run.mOpsPerSecond =
      static_cast<double>(total) / std::chrono::duration<double>(ended - began).count();
  run.mP50Ns = takes.Quantile(0.50);
  run.mP99Ns = takes.Quantile(0.99);
  run.mMaxNs = static_cast<double>(takes.Max());
  run.mSamples = takes.Total();
  run.mWriterP50Ns = writerTakes.Quantile(0.50);
  run.mWriterP99Ns = writerTakes.Quantile(0.99);
  run.mWriterMaxNs = static_cast<double>(writerTakes.Max());
  run.mWriterSamples = writerTakes.Total();
  return run;
}

enum class Kind { kOurs, kBlocking, kSpinning };

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kOurs:
      return "ours";
    case Kind::kBlocking:
      return "blocking";
    case Kind::kSpinning:
      return "spinning";
  }
  return "?";
}

struct Variant {
  Kind mKind;
  const char* mLabel;
  RunResult (*mRun)(const Shape&, int, double, const std::string&);
};

template <typename LockType>
constexpr auto kExclusive = RunVariant<LockType, false>;
template <typename LockType>
constexpr auto kShared = RunVariant<LockType, true>;

const Variant kExclusiveVariants[] = {
    {Kind::kOurs, "Lock", kExclusive<qz_bench::OurLock>},
    {Kind::kOurs, "Monitor", kExclusive<qz_bench::OurMonitor>},
    {Kind::kOurs, "Semaphore(1)", kExclusive<qz_bench::OurSemaphoreMutex>},
    {Kind::kBlocking, "std::mutex", kExclusive<qz_bench::StdMutex>},
    {Kind::kBlocking, "absl::Mutex", kExclusive<qz_bench::AbslMutex>},
    {Kind::kBlocking, "tbb::mutex", kExclusive<qz_bench::TbbMutex>},
    {Kind::kSpinning, "tbb::spin_mutex", kExclusive<qz_bench::TbbSpinMutex>},
    {Kind::kSpinning, "tbb::queuing_mutex", kExclusive<qz_bench::TbbQueuingMutex>},
    {Kind::kSpinning, "ck_spinlock_mcs", kExclusive<qz_bench::CkMcsSpinLock>},
    {Kind::kSpinning, "ck_spinlock_ticket", kExclusive<qz_bench::CkTicketSpinLock>},
    {Kind::kSpinning, "ttas", kExclusive<qz_bench::TtasSpinLock>},
};

const Variant kSharedVariants[] = {
    {Kind::kOurs, "ReadWriteLock", kShared<qz_bench::OurReadWriteLock>},
    {Kind::kBlocking, "std::shared_mutex", kShared<qz_bench::StdSharedMutex>},
    {Kind::kBlocking, "absl::Mutex(ReaderLock)", kShared<qz_bench::AbslReaderWriterMutex>},
    {Kind::kBlocking, "tbb::rw_mutex", kShared<qz_bench::TbbRwMutex>},
    {Kind::kSpinning, "tbb::spin_rw_mutex", kShared<qz_bench::TbbSpinRwMutex>},
    {Kind::kSpinning, "tbb::queuing_rw_mutex", kShared<qz_bench::TbbQueuingRwMutex>},
    {Kind::kSpinning, "ck_rwlock", kShared<qz_bench::CkRwLock>},
    {Kind::kSpinning, "ck_brlock", kShared<qz_bench::CkBigReaderLock>},
};

// --- Hardware floors ------------------------------------------------------------------------

struct Floors {
  double mTwoRmwNs = 0;        // two locked read-modify-writes, one thread
  double mCasStoreNs = 0;      // compare-exchange plus a plain store, one thread
  double mHandOverNs = 0;      // one cache-line transfer, 0 if one CPU only
  double mClockNs = 0;         // two steady_clock reads, part of every timed take
  int mCpuA = -1, mCpuB = -1;  // the pair of the hand-over
};

struct alignas(64) PrivateWord {
  std::atomic<std::uint64_t> mValue{0};
};

// The fastest of several timed loops of `pairs` repetitions of `body`, in ns per
// repetition.
template <typename Body>
double FastestPerPair(std::uint64_t pairs, Body body) {
  double best = 1e30;
  for (int attempt = 0; attempt < 7; ++attempt) {
    const auto before = Clock::now();
    for (std::uint64_t i = 0; i < pairs; ++i) body();
    const auto after = Clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(after - before).count() /
                              static_cast<double>(pairs));
  }
  return best;
}

// The CPUs of the affinity mask, and for each its hardware siblings (from
// sysfs), so the hand-over is measured between two cores, not two threads of
// one core, where there is a choice.
std::vector<int> MaskCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(static_cast<std::size_t>(cpu), &set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::string Siblings(int cpu) {
  std::ifstream file("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                     "/topology/thread_siblings_list");
  std::string text;
  std::getline(file, text);
  return text;
}

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(cpu), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double HandOverNs(int cpuA, int cpuB) {
  constexpr std::uint64_t kTrips = 200'000;
  PrivateWord flag;
  double best = 1e30;
  for (int attempt = 0; attempt < 5; ++attempt) {
    flag.mValue.store(0);
    std::atomic<bool> go{false};
    std::thread partner([&] {
      PinTo(cpuB);
      while (!go.load(std::memory_order_acquire)) {
      }
      for (std::uint64_t i = 0; i < kTrips; ++i) {
        while (flag.mValue.load(std::memory_order_acquire) != 2 * i + 1) qz_bench::SpinPause();
        flag.mValue.store(2 * i + 2, std::memory_order_release);
      }
    });
    double ns = 0;
    std::thread self([&] {
      PinTo(cpuA);
      go.store(true, std::memory_order_release);
      const auto before = Clock::now();
      for (std::uint64_t i = 0; i < kTrips; ++i) {
        flag.mValue.store(2 * i + 1, std::memory_order_release);
        while (flag.mValue.load(std::memory_order_acquire) != 2 * i + 2) qz_bench::SpinPause();
      }
      ns = std::chrono::duration<double, std::nano>(Clock::now() - before).count();
    });
    self.join();
    partner.join();
    best = std::min(best, ns / (2.0 * kTrips));
  }
  return best;
}

Floors MeasureFloors() {
  Floors floors;
  PrivateWord word;
  constexpr std::uint64_t kPairs = 2'000'000;
  floors.mTwoRmwNs = FastestPerPair(kPairs, [&word] {
    word.mValue.fetch_add(1, std::memory_order_acq_rel);
    word.mValue.fetch_add(1, std::memory_order_acq_rel);
  });
  floors.mCasStoreNs = FastestPerPair(kPairs, [&word] {
    std::uint64_t expected = word.mValue.load(std::memory_order_relaxed);
    word.mValue.compare_exchange_strong(expected, expected + 1, std::memory_order_acquire);
    word.mValue.store(expected, std::memory_order_release);
  });
  floors.mClockNs = FastestPerPair(kPairs, [&word] {
    const auto before = Clock::now();
    const auto after = Clock::now();
    word.mValue.store(static_cast<std::uint64_t>((after - before).count()),
                      std::memory_order_relaxed);
  });
  const auto cpus = MaskCpus();
  if (cpus.size() >= 2) {
    floors.mCpuA = cpus.front();
    floors.mCpuB = cpus[1];
    const std::string siblings = Siblings(cpus.front());
    for (const int cpu : cpus) {
      if (cpu == cpus.front()) continue;
      // A sibling of the first CPU shares its core; take the first that does not.
      const std::string name = std::to_string(cpu);
      if (siblings.find(name) == std::string::npos) {
        floors.mCpuB = cpu;
        break;
      }
    }
    floors.mHandOverNs = HandOverNs(floors.mCpuA, floors.mCpuB);
  }
  return floors;
}

// --- The matrix -----------------------------------------------------------------------------

struct Cell {
  const Shape* mShape;
  int mThreads;
  std::string mRow;  // k4_w1us/15threads
  std::vector<const Variant*> mVariants;
  // runs[variant][round]
  std::vector<std::vector<RunResult>> mRuns;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Per variant of a cell: the medians over the rounds, and for ours the median
// of the per-round ratios.
struct Summary {
  double mOpsPerSecond = 0;
  double mCv = 0;
  double mP50Ns = 0;
  double mP99Ns = 0;
  double mMaxNs = 0;
  double mRatioBlocking = 0;  // 0: no peer of that kind ran
  double mRatioAll = 0;
  // A writer's take: medians over the rounds with writer samples, the largest
  // of any round; mWriterRounds 0 where none was timed.
  double mWriterP50Ns = 0;
  double mWriterP99Ns = 0;
  double mWriterMaxNs = 0;
  std::size_t mWriterRounds = 0;
};

// The best peer of a round: the most operations per second among the peers of
// the given kinds; 0 if none ran.
double BestPeer(const Cell& cell, std::size_t round, bool blockingOnly) {
  double best = 0;
  for (std::size_t v = 0; v < cell.mVariants.size(); ++v) {
    const Kind kind = cell.mVariants[v]->mKind;
    if (kind == Kind::kOurs || (blockingOnly && kind != Kind::kBlocking)) continue;
    best = std::max(best, cell.mRuns[v][round].mOpsPerSecond);
  }
  return best;
}

std::vector<Summary> Summarise(const Cell& cell) {
  std::vector<Summary> summaries(cell.mVariants.size());
  for (std::size_t v = 0; v < cell.mVariants.size(); ++v) {
    const auto& runs = cell.mRuns[v];
    std::vector<double> ops, cv, p50, p99, writerP50, writerP99, blocking, all;
    Summary& summary = summaries[v];
    for (std::size_t round = 0; round < runs.size(); ++round) {
      const RunResult& run = runs[round];
      ops.push_back(run.mOpsPerSecond);
      cv.push_back(run.mCv);
      p50.push_back(run.mP50Ns);
      p99.push_back(run.mP99Ns);
      summary.mMaxNs = std::max(summary.mMaxNs, run.mMaxNs);
      if (run.mWriterSamples > 0) {
        writerP50.push_back(run.mWriterP50Ns);
        writerP99.push_back(run.mWriterP99Ns);
        summary.mWriterMaxNs = std::max(summary.mWriterMaxNs, run.mWriterMaxNs);
      }
      if (cell.mVariants[v]->mKind != Kind::kOurs || run.mOpsPerSecond <= 0) continue;
      // Time per operation, ours over the peer's: the peer's rate over ours.
      const double bestBlocking = BestPeer(cell, round, true);
      const double bestAll = BestPeer(cell, round, false);
      if (bestBlocking > 0) blocking.push_back(bestBlocking / run.mOpsPerSecond);
      if (bestAll > 0) all.push_back(bestAll / run.mOpsPerSecond);
    }
    summary.mOpsPerSecond = Median(ops);
    summary.mCv = Median(cv);
    summary.mP50Ns = Median(p50);
    summary.mP99Ns = Median(p99);
    summary.mRatioBlocking = Median(blocking);
    summary.mRatioAll = Median(all);
    summary.mWriterP50Ns = Median(writerP50);
    summary.mWriterP99Ns = Median(writerP99);
    summary.mWriterRounds = writerP99.size();
  }
  return summaries;
}

// --- Output ---------------------------------------------------------------------------------

std::string FormatNs(double ns) {
  if (ns >= 1e6) return Format("%.1f ms", ns / 1e6);
  if (ns >= 1e4) return Format("%.1f us", ns / 1e3);
  return Format("%.0f ns", ns);
}

std::string FormatRatio(double ratio) { return ratio > 0 ? Format("%.2f", ratio) : "-"; }

std::string VariantName(const Variant& variant) {
  return std::string(KindName(variant.mKind)) + ":" + variant.mLabel;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The index of the fastest peer of a cell (of the given kinds), by median
// rate; kNone if none ran.
std::size_t BestPeerIndex(const Cell& cell, const std::vector<Summary>& summaries,
                          bool blockingOnly) {
  std::size_t best = kNone;
  double bestRate = 0;
  for (std::size_t v = 0; v < cell.mVariants.size(); ++v) {
    const Kind kind = cell.mVariants[v]->mKind;
    if (kind == Kind::kOurs || (blockingOnly && kind != Kind::kBlocking)) continue;
    if (summaries[v].mOpsPerSecond > bestRate) {
      bestRate = summaries[v].mOpsPerSecond;
      best = v;
    }
  }
  return best;
}

// The name and median rate of the fastest peer of a cell (of the given kinds).
std::string BestPeerName(const Cell& cell, const std::vector<Summary>& summaries,
                         bool blockingOnly) {
  const std::size_t best = BestPeerIndex(cell, summaries, blockingOnly);
  if (best == kNone) return "-";
  return std::string(cell.mVariants[best]->mLabel) + " " +
         FormatNs(1e9 / summaries[best].mOpsPerSecond);
}

void PrintFloors(const Floors& floors, double stepsPerNs) {
  std::cout << "hardware floors (one thread unless said; fastest of several loops):\n\n"
            << "| floor | ns |\n|---|---|\n"
            << "| two locked read-modify-writes on a private line | "
            << Format("%.1f", floors.mTwoRmwNs) << " |\n"
            << "| compare-exchange plus a plain store | " << Format("%.1f", floors.mCasStoreNs)
            << " |\n";
  if (floors.mCpuA >= 0) {
    std::cout << "| one cache-line hand-over between CPUs " << floors.mCpuA << " and "
              << floors.mCpuB << " (ping-pong, one way) | " << Format("%.1f", floors.mHandOverNs)
              << " |\n";
  } else {
    std::cout << "| one cache-line hand-over | - (one CPU) |\n";
  }
  std::cout << "| two steady_clock reads (included in every timed take) | "
            << Format("%.1f", floors.mClockNs) << " |\n";
  std::cout << "\nprivate work: " << Format("%.2f", stepsPerNs)
            << " busy-loop steps per ns (calibrated)\n\n";
}

void PrintSummary(const std::vector<Cell>& cells, Mix mix) {
  const bool exclusive = mix == Mix::kExclusive;
  const auto& variants = exclusive ? std::span<const Variant>(kExclusiveVariants)
                                   : std::span<const Variant>(kSharedVariants);
  std::vector<const Variant*> ours;
  for (const Variant& variant : variants) {
    if (variant.mKind == Kind::kOurs) ours.push_back(&variant);
  }
  std::cout << "| shape | threads |";
  for (const Variant* variant : ours) {
    std::cout << " " << variant->mLabel << " / blocking | " << variant->mLabel << " / all |";
  }
  std::cout << " best blocking (ns/op) | best of all (ns/op) |\n|---|---|";
  for (std::size_t i = 0; i < ours.size(); ++i) std::cout << "---|---|";
  std::cout << "---|---|\n";
  for (const Cell& cell : cells) {
    if ((cell.mShape->mMix == Mix::kExclusive) != exclusive) continue;
    const auto summaries = Summarise(cell);
    std::cout << "| " << cell.mShape->mName << " | " << cell.mThreads << " |";
    for (const Variant* variant : ours) {
      const auto found = std::find(cell.mVariants.begin(), cell.mVariants.end(), variant);
      if (found == cell.mVariants.end()) {
        std::cout << " - | - |";
        continue;
      }
      const Summary& summary = summaries[static_cast<std::size_t>(found - cell.mVariants.begin())];
      std::cout << " " << FormatRatio(summary.mRatioBlocking) << " | "
                << FormatRatio(summary.mRatioAll) << " |";
    }
    std::cout << " " << BestPeerName(cell, summaries, true) << " | "
              << BestPeerName(cell, summaries, false) << " |\n";
  }
  std::cout << '\n';
}

void PrintDetails(const std::vector<Cell>& cells) {
  std::cout << "| shape | threads | variant | ops/s | ns/op | / blocking | / all | CV | take p50 "
               "| p99 | max | writer p50 | p99 | max |\n"
            << "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const Cell& cell : cells) {
    const auto summaries = Summarise(cell);
    for (std::size_t v = 0; v < cell.mVariants.size(); ++v) {
      const Summary& s = summaries[v];
      std::cout << "| " << cell.mShape->mName << " | " << cell.mThreads << " | "
                << VariantName(*cell.mVariants[v]) << " | " << FormatRate(s.mOpsPerSecond) << " | "
                << (s.mOpsPerSecond > 0 ? FormatNs(1e9 / s.mOpsPerSecond) : "-") << " | "
                << FormatRatio(s.mRatioBlocking) << " | " << FormatRatio(s.mRatioAll) << " | "
                << Format("%.2f", s.mCv) << " | " << FormatNs(s.mP50Ns) << " | "
                << FormatNs(s.mP99Ns) << " | " << FormatNs(s.mMaxNs) << " |";
      if (s.mWriterRounds > 0) {
        std::cout << " " << FormatNs(s.mWriterP50Ns) << " | " << FormatNs(s.mWriterP99Ns) << " | "
                  << FormatNs(s.mWriterMaxNs) << " |\n";
      } else {
        std::cout << " - | - | - |\n";
      }
    }
  }
  std::cout << '\n';
}

// The lowest of one writer-take figure (p99 or max) among the peers of a cell
// that timed writer takes; 0 if none did.
double LowestPeerTail(const Cell& cell, const std::vector<Summary>& summaries,
                      double Summary::*figure) {
  double lowest = 0;
  for (std::size_t v = 0; v < cell.mVariants.size(); ++v) {
    if (cell.mVariants[v]->mKind == Kind::kOurs || summaries[v].mWriterRounds == 0) continue;
    const double ns = summaries[v].*figure;
    if (lowest == 0 || ns < lowest) lowest = ns;
  }
  return lowest;
}

// The ratio of ours' figure over the peer's, or 0 (printed "-") without one.
double TailRatio(double oursNs, const std::vector<Summary>& summaries, std::size_t peer,
                 double Summary::*figure) {
  if (peer == kNone || summaries[peer].mWriterRounds == 0) return 0;
  const double peerNs = summaries[peer].*figure;
  return peerNs > 0 ? oursNs / peerNs : 0;
}

// "label p99 / max" of a peer's writer take, or "-".
std::string PeerTails(const Cell& cell, const std::vector<Summary>& summaries, std::size_t peer) {
  if (peer == kNone || summaries[peer].mWriterRounds == 0) return "-";
  return std::string(cell.mVariants[peer]->mLabel) + " " + FormatNs(summaries[peer].mWriterP99Ns) +
         " / " + FormatNs(summaries[peer].mWriterMaxNs);
}

// The writers' waits of the rows with readers and writers: for each of our
// locks its writer take's p99 and max over those of the best blocking peer and
// of the best peer of all (the fastest, as in the ratio tables), and at T >= N
// whether the targets hold against the best peer of all (p99 at most 2 x, max
// at most 1.5 x). The lowest p99 and max of any peer are printed beside: a
// peer that lets one thread keep the lock has short sampled takes and a poor
// rate, so it is no yardstick by itself.
void PrintWriterTails(const std::vector<Cell>& cells, int cpus) {
  constexpr double kP99Target = 2.0;
  constexpr double kMaxTarget = 1.5;
  std::cout << "A writer's take (Acquire on a read-write row; one in " << kRareWriterSampleEvery
            << " timed on the 95 % rows, one in " << kSampleEvery
            << " on the 50 % rows): ours' p99 and max over those of the best blocking peer and "
               "of the best peer of all (the fastest, as above: their p99 / max beside); at "
               "T >= N the targets against the best of all: p99 <= "
            << Format("%.0f", kP99Target) << " x, max <= " << Format("%.1f", kMaxTarget)
            << " x. Last, the lowest p99 / max of any peer.\n\n"
            << "| shape | threads | ours | p50 | p99 | max | p99 / blocking | p99 / all | max / "
               "blocking | max / all | targets | best blocking p99 / max | best of all p99 / max "
               "| lowest of any peer |\n"
            << "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const Cell& cell : cells) {
    if (!HasReadersAndWriters(cell.mShape->mMix)) continue;
    const auto summaries = Summarise(cell);
    const std::size_t blocking = BestPeerIndex(cell, summaries, true);
    const std::size_t all = BestPeerIndex(cell, summaries, false);
    for (std::size_t v = 0; v < cell.mVariants.size(); ++v) {
      if (cell.mVariants[v]->mKind != Kind::kOurs) continue;
      const Summary& ours = summaries[v];
      if (ours.mWriterRounds == 0) continue;
      const double p99All = TailRatio(ours.mWriterP99Ns, summaries, all, &Summary::mWriterP99Ns);
      const double maxAll = TailRatio(ours.mWriterMaxNs, summaries, all, &Summary::mWriterMaxNs);
      std::string targets = "-";
      if (cell.mThreads >= cpus && p99All > 0 && maxAll > 0) {
        const bool p99Met = p99All <= kP99Target;
        const bool maxMet = maxAll <= kMaxTarget;
        targets = p99Met && maxMet ? "met"
                  : p99Met         ? "max misses"
                  : maxMet         ? "p99 misses"
                                   : "both miss";
      }
      const double lowestP99 = LowestPeerTail(cell, summaries, &Summary::mWriterP99Ns);
      const double lowestMax = LowestPeerTail(cell, summaries, &Summary::mWriterMaxNs);
      std::cout
          << "| " << cell.mShape->mName << " | " << cell.mThreads << " | "
          << cell.mVariants[v]->mLabel << " | " << FormatNs(ours.mWriterP50Ns) << " | "
          << FormatNs(ours.mWriterP99Ns) << " | " << FormatNs(ours.mWriterMaxNs) << " | "
          << FormatRatio(TailRatio(ours.mWriterP99Ns, summaries, blocking, &Summary::mWriterP99Ns))
          << " | " << FormatRatio(p99All) << " | "
          << FormatRatio(TailRatio(ours.mWriterMaxNs, summaries, blocking, &Summary::mWriterMaxNs))
          << " | " << FormatRatio(maxAll) << " | " << targets << " | "
          << PeerTails(cell, summaries, blocking) << " | " << PeerTails(cell, summaries, all)
          << " | " << (lowestP99 > 0 ? FormatNs(lowestP99) + " / " + FormatNs(lowestMax) : "-")
          << " |\n";
    }
  }
  std::cout << '\n';
}

void WriteJson(const std::string& path, const std::vector<Cell>& cells, const Floors& floors,
               int cpus, double seconds, int rounds) {
  std::ostringstream out;
  out << "{\n  \"context\": {\"cpus\": " << cpus
      << ", \"online_cpus\": " << std::thread::hardware_concurrency()
      << ", \"duration_s\": " << seconds << ", \"rounds\": " << rounds
      << ", \"sample_every\": " << kSampleEvery
      << ", \"writer_sample_every_95\": " << kRareWriterSampleEvery
      << ", \"busy_steps_per_ns\": " << Format("%.4f", gStepsPerNs) << ", \"thread_counts\": [";
  const auto counts = ThreadCounts();
  for (std::size_t i = 0; i < counts.size(); ++i) out << (i ? ", " : "") << counts[i];
  out << "],\n    \"floors_ns\": {\"two_rmw\": " << Format("%.2f", floors.mTwoRmwNs)
      << ", \"cas_store\": " << Format("%.2f", floors.mCasStoreNs)
      << ", \"hand_over\": " << Format("%.2f", floors.mHandOverNs)
      << ", \"clock_pair\": " << Format("%.2f", floors.mClockNs) << ", \"hand_over_cpus\": ["
      << floors.mCpuA << ", " << floors.mCpuB << "]}},\n"
      << "  \"rows\": [";
  bool first = true;
  for (const Cell& cell : cells) {
    const auto summaries = Summarise(cell);
    for (std::size_t v = 0; v < cell.mVariants.size(); ++v) {
      const Variant& variant = *cell.mVariants[v];
      const Summary& s = summaries[v];
      out << (first ? "" : ",") << "\n    {\"row\": " << JsonString(cell.mRow)
          << ", \"shape\": " << JsonString(cell.mShape->mName)
          << ", \"lines\": " << cell.mShape->mLines << ", \"work_ns\": " << cell.mShape->mWorkNs
          << ", \"read_percent\": " << ReadPercent(cell.mShape->mMix)
          << ", \"threads\": " << cell.mThreads
          << ", \"kind\": " << JsonString(KindName(variant.mKind))
          << ", \"label\": " << JsonString(variant.mLabel)
          << ", \"ops_per_second\": " << Format("%.1f", s.mOpsPerSecond)
          << ", \"ops_cv\": " << Format("%.4f", s.mCv)
          << ", \"take_p50_ns\": " << Format("%.1f", s.mP50Ns)
          << ", \"take_p99_ns\": " << Format("%.1f", s.mP99Ns)
          << ", \"take_max_ns\": " << Format("%.1f", s.mMaxNs);
      if (s.mWriterRounds > 0) {
        out << ", \"writer_take_p50_ns\": " << Format("%.1f", s.mWriterP50Ns)
            << ", \"writer_take_p99_ns\": " << Format("%.1f", s.mWriterP99Ns)
            << ", \"writer_take_max_ns\": " << Format("%.1f", s.mWriterMaxNs);
      }
      if (variant.mKind == Kind::kOurs) {
        out << ", \"ratio_best_blocking\": " << Format("%.4f", s.mRatioBlocking)
            << ", \"ratio_best_all\": " << Format("%.4f", s.mRatioAll);
      }
      out << ", \"rounds_ops_per_second\": [";
      for (std::size_t round = 0; round < cell.mRuns[v].size(); ++round) {
        out << (round ? ", " : "") << Format("%.1f", cell.mRuns[v][round].mOpsPerSecond);
      }
      out << "]}";
      first = false;
    }
  }
  out << "\n  ]\n}\n";
  qz_bench::WriteText(path, out.str(), "qzthread_workload");
}

// --- Flags ----------------------------------------------------------------------------------

struct Options {
  double mSeconds = 0.12;
  int mRounds = 4;
  std::string mJsonPath;
  std::string mFilter;
};

bool ParseFlags(int argc, char** argv, Options& options) {
  if (const char* text = std::getenv("QZ_WORKLOAD_DURATION")) options.mSeconds = std::atof(text);
  if (const char* text = std::getenv("QZ_WORKLOAD_ROUNDS")) options.mRounds = std::atoi(text);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&arg](std::string_view flag) {
      return std::string(arg.substr(flag.size()));
    };
    if (arg.starts_with("--duration=")) {
      options.mSeconds = std::atof(value("--duration=").c_str());
    } else if (arg.starts_with("--rounds=")) {
      options.mRounds = std::atoi(value("--rounds=").c_str());
    } else if (arg.starts_with("--json=")) {
      options.mJsonPath = value("--json=");
    } else if (arg.starts_with("--filter=")) {
      options.mFilter = value("--filter=");
    } else {
      std::cerr << "usage: qzthread_workload [--duration=SECONDS] [--rounds=N] [--json=PATH] "
                   "[--filter=TEXT]\n";
      return false;
    }
  }
  if (!(options.mSeconds > 0) || options.mRounds < 1) {
    std::cerr << "qzthread_workload: the duration must be positive and the rounds at least 1\n";
    return false;
  }
  return true;
}

// Whether `name` contains one of the comma-separated texts of `filter` (an
// empty filter matches every name).
bool MatchesFilter(const std::string& name, std::string_view filter) {
  while (true) {
    const std::size_t comma = filter.find(',');
    if (name.find(filter.substr(0, comma)) != std::string::npos) return true;
    if (comma == std::string_view::npos) return false;
    filter.remove_prefix(comma + 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseFlags(argc, argv, options)) return 2;
  qz_bench::PrepareProcess();

  const int cpus = qz_bench::AvailableCpus();
  const auto began = Clock::now();
  gStepsPerNs = CalibrateBusyWork();
  const Floors floors = MeasureFloors();

  std::vector<Cell> cells;
  std::size_t runsPerRound = 0;
  for (const Shape& shape : kShapes) {
    const auto variants = shape.mMix == Mix::kExclusive
                              ? std::span<const Variant>(kExclusiveVariants)
                              : std::span<const Variant>(kSharedVariants);
    for (const int threads : ThreadCounts()) {
      Cell cell{&shape,
                threads,
                std::string(shape.mName) + "/" + std::to_string(threads) + "threads",
                {},
                {}};
      for (const Variant& variant : variants) {
        if (!MatchesFilter(cell.mRow + "/" + VariantName(variant), options.mFilter)) continue;
        cell.mVariants.push_back(&variant);
      }
      if (cell.mVariants.empty()) continue;
      cell.mRuns.resize(cell.mVariants.size());
      runsPerRound += cell.mVariants.size();
      cells.push_back(std::move(cell));
    }
  }
  if (cells.empty()) {
    std::cerr << "qzthread_workload: the filter leaves no variant\n";
    return 2;
  }

  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < options.mRounds; ++round) {
    std::cerr << "qzthread_workload: round " << round + 1 << " of " << options.mRounds << ", "
              << runsPerRound << " runs of " << options.mSeconds << " s\n";
    for (Cell& cell : cells) {
      std::vector<std::size_t> order(cell.mVariants.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), random);
      for (const std::size_t v : order) {
        const Variant& variant = *cell.mVariants[v];
        cell.mRuns[v].push_back(variant.mRun(*cell.mShape, cell.mThreads, options.mSeconds,
                                             cell.mRow + "/" + VariantName(variant)));
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();

  std::cout << "workload matrix: N = " << cpus << " CPUs (affinity mask), " << options.mRounds
            << " rounds of " << options.mSeconds
            << " s per variant, medians over the rounds; every run's exclusion checked; "
            << Format("%.0f", elapsed) << " s in all\n\n";
  PrintFloors(floors, gStepsPerNs);
  std::cout << "Ratios: ours' time per operation over the best blocking peer's (/ blocking) and "
               "the best peer's of all (/ all), median of the per-round ratios; below 1 ours is "
               "faster.\n\n";
  PrintSummary(cells, Mix::kExclusive);
  PrintSummary(cells, Mix::kRead95);
  PrintWriterTails(cells, cpus);
  std::cout << "Per variant: ops/s of all threads, CV of the per-thread counts, a single take "
               "(one in "
            << kSampleEvery
            << " timed; on a read-write row a reader's take): p50, p99, max; on a read-write row "
               "a writer's take apart (one in "
            << kRareWriterSampleEvery << " timed on the 95 % rows, one in " << kSampleEvery
            << " on the 50 % rows): p50, p99, max.\n\n";
  PrintDetails(cells);
  if (!options.mJsonPath.empty()) {
    WriteJson(options.mJsonPath, cells, floors, cpus, options.mSeconds, options.mRounds);
  }
  return 0;
}
