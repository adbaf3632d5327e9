/*
 * Keeps the setting table and the in-memory cache in step. Single writes pass through
 * ChangeSetting, which stores the row and then the cache entry; LoadSetting and ReloadSettings go
 * from the table to the cache, whole or by name. InitSetting merges defaults with stored rows and
 * writes the outcome back in one transaction.
 */
#include "store/settings.h"

#include "util/log.h"

namespace qv {
namespace {

// Stored rows win over `m`'s defaults, so a failed read must not let the
// defaults overwrite them.
Status StoreInitSettings(Db& db, SettingsCache& cache, SettingMap& m, int64_t uid) {
  if (Status status = getAllSetting(db, m); !status.ok()) return status;
  // Set after the stored rows are merged in, so the uid passed by the caller wins over a stored
  // one, unlike the defaults.
  m["master_uid"] = std::to_string(uid);
  for (const auto& [name, value] : m) {
    if (Result<bool> changed = ChangeSetting(db, cache, name, value); !changed.ok()) {
      return changed.status();
    }
  }
  return {};
}

}  // namespace

// Merges into `m` without clearing it: stored names overwrite, others stay. StoreInitSettings
// relies on this to keep defaults for names without a row. Unreadable rows are printed and
// skipped.
Status getAllSetting(Db& db, SettingMap& m) {
  Result<Rows> rows = db.Query("SELECT name,value FROM setting");
  if (!rows.ok()) return rows.status();
  while (rows->Next()) {
    std::string name, value;
    Status status = rows->Scan(name, value);
    if (!status.ok()) {
      Printf("scan error,err[%s]\n", status.message());
      continue;
    }
    m[name] = value;
  }
  Status err = rows->Err();
  rows->Close();
  return err;
}

Status LoadSetting(Node& node) {
  Result<std::unique_ptr<Db>> db = Db::OpenFile(node.paths.Db());
  if (!db.ok()) return db.status();
  // Starting from an empty map makes names without a row disappear from the cache. If the database
  // cannot be opened, the cache is not touched.
  SettingMap fresh;
  Status status = getAllSetting(**db, fresh);
  node.settings.Replace(std::move(fresh));
  (*db)->Close();
  return status;
}

Result<bool> ChangeSetting(Db& db, SettingsCache& cache, const std::string& name,
                           const std::string& value) {
  Result<ExecResult> result =
      db.Exec("replace into setting (name,value) values(?,?)", {name, value});
  if (!result.ok()) return result.status();
  // Reached only after the database accepted the write, so a failed statement leaves memory as it
  // was. An open transaction may still be rolled back later; ReloadSettings then repairs the
  // cache.
  cache.Set(name, value);
  return result->rows_affected == 1;
}

// Uses its own connection, so the write is not part of a transaction open on another handle.
Status UpdateSetting(Node& node, const std::string& name, const std::string& value) {
  Result<std::unique_ptr<Db>> db = Db::OpenFile(node.paths.Db());
  if (!db.ok()) return db.status();
  Result<bool> changed = ChangeSetting(**db, node.settings, name, value);
  (*db)->Close();
  return changed.ok() ? Status() : changed.status();
}

Status SetOpenMonitor(Db& db, SettingsCache& cache, bool is_open) {
  Result<bool> changed = ChangeSetting(db, cache, "open_monitor", is_open ? "1" : "0");
  return changed.ok() ? Status() : changed.status();
}

Status ReloadSettings(Db& db, SettingsCache& cache, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string value;
    Status status = db.QueryRow("SELECT value FROM setting WHERE name=?", {name}).Scan(value);
    // A missing row is an answer, not a failure: the name is erased below. Another error stops at
    // once, with the names before it already refreshed.
    if (!status.ok() && !status.Is(kNoRows)) return status;
    if (status.ok()) {
      cache.Set(name, value);
    } else {
      cache.Erase(name);
    }
  }
  return {};
}

Status InitSetting(Db& db, Node& node, int64_t uid, const std::string& master_sub_domain) {
  // These values apply only to names without a stored row: a stored torvel_port of "4000" survives
  // the "3311" here. The three sync entries match what Reset writes, so change them together.
  SettingMap m = {
      {"torvel_user", "admin"},
      {"torvel_passwd", node.config.DefaultAdminPassword()},
      {"master_addr", ""},
      {"master_port", ""},
      {"skey", ""},
      {"master_sid", ""},
      {"last_addr", ""},
      {"self_addr", ""},
      {"torvel_port", "3311"},
      {"master_nid", "0"},
      {"full_sync_seq", "0"},
      {"full_sync_offset", "0"},
      {"sync_seq", "1"},
      {"master_sub_domain", master_sub_domain},
  };
  // One transaction: the identity file is removed only once every key is stored.
  if (!db.Begin().ok()) return Status::Error("begin tx failed");
  if (Status status = StoreInitSettings(db, node.settings, m, uid); !status.ok()) {
    (void)db.Rollback();  // printed; the write's error is the one to report
    return status;
  }
  if (!db.Commit().ok()) return Status::Error("commit failed");
  return {};
}

}  // namespace qv
