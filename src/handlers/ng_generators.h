#pragma once
// The generators of the node-group items: each turns an item's value into
// the text of its web-server file; empty text means "write nothing" and
// leaves an existing file in place. Writing, checking and reloading happen
// around them (ng_config). A few change settings or rows on the given
// handle, or write a certificate or module file of their own.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "store/db.h"
#include "util/json.h"
#include "util/status.h"

namespace qv {

// The ".blacktime" value.
struct Bltime {
  int64_t Time = 0;
  int64_t Wh_time = 0;
  int64_t Sync = 0;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Time", &Bltime::Time), json::Field("Wh_time", &Bltime::Wh_time),
                      json::Field("Sync", &Bltime::Sync)};
  }
};

using NgGenerator = std::string (*)(const std::string& value, Db& db);

// The generator of an exact item name, or null.
NgGenerator FindNgGenerator(std::string_view name);
// True for the items that a center node ("router_flag" 1) does not build.
bool IsCenterSkipped(std::string_view name);

std::string buildNgAnticc(const std::string& value, Db& db);
std::string buildBltime(const std::string& value, Db& db);
std::string buildCache(const std::string& value, Db& db);
std::string buildNodeCache(const std::string& value, Db& db);
std::string buildErrorUrl(const std::string& value, Db& db);
std::string buildHttps(const std::string& value, Db& db);
std::string buildIpfrequency(const std::string& value, Db& db);
std::string buildIptables(const std::string& value, Db& db);
std::string buildJSModuleExtend(const std::string& value, Db& db);
std::string buildLifeTime(const std::string& value, Db& db);
std::string buildLogRotateTime(const std::string& value, Db& db);
std::string buildLongConnect(const std::string& value, Db& db);
std::string buildMaxPerIp(const std::string& value, Db& db);
std::string buildMaxShowData(const std::string& value, Db& db);
std::string buildNodeRouter(const std::string& value, Db& db);
std::string buildParam(const std::string& value, Db& db);
std::string buildPlaceBlackWhite(const std::string& value, Db& db);
std::string buildUpstreamSign(const std::string& value, Db& db);

// The certificate and key files of the node-group HTTPS listener (".https"),
// in the site-file directory.
std::string NodeGroupCertPath();
std::string NodeGroupKeyPath();

Result<Bltime> getBlTime(const std::string& value);
// Removes the script module file that a ".js_module_extend" value names.
void deleteJSModuleExtendFile(const std::string& value);

}  // namespace qv
