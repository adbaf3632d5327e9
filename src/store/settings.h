#pragma once
// The node's settings: the `setting` table and its in-memory copy (the
// Node's SettingsCache). Reads never touch the database; writes reach the
// database first, then memory. Every function is thread-safe.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "core/node.h"
#include "store/db.h"
#include "util/status.h"

namespace qv {

// Replaces the in-memory copy with the rows of the node's database.
Status LoadSetting(Node& node);
Status getAllSetting(Db& db, SettingMap& m);

// Writes through `db` (inside its transaction, if any), then `cache`. True
// when exactly one row was affected.
Result<bool> ChangeSetting(Db& db, SettingsCache& cache, const std::string& name,
                           const std::string& value);
// The same on a connection of its own to the node's database.
Status UpdateSetting(Node& node, const std::string& name, const std::string& value);
Status SetOpenMonitor(Db& db, SettingsCache& cache, bool is_open);

// Re-reads the named keys from `db` into `cache` (a key without a row is
// removed), so memory matches what is committed after a rollback.
Status ReloadSettings(Db& db, SettingsCache& cache, std::initializer_list<const char*> names);

// First-time initialisation: defaults, stored rows win, then "master_uid",
// written in one transaction on `db` (which must have none open). Fails when
// the stored rows cannot be read or the writes cannot be committed; then
// nothing is stored.
Status InitSetting(Db& db, Node& node, int64_t uid, const std::string& master_sub_domain);

}  // namespace qv
