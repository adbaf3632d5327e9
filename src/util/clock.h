#pragma once
// The process's one view of time: the wall clock, the steady clock and
// waiting. Only the real clock reads the wall clock; tests substitute one
// that is set by hand and does not sleep (tests/support/fake_clock.h).

#include <chrono>
#include <cstdint>
#include <ctime>

namespace qv {

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock.
  virtual std::chrono::system_clock::time_point WallTime() const;
  // For intervals: never goes back when the wall clock is set.
  virtual std::chrono::steady_clock::time_point Steady() const;
  virtual void Sleep(double seconds) const;

  // Whole seconds since the epoch.
  int64_t Now() const { return std::chrono::system_clock::to_time_t(WallTime()); }
  // Now() in the node's time zone.
  std::tm LocalTime() const;

  // The real clock; stateless.
  static const Clock& Real();
};

}  // namespace qv
