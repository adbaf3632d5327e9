#pragma once
// Start-up steps that touch the database: the schema, the first-time identity
// file and the log retention.

#include <cstdint>
#include <string>

#include "core/node.h"

namespace qv {

struct InitUid {
  int64_t uid = 0;
  std::string master_sub_domain;
};

// Opens ../etc/vhs.db and installs or updates its schema.
void processSql(const Paths& paths);

// Reads ../etc/uid. The file is deleted unless it names a user: that one
// stays until initDb has stored its settings.
InitUid getInitUid(const Paths& paths);

// Writes the initial settings when the identity file names a user, then
// deletes the file; a failed write keeps it for the next start.
bool initDb(Node& node);

// Reads the access-log retention (days) of the node-wide ".logrotate" item;
// 7 when there is none or it cannot be read.
int64_t ReadLogStoreDay(const Paths& paths);

}  // namespace qv
