// SPDX-License-Identifier: Apache-2.0
// The shapes of misuse.cpp done right, and the other forms the annotations
// allow: clang++ -Wthread-safety -Werror must accept this file without a
// single warning. A wrong annotation in the headers (a Notify that requires
// the monitor, a try form that the analysis does not treat as one, a guard
// that takes nothing) shows up here as an error, so the refusals of
// misuse.cpp cannot come from a header that refuses everything.
#include <qzthread/qzthread.h>
#include <qzthread/thread_annotations.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

class Account {
 public:
  long Read() {
    QzLightThread::Synchronize hold(mLock);
    return mBalance;
  }
  void WriteInScope() {
    {
      QzLightThread::Synchronize hold(mLock);
      mBalance = 1;
    }
    QzLightThread::Synchronize hold(mLock);
    mBalance = 2;
  }
  void Bump() QZ_REQUIRES(mLock) { ++mBalance; }
  // Called back from code that the analysis cannot follow to the Enter (a
  // callback run under the lock): AssertHeld tells it the lock is held.
  void BumpFromCallback() {
    mLock.AssertHeld();
    ++mBalance;
  }
  bool HeldHere() const { return mLock.IsHeldByCaller(); }
  void BumpHeld() {
    mLock.Enter();
    Bump();
    mLock.Exit();
  }
  void Tries() {
    if (mLock.TryEnter()) {
      Bump();
      mLock.Exit();
    }
    if (mLock.EnterFor(0.01)) {
      Bump();
      mLock.Exit();
    }
    if (mLock.EnterFor(10ms)) {
      Bump();
      mLock.Exit();
    }
    if (mLock.EnterUntil(std::chrono::steady_clock::now() + 10ms)) {
      Bump();
      mLock.unlock();
    }
    if (mLock.try_lock_for(10ms)) {
      Bump();
      mLock.unlock();
    }
    if (mLock.try_lock_until(std::chrono::steady_clock::now() + 10ms)) {
      Bump();
      mLock.unlock();
    }
    mLock.lock();
    Bump();
    mLock.unlock();
  }

 private:
  QzLightThread::CriticalSection mLock;
  long mBalance QZ_GUARDED_BY(mLock) = 0;
};

class Mailbox {
 public:
  void Put() {
    QzLightThread::Synchronize hold(mMonitor);
    mFull = true;
    mMonitor.Notify();
  }
  void Take() {
    QzLightThread::Synchronize hold(mMonitor);
    while (!mFull) mMonitor.Wait();
    mFull = false;
  }
  bool TakeFor() {
    QzLightThread::Synchronize hold(mMonitor);
    if (!mFull && !mMonitor.WaitFor(10ms)) return false;
    if (!mFull && !mMonitor.WaitUntil(std::chrono::steady_clock::now() + 10ms)) return false;
    mFull = false;
    return true;
  }
  // The predicate waits, with a predicate that says it reads under the monitor.
  bool TakeWithPredicates() {
    QzLightThread::Synchronize hold(mMonitor);
    auto full = [this]() QZ_REQUIRES(mMonitor) { return mFull; };
    mMonitor.Wait(full);
    const bool timed = mMonitor.WaitFor(0.01, full) && mMonitor.WaitFor(10ms, full) &&
                       mMonitor.WaitUntil(std::chrono::steady_clock::now() + 10ms, full);
    mFull = false;
    return timed;
  }
  void WaitHeld() QZ_REQUIRES(mMonitor) { mMonitor.Wait(0.01); }
  // Notify and NotifyAll are allowed without the monitor: they hold it for
  // the call.
  void NotifyOutside() {
    mMonitor.Notify();
    mMonitor.NotifyAll();
  }
  void TryStore() {
    if (!mMonitor.TryEnter()) return;
    mFull = true;
    mMonitor.Exit();
  }

 private:
  QzLightThread::Monitor mMonitor;
  bool mFull QZ_GUARDED_BY(mMonitor) = false;
};

class Counter {
 public:
  void GetAndPut() {
    mLock.Get();
    ++mCount;
    mLock.Put();
  }
  void UseWhenTried() {
    if (!mLock.TryGet()) return;
    ++mCount;
    mLock.Put();
  }
  void Timed() {
    if (mLock.GetFor(0.01)) {
      ++mCount;
      mLock.Put();
    }
    if (mLock.GetFor(10ms)) {
      ++mCount;
      mLock.unlock();
    }
    if (mLock.GetUntil(std::chrono::steady_clock::now() + 10ms)) {
      ++mCount;
      mLock.unlock();
    }
    if (mLock.try_lock()) {
      ++mCount;
      mLock.unlock();
    }
    if (mLock.try_lock_for(10ms)) {
      ++mCount;
      mLock.unlock();
    }
    if (mLock.try_lock_until(std::chrono::steady_clock::now() + 10ms)) {
      ++mCount;
      mLock.unlock();
    }
  }
  void Add() QZ_EXCLUDES(mLock) {
    QzLightThread::HoldLock hold(mLock);
    ++mCount;
  }
  // Allowed because the guard inside Add ends with each call, so mLock is free again before the
  // second one.
  void AddTwice() {
    Add();
    Add();
  }

 private:
  QzLightThread::Lock mLock;
  long mCount QZ_GUARDED_BY(mLock) = 0;
};

class Setting {
 public:
  int Read() {
    QzLightThread::HoldReader hold(mLock);
    return mLevel;
  }
  void Write() {
    QzLightThread::HoldWriter hold(mLock);
    mLevel = 1;
  }
  // A read share is enough to call this, as Pairs does between GetReader and PutReader.
  int ReadShared() QZ_REQUIRES_SHARED(mLock) { return mLevel; }
  // With no other writer and mLevel at 1 on entry, sum gets 1, then 2 after the write, so 3 is
  // returned and mLevel is left at 3.
  int Pairs() {
    int sum = 0;
    mLock.GetReader();
    sum += ReadShared();
    mLock.PutReader();
    mLock.GetWriter();
    mLevel = 2;
    mLock.PutWriter();
    mLock.lock_shared();
    sum += mLevel;
    mLock.unlock_shared();
    mLock.lock();
    ++mLevel;
    mLock.unlock();
    return sum;
  }
  // Read shares only add mLevel to sum; write holds may change it. If all eight tries succeed from
  // mLevel 3, sum is 4 * 3 = 12 and mLevel ends at 7.
  int Tries() {
    int sum = 0;
    if (mLock.TryGetReader()) {
      sum += mLevel;
      mLock.PutReader();
    }
    if (mLock.GetReaderFor(10ms)) {
      sum += mLevel;
      mLock.PutReader();
    }
    if (mLock.GetReaderUntil(std::chrono::steady_clock::now() + 10ms)) {
      sum += mLevel;
      mLock.PutReader();
    }
    if (mLock.try_lock_shared_for(10ms)) {
      sum += mLevel;
      mLock.unlock_shared();
    }
    if (mLock.TryGetWriter()) {
      ++mLevel;
      mLock.PutWriter();
    }
    if (mLock.GetWriterFor(0.01)) {
      ++mLevel;
      mLock.PutWriter();
    }
    if (mLock.GetWriterUntil(std::chrono::steady_clock::now() + 10ms)) {
      ++mLevel;
      mLock.PutWriter();
    }
    if (mLock.try_lock_until(std::chrono::steady_clock::now() + 10ms)) {
      ++mLevel;
      mLock.unlock();
    }
    return sum;
  }

 private:
  QzLightThread::ReadWriteLock mLock;
  int mLevel QZ_GUARDED_BY(mLock) = 0;
};

class Log {
 public:
  void Note() {
    QzHoldForbid hold(mLock);
    ++mLines;
  }
  void NoteFromCallback() {
    mLock.AssertHeld();
    ++mLines;
  }
  bool HeldHere() const { return mLock.IsHeldByCaller(); }
  void Pairs() {
    mLock.Forbid();
    ++mLines;
    mLock.Permit();
    if (mLock.TryForbid()) {
      ++mLines;
      mLock.Permit();
    }
    if (mLock.ForbidFor(10ms)) {
      ++mLines;
      mLock.unlock();
    }
    if (mLock.ForbidUntil(std::chrono::steady_clock::now() + 10ms)) {
      ++mLines;
      mLock.unlock();
    }
  }

 private:
  QzMutexSemaphore mLock;
  int mLines QZ_GUARDED_BY(mLock) = 0;
};

// Two accounts of different lock kinds, moved between under one guard.
class Transfer {
 public:
  void Move() {
    QzHoldBoth hold(mFromLock, mToLock);
    --mFrom;
    ++mTo;
  }
  void MoveBack() {
    QzHoldBoth hold(mToLock, mFromLock);
    ++mFrom;
    --mTo;
  }

 private:
  QzLightThread::CriticalSection mFromLock;
  QzLightThread::Lock mToLock;
  long mFrom QZ_GUARDED_BY(mFromLock) = 0;
  long mTo QZ_GUARDED_BY(mToLock) = 0;
};

// A condition of an application's own reads its state under its monitor.
class Latch final : public QzLightThread::SharedCondition {
 public:
  bool Peek() {
    // mMonitor and mState are inherited from SharedCondition, so the guard names the base's
    // monitor.
    QzLightThread::Synchronize hold(mMonitor);
    return mState == Ready;
  }
};

// The counting semaphore carries no annotation: units are taken and given
// back by any threads, with or without the guard.
void Units(QzLightThread::Semaphore& semaphore) {
  semaphore.Increment();
  semaphore.Decrement();
  QzLightThread::HoldUnits hold(semaphore, 1);
}

}  // namespace

int main() {
  Account account;
  account.WriteInScope();
  account.BumpHeld();
  account.Tries();
  account.BumpFromCallback();
  Mailbox mailbox;
  mailbox.Put();
  mailbox.Take();
  mailbox.NotifyOutside();
  mailbox.TryStore();
  static_cast<void>(mailbox.TakeWithPredicates());
  Counter counter;
  counter.GetAndPut();
  counter.UseWhenTried();
  counter.Timed();
  counter.AddTwice();
  Setting setting;
  setting.Write();
  Log log;
  log.Note();
  log.Pairs();
  log.NoteFromCallback();
  Latch latch;
  Transfer transfer;
  transfer.Move();
  transfer.MoveBack();
  QzLightThread::Semaphore semaphore(1);
  Units(semaphore);
  return static_cast<int>(account.Read() + setting.Read() + setting.Pairs() + setting.Tries()) +
         (latch.Peek() ? 1 : 0) + (mailbox.TakeFor() ? 1 : 0) + (account.HeldHere() ? 1 : 0) +
         (log.HeldHere() ? 1 : 0);
}
