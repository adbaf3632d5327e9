/*
 * Generates the command stream from a small fixed table, without storing it: `ForEachCommand`
 * hands out one command at a time and `CommandBody` turns a command into JSON. Each site comes
 * first, then its domains, then its items, so a command never refers to a site not yet added. The
 * defaults give 10000 * (1 + 3 + 10) = 140000 commands.
 */
#include "workload.h"

#include <fmt/format.h>

#include <iterator>

namespace qv::bench {
namespace {

struct Item {
  const char* name;
  const char* value;
};

// Ordinary site items with small values of their usual shapes. Items that
// trigger extra work on receipt ("https", "workerqueue") are left out: a
// bulk synchronisation mostly consists of rule items like these.
constexpr Item kItems[] = {
    {"advanced", R"({"url":"^/admin/","action":"deny","code":403})"},
    {"redirect", R"({"host":"old.bench.example","target":"https://new.bench.example","code":301})"},
    {"cache", R"({"model":"file","value":"jpg|png|css|js","second":86400,"force":0})"},
    {"vhost-config", R"({"max_age":3600,"keep_alive":1})"},
    {"gzip", "css,js,html,json"},
    {"cors", R"({"allow_origin":"*","allow_methods":"GET,HEAD","max_age":"600"})"},
    {"anti-referer", R"({"target":"jpg|png","referer":"*.bench.example","is_black":false})"},
    {"flow-limit", R"({"model":"url","url":"/download/","speed":512})"},
    {"webp", R"({"picture_suffix":"jpg|png","quality":80})"},
    {"default-cache", R"({"second":"3600"})"},
};

constexpr std::string_view kOrigin = "1.2.3.4:80";

}  // namespace

bool ForEachCommand(const Workload& workload, const std::function<void(const BenchCommand&)>& fn) {
  // Checked before the first call, so a refused workload, such as 11 items against the table's 10,
  // emits nothing.
  if (workload.items > static_cast<int64_t>(std::size(kItems))) return false;
  // Reused for each command, which holds only views of them: `fn` must copy whatever it keeps
  // beyond the call.
  std::string site, domain;
  for (int64_t i = 1; i <= workload.sites; ++i) {
    site = fmt::format("s{}.bench.example", i);
    fn({kOpAddVhost, site});
    for (int64_t j = 1; j <= workload.domains; ++j) {
      domain = fmt::format("d{}.{}", j, site);
      fn({kOpAddDomain, site, j, domain, kOrigin});
    }
    for (int64_t k = 1; k <= workload.items; ++k) {
      fn({kOpAddConfig, site, k, kItems[k - 1].name, kItems[k - 1].value});
    }
  }
  return true;
}

// The ordered JSON type keeps the keys in the order written here. Any other op is given the shape
// of an AddConfig body.
nlohmann::ordered_json CommandBody(const BenchCommand& c) {
  switch (c.op) {
    case kOpAddVhost:
      return {{"name", c.site}, {"status", 1}, {"access_log", 1}};
    case kOpAddDomain:
      return {{"vhost", c.site}, {"id", c.id}, {"domain", c.name}, {"host", c.value}};
    default:
      return {{"vhost", c.site}, {"name", c.name}, {"id", c.id}, {"value", c.value}};
  }
}

}  // namespace qv::bench
