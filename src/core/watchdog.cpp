#include "core/watchdog.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace qv {
namespace {

// A ping every quarter of the interval leaves room for a late turn of a loop.
constexpr int kBeatsPerInterval = 4;

std::chrono::steady_clock::duration BeatGap() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return {};
  return std::chrono::microseconds(usec) / kBeatsPerInterval;
}

}  // namespace

Watchdog::Watchdog() : gap_(BeatGap()) {}

// Without a supervisor listening the notices have no one to reach.
void Watchdog::Ready() { (void)sd_notify(0, "READY=1"); }

void Watchdog::Extend(double seconds) {
  std::string notice =
      "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(seconds * 1e6));
  (void)sd_notify(0, notice.c_str());  // as Ready
}

void Watchdog::Beat() {
  if (gap_ == Clock::duration::zero()) return;
  Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep last = last_beat_.load();
  if (last != kNever && now - last < gap_.count()) return;
  if (!last_beat_.compare_exchange_strong(last, now)) return;  // another thread just beat
  (void)sd_notify(0, "WATCHDOG=1");                            // as Ready
}

}  // namespace qv
