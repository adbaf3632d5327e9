#include "render/info_export.h"

#include <cstdint>
#include <string>
#include <tuple>

#include "core/run_dir.h"
#include "store/settings.h"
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

Status BuildVhostInfoToFile() {
  Printf("build vhost info to json file\n");
  LogConfig config{GetSettingIntVal("master_uid"), GetSettingIntVal("master_nid"),
                   GetSettingIntVal("master_sid"), GetSettingStrVal("skey"),
                   GetSettingStrVal("master_sub_domain")};
  std::string path = fmt::sprintf("%s/nimbrex.vhost.log.json", GetRunDir() + "/../etc");
  return WriteFileAtomic(path, json::Encode(config), 0600);
}

}  // namespace qv
