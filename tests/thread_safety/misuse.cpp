// SPDX-License-Identifier: Apache-2.0
// Lock mistakes that clang++ -Wthread-safety must refuse. Every line marked
// "refused" holds one mistake; check_compile.cmake compiles this file with
// -Werror and passes only if there is a thread-safety error on each marked
// line and no error anywhere else. proper_use.cpp does the same things right.
#include <qzthread/qzthread.h>
#include <qzthread/thread_annotations.h>

class Account {
 public:
  long ReadWithoutLock() { return mBalance; }  // refused: mLock is not held

  void WriteAfterScope() {
    {
      QzLightThread::Synchronize hold(mLock);
      mBalance = 1;
    }
    mBalance = 2;  // refused: the guard's scope has ended
  }

  void Bump() QZ_REQUIRES(mLock) { ++mBalance; }
  void BumpWithoutLock() { Bump(); }  // refused: Bump requires mLock

  // An assertion of one lock does not stand for another.
  void AssertTheOtherLock() {
    mOther.AssertHeld();
    ++mBalance;  // refused: mOther asserted, mLock is not held
  }
  // An owner query is no take: the analysis learns nothing from it.
  void BumpIfHeld() {
    if (mLock.IsHeldByCaller()) ++mBalance;  // refused: IsHeldByCaller takes nothing
  }

 private:
  QzLightThread::CriticalSection mOther;
  QzLightThread::CriticalSection mLock;
  long mBalance QZ_GUARDED_BY(mLock) = 0;
};

class Mailbox {
 public:
  void WaitWithoutMonitor() { mMonitor.Wait(); }  // refused: Wait requires the monitor
  bool WaitForWithoutMonitor() { return mMonitor.WaitFor(0.01); }  // refused: as Wait
  void StoreWithoutMonitor() { mFull = true; }                     // refused: mMonitor is not held
  void WaitForStateWithoutMonitor() {
    mMonitor.Wait([this]() QZ_REQUIRES(mMonitor) { return mFull; });  // refused: as Wait
  }
  bool WaitForStateForWithoutMonitor() {
    return mMonitor.WaitFor(0.01, [] { return true; });  // refused: as WaitFor
  }
  void PredicateThatDoesNotSayItNeedsTheMonitor() {
    QzLightThread::Synchronize hold(mMonitor);
    mMonitor.Wait([this] { return mFull; });  // refused: the lambda is checked on its own
  }

 private:
  QzLightThread::Monitor mMonitor;
  bool mFull QZ_GUARDED_BY(mMonitor) = false;
};

class Counter {
 public:
  void ReturnHeld() { mLock.Get(); }     // refused: still held when the function returns
  void PutWithoutGet() { mLock.Put(); }  // refused: releases a lock that is not held

  void UseWhenTryFailed() {
    if (mLock.TryGet()) {
      mLock.Put();
      return;
    }
    ++mCount;  // refused: TryGet returned false, the lock is not held
  }

  void Add() QZ_EXCLUDES(mLock) {
    QzLightThread::HoldLock hold(mLock);
    ++mCount;
  }
  void AddNested() {
    QzLightThread::HoldLock hold(mLock);
    Add();  // refused: Add takes mLock itself, and a Lock does not nest
  }

 private:
  QzLightThread::Lock mLock;
  long mCount QZ_GUARDED_BY(mLock) = 0;
};

class Setting {
 public:
  void WriteUnderReader() {
    QzLightThread::HoldReader hold(mLock);
    mLevel = 1;  // refused: a read share does not allow writing
  }
  void WrongPut() {
    mLock.GetReader();
    mLock.PutWriter();  // refused: a read share given back as the write lock
  }

 private:
  QzLightThread::ReadWriteLock mLock;
  int mLevel QZ_GUARDED_BY(mLock) = 0;
};

class Log {
 public:
  void NoteWithoutForbid() { ++mLines; }  // refused: mLock is not held

 private:
  QzMutexSemaphore mLock;
  int mLines QZ_GUARDED_BY(mLock) = 0;
};

// A condition of an application's own: its state is guarded by its monitor.
class Latch final : public QzLightThread::SharedCondition {
 public:
  bool PeekWithoutMonitor() { return mState == Ready; }  // refused: mMonitor is not held
};

int main() {
  Account account;
  account.ReadWithoutLock();
  account.WriteAfterScope();
  account.BumpWithoutLock();
  Mailbox mailbox;
  mailbox.StoreWithoutMonitor();
  Counter counter;
  counter.UseWhenTryFailed();
  counter.AddNested();
  Setting setting;
  setting.WriteUnderReader();
  Log log;
  log.NoteWithoutForbid();
  Latch latch;
  return latch.PeekWithoutMonitor() ? 1 : 0;
}

class Transfer {
 public:
  void MoveAfterScope() {
    {
      QzHoldBoth hold(mFromLock, mToLock);
      --mFrom;
    }
    ++mTo;  // refused: the guard's scope has ended
  }
  void MoveUnderOne() {
    QzLightThread::Synchronize hold(mFromLock);
    --mFrom;
    ++mTo;  // refused: mToLock is not held
  }

 private:
  QzLightThread::CriticalSection mFromLock;
  QzLightThread::Lock mToLock;
  long mFrom QZ_GUARDED_BY(mFromLock) = 0;
  long mTo QZ_GUARDED_BY(mToLock) = 0;
};
