#pragma once
// "Is this node well?": a verdict from one snapshot of the counters and the
// time, with its reasons in words. Pure, so that the page, the JSON and the
// tests judge alike.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/counters.h"

namespace qv {

enum class Health { kHealthy, kDegraded, kFailing };

struct Verdict {
  Health health = Health::kHealthy;
  std::vector<std::string> reasons;  // failing ones first; none when healthy
};

// How long, in seconds, before a state counts against the node.
inline constexpr int64_t kMasterUnreachableLimit = 300;
inline constexpr int64_t kReloadsOwedLimit = 60;
inline constexpr int64_t kRebuildsPendingLimit = 60;
inline constexpr int64_t kRefusedFileWindow = 600;

// "healthy", "degraded" or "failing".
std::string_view HealthName(Health health);

// `started`: when the agent started; `now`: the time judged at; both
// seconds since the epoch.
Verdict Judge(const Counters::Snapshot& counters, int64_t started, int64_t now);

// "2d 3h 4m 5s", leading zero units left out; a negative span is 0s.
std::string SpanText(int64_t seconds);
// "2026-12-16 08:20:00 UTC".
std::string UtcText(int64_t seconds);

}  // namespace qv
