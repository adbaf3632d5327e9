#pragma once
// Self-update: the web server installation's updater program downloads and
// installs a new agent and web server; the agent only starts it, every 29
// hours by itself and whenever the master calls "autoupdate", and restarts
// itself after an installation attempt.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/node.h"
#include "rpc/rpc_context.h"
#include "util/status.h"
#include "webadmin/records.h"

namespace qv {

// At most one update runs at a time. Always held by shared_ptr: a run keeps
// its updater alive. Thread-safe.
class AutoUpdater : public std::enable_shared_from_this<AutoUpdater> {
 public:
  // `exit` asks for the restart after an installation attempt (the engine's
  // Exit(kExitRestart)). `node` outlives the updater and its runs.
  AutoUpdater(const Node& node, std::function<void()> exit)
      : node_(node), exit_(std::move(exit)) {}

  // The timer task: every autoupdate_period seconds, the first one after
  // start, an update with trigger 0.
  [[noreturn]] void TimeSleepAutoUpdate();

  // Starts an update in the background (`m`: 0 the timer, 1 the master);
  // "正在升级中" when one is already running.
  Status AutoupdateThread(int m);

  bool Running() const { return autoupdate_count_.load() != 0; }

 private:
  // The update itself; lowers the count when it ends.
  void Download(int m, int64_t uid);

  const Node& node_;
  const std::function<void()> exit_;
  std::atomic<int32_t> autoupdate_count_{0};
};

// The address the updater fetches: the configured update_base followed by
// "/config.php?uid=..&type=..&os=..&f=..&m=..&ver=..".
std::string UpdateAddress(const Config& config, int64_t uid, const InfoResult& info, int m);

// "autoupdate": starts an update with trigger 1 and replies status 200,
// "success" or the reason it did not start.
Reply Autoupdate(const RpcArgs& args, RpcContext& ctx);

}  // namespace qv
