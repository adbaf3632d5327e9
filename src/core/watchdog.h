#pragma once
// The supervisor's notifications (the service manager's notify protocol):
// readiness once, then watchdog pings while the agent's loops make progress.
// Without NOTIFY_SOCKET in the environment nothing is sent. Thread-safe.

#include <atomic>
#include <chrono>
#include <limits>

namespace qv {

class Watchdog {
 public:
  // Takes the interval the supervisor asked for from WATCHDOG_USEC.
  Watchdog();

  // READY=1: start-up is over.
  void Ready();
  // EXTEND_TIMEOUT_USEC: start-up is still going on and may take `seconds`
  // more before the next notice, so the supervisor's start time-out waits.
  void Extend(double seconds);
  // WATCHDOG=1, at most once per quarter of the interval, so a loop may
  // call it at every turn; nothing when no interval was asked for.
  void Beat();

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();

  const Clock::duration gap_;  // zero: no watchdog
  std::atomic<Clock::rep> last_beat_{kNever};
};

}  // namespace qv
