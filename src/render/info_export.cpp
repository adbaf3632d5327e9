/*
 * Collects the node's identity from the settings cache into one record and writes it as JSON below
 * the root directory, handing the status of that write back to the caller unchanged.
 */
#include "render/info_export.h"

#include <cstdint>
#include <string>
#include <tuple>

#include "util/file.h"
#include "util/json.h"
#include "util/log.h"

namespace qv {
namespace {

struct LogConfig {
  int64_t Uid = 0;
  int64_t Nid = 0;
  int64_t Ngid = 0;
  std::string Skey;
  std::string Namespace;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Uid", &LogConfig::Uid), json::Field("Nid", &LogConfig::Nid),
                      json::Field("Ngid", &LogConfig::Ngid), json::Field("Skey", &LogConfig::Skey),
                      json::Field("Namespace", &LogConfig::Namespace)};
  }
};

}  // namespace

Status BuildVhostInfoToFile(const Node& node) {
  Printf("build vhost info to json file\n");
  const SettingsCache& settings = node.settings;
  // Filled by position, so this order must follow the field declarations: master_sid lands in Ngid
  // and master_sub_domain in Namespace.
  LogConfig config{settings.Int("master_uid"), settings.Int("master_nid"),
                   settings.Int("master_sid"), settings.Str("skey"),
                   settings.Str("master_sub_domain")};
  std::string path = fmt::sprintf("%s/nimbrex.vhost.log.json", node.paths.Root() + "/etc");
  return WriteFileAtomic(path, json::Encode(config), 0600);
}

}  // namespace qv
