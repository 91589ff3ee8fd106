// SPDX-License-Identifier: Apache-2.0
// Uses the installed library the ordinary way, as C++17, and says which
// library it runs with. Exits non-zero when the work went wrong, when the
// library's version differs from the headers', or when the variant is not the
// one the build asked for.
#include <qzthread/qzthread.h>
#include <qzthread/version.h>

#include <cstdio>
#include <cstring>

#if __cplusplus != 201703L
#error "this consumer checks that the public headers serve C++17"
#endif

namespace {

// Four light threads add to a counter under a Lock, one unit of a Semaphore
// each when done.
class Adder : public QzLightThread::Runable {
 public:
  Adder(QzLightThread::Lock& lock, QzLightThread::Semaphore& done, long& counter)
      : mLock(lock), mDone(done), mCounter(counter) {}
  void Run() override {
    for (int i = 0; i < 10000; ++i) {
      QzLightThread::HoldLock hold(mLock);
      ++mCounter;
    }
    mDone.Increment();
  }

 private:
  QzLightThread::Lock& mLock;
  QzLightThread::Semaphore& mDone;
  long& mCounter;
};

}  // namespace

int main() {
  QzLightThread::Lock lock;
  QzLightThread::Semaphore done(0);
  long counter = 0;
  Adder adder(lock, done, counter);
  QzLightThread threads[4] = {QzLightThread(adder), QzLightThread(adder), QzLightThread(adder),
                              QzLightThread(adder)};
  for (QzLightThread& thread : threads) {
    if (!thread.Start()) return 1;
  }
  done.Decrement(4);
  for (QzLightThread& thread : threads) thread.WaitDone();

#if defined(QZ_EXPECT_CHECKED)
  const qz::LibraryVariant expected = qz::LibraryVariant::Checked;
#else
  const qz::LibraryVariant expected = qz::LibraryVariant::Normal;
#endif
  const bool checked = qz::RunningVariant() == qz::LibraryVariant::Checked;
  std::printf("consumer: qzthread %s (%s), headers %s, counter %ld\n", qz::RunningVersion(),
              checked ? "checked" : "normal", QZTHREAD_VERSION_STRING, counter);
  if (counter != 40000) return 1;
  if (std::strcmp(qz::RunningVersion(), QZTHREAD_VERSION_STRING) != 0) return 1;
  return qz::RunningVariant() == expected ? 0 : 1;
}
