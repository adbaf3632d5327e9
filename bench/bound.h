#pragma once
// The physical bound of a full synchronisation: the rows the agent stores for
// the workload (the site row, domain or item, and the three sequence-number
// settings of every command), written straight through the SQLite C API into
// a fresh database, in one transaction, with each statement prepared once.
// With BoundOptions, the same rows with the rest of what the agent does for
// them: its commits and the sites' empty log files.

#include <cstdint>
#include <string>

#include "util/status.h"
#include "workload.h"

namespace qv::bench {

struct BoundOptions {
  int64_t commit_every = 0;  // commands per transaction; 0: one transaction
  std::string log_dir;       // where each site's log file is made; empty: none
};

struct BoundResult {
  int64_t commands = 0;
  int64_t rows = 0;
  int64_t commits = 0;
  double seconds = 0;  // from the first transaction's start to the last commit
};

// `schema` is the text of the schema file; `db_path` names a new file.
// `full_seq` is the synchronisation number stored with every command.
Result<BoundResult> RunBound(const Workload& workload, const std::string& schema,
                             const std::string& db_path, int64_t full_seq,
                             const BoundOptions& options = {});

}  // namespace qv::bench
