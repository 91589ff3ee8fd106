// Entry point of the benchmark binary.
//
// One thread is started and joined before any benchmark runs. Until a process
// has had a second thread, glibc's pthread mutexes take a single-threaded
// shortcut (plain stores instead of atomic operations); every program that
// needs a lock has threads, so the baselines are measured as such programs
// see them, not flattered by a state no user of a lock is in.
#include <benchmark/benchmark.h>

#include <thread>

int main(int argc, char** argv) {
  std::thread([] {}).join();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
