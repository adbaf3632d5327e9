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
  auto [found, added] = decoded_.try_emplace(*row.Public);
  if (added) found->second.status = json::Decode(*row.Public, found->second.value);
  return &found->second;
}

const PublicSetting* SiteSnapshot::Public(const DomainValue& row) const {
  return public_settings.Of(row);
}

SiteSnapshot LoadSiteSnapshot(Db& db, const std::string& vhost, RenderEnv env) {
  SiteSnapshot snapshot{.vhost = vhost, .env = std::move(env)};
  snapshot.env.dirs = db.dirs();
  snapshot.items_error = LoadItems(db, snapshot);
  if (!snapshot.items_error.ok()) snapshot.items.clear();
  Result<std::vector<DomainValue>> domains = domains::GetByVhost(db, vhost);
  if (domains.ok()) {
    snapshot.domains = std::move(domains).value();
  } else {
    snapshot.domains_error = domains.status();
  }
  return snapshot;
}

}  // namespace qv
