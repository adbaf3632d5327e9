#pragma once
// The JSON setting columns of port mappings and domains: public_setting and
// private_setting. Written by the master's command records and read back by
// the store and the site builders, so they live below both.

#include <cstdint>
#include <string>
#include <tuple>

#include "util/json.h"

namespace qv::msg {

// The public connection settings of a port mapping or a domain.
struct VhostPortPubSetting {
  std::string max_error_count;
  std::string error_try_time;
  std::string hash;  // "url_hash", "ip_hash", "random" or empty
  std::string sslcsr;
  std::string sslkey;
  int64_t force_ssl = 0;
  int64_t hsts = 0;
  int64_t portmap = 0;
  bool IsIpHash() const { return hash == "ip_hash"; }
  bool IsUrlHash() const { return hash == "url_hash"; }
  bool IsRandHash() const { return hash == "random"; }
  static constexpr auto Fields() {
    using R = VhostPortPubSetting;
    return std::tuple{json::Field("Max_error_count", &R::max_error_count),
                      json::Field("Error_try_time", &R::error_try_time),
                      json::Field("Hash", &R::hash),
                      json::Field("Sslcsr", &R::sslcsr),
                      json::Field("Sslkey", &R::sslkey),
                      json::Field("Force_ssl", &R::force_ssl),
                      json::Field("Hsts", &R::hsts),
                      json::Field("Portmap", &R::portmap)};
  }
};

// The private settings of an origin or a port mapping.
struct VhostPortPrivSetting {
  std::string weight;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Weight", &VhostPortPrivSetting::weight)};
  }
};

}  // namespace qv::msg
