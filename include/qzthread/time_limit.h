// SPDX-License-Identifier: Apache-2.0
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
//
// Any duration and any time point converts soundly, its type's ends included:
// a duration's or time point's min() is minus infinity (only tries), its
// max() plus infinity (waits without limit, as the form without a limit
// does), and a time point however far from its clock's "now", in whatever
// unit, gives the time left without overflowing: exactly where both fit the
// common unit, otherwise to a double's precision.
#pragma once

#include <chrono>
#include <limits>
#include <type_traits>

namespace qz {

template <typename Rep, typename Period>
constexpr double SecondsOf(const std::chrono::duration<Rep, Period>& limit) noexcept {
  using Limit = std::chrono::duration<Rep, Period>;
  if (limit == Limit::max()) return std::numeric_limits<double>::infinity();
  if (limit == Limit::min()) return -std::numeric_limits<double>::infinity();
  return std::chrono::duration<double>(limit).count();
}

namespace time_limit_detail {

// Whether `span` converts to the duration type To with room to spare: a
// difference of two such values cannot overflow To's count.
template <typename To, typename Rep, typename Period>
constexpr bool FitsWithRoom(const std::chrono::duration<Rep, Period>& span) noexcept {
  using ToRep = typename To::rep;
  if constexpr (std::chrono::treat_as_floating_point_v<ToRep>) {
    return true;
  } else {
    const double count = std::chrono::duration<double, typename To::period>(span).count();
    const double room = static_cast<double>(std::numeric_limits<ToRep>::max()) / 4;
    return count > -room && count < room;
  }
}

}  // namespace time_limit_detail

template <typename Clock, typename ClockDuration>
double SecondsUntil(const std::chrono::time_point<Clock, ClockDuration>& deadline) {
  using Point = std::chrono::time_point<Clock, ClockDuration>;
  if (deadline == Point::max()) return std::numeric_limits<double>::infinity();
  if (deadline == Point::min()) return -std::numeric_limits<double>::infinity();
  const auto until = deadline.time_since_epoch();
  const auto now = Clock::now().time_since_epoch();
  // Subtracted in the common unit only where neither side can overflow it
  // (the deadline's units may be coarser than the clock's, or finer).
  using Common = std::common_type_t<ClockDuration, typename Clock::duration>;
  if (time_limit_detail::FitsWithRoom<Common>(until) &&
      time_limit_detail::FitsWithRoom<Common>(now)) {
    return std::chrono::duration<double>(Common(until) - Common(now)).count();
  }
  // Far from "now": each side in seconds first, whose difference, a double,
  // cannot overflow.
  return std::chrono::duration<double>(until).count() - std::chrono::duration<double>(now).count();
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
