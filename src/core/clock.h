#pragma once
// Setting the node's clock from the master's time.

#include <chrono>
#include <string>
#include <string_view>

#include "util/status.h"

namespace qv {

// An instant with the UTC offset it was written in.
struct ZonedTime {
  std::chrono::system_clock::time_point instant;
  int utc_offset_seconds = 0;
};

// RFC 3339 ("2026-12-15T03:36:22.5+08:00" or "...Z").
Result<ZonedTime> ParseRfc3339(std::string_view text);

// The runtime's default text of a time: "2006-01-02 15:04:05.999999999 -0700 MST"
// (fraction without trailing zeros).
std::string DefaultTimeText(const ZonedTime& time);
// The same instant in the node's local time zone.
ZonedTime ToLocal(std::chrono::system_clock::time_point instant);

// Sets the clock with `date -s` when the node is behind the master, or ahead
// by 300 seconds or more. `now` is the node's current time.
// `date_path` is the configured program.
Status ChangeSlaveTime(const std::string& date_path, const ZonedTime& master,
                       std::chrono::system_clock::time_point now);

}  // namespace qv
