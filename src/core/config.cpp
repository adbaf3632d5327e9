#include "core/config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "util/file.h"
#include "util/strings.h"

namespace qv {
namespace {

// The longest time the agent takes: a year (and far from the clock's limits).
constexpr double kLongestSeconds = 366 * 24 * 3600.0;

bool IsPort(int64_t port) { return port >= 1 && port <= 65535; }

// "host:port" ("[v6]:port" too) with a port of digits from `lowest_port`
// (0 for a listen address: any free port) to 65535.
bool IsHostPort(std::string_view address, int lowest_port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view digits = address.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  int port = std::stoi(std::string(digits));
  return port >= lowest_port && port <= 65535;
}

std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t comma; (comma = text.find(',')) != std::string_view::npos;
       text.remove_prefix(comma + 1)) {
    parts.push_back(text.substr(0, comma));
  }
  parts.push_back(text);
  return parts;
}

// Empty: the address saved in last_addr.conf is used. Two entries only in
// mode 2, which alternates between them.
Status ValidateMasterHost(const std::string& host, int64_t mode) {
  if (host.empty()) return {};
  std::vector<std::string_view> entries = SplitCommas(host);
  const size_t want = mode == 2 ? 2 : 1;
  if (entries.size() == want &&
      std::all_of(entries.begin(), entries.end(),
                  [](std::string_view entry) { return IsHostPort(entry, 1); })) {
    return {};
  }
  if (mode == 2) {
    return Status::Error(fmt::format(
        "master_host: \"{}\" is not host:port,host:port, the form master_websocket 2 takes", host));
  }
  if (entries.size() > 1) {
    return Status::Error(fmt::format(
        "master_host: \"{}\" is not host:port (two entries only with master_websocket 2)", host));
  }
  return Status::Error(fmt::format("master_host: \"{}\" is not host:port", host));
}

Status ValidateTimings(const Timings& timings) {
  Status status;
  auto check = [&](const auto& field) {
    const double seconds = timings.*(field.member);
    if (!status.ok()) return;
    if (seconds < 0) {
      status = Status::Error(fmt::format("timings.{}: negative", field.key));
    } else if (seconds > kLongestSeconds) {
      status = Status::Error(fmt::format("timings.{}: {} is above a year ({} s)", field.key,
                                         seconds, kLongestSeconds));
    }
  };
  std::apply([&](const auto&... field) { (check(field), ...); }, Timings::Fields());
  return status;
}

template <json::Record R>
std::vector<std::string_view> KeysOf() {
  return std::apply(
      [](const auto&... field) { return std::vector<std::string_view>{field.key...}; },
      R::Fields());
}

// Levenshtein distance: the edits that turn one key into the other.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string_view Nearest(std::string_view key, const std::vector<std::string_view>& known) {
  return *std::min_element(known.begin(), known.end(), [&](std::string_view a, std::string_view b) {
    return EditDistance(key, a) < EditDistance(key, b);
  });
}

// Keys must be spelt exactly as documented: the decoder would ignore a typo
// and take a key in another letter case. Values are not shown, a mistyped
// password's included.
template <json::Record R>
Status CheckKeys(const json::Value& object, const std::string& prefix) {
  const std::vector<std::string_view> known = KeysOf<R>();
  for (const auto& item : object.items()) {
    if (std::find(known.begin(), known.end(), item.key()) != known.end()) continue;
    return Status::Error(fmt::format("{0}{1}: unknown key, did you mean {0}{2}?", prefix,
                                     item.key(), Nearest(item.key(), known)));
  }
  return {};
}

Status CheckKnownKeys(std::string_view text) {
  Result<json::Value> root = json::Parse(text);
  if (!root.ok()) return root.status();
  if (!root->is_object()) return {};
  if (Status status = CheckKeys<Config>(*root, ""); !status.ok()) return status;
  auto timings = root->find("timings");
  if (timings == root->end() || !timings->is_object()) return {};
  return CheckKeys<Timings>(*timings, "timings.");
}

// The host of "host:port", without the brackets of an IPv6 address.
std::string_view HostOf(std::string_view address) {
  address = address.substr(0, address.rfind(':'));
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  return address;
}

bool IsLoopback(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// A domain of the reserved top-level domain the example configuration uses,
// bare or in a URL: it never names a real host.
bool IsPlaceholder(std::string_view value) {
  if (size_t scheme = value.find("://"); scheme != std::string_view::npos) {
    value.remove_prefix(scheme + 3);
  }
  std::string host = ToLower(value.substr(0, value.find_first_of(":/?")));
  return host == "example" || host.ends_with(".example");
}

}  // namespace

Status ValidateConfig(const Config& config) {
  if (config.master_websocket < 0 || config.master_websocket > 2) {
    return Status::Error(
        fmt::format("master_websocket: {} is not 0, 1 or 2", config.master_websocket));
  }
  if (Status host = ValidateMasterHost(config.master_host, config.master_websocket); !host.ok()) {
    return host;
  }
  for (const auto& [key, port] : {std::pair{"web_http_port", config.web_http_port},
                                  std::pair{"web_https_port", config.web_https_port},
                                  std::pair{"log_upload_port", config.log_upload_port}}) {
    if (!IsPort(port)) return Status::Error(fmt::format("{}: {} is not a port", key, port));
  }
  for (const auto& [key, address] :
       {std::pair{"loopback_listen", &config.loopback_listen},
        std::pair{"site_reload_address", &config.site_reload_address}}) {
    if (!IsHostPort(*address, 0)) {
      return Status::Error(fmt::format("{}: \"{}\" is not host:port", key, *address));
    }
  }
  if (config.loopback_connections < 1) return Status::Error("loopback_connections: below 1");
  return ValidateTimings(config.timings);
}

std::vector<std::string> SuspectValues(const Config& config, std::string_view last_addr) {
  std::vector<std::string> notes;
  if (config.master_host.empty()) {
    notes.push_back(
        last_addr.empty()
            ? std::string("master_host: empty, and last_addr.conf holds no address to use")
            : fmt::format("master_host: empty, last_addr.conf is used, holding \"{}\"", last_addr));
  }
  if (!IsLoopback(HostOf(config.loopback_listen))) {
    notes.push_back(
        fmt::format("loopback_listen: \"{}\" is not a loopback address, other hosts can reach it",
                    config.loopback_listen));
  }
  for (const auto& [key, value] : {std::pair{"log_service_domain", &config.log_service_domain},
                                   std::pair{"log_upload_host", &config.log_upload_host},
                                   std::pair{"update_base", &config.update_base},
                                   std::pair{"geo_download_base", &config.geo_download_base}}) {
    if (IsPlaceholder(*value)) {
      notes.push_back(
          fmt::format("{}: \"{}\" is the example configuration's placeholder", key, *value));
    }
  }
  return notes;
}

Result<Config> ReadConfigFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Config{};
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.status();
  Config config;
  Status status = json::Decode(*text, config);
  if (status.ok()) status = CheckKnownKeys(*text);
  if (status.ok()) status = ValidateConfig(config);
  if (!status.ok()) return Status::Error(status.message() + " (in " + path + ")");
  return config;
}

}  // namespace qv
