#include "agent/master_con.h"

#include "agent/site_trigger.h"
#include "agent/tables.h"
#include "core/run_dir.h"
#include "util/log.h"
#include "webadmin/node_ops.h"

namespace qv {
namespace {

void MustRegister(const char* what, const Status& status) {
  if (!status.ok()) ExitProcess(2, fmt::format("register {} failed: {}", what, status.message()));
}

// Stands in for the defence-log sender until it exists.
Status TakeDrillConfig(const std::string&, int64_t drill_auto, const std::string&) {
  Printf("log drill config taken auto[%d]\n", drill_auto);
  return {};
}

}  // namespace

MasterCon::MasterCon()
    : gconfig_(TakeDrillConfig),
      builder_(routers_, [this] { return driver_.Upstream(); }),
      driver_(DbPath(),
              DriverHooks{.load_router = [this] { LoadRouter(); },
                          .rebuild_domain_info = [this] { return builder_.RebuildDomainInfo(); },
                          .load_gconfig = [this](const msg::GConfig& cfg) { LoadGconfig(cfg); }}),
      rpc_(std::make_shared<RpcEngine>()),
      preload_(std::make_shared<PreloadTasks>()),
      engine_(driver_, registry_, "cdn") {}

void MasterCon::InitEngine(const std::function<void(Registry&)>& extra) {
  MustRegister("op handlers", RegisterOps(registry_, builder_));
  MustRegister("log drill handler", RegisterGconfig(registry_, gconfig_));
  MustRegister("rpc services", RegisterRpcServices(*rpc_, engine_, preload_));
  engine_.socket().SetRpcDispatcherFactory(RpcChannel(rpc_));
  MustRegister("commands", RegisterCommands(registry_, builder_));
  engine_.RegisterDelayTrigger(SiteTrigger(builder_));
  if (extra) extra(registry_);
  Status pending = engine_.LoadPendingSites();
  if (!pending.ok()) Printf("load pending vhost err [%s]\n", pending.message());
  builder_.FinishInterruptedRebuild(engine_);
  (void)GetTorvelInfo();
}

void MasterCon::LoadRouter() {
  Status status = routers_.LoadRouter(nullptr);
  if (!status.ok()) Printf("load router err [%s]\n", status.message());
}

// Never fails the login; the record's next copy is applied again.
void MasterCon::LoadGconfig(const msg::GConfig& cfg) {
  Status status = gconfig_.LoadGconfig(cfg);
  if (!status.ok()) Printf("load log drill config err[%s]\n", status.message());
}

void MasterCon::StartEngine() {
  Printf("engine start..\n");
  // Without the file the record starts empty, so the master's first copy
  // is applied.
  Status loaded = gconfig_.Load();
  if (!loaded.ok()) Printf("load log drill config err[%s]\n", loaded.message());
  engine_.Start();
}

}  // namespace qv
