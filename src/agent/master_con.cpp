#include "agent/master_con.h"

#include <thread>

#include "agent/site_trigger.h"
#include "agent/store_watch.h"
#include "agent/tables.h"
#include "store/node_init.h"
#include "store/settings.h"
#include "util/log.h"
#include "webadmin/node_ops.h"

namespace qv {
namespace {

// The supervisor's usual start time-out, in seconds.
constexpr double kStartUpAllowance = 90;

void MustRegister(const char* what, const Status& status) {
  if (!status.ok()) ExitProcess(2, fmt::format("register {} failed: {}", what, status.message()));
}

}  // namespace

MasterCon::MasterCon(Node& node)
    : node_(node),
      counters_(node.counters),
      drill_(node, "", counters_),
      access_log_(node, counters_),
      gconfig_(node, [this](const std::string& url, int64_t drill_auto, const std::string& skey) {
        return drill_.setUrlAndFlag(url, drill_auto, skey);
      }),
      builder_(
          node, routers_, [this] { return driver_.Upstream(); },
          [this] { return driver_.LiveUpstream(); }),
      driver_(node,
              DriverHooks{.load_router = [this] { LoadRouter(); },
                          .rebuild_domain_info = [this] { return builder_.RebuildDomainInfo(); },
                          .load_gconfig = [this](const msg::GConfig& cfg) { LoadGconfig(cfg); },
                          .owe_reload = [this](const std::string& name) { engine_.OweReloadNow(name); },
                          .await_store = [this] { AwaitStoreInLoop(); }}),
      rpc_(std::make_shared<RpcEngine>(&counters_)),
      preload_(std::make_shared<PreloadTasks>(node)),
      updater_(std::make_shared<AutoUpdater>(node, [this] { engine_.Exit(99); })),
      engine_(node, driver_, registry_, "cdn", counters_),
      loopback_(node, [this](const std::string& ips) { return engine_.Report(ips); }, counters_) {}

void MasterCon::InitEngine(const std::function<void(Registry&)>& extra) {
  MustRegister("op handlers",
               RegisterOps(registry_, builder_, [this] { return drill_.SendNow(); },
                           NgApplyHooks{.set_log_store_day = [this](int64_t days) {
                             access_log_.SetLogStoreDay(days);
                           }}));
  MustRegister("log drill handler", RegisterGconfig(registry_, gconfig_));
  MustRegister("rpc services",
               RegisterRpcServices(*rpc_, RpcEnv{&node_, &engine_, preload_, updater_, ExitAfter}));
  engine_.socket().SetRpcDispatcherFactory(RpcChannel(rpc_));
  MustRegister("commands", RegisterCommands(registry_, builder_));
  engine_.RegisterDelayTrigger(SiteTrigger(builder_, counters_));
  if (extra) extra(registry_);
  Status removals = engine_.FinishOwedRemovals();
  if (!removals.ok()) Printf("finish owed removals err [%s]\n", removals.message());
  Status pending = engine_.LoadPendingSites();
  if (!pending.ok()) Printf("load pending vhost err [%s]\n", pending.message());
  builder_.FinishInterruptedRebuild(engine_);
  (void)GetTorvelInfo(node_);  // prints its failure; the version is read again at the next start
}

void MasterCon::AwaitStoreAtStart() {
  const double retry = node_.config.timings.store_retry;
  (void)AwaitStore(node_, true, [this, retry] {
    StartLoopback();
    // The wait, then as long as a whole start-up is given.
    watchdog_.Extend(retry + kStartUpAllowance);
  });
}

void MasterCon::AwaitStoreInLoop() {
  if (!AwaitStore(node_, false, [this] { watchdog_.Beat(); })) return;
  // The mended file may be another copy than the one the settings came from.
  if (Status loaded = LoadSetting(node_); !loaded.ok()) {
    Printf("load setting err[%s]\n", loaded.message());
  }
}

void MasterCon::StartLoopback() {
  if (loopback_started_) return;
  loopback_started_ = true;
  (void)loopback_.Start(node_.config.loopback_listen);  // the agent goes on without it
}

// Called through the driver's load_router hook while the engine's configuration loads. The hook
// returns nothing, so a failure can only be printed.
void MasterCon::LoadRouter() {
  Status status = routers_.LoadRouter(node_, nullptr);
  if (!status.ok()) Printf("load router err [%s]\n", status.message());
}

// Never fails the login; the record's next copy is applied again.
void MasterCon::LoadGconfig(const msg::GConfig& cfg) {
  Status status = gconfig_.LoadGconfig(cfg);
  if (!status.ok()) Printf("load log drill config err[%s]\n", status.message());
}

void MasterCon::StartTasks() {
  engine_.StartReloads();
  StartLoopback();
  std::thread([this] { access_log_.Run(); }).detach();
  access_log_.SetLogStoreDay(ReadLogStoreDay(node_.paths));
  // Without the file the record starts empty, so the master's first copy
  // is applied. The shipper starts with the saved address and sends
  // nothing until the master's record gives it an interval and a key.
  Status loaded = gconfig_.Load();
  if (!loaded.ok()) Printf("load log drill config err[%s]\n", loaded.message());
  (void)drill_.setUrlAndFlag(gconfig_.Read().drill_url, 0, "");  // cannot fail
  std::thread([this] { drill_.WaylandLog(); }).detach();
  std::thread([updater = updater_] { updater->TimeSleepAutoUpdate(); }).detach();
}

void MasterCon::StartEngine() {
  Printf("engine start..\n");
  watchdog_.Ready();
  // Set before Start, which does not return, so that the loop's turns can feed the watchdog from
  // the beginning.
  engine_.SetProgress([this] { watchdog_.Beat(); });
  engine_.Start();
}

}  // namespace qv
