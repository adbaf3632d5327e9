/*
 * Loads the configuration file into a Config and checks that its values are usable. The two steps
 * are separate: ReadConfigFile does not call ValidateConfig, so a caller that needs the ranges
 * checked runs it on the result. Validation stops at the first bad value and names its key.
 */
#include "core/config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <tuple>
#include <utility>

#include "util/file.h"

namespace qv {
namespace {

bool IsPort(int64_t port) { return port >= 1 && port <= 65535; }

// "host:port" with a port of digits (0 takes any free one).
bool IsListenAddress(const std::string& address) {
  // The last colon separates the port, so the host part may itself contain colons.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  size_t digits = address.size() - colon - 1;
  // At most five digits keeps stol from overflowing, and the digit test below runs before it.
  if (digits == 0 || digits > 5) return false;
  return address.find_first_not_of("0123456789", colon + 1) == std::string::npos &&
         std::stol(address.substr(colon + 1)) <= 65535;
}

Status ValidateTimings(const Timings& timings) {
  Status status;
  // Once a field has failed, the remaining calls do nothing, so the first negative field in the
  // order of Fields() is the one reported. Zero passes.
  auto check = [&](const auto& field) {
    if (status.ok() && timings.*(field.member) < 0) {
      status = Status::Error(fmt::format("timings.{}: negative", field.key));
    }
  };
  std::apply([&](const auto&... field) { (check(field), ...); }, Timings::Fields());
  return status;
}

}  // namespace

Status ValidateConfig(const Config& config) {
  if (config.master_websocket < 0 || config.master_websocket > 2) {
    return Status::Error(
        fmt::format("master_websocket: {} is not 0, 1 or 2", config.master_websocket));
  }
  for (const auto& [key, port] : {std::pair{"web_http_port", config.web_http_port},
                                  std::pair{"web_https_port", config.web_https_port},
                                  std::pair{"log_upload_port", config.log_upload_port}}) {
    if (!IsPort(port)) return Status::Error(fmt::format("{}: {} is not a port", key, port));
  }
  // The pairs hold pointers, which avoids copying the strings.
  for (const auto& [key, address] :
       {std::pair{"loopback_listen", &config.loopback_listen},
        std::pair{"site_reload_address", &config.site_reload_address}}) {
    if (!IsListenAddress(*address)) {
      return Status::Error(fmt::format("{}: \"{}\" is not host:port", key, *address));
    }
  }
  if (config.loopback_connections < 1) return Status::Error("loopback_connections: below 1");
  return ValidateTimings(config.timings);
}

Result<Config> ReadConfigFile(const std::string& path) {
  struct stat st {};
  // Only a file that does not exist gives the defaults. Another stat failure, such as a denied
  // directory, goes on to ReadFile, whose error is returned.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Config{};
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.status();
  Config config;
  Status status = json::Decode(*text, config);
  if (!status.ok()) return Status::Error("configuration file " + path + ": " + status.message());
  return config;
}

}  // namespace qv
