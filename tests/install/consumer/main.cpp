// SPDX-License-Identifier: Apache-2.0
#include <qzthread/qzthread.h>

#include <cstdio>

namespace {

// Runs one job on a light thread and exits 0 only if the job set its flag.
class Greeter : public QzLightThread::Runable {
 public:
  void Run() override { mGreeted = true; }
  bool mGreeted = false;
};

}  // namespace

int main() {
  Greeter greeter;
  QzLightThread thread(greeter);
  if (!thread.Start()) return 1;
  // Must come before mGreeted is read, since the other thread writes it.
  thread.WaitDone();
  std::printf("consumer: work %s\n", greeter.mGreeted ? "ran" : "did not run");
  return greeter.mGreeted ? 0 : 1;
}
