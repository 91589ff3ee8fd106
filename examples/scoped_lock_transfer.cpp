// SPDX-License-Identifier: Apache-2.0
// Transfers between two accounts under std::scoped_lock.
//
// Each account is guarded by a QzLightThread::Lock of its own. Tellers on
// light threads move money in both directions at once, so half of them name
// the two locks in one order and half in the other; std::scoped_lock takes
// both without deadlock whatever the order. An auditor takes both locks now
// and then and checks that no money was made or lost in between. The tellers
// move the same sums each way, so the accounts end where they began and the
// output is the same on every run.
#include <qzthread/qzthread.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct Account {
  QzLightThread::Lock lock;
  long balance = 0;
};

// Moves `amount` from one account to the other, holding both locks.
void Transfer(Account& from, Account& to, long amount) {
  std::scoped_lock both(from.lock, to.lock);
  from.balance -= amount;
  to.balance += amount;
}

// The sum of both balances, read under both locks.
long Total(Account& a, Account& b) {
  std::scoped_lock both(b.lock, a.lock);
  return a.balance + b.balance;
}

}  // namespace

int main() {
  constexpr int kTellers = 6;
  constexpr int kTransfers = 20000;
  constexpr int kAudits = 2000;
  Account savings;
  Account checking;
  savings.balance = 1500;
  checking.balance = 500;
  const long opening = savings.balance + checking.balance;

  // Teller i moves (i / 2 + 1) each time: the even ones from savings to
  // checking, the odd ones back, so each sum goes both ways equally often.
  std::vector<std::unique_ptr<QzFunctionThread>> tellers;
  for (int i = 0; i < kTellers; ++i) {
    const long amount = i / 2 + 1;
    Account& from = i % 2 == 0 ? savings : checking;
    Account& to = i % 2 == 0 ? checking : savings;
    tellers.push_back(std::make_unique<QzFunctionThread>([&from, &to, amount] {
      for (int n = 0; n < kTransfers; ++n) Transfer(from, to, amount);
    }));
  }
  int wrongAudits = 0;
  QzCallableThread auditor([&] {
    for (int n = 0; n < kAudits; ++n) {
      if (Total(savings, checking) != opening) ++wrongAudits;
    }
  });

  for (auto& teller : tellers) {
    if (!teller->Start()) {
      std::puts("could not start a teller");
      return 1;
    }
  }
  if (!auditor.Start()) {
    std::puts("could not start the auditor");
    return 1;
  }
  for (auto& teller : tellers) teller->WaitDone();
  auditor.WaitDone();

  const long closing = Total(savings, checking);
  std::printf("%d tellers, %d transfers each, %d audits\n", kTellers, kTransfers, kAudits);
  std::printf("savings %ld, checking %ld, total %ld (opened with %ld)\n", savings.balance,
              checking.balance, closing, opening);
  std::printf("audits that found another total: %d\n", wrongAudits);
  return closing == opening && wrongAudits == 0 && savings.balance == 1500 ? 0 : 1;
}
