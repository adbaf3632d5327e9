#pragma once
// Reading site items for the chain families: a row decoded into a fresh
// record, the rows of a multi-row item, the value of a single-valued item;
// from a site's snapshot, or from the store for the node group's items.

#include <optional>
#include <string>

#include "render/access_file.h"
#include "render/site_snapshot.h"
#include "store/db.h"
#include "store/site_items.h"
#include "util/json.h"
#include "util/log.h"

namespace qv {

// Decodes one value into a fresh record. On failure prints `complaint` (a
// format taking the error) unless it is null.
template <class R>
std::optional<R> DecodeRow(const std::string& value, const char* complaint = nullptr) {
  R record;
  Status status = json::Decode(value, record);
  if (status.ok()) return record;
  if (complaint) Printf(complaint, status.message());
  return std::nullopt;
}

// Joins `render` over the rows of a multi-row item in the store's order;
// unreadable rows and a failed query leave their text out without a word.
inline std::string EachRow(Db& db, const std::string& vhost, const std::string& name,
                           const RowRenderer& render) {
  Result<std::string> text =
      JoinRows(vhost_configs::GetByVhostAndName(db, vhost, name), render, [](const Status&) {});
  return text.ok() ? *text : std::string();
}

// Joins `render` over the rows of a multi-row item of the snapshot;
// unreadable rows and unreadable items leave their text out without a word.
inline std::string EachRow(const SiteSnapshot& site, std::string_view name,
                           const RowRenderer& render) {
  Result<std::span<const ItemRow>> rows = site.Rows(name);
  if (!rows.ok()) return {};
  std::string out;
  for (const ItemRow& row : *rows) {
    if (row.value) out += render(*row.value, row.id);
  }
  return out;
}

// The value of a single-valued item (record id 1); an error means it is not
// set or cannot be read.
inline Result<std::string> ItemValue(Db& db, const std::string& vhost, const std::string& name) {
  return vhost_configs::GetRowValue(db, vhost, name, 1);
}

}  // namespace qv
