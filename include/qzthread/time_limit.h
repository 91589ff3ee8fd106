// Time limits of the timed operations.
//
// Every operation that can wait has a timed form taking its limit in seconds,
// as a double, plus std::chrono overloads that convert to it: a duration is
// the limit itself; a time point of any clock is the time left until it, as
// that clock tells at the call. The limit is kept on the monotonic clock from
// the moment of the call, so a change of the wall clock does not move it, and
// a wait that sleeps more than once (woken, beaten to the lock, asleep again)
// stops at the same moment. A limit of 0, a negative one or NaN only tries;
// infinity waits without limit.
#pragma once

#include <chrono>

namespace qz {

template <typename Rep, typename Period>
constexpr double SecondsOf(const std::chrono::duration<Rep, Period>& limit) noexcept {
  return std::chrono::duration<double>(limit).count();
}

template <typename Clock, typename Duration>
double SecondsUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

}  // namespace qz
