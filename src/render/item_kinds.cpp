/*
 * Keeps a constant table that ties each item name to its value format and to its reader, and
 * answers lookups by scanning it. Both functions hand out views into that table, which has static
 * storage, so the results stay valid for the whole run and need no freeing.
 */
#include "render/item_kinds.h"

#include <algorithm>

namespace qv {
namespace {

using enum ItemRecord;
using enum ItemFamily;

// Names must be unique, because a lookup stops at the first match and a second row would never be
// found. Several names may share a family, as "cache" and "default-cache" do.
constexpr ItemKind kItemKinds[] = {
    {"vhost-config", kXml, kFragments},
    {"place_black_white", kJson, kWafTable},
    {"blackip", kText, kWafTable},
    {"ipfrequency", kJson, kWafTable},
    {"anticc", kJson, kWafTable},
    {"cc-white-ips", kText, kWafJump},
    {"cc-white-url", kText, kWafJump},
    {"sslmaster", kJson, kSslMaster},
    {"advanced", kJson, kAdvanced},
    {"redirect", kJson, kRedirect},
    {"anti-referer", kJson, kAntiReferer},
    {"cache", kJson, kCache},
    {"default-cache", kJson, kCache},
    {"cache-flush-time", kJson, kCacheFlushTime},
    {"flow-limit", kJson, kFlowLimit},
    {"uploadfile", kJson, kUploadFile},
    {"param_filter", kJson, kParamFilter},
    {"online", kJson, kAlwaysOnline},
    {"rtmp", kJson, kRtmp},
    {"cc-black-url", kJson, kBlackUrl},
    {"https", kJson, kForcedHttps},  // the HSTS lifetime
    {"webp", kJson, kWebp},
    {"js_module_extend_config", kJson, kJsModule},
    {"sdk_sign_key", kJson, kSdkSignKey},
    {"gzip", kText, kGzip},
    {"cors", kJson, kCors},
    {"http_only", kJson, kHttpOnly},
    {"port", kJson, kSiteBuild},
    {"life_time", kText, kSiteBuild},
};

}  // namespace

std::span<const ItemKind> ItemKinds() { return kItemKinds; }

const ItemKind* FindItemKind(std::string_view name) {
  auto found = std::find_if(std::begin(kItemKinds), std::end(kItemKinds),
                            [name](const ItemKind& kind) { return kind.name == name; });
  return found == std::end(kItemKinds) ? nullptr : found;
}

}  // namespace qv
