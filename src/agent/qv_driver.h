#pragma once
// The engine's driver: identity and sequence numbers from the settings, the
// database, and what a login result changes on the node.

#include <functional>
#include <string>

#include "core/node.h"
#include "core/version.h"
#include "engine/engine.h"

namespace qv {

// Node-group and site work that the login result triggers; each step is a
// no-op while its hook is empty.
struct DriverHooks {
  std::function<void()> load_router;                      // the router table
  std::function<Status()> rebuild_domain_info;            // every site's domain rows
  std::function<void(const msg::GConfig&)> load_gconfig;  // node-group configuration
  std::function<void(const std::string&)> owe_reload;     // a reload of the web server
  std::function<void()> await_store;                      // returns once the store is not broken
};

class QvDriver final : public Driver {
 public:
  // The node outlives the driver.
  QvDriver(Node& node, DriverHooks hooks)
      : Dbfile(node.paths.Db()), node_(node), hooks_(std::move(hooks)) {}

  Status LoadConfig(EngineConfig& cfg) override;
  Status LoginResult(const msg::LoginResult& result) override;
  Result<std::unique_ptr<Db>> OpenDb() override;
  Status SaveSeq(Job& job, int64_t full_seq, int64_t full_offset, int64_t sync_seq) override;
  std::string Version() override { return kAgentVersion; }

  // The upstream values for the site builders, read on the engine's thread:
  // the upstream of the last login; the live upstream as stored, so that
  // before this run's first login it is the one an earlier run stored.
  const std::string& Upstream() const { return upstream_; }
  std::string LiveUpstream() const;

  const std::string Dbfile;

 private:
  Status ApplyUpstream(const msg::LoginResult& result);

  Node& node_;
  DriverHooks hooks_;
  // Written only by LoginResult, on the engine's thread.
  std::string upstream_;
  std::string live_upstream_;
};

}  // namespace qv
