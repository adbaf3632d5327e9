/*
 * Gives the engine its identity and sequence numbers from the node's settings, and applies to the
 * node what a login answer brings. LoadConfig reads back values that the other methods store: the
 * addresses LoginResult saves and the numbers SaveSeq writes through the job's database. Failed
 * setting writes are returned to the caller, while trouble with the clock, the log info file or
 * the domain rebuild is only printed.
 */
#include "agent/qv_driver.h"

#include "core/clock.h"
#include "render/info_export.h"
#include "store/settings.h"
#include "util/log.h"

namespace qv {
namespace {

// The separator goes in only once there is some text: {"a", "b"} gives "a,b", an empty list gives
// "".
std::string Join(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// An absent time or the zero time ("0001-01-01T00:00:00Z") means none.
bool IsZeroTime(const std::string& text) { return text.empty() || text.starts_with("0001-01-01"); }

}  // namespace

Status QvDriver::LoadConfig(EngineConfig& cfg) {
  // A broken store is said as such, not as a missing uid.
  if (hooks_.await_store) hooks_.await_store();
  Printf("\tload config....\n");
  cfg.Uid = node_.settings.Int("master_uid");
  // The uid is the one value that must be positive; the others are taken as the settings give
  // them.
  if (cfg.Uid <= 0) return Status::Error("setting uid missing 1");
  cfg.Sid = node_.settings.Int("master_sid");
  cfg.Id = node_.settings.Int("master_nid");
  cfg.SyncSeq = node_.settings.Int("sync_seq");
  cfg.FullSyncSeq = node_.settings.Int("full_sync_seq");
  cfg.FullSyncOffset = node_.settings.Int("full_sync_offset");
  cfg.Skey = node_.settings.Str("skey");
  cfg.Master_sub_domain = node_.settings.Str("master_sub_domain");
  cfg.LocalAddr = node_.settings.Str("local_addr");
  cfg.Kversion = node_.settings.Str("torvel_version");
  // The router table is loaded only for a node that already has an id.
  if (cfg.Id > 0 && hooks_.load_router) hooks_.load_router();
  Status status = BuildVhostInfoToFile(node_);
  if (!status.ok()) Printf("build to log json file err, %s\n", status.message());
  return {};
}

Result<std::unique_ptr<Db>> QvDriver::OpenDb() {
  std::unique_ptr<Db> db = Db::Open(Dbfile);
  if (!db) return Status::Error("db is nil");
  return db;
}

Status QvDriver::SaveSeq(Job& job, int64_t full_seq, int64_t full_offset, int64_t sync_seq) {
  Result<Db*> db = job.GetDb();
  if (!db.ok()) return db.status();
  const std::pair<const char*, int64_t> values[] = {
      {"full_sync_seq", full_seq}, {"full_sync_offset", full_offset}, {"sync_seq", sync_seq}};
  // Example: when only the offset moves from 100 to 200, the two sequence numbers match their
  // stored text and one setting is written.
  for (const auto& [name, value] : values) {
    std::string text = std::to_string(value);
    // The in-memory copy holds what the open transaction holds (a rollback
    // reloads it), so an unchanged number needs no write: during a full
    // synchronisation only the offset moves.
    if (node_.settings.Str(name) == text) continue;
    Result<bool> changed = ChangeSetting(**db, node_.settings, name, text);
    if (!changed.ok()) return changed.status();
  }
  return {};
}

std::string QvDriver::LiveUpstream() const { return node_.settings.Str("live_upstream"); }

// Stored before it is taken: a failed write fails the login, and the next
// login brings the change again.
Status QvDriver::ApplyUpstream(const msg::LoginResult& result) {
  // Both members start empty in each run, so the first login that brings a non-empty value stores
  // it and rebuilds, even when an earlier run stored the same one.
  if (result.upstream == upstream_ && result.live_upstream == live_upstream_) return {};
  Status status = UpdateSetting(node_, "upstream", result.upstream);
  if (status.ok()) status = UpdateSetting(node_, "live_upstream", result.live_upstream);
  if (!status.ok()) return status;
  // Taken only after both writes: had the second one failed, the comparison above would still
  // differ at the next login and both would be written again.
  upstream_ = result.upstream;
  live_upstream_ = result.live_upstream;
  if (hooks_.rebuild_domain_info) {
    Status status = hooks_.rebuild_domain_info();
    if (!status.ok()) Printf("rebuild domain info error,err[%s]\n", status.message());
  }
  // Owed after the rebuild, and also when the rebuild failed.
  if (hooks_.owe_reload) hooks_.owe_reload("");
  return {};
}

Status QvDriver::LoginResult(const msg::LoginResult& result) {
  if (result.code != 200) return Status::Errorf("login failed code==%d", result.code);
  Status stored = UpdateSetting(node_, "local_addr", Join(result.ip, ","));
  if (stored.ok()) stored = ApplyUpstream(result);
  if (!stored.ok()) return stored;
  // The clock is set only when the answer carries a real time; a time that cannot be parsed or set
  // does not fail the login.
  if (!IsZeroTime(result.local_time)) {
    Result<ZonedTime> master_time = ParseRfc3339(result.local_time);
    Status status = master_time.ok() ? ChangeSlaveTime(node_.config.date_path, *master_time)
                                     : master_time.status();
    if (!status.ok()) Printf("change slave system time err[%s]\n", status.message());
  }
  if (result.config && hooks_.load_gconfig) hooks_.load_gconfig(*result.config);
  return {};
}

}  // namespace qv
