#pragma once
// Everything a site's access-rule file is rendered from, read from the store
// at once: the site's item rows, its domains and the node's environment; for
// a whole-site build also its row and the rest its build reads. The chain
// families and the site's plan work on it alone, so they need no store.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/render_env.h"
#include "store/db.h"
#include "store/node_tables.h"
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

// Which whole-site build a site gets on a node: none when its row is
// missing or the site is not built on the node's kind.
enum class SiteBuildKind { kNone, kHttp, kPort };

// What a whole-site build reads besides the items and domains: the site's
// row, and the rows of the build its kind gets.
struct SiteBuildRows {
  Result<Vhost> row = Status::Error("site row not read");
  SiteBuildKind kind = SiteBuildKind::kNone;
  // Port-forwarding sites: the product group (-1 when unreadable), its
  // members on this node, the port rows.
  int64_t pgid_four = -1;
  Result<std::vector<ProductNode>> product_nodes = std::vector<ProductNode>{};
  Result<std::vector<PortParam>> ports = std::vector<PortParam>{};
  // HTTP sites: the port mappings.
  Result<std::vector<VhostPort>> mappings = std::vector<VhostPort>{};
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
  SiteBuildRows build = {};  // filled by LoadSiteBuild only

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

// The build a site of row `vh` gets on a node of `kind`.
SiteBuildKind BuildKindOf(const Vhost& vh, NodeKind kind);

// Everything the whole-site build of `vhost` reads, in the caller's
// transaction: the site's row, then what its build needs (nothing for a site
// not built here).
SiteSnapshot LoadSiteBuild(Db& db, const std::string& vhost, RenderEnv env);

// Fills `site.build`: the site's row and, for the build it gets here, its
// port build's rows or its port mappings.
void LoadBuildRows(Db& db, SiteSnapshot& site);

// The port build's rows of `site.vhost` (product group, its members on this
// node, port rows), each read only when the ones before it were.
void LoadPortRows(Db& db, SiteSnapshot& site);

// The "life_time" item, "0" when it is unset or unreadable.
std::string LifeTime(const SiteSnapshot& site);

}  // namespace qv
