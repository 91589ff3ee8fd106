// Time limits of the timed operations.
//
// Every operation that can wait has a timed form taking its limit in seconds,
// as a double, plus std::chrono forms that convert to it: a duration (taken
// as a qz::Duration) is the limit itself; a time point of any clock (taken as
// a qz::Deadline) is the time left until it, as that clock tells at the call.
// The limit is kept on the monotonic clock from the moment of the call, so a
// change of the wall clock does not move it, and a wait that sleeps more than
// once (woken, beaten to the lock, asleep again) stops at the same moment. A
// limit of 0, a negative one or NaN only tries; infinity waits without limit.
#pragma once

#include <chrono>

namespace qz {

template <typename Rep, typename Period>
constexpr double SecondsOf(const std::chrono::duration<Rep, Period>& limit) noexcept {
  return std::chrono::duration<double>(limit).count();
}

template <typename Clock, typename ClockDuration>
double SecondsUntil(const std::chrono::time_point<Clock, ClockDuration>& deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// Any std::chrono::duration, as the seconds it spans: the parameter of the
// duration forms, such as GetFor(100ms). It converts implicitly, and from
// durations only, so a plain number still picks the form in seconds.
class Duration {
 public:
  template <typename Rep, typename Period>
  constexpr Duration(const std::chrono::duration<Rep, Period>& limit) noexcept
      : mSeconds(SecondsOf(limit)) {}
  constexpr double Seconds() const noexcept { return mSeconds; }

 private:
  double mSeconds;
};

// Any std::chrono::time_point, as the seconds left until it: the parameter of
// the deadline forms, such as GetUntil(clock::now() + 1s). The time left is
// read from the deadline's own clock when the call converts it, implicitly.
class Deadline {
 public:
  template <typename Clock, typename ClockDuration>
  Deadline(const std::chrono::time_point<Clock, ClockDuration>& deadline)
      : mSeconds(SecondsUntil(deadline)) {}
  constexpr double Seconds() const noexcept { return mSeconds; }

 private:
  double mSeconds;
};

}  // namespace qz
