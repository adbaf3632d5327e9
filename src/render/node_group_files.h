#pragma once
// The texts of the node-group items: each turns an item's value into the
// text of its web-server file; empty text means "write nothing" and leaves
// an existing file in place. They read nothing but their arguments: the
// caller loads what an item needs (NgInputs) and applies the effects that
// come with some items (a certificate pair, a module file, log settings).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/item_records.h"
#include "render/render_env.h"
#include "util/status.h"

namespace qv {

// What the texts read besides the value; the caller fills the fields of the
// item it renders.
struct NgInputs {
  std::string ssl_dir;            // ".https": the certificate pair's directory
  std::string etc_dir;            // ".place_black_white": where the web server keeps its lists
  std::string geo_download_base;  // ".place_black_white"
  // ".iptables": the stored "bltime" item, or why it cannot be had.
  Result<std::string> bltime = Status::Error("not loaded");
  std::vector<std::string> params = {};  // ".param": every stored ".param" value, in order
};

using NgText = std::string (*)(const std::string& value, const RenderEnv& env,
                               const NgInputs& in);

// The text of an exact item name, or null. ".js_module_extend" has none: it
// only writes its module file.
NgText FindNgText(std::string_view name);
// True for the items that a center node does not build.
bool IsCenterSkipped(std::string_view name);

// The listener's certificate pair of ".https" in `ssl_dir`.
std::string NgCertPath(const std::string& ssl_dir);
std::string NgKeyPath(const std::string& ssl_dir);
// A ".https" value whose port may carry the listener; null (said why when
// the port is refused) otherwise.
std::optional<HttpsValue> NgHttpsListener(const std::string& value);

// A ".logrotate" value: the rotation schedule (a cron line), the sampling
// ratio and the access-log retention.
struct NgLogRotation {
  std::string schedule;
  int64_t radio = 0;
  int64_t days = 7;
};
std::optional<NgLogRotation> DecodeNgLogRotation(const std::string& value);

// A ".js_module_extend" value: the module's file name (not yet checked) and
// its bytes, decoded from base64.
struct NgModule {
  std::string file_name;
  std::string bytes;
};
Result<NgModule> DecodeNgModule(const std::string& value);

}  // namespace qv
