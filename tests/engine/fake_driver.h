#pragma once
// A Driver for the engine's tests: identity and sequence numbers from the
// node's settings, the node's database, and a login that changes nothing.

#include <string>

#include "core/node.h"
#include "engine/engine.h"
#include "store/settings.h"

namespace qv::test {

class FakeDriver final : public Driver {
 public:
  // The node outlives the driver.
  explicit FakeDriver(Node& node) : node_(node) {}

  Status LoadConfig(EngineConfig& cfg) override {
    const SettingsCache& settings = node_.settings;
    cfg.Uid = settings.Int("master_uid");
    if (cfg.Uid <= 0) return Status::Error("setting uid missing 1");
    cfg.Sid = settings.Int("master_sid");
    cfg.Id = settings.Int("master_nid");
    cfg.SyncSeq = settings.Int("sync_seq");
    cfg.FullSyncSeq = settings.Int("full_sync_seq");
    cfg.FullSyncOffset = settings.Int("full_sync_offset");
    cfg.Skey = settings.Str("skey");
    return {};
  }
  Status LoginResult(const msg::LoginResult&) override { return {}; }
  Result<std::unique_ptr<Db>> OpenDb() override {
    std::unique_ptr<Db> db = Db::Open(node_.paths.Db());
    if (!db) return Status::Error("db is nil");
    return db;
  }
  // Writes every number, in the job's transaction.
  Status SaveSeq(Job& job, int64_t full_seq, int64_t full_offset, int64_t sync_seq) override {
    Result<Db*> db = job.GetDb();
    if (!db.ok()) return db.status();
    const std::pair<const char*, int64_t> values[] = {
        {"full_sync_seq", full_seq}, {"full_sync_offset", full_offset}, {"sync_seq", sync_seq}};
    for (const auto& [name, value] : values) {
      Result<bool> changed = ChangeSetting(**db, node_.settings, name, std::to_string(value));
      if (!changed.ok()) return changed.status();
    }
    return {};
  }
  std::string Version() override { return "test"; }

 private:
  Node& node_;
};

}  // namespace qv::test
