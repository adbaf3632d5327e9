#pragma once
// Machine figures read from /proc.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "util/json.h"

namespace qv {

// Byte counters summed over every interface except loopback.
struct NetworkStatus {
  int64_t Send = 0;
  int64_t Receive = 0;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Send", &NetworkStatus::Send),
                      json::Field("Receive", &NetworkStatus::Receive)};
  }
};

// None when the file cannot be read.
std::optional<NetworkStatus> ReadNetworkStatus(const std::string& path = "/proc/net/dev");

}  // namespace qv
