#pragma once
// The agent object: it owns the driver, the command registry, the remote
// call registry and the engine, and wires every handler, named command,
// remote call service and the site trigger into them. This is the one place
// that knows every module.

#include <functional>
#include <memory>

#include "agent/qv_driver.h"
#include "core/counters.h"
#include "core/watchdog.h"
#include "engine/engine.h"
#include "engine/registry.h"
#include "handlers/gconfig.h"
#include "handlers/node_rebuild.h"
#include "master/rpc.h"
#include "render/router_table.h"
#include "rpc/autoupdate.h"
#include "rpc/preload_tasks.h"
#include "services/access_log.h"
#include "services/defence_log.h"
#include "services/loopback.h"

namespace qv {

class MasterCon {
 public:
  // The node outlives the agent object.
  explicit MasterCon(Node& node);
  MasterCon(const MasterCon&) = delete;
  MasterCon& operator=(const MasterCon&) = delete;

  // Registers the op handlers, the remote call services, the named commands
  // and the site trigger, then `extra` (test builds add handlers there);
  // a failed registration ends the process with status 2. Then takes the
  // pending site rebuilds of the last run and asks the web server for its
  // version. Runs once, before any background task.
  void InitEngine(const std::function<void(Registry&)>& extra = {});
  // Before anything reads the store: returns once it is not broken. While
  // it is, the loopback endpoint already serves ("/metrics", "/status") and
  // the supervisor's start time-out is extended at each check.
  void AwaitStoreAtStart();
  // Starts the background tasks of the node: the loopback endpoint, the
  // access-log shipper, the log retention, the defence-log shipper, the
  // self-update timer.
  void StartTasks();
  // Prints "engine start..\n", tells the supervisor the agent is ready and
  // runs the connection loop, whose turns feed the supervisor's watchdog.
  [[noreturn]] void StartEngine();

  Engine& engine() { return engine_; }

 private:
  void StartLoopback();
  // In the connection loop: a store broken meanwhile is waited for, and the
  // settings are read again from it once it is mended.
  void AwaitStoreInLoop();
  void LoadRouter();
  void LoadGconfig(const msg::GConfig& cfg);

  Node& node_;
  Counters& counters_;  // the node's; every module below counts into it
  Watchdog watchdog_;
  RouterTable routers_;
  DefenceLogShipper drill_;
  AccessLogShipper access_log_;
  GConfigStore gconfig_;
  NodeBuilder builder_;
  QvDriver driver_;
  Registry registry_;
  std::shared_ptr<RpcEngine> rpc_;
  std::shared_ptr<PreloadTasks> preload_;
  std::shared_ptr<AutoUpdater> updater_;
  Engine engine_;
  LoopbackServer loopback_;
  bool loopback_started_ = false;
};

}  // namespace qv
