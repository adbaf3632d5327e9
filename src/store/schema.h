#pragma once
// Schema installation and update from etc/install.sql and etc/update.sql,
// with the installed schema number kept in etc/install.lock.

#include <cstdint>
#include <string>

#include "core/node.h"
#include "store/db.h"
#include "util/status.h"

namespace qv {

// Installs the schema on a fresh database or applies the update sections
// above the installed number. Returns the installed number afterwards.
Result<int64_t> Process(Db& db, const Paths& paths);

// The schema number install.lock records and the newest one of update.sql.
// The database is current when the first is not below the second.
struct SchemaNumbers {
  int64_t installed = 0;
  int64_t latest = 0;
};
Result<SchemaNumbers> ReadSchemaNumbers(const Paths& paths);

// Deletes install.lock so that the next start installs the schema afresh.
Status ClearLock(const Paths& paths);

// Runs a schema file of etc/ in the open transaction of `db`: the sections
// above the marker holding "*<stop>*", oldest first.
Status read_sql_file(Db& db, const Paths& paths, const std::string& name,
                     const std::string& stop);

}  // namespace qv
