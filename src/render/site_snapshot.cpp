#include "render/site_snapshot.h"

#include <algorithm>

#include "store/site_items.h"
#include "util/json.h"

namespace qv {
namespace {

Status LoadItems(Db& db, SiteSnapshot& snapshot) {
  Result<qv::Rows> rows = vhost_configs::GetByVhost(db, snapshot.vhost);
  if (!rows.ok()) return rows.status();
  while (rows->Next()) {
    ItemRow row;
    std::string name;
    Status status = rows->Scan(row.value, row.id, name);
    if (!status.ok()) return status;
    snapshot.items[name].push_back(std::move(row));
  }
  return rows->Err();
}

}  // namespace

Result<std::string> ItemRow::Text() const {
  // What scanning the "value" column of such a row answers.
  if (!value) {
    return Status::Error(
        "sql: Scan error on column index 0, name \"value\": converting NULL is unsupported");
  }
  return *value;
}

Result<std::span<const ItemRow>> SiteSnapshot::Rows(std::string_view name) const {
  if (!items_error.ok()) return items_error;
  auto found = items.find(name);
  if (found == items.end()) return std::span<const ItemRow>();
  return std::span<const ItemRow>(found->second);
}

Result<std::string> SiteSnapshot::Value(std::string_view name) const {
  Result<std::span<const ItemRow>> rows = Rows(name);
  if (!rows.ok()) return rows.status();
  for (const ItemRow& row : *rows) {
    // Rows with ids 2 and 3 alone end in kNotFound, while a row 1 holding NULL gives the error
    // from Text().
    if (row.id == 1) return row.Text();
  }
  return Status::Tagged(kNotFound, "not found");
}

Result<DomainValue> SiteSnapshot::Domain(int64_t id) const {
  if (!domains_error.ok()) return domains_error;
  auto found = std::find_if(domains.begin(), domains.end(),
                            [id](const DomainValue& row) { return row.Id == id; });
  if (found == domains.end()) return Status::Tagged(kNoRows, "sql: no rows in result set");
  return *found;
}

const PublicSetting* PublicSettings::Of(const DomainValue& row) {
  if (!row.Public) return nullptr;
  // Two domains with the same text share one entry, and a failed decode is kept, not retried. Map
  // nodes do not move, so pointers handed out earlier survive later insertions.
  auto [found, added] = decoded_.try_emplace(*row.Public);
  if (added) found->second.status = json::Decode(*row.Public, found->second.value);
  return &found->second;
}

const PublicSetting* SiteSnapshot::Public(const DomainValue& row) const {
  return public_settings.Of(row);
}

namespace {

void LoadItemRows(Db& db, SiteSnapshot& snapshot) {
  snapshot.items_error = LoadItems(db, snapshot);
  if (!snapshot.items_error.ok()) snapshot.items.clear();
}

void LoadDomains(Db& db, SiteSnapshot& snapshot) {
  Result<std::vector<DomainValue>> domains = domains::GetByVhost(db, snapshot.vhost);
  if (domains.ok()) {
    snapshot.domains = std::move(domains).value();
  } else {
    snapshot.domains_error = domains.status();
  }
}

}  // namespace

SiteSnapshot LoadSiteSnapshot(Db& db, const std::string& vhost, RenderEnv env) {
  SiteSnapshot snapshot{.vhost = vhost, .env = std::move(env)};
  LoadItemRows(db, snapshot);
  LoadDomains(db, snapshot);
  return snapshot;
}

SiteBuildKind BuildKindOf(const Vhost& vh, NodeKind kind) {
  bool four_site = vh.IsFourProtocol();
  bool four_node = kind == NodeKind::kFourLayer;
  if (four_site != four_node) return SiteBuildKind::kNone;
  return four_site ? SiteBuildKind::kPort : SiteBuildKind::kHttp;
}

void LoadPortRows(Db& db, SiteSnapshot& site) {
  SiteBuildRows& build = site.build;
  build.pgid_four = vhosts::GetPgidfourByVhost(db, site.vhost);
  if (build.pgid_four < 0) return;
  build.product_nodes = product_nodes::GetListByMasterIdAndPgid(
      db, site.env.node->settings.Int("master_nid"), build.pgid_four);
  if (build.product_nodes.ok()) build.ports = ports::GetListByVhost(db, site.vhost);
}

void LoadBuildRows(Db& db, SiteSnapshot& site) {
  SiteBuildRows& build = site.build;
  build.row = vhosts::GetVhost(db, site.vhost);
  if (!build.row.ok()) return;
  build.kind = BuildKindOf(*build.row, site.env.node_kind);
  if (build.kind == SiteBuildKind::kPort) LoadPortRows(db, site);
  if (build.kind == SiteBuildKind::kHttp)
    build.mappings = vhost_ports::ListVhostPort(db, site.vhost);
}

SiteSnapshot LoadSiteBuild(Db& db, const std::string& vhost, RenderEnv env) {
  SiteSnapshot site{.vhost = vhost, .env = std::move(env)};
  LoadBuildRows(db, site);
  if (site.build.kind == SiteBuildKind::kNone) return site;
  LoadItemRows(db, site);
  if (site.build.kind == SiteBuildKind::kHttp) LoadDomains(db, site);
  return site;
}

std::string LifeTime(const SiteSnapshot& site) {
  Result<std::string> value = site.Value("life_time");
  return value.ok() ? *value : "0";
}

}  // namespace qv
