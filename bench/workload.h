#pragma once
// The full-synchronisation workload, defined once for the scenario the master
// plays and for the direct-write bound: per site one AddVhost (op 6), its
// AddDomain commands (op 9) and its AddConfig items (op 12).

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qv::bench {

inline constexpr uint16_t kOpAddVhost = 6;
inline constexpr uint16_t kOpAddDomain = 9;
inline constexpr uint16_t kOpAddConfig = 12;

struct Workload {
  int64_t sites = 10000;
  int64_t domains = 3;  // per site
  int64_t items = 10;   // per site, at most one per item name
  int64_t Commands() const { return sites * (1 + domains + items); }
};

// One command of the stream. `site` is the site's name; `id`, `name` and
// `value` carry the domain (id, host name, origin) or the item (id, item
// name, value); AddVhost uses none of them.
struct BenchCommand {
  uint16_t op = 0;
  std::string_view site{};
  int64_t id = 0;
  std::string_view name{};
  std::string_view value{};
};

// The command's body as the master sends it.
nlohmann::ordered_json CommandBody(const BenchCommand& c);

// Calls `fn` for every command, site by site, in the order the master sends
// them; false when the workload asks for more items than there are names.
bool ForEachCommand(const Workload& workload, const std::function<void(const BenchCommand&)>& fn);

}  // namespace qv::bench
