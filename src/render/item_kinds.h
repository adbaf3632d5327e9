#pragma once
// The kinds of a site's items: every item name the renderers read, how its
// value is written and what reads it. The one list of them.

#include <span>
#include <string_view>

namespace qv {

// How the master writes the value.
enum class ItemRecord {
  kJson,  // a JSON object
  kText,  // plain text (a list or a number)
  kXml,   // raw XML, passed through as it is
};

// What reads the item: a chain family of the access-rule file, or the
// whole-site build.
enum class ItemFamily {
  kFragments,
  kWafTable,
  kWafJump,
  kSslMaster,
  kAdvanced,
  kRedirect,
  kAntiReferer,
  kCache,
  kCacheFlushTime,
  kFlowLimit,
  kUploadFile,
  kParamFilter,
  kAlwaysOnline,
  kRtmp,
  kBlackUrl,
  kForcedHttps,
  kWebp,
  kJsModule,
  kSdkSignKey,
  kGzip,
  kCors,
  kHttpOnly,
  kSiteBuild,
};

struct ItemKind {
  std::string_view name;
  ItemRecord record;
  ItemFamily family;
};

std::span<const ItemKind> ItemKinds();
// Null for a name no renderer reads.
const ItemKind* FindItemKind(std::string_view name);

}  // namespace qv
