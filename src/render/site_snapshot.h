#pragma once
// Everything a site's access-rule file is rendered from, read from the store
// at once: the site's item rows, its domains and the node's environment. The
// chain families work on it alone, so they need no store.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/render_env.h"
#include "store/db.h"
#include "store/site_tables.h"
#include "util/status.h"

namespace qv {

struct ItemRow {
  int64_t id = 0;
  std::optional<std::string> value;  // none: NULL in the store, which cannot be read

  // The value, or the error reading a NULL value gives.
  Result<std::string> Text() const;
};

// A host name's public setting, decoded once. What decoded before an error
// stays: one reader uses the setting as far as it was filled.
struct PublicSetting {
  VhostPortPubSetting value;
  Status status;
};

// Public settings decoded once per text: they carry certificates and keys,
// long texts that two steps of a build read.
class PublicSettings {
 public:
  const PublicSetting* Of(const DomainValue& row);

 private:
  std::map<std::string, PublicSetting, std::less<>> decoded_;
};

// A store that could not be read is kept as its error, which every family
// then meets where it would have met it reading the store itself.
struct SiteSnapshot {
  std::string vhost = {};
  // Rows by item name, each in ascending id (the store's order of a name).
  std::map<std::string, std::vector<ItemRow>, std::less<>> items = {};
  Status items_error = {};
  std::vector<DomainValue> domains = {};  // ascending id
  Status domains_error = {};
  RenderEnv env = {};

  // The rows of an item; none when it is not set.
  Result<std::span<const ItemRow>> Rows(std::string_view name) const;
  // The value of a single-valued item (record id 1); kNotFound ("not found")
  // when it has no such row.
  Result<std::string> Value(std::string_view name) const;
  // The domain row of a record id; kNoRows when there is none.
  Result<DomainValue> Domain(int64_t id) const;
  // The public setting of a domain row, decoded once per text; null when the
  // row has none (NULL).
  const PublicSetting* Public(const DomainValue& row) const;

  // Filled as the settings are asked for.
  mutable PublicSettings public_settings = {};
};

// Reads the site's items and domains (one query each) in the caller's
// transaction.
SiteSnapshot LoadSiteSnapshot(Db& db, const std::string& vhost, RenderEnv env);

}  // namespace qv
