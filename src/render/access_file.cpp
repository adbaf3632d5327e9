/*
 * Builds the text of a site's access-rule file in one walk over kPieces, from the opening config
 * tag to the closing one. A piece is a fixed text, the output of a chain family run on the site
 * snapshot, or a string of Shared that was built before the walk began. RenderVhostAccess
 * remembers whether the two optional tables came out non-empty, so a table has to stand in kPieces
 * before the jump into it. The remaining functions join rendered item rows, either from the
 * snapshot or from a query that is still being stepped.
 */
#include "render/access_file.h"

#include <string_view>

#include "render/item_rows.h"
#include "render/request_chains.h"
#include "render/response_chains.h"
#include "util/file.h"
#include "util/log.h"

namespace qv {
namespace {

// A chain family as the piece table calls it.
using Family = std::string (*)(const SiteSnapshot& site);

// Fixes the id group, since the Family signature only takes the site. These fragments land before
// the request element, those of BackFragments after the response element.
std::string FrontFragments(const SiteSnapshot& site) {
  return getVhostConfigChain(site, IdGroup::kBelow100000);
}
std::string BackFragments(const SiteSnapshot& site) {
  return getVhostConfigChain(site, IdGroup::kFrom100000);
}
// The flag selects which advanced chains are built: true for those near the start of the request's
// BEGIN table, false for those after the redirect map.
std::string HighAdvanced(const SiteSnapshot& site) { return BuildAdvancedChains(site, true); }
std::string LowAdvanced(const SiteSnapshot& site) { return BuildAdvancedChains(site, false); }

// Each side jumps into its own table (the request side's firewall table, the
// response side's cache-setting table) only when that table exists.
enum class Role { kPlain, kWafTable, kWafJump, kCacheTable, kCacheJump };

// The families whose texts go to more than one piece, built once per render.
struct Shared {
  std::string no_cache;
  std::string cache_setting;
  std::string https_upgrade;
  std::string redirect_map;
  std::string hsts;
};

// The braces follow the member order of Shared. All five members are strings, so two swapped names
// would still compile and put chains into the wrong place.
Shared BuildShared(const SiteSnapshot& site) {
  auto [no_cache, cache_setting] = BuildCacheChains(site);
  auto [upgrade, redirect_map, hsts] = BuildForcedHttpsChains(site);
  return {no_cache, cache_setting, upgrade, redirect_map, hsts};
}

struct Piece {
  bool on_center;  // still written on a center node
  Family family;   // null: `shared` or else `text` is written
  std::string_view text = {};
  Role role = Role::kPlain;
  std::string Shared::*shared = nullptr;
};

// A family wins over `shared`, and `shared` over `text`, so a piece sets just one of the three.
std::string PieceText(const Piece& piece, const SiteSnapshot& site, const Shared& shared) {
  if (piece.family) return piece.family(site);
  if (piece.shared) return shared.*piece.shared;
  return std::string(piece.text);
}

// The order here is the order in the file. Opening and closing tags are pieces of their own, all
// marked true, so the elements stay balanced on a center node as well.
constexpr Piece kPieces[] = {
    {true, nullptr, "<config>\n"},
    {false, FrontFragments},
    {true, nullptr, "\t<request action='allow'>\n"},
    {true, BuildWafTable, {}, Role::kWafTable},
    {true, nullptr, "\t\t<table name='BEGIN'>\n"},
    {false, BuildSslMasterChains},
    {false, HighAdvanced},
    {false, BuildWafJumpChain, {}, Role::kWafJump},
    {true, BuildCacheFlushTimeChain},
    {false, BuildRedirectChains},
    {false, BuildAntiRefererChains},
    {false, BuildRemoveParamChains},
    {false, BuildFlowLimitChains},
    {false, BuildUploadFileChain},
    {false, BuildParamFilterChain},
    {false, BuildAlwaysOnlineChain},
    {false, BuildRtmpChains},
    {true, nullptr, {}, Role::kPlain, &Shared::no_cache},
    {false, BuildBlackUrlChains},
    {false, nullptr, {}, Role::kPlain, &Shared::https_upgrade},
    {false, nullptr, {}, Role::kPlain, &Shared::redirect_map},
    {false, LowAdvanced},
    {false, BuildWebpChains},
    {true, BuildJsModuleChains},
    {true, BuildSdkSignKeyChain},
    {true, nullptr, "\t\t</table>\n\t</request>\n"},
    {true, nullptr, "\t<response action='allow'>\n"},
    {true, nullptr, {}, Role::kCacheTable, &Shared::cache_setting},
    {true, nullptr, "\t\t<table name='BEGIN'>\n"},
    {true, nullptr, "\t\t\t<chain action='table:cache-setting'></chain>", Role::kCacheJump},
    {true, BuildGzipChain},
    {false, BuildCorsChains},
    {false, BuildHttpOnlyChain},
    {false, nullptr, {}, Role::kPlain, &Shared::hsts},
    {true, nullptr, "\t\t</table>\n\t</response>\n"},
    {false, BackFragments},
    {true, nullptr, "</config>\n"},
};

}  // namespace

Result<std::string> JoinRows(Result<Rows> rows, const RowRenderer& render,
                             const std::function<void(const Status&)>& unreadable) {
  if (!rows.ok()) return rows.status();
  std::string out;
  while (rows->Next()) {
    std::string value;
    int64_t id = 0;
    // A row that fails to scan costs only its own text; the loop goes on with the next one.
    if (Status status = rows->Scan(value, id); !status.ok()) {
      unreadable(status);
      continue;
    }
    out += render(value, id);
  }
  // Next() also ends the loop when stepping fails, so the text joined so far is dropped rather
  // than returned as if it were complete.
  if (!rows->Err().ok()) return rows->Err();
  return out;
}

std::string RenderVhostAccess(const SiteSnapshot& site) {
  const bool center = site.env.node_kind == NodeKind::kCenter;
  bool has_waf_table = false;
  bool has_cache_table = false;
  const Shared shared = BuildShared(site);
  std::string out;
  for (const Piece& piece : kPieces) {
    // Without a firewall table its jump is not even built (nor its lines printed).
    if (piece.role == Role::kWafJump && !has_waf_table) continue;
    // Every family runs, so its diagnostics do not depend on the node's kind.
    std::string text = PieceText(piece, site, shared);
    // An empty text means the table is absent. With an empty cache_setting, has_cache_table stays
    // false and the 'table:cache-setting' chain further down is left out.
    if (piece.role == Role::kWafTable) has_waf_table = !text.empty();
    if (piece.role == Role::kCacheTable) has_cache_table = !text.empty();
    if (center && !piece.on_center) continue;
    if (piece.role == Role::kCacheJump && !has_cache_table) continue;
    out += text;
  }
  return out;
}

// The parts are joined without a separator, so Ssl() has to end in one.
std::string VhostAccessPath(const Paths& paths, const std::string& vhost) {
  return paths.Ssl() + vhost + ".access.xml";
}

std::string getVhostConfigChain(const SiteSnapshot& site, IdGroup group) {
  return EachRow(site, "vhost-config", [group](const std::string& value, int64_t id) {
    // Comparing two booleans keeps a row exactly when it lies on the wanted side: id 99999 goes to
    // kBelow100000, id 100000 to kFrom100000, and no id goes to both.
    bool below = id < 100000;
    return below == (group == IdGroup::kBelow100000) ? value + "\n" : std::string();
  });
}

// Does the work of EachRow on a snapshot, but prints a failed item or row under the item's name
// instead of passing over it silently.
std::string processVhostConfig(const SiteSnapshot& site, std::string_view name,
                               const RowRenderer& proces) {
  Result<std::span<const ItemRow>> rows = site.Rows(name);
  if (!rows.ok()) {
    Printf("get %s config err [%s]\n", name, rows.status().message());
    return {};
  }
  std::string out;
  for (const ItemRow& row : *rows) {
    Result<std::string> value = row.Text();
    if (value.ok()) {
      out += proces(*value, row.id);
    } else {
      Printf("scan %s config err [%s]\n", name, value.status().message());
    }
  }
  return out;
}

}  // namespace qv
