#pragma once
// The rows that hang off a site: its configuration items (`vhost_config`,
// also holding the node-group items under the pseudo-site ".") and the host
// and bind rows built for the web server (`vhost_info`).
//
// As with the site records, every operation runs on the caller's handle and
// its open transaction, keeps no state and returns statement errors
// unchanged. A returned Rows belongs to the caller, who closes it (the handle
// closes whatever is left open when it closes).

#include <cstdint>
#include <string>

#include "store/db.h"
#include "util/status.h"

namespace qv {

// GetRowValue found no row.
extern const StatusTag kNotFound;

// The two groups of items of one name: ids below 100000 and the rest.
enum class IdGroup { kBelow100000, kFrom100000 };

// A row of `vhost_info`; GetRow fills it.
struct Vhostinfo {
  std::string Vhost;
  int64_t Vhosttype = 0;
  std::string Name;
  std::string Value;
  int64_t Id = 0;
};

namespace vhost_configs {

// Replaces the row (vhost, name, id).
Status AddConfig(Db& db, const std::string& vhost, const std::string& name,
                 const std::string& value, int64_t id);
// Every id of the name.
Status DelConfig(Db& db, const std::string& vhost, const std::string& name);
Status DelRow(Db& db, const std::string& vhost, const std::string& name, int64_t id);
Status DelByVhost(Db& db, const std::string& vhost);
Status DelAll(Db& db);
// Columns (value, id, name), by name and then ascending id: within a name
// the order of GetByVhostAndName.
Result<Rows> GetByVhost(Db& db, const std::string& vhost);
// Columns (value, id), in the table's order.
Result<Rows> GetByVhostAndName(Db& db, const std::string& vhost, const std::string& name);
// The value of the row; kNotFound ("not found") when there is none.
Result<std::string> GetRowValue(Db& db, const std::string& vhost, const std::string& name,
                                int64_t id);

}  // namespace vhost_configs

namespace vhost_infos {

Status AddRow(Db& db, const std::string& vhost, const std::string& name, int64_t type,
              const std::string& value, int64_t id);
Status DelRow(Db& db, const std::string& vhost, const std::string& name, int64_t type);
Status DelByVhostAndType(Db& db, const std::string& vhost, int64_t type);
// The site's rows of `type`, in name and value order.
Result<std::vector<Vhostinfo>> GetByVhostAndType(Db& db, const std::string& vhost, int64_t type);
Status DelByVhost(Db& db, const std::string& vhost);
Status DelAll(Db& db);
// Fills `info` from every matching row, so the last one wins; no row leaves
// it unchanged and is no error.
Status GetRow(Db& db, const std::string& vhost, const std::string& name, int64_t type,
              Vhostinfo& info);

}  // namespace vhost_infos

}  // namespace qv
