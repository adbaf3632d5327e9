/*
 * Finds the generator of a node-group item by its exact name and tells which items a center node
 * leaves out. Both lookups scan small tables fixed at compile time, so they share no mutable state
 * and need no set-up. Two further helpers work on item values: one decodes the ".blacktime" value,
 * the other removes the module file that a ".js_module_extend" value names.
 */
#include "handlers/ng_generators.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/run_dir.h"
#include "util/file.h"
#include "util/log.h"

namespace qv {
namespace {

// The ".js_module_extend" value; File carries the module as base64.
struct JSModuleExtend {
  // The member names are also the JSON keys, through Fields below, so renaming a key there changes
  // which values can be read. Deletion uses FileName alone.
  std::string Config;
  std::string FileName;
  std::string File;
  static constexpr auto Fields() {
    return std::tuple{json::Field("Config", &JSModuleExtend::Config),
                      json::Field("FileName", &JSModuleExtend::FileName),
                      json::Field("File", &JSModuleExtend::File)};
  }
};

// Relative to the directory GetInvokedDir returns: for /opt/x/bin this gives
// /opt/x/bin/../etc/js_module_extend/. The closing slash matters, as file names are appended
// directly.
std::string ModuleDir() { return GetInvokedDir() + "/../etc/js_module_extend/"; }

// One row per exact item name.
constexpr std::array<std::pair<std::string_view, NgGenerator>, 18> ng_build_actions{{
    {".anticc", buildNgAnticc},
    {".ipfrequency", buildIpfrequency},
    {".life_time", buildLifeTime},
    {".max_per_ip", buildMaxPerIp},
    {".iptables", buildIptables},
    {".errorurl", buildErrorUrl},
    {".blacktime", buildBltime},
    {".cache", buildCache},
    {"_cache", buildNodeCache},
    {".param", buildParam},
    {".logrotate", buildLogRotateTime},
    {".long_connect", buildLongConnect},
    {".maxshowdata", buildMaxShowData},
    {"_router", buildNodeRouter},
    {".https", buildHttps},
    {".upstream_sign", buildUpstreamSign},
    {".place_black_white", buildPlaceBlackWhite},
    {".js_module_extend", buildJSModuleExtend},
}};

// The size has to match the list. A larger one would fill up with empty views, and IsCenterSkipped
// would then be true for an empty name; a smaller one does not compile.
constexpr std::array<std::string_view, 6> kCenterSkipped{
    ".anticc", ".iptables", ".blacktime", ".max_per_ip", ".ipfrequency", ".place_black_white"};

}  // namespace

NgGenerator FindNgGenerator(std::string_view name) {
  // The whole name has to match, leading character included: ".cache" and "_cache" are different
  // items with different generators. If a name stood twice, the first row would win.
  for (const auto& [item, generator] : ng_build_actions) {
    if (item == name) return generator;
  }
  // A caller has to test for null before calling the result.
  return nullptr;
}

// Judges the name only; whether the node is a center is for the caller to find out. The listed
// items have generators as well, so FindNgGenerator still returns one for them.
bool IsCenterSkipped(std::string_view name) {
  return std::find(kCenterSkipped.begin(), kCenterSkipped.end(), name) != kCenterSkipped.end();
}

std::string buildNgAnticc(const std::string&, Db&) { return ""; }
std::string buildBltime(const std::string&, Db&) { return ""; }
std::string buildCache(const std::string&, Db&) { return ""; }
std::string buildNodeCache(const std::string&, Db&) { return ""; }
std::string buildErrorUrl(const std::string&, Db&) { return ""; }
std::string buildHttps(const std::string&, Db&) { return ""; }
std::string buildIpfrequency(const std::string&, Db&) { return ""; }
std::string buildIptables(const std::string&, Db&) { return ""; }
std::string buildJSModuleExtend(const std::string&, Db&) { return ""; }
std::string buildLifeTime(const std::string&, Db&) { return ""; }
std::string buildLogRotateTime(const std::string&, Db&) { return ""; }
std::string buildLongConnect(const std::string&, Db&) { return ""; }
std::string buildMaxPerIp(const std::string&, Db&) { return ""; }
std::string buildMaxShowData(const std::string&, Db&) { return ""; }
std::string buildNodeRouter(const std::string&, Db&) { return ""; }
std::string buildParam(const std::string&, Db&) { return ""; }
std::string buildPlaceBlackWhite(const std::string&, Db&) { return ""; }
std::string buildUpstreamSign(const std::string&, Db&) { return ""; }

// A value that fails to decode comes back as the decoder's status, never as a partly filled
// Bltime.
Result<Bltime> getBlTime(const std::string& value) {
  Bltime bltime;
  Status decoded = json::Decode(value, bltime);
  if (!decoded.ok()) return decoded;
  return bltime;
}

// Failures end in the log, as there is no result: a value that does not decode or a refused name
// leaves the disk untouched.
void deleteJSModuleExtendFile(const std::string& value) {
  JSModuleExtend module;
  Status decoded = json::Decode(value, module);
  if (!decoded.ok()) {
    Printf("js module extend config json unmarshal error, err=%s\n", decoded.message());
    return;
  }
  // Has to come before the path is put together, because FileName is taken from the value and
  // could otherwise lead out of the module directory.
  Status checked = CheckPathName("deleteJSModuleExtendFile", module.FileName);
  if (!checked.ok()) {
    Printf("%s\n", checked.message());
    return;
  }
  std::string path = ModuleDir() + module.FileName;
  Printf("delete js module extend file [%s]\n", path);
  // errno is read straight after the failed call, before another call can change it. A missing
  // file takes this branch as well.
  if (::unlink(path.c_str()) != 0) {
    Printf("delete js module extend file error[%s]\n", ErrnoText(errno));
  }
}

}  // namespace qv
