// SPDX-License-Identifier: Apache-2.0
// Lock annotations in one minute.
//
// Each class below names the lock that guards its data with QZ_GUARDED_BY,
// and a helper that expects its caller to hold the lock says so with
// QZ_REQUIRES. Built with clang++ -Wthread-safety (the thread-safety preset
// does so, with -Werror), the compiler checks every access: dropping a guard,
// or touching the data outside one, fails the build. Other compilers build it
// as a plain program. Light threads add to a counter, pass numbers through a
// one-slot mailbox and change a setting; the output is the same on every run.
#include <qzthread/lightthread/light_thread.h>
#include <qzthread/locks/forbid_permit.h>
#include <qzthread/sync/read_write_lock.h>
#include <qzthread/sync/semaphore.h>
#include <qzthread/thread_annotations.h>

#include <cstdio>
#include <vector>

namespace {

// A total that several threads add to, under a Lock.
class Counter {
 public:
  void Add(long n) {
    QzLightThread::HoldLock hold(mLock);
    mTotal += n;
  }
  // Adds only if the lock is free at once; the analysis knows that the lock
  // is held only where TryGet returned true.
  bool TryAdd(long n) {
    if (!mLock.TryGet()) return false;
    mTotal += n;
    mLock.Put();
    return true;
  }
  long Total() {
    QzLightThread::HoldLock hold(mLock);
    return mTotal;
  }

 private:
  QzLightThread::Lock mLock;
  long mTotal QZ_GUARDED_BY(mLock) = 0;
};

// A one-slot mailbox on a Monitor: Put waits while the slot is full, Take
// while it is empty.
class Mailbox {
 public:
  void Put(long value) {
    QzLightThread::Synchronize hold(mMonitor);
    while (mFull) mMonitor.Wait();
    Store(value);
    mMonitor.NotifyAll();
  }
  long Take() {
    QzLightThread::Synchronize hold(mMonitor);
    while (!mFull) mMonitor.Wait();
    mFull = false;
    mMonitor.NotifyAll();
    return mValue;
  }

 private:
  void Store(long value) QZ_REQUIRES(mMonitor) {
    mValue = value;
    mFull = true;
  }

  QzLightThread::Monitor mMonitor;
  long mValue QZ_GUARDED_BY(mMonitor) = 0;
  bool mFull QZ_GUARDED_BY(mMonitor) = false;
};

// A setting read by many and written by few: readers share the lock.
class Setting {
 public:
  int Get() {
    QzLightThread::HoldReader hold(mLock);
    return mLevel;
  }
  void Raise() {
    QzLightThread::HoldWriter hold(mLock);
    ++mLevel;
  }

 private:
  QzLightThread::ReadWriteLock mLock;
  int mLevel QZ_GUARDED_BY(mLock) = 0;
};

// A log of lines kept under a Forbid/Permit lock.
class Log {
 public:
  void Note() {
    QzHoldForbid hold(mLock);
    ++mLines;
  }
  int Lines() {
    QzHoldForbid hold(mLock);
    return mLines;
  }

 private:
  QzMutexSemaphore mLock;
  int mLines QZ_GUARDED_BY(mLock) = 0;
};

}  // namespace

int main() {
  constexpr int kAdders = 4;
  constexpr long kCount = 100;
  Counter counter;
  Mailbox mailbox;
  Setting setting;
  Log log;

  // Four adders, each adding 1 to kCount and raising the setting once.
  std::vector<QzFunctionThread*> adders;
  for (int i = 0; i < kAdders; ++i) {
    adders.push_back(new QzFunctionThread([&] {
      for (long n = 1; n <= kCount; ++n) {
        if (!counter.TryAdd(n)) counter.Add(n);
      }
      setting.Raise();
      log.Note();
    }));
  }
  // One producer passing 1 to kCount through the mailbox to this thread.
  QzCallableThread producer([&] {
    for (long n = 1; n <= kCount; ++n) mailbox.Put(n);
    log.Note();
  });
  bool started = producer.Start();
  for (QzFunctionThread* adder : adders) started = started && adder->Start();
  if (!started) {
    std::puts("could not start a light thread");
    return 1;
  }
  long received = 0;
  for (long n = 1; n <= kCount; ++n) received += mailbox.Take();
  producer.WaitDone();
  for (QzFunctionThread* adder : adders) {
    adder->WaitDone();
    delete adder;
  }

  std::printf("counter: %ld\n", counter.Total());
  std::printf("mailbox: %ld\n", received);
  std::printf("setting: %d\n", setting.Get());
  std::printf("log lines: %d\n", log.Lines());
  const bool right = counter.Total() == kAdders * kCount * (kCount + 1) / 2 &&
                     received == kCount * (kCount + 1) / 2 && setting.Get() == kAdders &&
                     log.Lines() == kAdders + 1;
  return right ? 0 : 1;
}
