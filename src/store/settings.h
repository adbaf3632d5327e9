#pragma once
// The node's settings: the `setting` table and its in-memory copy. Reads
// never touch the database; writes reach the database first, then memory.
// Every function is thread-safe (one settings lock, held only for the map).

#include <cstdint>
#include <map>
#include <string>

#include "store/db.h"
#include "util/status.h"

namespace qv {

using SettingMap = std::map<std::string, std::string>;

// Replaces the in-memory copy with the table's rows.
Status LoadSetting();
Status getAllSetting(Db& db, SettingMap& m);

std::string GetSettingStrVal(const std::string& name);
// 0 for an empty or missing value; sfunc::Intval otherwise.
int64_t GetSettingIntVal(const std::string& name);

// Writes through `db` (inside its transaction, if any), then memory. True
// when exactly one row was affected.
Result<bool> ChangeSetting(Db& db, const std::string& name, const std::string& value);
Status UpdateSetting(const std::string& name, const std::string& value);
Status SetOpenMonitor(Db& db, bool is_open);

// A snapshot of the in-memory copy.
SettingMap GetSettingMap();

// Re-reads the named keys from `db` into memory (a key without a row is
// removed), so memory matches what is committed after a rollback.
Status ReloadSettings(Db& db, std::initializer_list<const char*> names);

// First-time initialisation: defaults, stored rows win, then "master_uid",
// written in one transaction on `db` (which must have none open). Fails when
// the stored rows cannot be read or the writes cannot be committed; then
// nothing is stored.
Status InitSetting(Db& db, int64_t uid, const std::string& master_sub_domain);

}  // namespace qv
