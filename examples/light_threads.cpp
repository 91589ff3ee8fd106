// SPDX-License-Identifier: Apache-2.0
// Light threads in one minute.
//
// The main thread hands work to light threads in the two ways the library
// offers (a Runable, or a class derived from QzLightThread that overrides
// Run), starts them, waits for them with WaitDone and with a SafeWaitDone
// guard, and prints what each one did. Every light thread writes only its own
// result, and the main thread reads a result only after waiting for its
// thread, so the output is the same on every run.
#include <qzthread/lightthread/light_thread.h>

#include <cstdio>
#include <string>
#include <utility>

namespace {

// Work handed in as a Runable: adds up the numbers from 1 to mLast.
class SumTo : public QzLightThread::Runable {
 public:
  explicit SumTo(long last) : mLast(last) {}
  void Run() override {
    for (long n = 1; n <= mLast; ++n) mSum += n;
  }
  long mLast;
  long mSum = 0;
};

// Work that lives in the light thread itself: spells a word backwards.
class Reverser : public QzLightThread {
 public:
  explicit Reverser(std::string word) : mWord(std::move(word)) {}
  // The work must be done before a derived light thread is destroyed.
  ~Reverser() override { WaitDone(); }
  std::string mWord;
  std::string mResult;

 protected:
  void Run() override { mResult.assign(mWord.rbegin(), mWord.rend()); }
};

}  // namespace

int main() {
  // Two light threads on Runables, waited for one by one with WaitDone.
  SumTo small(10);
  SumTo large(1000);
  QzLightThread first(small);
  QzLightThread second(large);
  if (!first.Start() || !second.Start()) {
    std::puts("could not start a light thread");
    return 1;
  }
  first.WaitDone();
  second.WaitDone();
  std::printf("sum 1..%ld = %ld\n", small.mLast, small.mSum);
  std::printf("sum 1..%ld = %ld\n", large.mLast, large.mSum);

  // Two derived light threads, waited for by SafeWaitDone guards when the
  // scope ends (guards are destroyed in reverse order, each waits for one).
  Reverser hello("hello");
  Reverser world("world");
  {
    QzLightThread::SafeWaitDone waitHello(hello);
    QzLightThread::SafeWaitDone waitWorld(world);
    if (!hello.Start() || !world.Start()) {
      std::puts("could not start a light thread");
      return 1;
    }
  }  // both works have returned here
  std::printf("%s -> %s\n", hello.mWord.c_str(), hello.mResult.c_str());
  std::printf("%s -> %s\n", world.mWord.c_str(), world.mResult.c_str());

  // A light thread that is never started counts as done.
  SumTo idle(5);
  QzLightThread unused(idle);
  std::printf("never started: IsDone %s, sum %ld\n", unused.IsDone() ? "true" : "false", idle.mSum);
  return 0;
}
