#include "render/access_file.h"

#include <string_view>

#include "core/run_dir.h"
#include "render/publish.h"
#include "render/request_chains.h"
#include "render/response_chains.h"
#include "store/settings.h"
#include "util/file.h"
#include "util/log.h"

namespace qv {
namespace {

// A chain family as the piece table calls it.
using Family = std::string (*)(Db& db, const std::string& vhost, int64_t router_flag);

// A family that does not depend on the node's kind.
template <std::string (*Build)(Db&, const std::string&)>
std::string Site(Db& db, const std::string& vhost, int64_t) {
  return Build(db, vhost);
}

std::string FrontFragments(Db& db, const std::string& vhost, int64_t) {
  return getVhostConfigChain(db, vhost, IdGroup::kBelow100000);
}
std::string BackFragments(Db& db, const std::string& vhost, int64_t) {
  return getVhostConfigChain(db, vhost, IdGroup::kFrom100000);
}
std::string HighAdvanced(Db& db, const std::string& vhost, int64_t) {
  return BuildAdvancedChains(db, vhost, true);
}
std::string LowAdvanced(Db& db, const std::string& vhost, int64_t) {
  return BuildAdvancedChains(db, vhost, false);
}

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

Shared BuildShared(Db& db, const std::string& vhost) {
  auto [no_cache, cache_setting] = BuildCacheChains(db, vhost);
  auto [upgrade, redirect_map, hsts] = BuildForcedHttpsChains(db, vhost);
  return {no_cache, cache_setting, upgrade, redirect_map, hsts};
}

struct Piece {
  bool on_center;  // still written on a center node
  Family family;   // null: `shared` or else `text` is written
  std::string_view text = {};
  Role role = Role::kPlain;
  std::string Shared::*shared = nullptr;
};

std::string PieceText(const Piece& piece, Db& db, const std::string& vhost, int64_t router_flag,
                      const Shared& shared) {
  if (piece.family) return piece.family(db, vhost, router_flag);
  if (piece.shared) return shared.*piece.shared;
  return std::string(piece.text);
}

constexpr Piece kPieces[] = {
    {true, nullptr, "<config>\n"},
    {false, FrontFragments},
    {true, nullptr, "\t<request action='allow'>\n"},
    {true, Site<BuildWafTable>, {}, Role::kWafTable},
    {true, nullptr, "\t\t<table name='BEGIN'>\n"},
    {false, Site<BuildSslMasterChains>},
    {false, HighAdvanced},
    {false, Site<BuildWafJumpChain>, {}, Role::kWafJump},
    {true, Site<BuildCacheFlushTimeChain>},
    {false, Site<BuildRedirectChains>},
    {false, Site<BuildAntiRefererChains>},
    {false, Site<BuildRemoveParamChains>},
    {false, Site<BuildFlowLimitChains>},
    {false, Site<BuildUploadFileChain>},
    {false, Site<BuildParamFilterChain>},
    {false, Site<BuildAlwaysOnlineChain>},
    {false, Site<BuildRtmpChains>},
    {true, nullptr, {}, Role::kPlain, &Shared::no_cache},
    {false, Site<BuildBlackUrlChains>},
    {false, nullptr, {}, Role::kPlain, &Shared::https_upgrade},
    {false, nullptr, {}, Role::kPlain, &Shared::redirect_map},
    {false, LowAdvanced},
    {false, Site<BuildWebpChains>},
    {true, BuildJsModuleChains},
    {true, Site<BuildSdkSignKeyChain>},
    {true, nullptr, "\t\t</table>\n\t</request>\n"},
    {true, nullptr, "\t<response action='allow'>\n"},
    {true, nullptr, {}, Role::kCacheTable, &Shared::cache_setting},
    {true, nullptr, "\t\t<table name='BEGIN'>\n"},
    {true, nullptr, "\t\t\t<chain action='table:cache-setting'></chain>", Role::kCacheJump},
    {true, Site<BuildGzipChain>},
    {false, Site<BuildCorsChains>},
    {false, Site<BuildHttpOnlyChain>},
    {false, nullptr, {}, Role::kPlain, &Shared::hsts},
    {true, nullptr, "\t\t</table>\n\t</response>\n"},
    {false, BackFragments},
    {true, nullptr, "</config>\n"},
};

constexpr int64_t kCenterNode = 1;

}  // namespace

Result<std::string> JoinRows(Result<Rows> rows, const RowRenderer& render,
                             const std::function<void(const Status&)>& unreadable) {
  if (!rows.ok()) return rows.status();
  std::string out;
  while (rows->Next()) {
    std::string value;
    int64_t id = 0;
    if (Status status = rows->Scan(value, id); !status.ok()) {
      unreadable(status);
      continue;
    }
    out += render(value, id);
  }
  if (!rows->Err().ok()) return rows->Err();
  return out;
}

std::string RenderVhostAccess(Db& db, const std::string& vhost, int64_t router_flag) {
  const bool center = router_flag == kCenterNode;
  bool has_waf_table = false;
  bool has_cache_table = false;
  const Shared shared = BuildShared(db, vhost);
  std::string out;
  for (const Piece& piece : kPieces) {
    // Without a firewall table its jump is not even built (nor its lines printed).
    if (piece.role == Role::kWafJump && !has_waf_table) continue;
    // Every family runs, so its diagnostics do not depend on the node's kind.
    std::string text = PieceText(piece, db, vhost, router_flag, shared);
    if (piece.role == Role::kWafTable) has_waf_table = !text.empty();
    if (piece.role == Role::kCacheTable) has_cache_table = !text.empty();
    if (center && !piece.on_center) continue;
    if (piece.role == Role::kCacheJump && !has_cache_table) continue;
    out += text;
  }
  return out;
}

Status BuildVhostConfig(Db& db, const std::string& vhost) {
  Printf("\tbuild %s access.xml.\n", vhost);
  std::string text = RenderVhostAccess(db, vhost, GetSettingIntVal("router_flag"));
  std::string path = SslDir() + vhost + ".access.xml";
  Printf("\taccess file , %s\n", path);
  // Site names come from the master; one must never lead out of cdn_home.
  Status status = CheckPathName("BuildVhostConfig", vhost);
  if (status.ok()) status = PublishXmlFile(path, text, vhost);
  if (!status.ok() && !status.Is(kErrorBrokenFile)) {
    Printf("create [%s] error [%s]\n", path, status.message());
  }
  return status;
}

std::string getVhostConfigChain(Db& db, const std::string& vhost, IdGroup group) {
  Result<std::string> fragments = JoinRows(
      vhost_configs::GetByVhostAndNameOrderById(db, vhost, "vhost-config", group),
      [](const std::string& value, int64_t) { return value + "\n"; }, [](const Status&) {});
  return fragments.ok() ? *fragments : std::string();
}

std::string processVhostConfig(Db& db, const std::string& vhost, const std::string& name,
                               const RowRenderer& proces) {
  Result<std::string> text = JoinRows(
      vhost_configs::GetByVhostAndName(db, vhost, name), proces,
      [&](const Status& err) { Printf("scan %s config err [%s]\n", name, err.message()); });
  if (!text.ok()) {
    Printf("get %s config err [%s]\n", name, text.status().message());
    return {};
  }
  return *text;
}

}  // namespace qv
