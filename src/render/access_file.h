#pragma once
// A site's access-rule file, cdn_home/<site>.access.xml: the raw fragments
// of the master around a request table and a response table, into which the
// chain families go in a fixed order. The file is built as a whole at every
// build; nothing of the previous one is kept.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/node.h"
#include "store/db.h"
#include "store/site_items.h"
#include "util/status.h"

namespace qv {

struct SiteSnapshot;
struct RenderEnv;

// The whole file text of the site. On a center node only the cache-related
// and content pieces are written.
std::string RenderVhostAccess(const SiteSnapshot& site);

// Where the file of a site is published: cdn_home/<site>.access.xml.
std::string VhostAccessPath(const Paths& paths, const std::string& vhost);

// Renders the file of the site as the store holds it, on the node of `env`,
// and publishes it (PlanAccessFile applied, render/site_plan.h). Fails with
// the write error ("create [...] error [...]" printed), or with
// kErrorBrokenFile when the text is not well-formed XML and the previous
// file was kept.
Status BuildVhostConfig(Db& db, const std::string& vhost, const RenderEnv& env);

// The "vhost-config" fragments of one id group in ascending id, each followed
// by a line feed. A row that cannot be read is skipped; unreadable items give
// no fragments.
std::string getVhostConfigChain(const SiteSnapshot& site, IdGroup group);

// Renders one row of an item from its value and record id ("" adds nothing).
using RowRenderer = std::function<std::string(const std::string& value, int64_t id)>;

// Joins the rendered (value, id) rows; a row that cannot be read goes to
// `unreadable`. Fails when the query fails, also while stepping.
Result<std::string> JoinRows(Result<Rows> rows, const RowRenderer& render,
                             const std::function<void(const Status&)>& unreadable);

// Joins the texts of `proces` over every row of the site's item `name`, in
// the store's row order. Prints and skips what cannot be read.
std::string processVhostConfig(const SiteSnapshot& site, std::string_view name,
                               const RowRenderer& proces);

}  // namespace qv
