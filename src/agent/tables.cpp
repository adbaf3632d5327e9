#include "agent/tables.h"

#include <ctime>
#include <initializer_list>

#include "handlers/router_handlers.h"
#include "handlers/site_config_handlers.h"
#include "handlers/site_handlers.h"
#include "handlers/sync_handlers.h"
#include "rpc/hello.h"
#include "rpc/lifecycle.h"
#include "rpc/query_all.h"
#include "rpc/query_services.h"

namespace qv {
namespace {

Status FirstError(std::initializer_list<Status> results) {
  for (const Status& status : results) {
    if (!status.ok()) return status;
  }
  return {};
}

Status Redirect(Job& job, const msg::Redirect& redirect) { return job.Eng.Redirect(redirect); }

}  // namespace

// In the order the master's protocol lists them; op 70 belongs to the
// registry itself.
Status RegisterOps(Registry& registry, const NodeBuilder& builder, SendDrillNow send_drill) {
  auto traffic = std::make_shared<TrafficReport>([] { return std::time(nullptr); });
  return FirstError({
      registry.On<msg::Redirect>(Redirect),
      registry.On<msg::ResetNode>(ResetNode),
      registry.On(msg::op::kTrafficLog, [traffic](Job& job) { return traffic->LogProcess(job); }),
      registry.On<msg::AddVhost>(AddVhost),
      registry.On<msg::AddConfig>(AddConfig),
      registry.On<msg::AddDomain>(AddDomain),
      registry.On<msg::DelVhost>(DelVhost),
      registry.On<msg::DelDomain>(DelDomain),
      registry.On<msg::DelConfig>(DelConfig),
      registry.On<msg::UpdateVhost>(UpdateVhost),
      registry.On<msg::UpdateVhostRouter>(UpdateVhostRouter),
      registry.On<msg::UpdateDomain>(UpdateDomain),
      registry.On<msg::UpdateLogTime>(UpdateLogTime),
      registry.On<msg::AddPort>(AddPort),
      registry.On<msg::DelPort>(DelPort),
      registry.On<msg::EditPort>(UpdatePort),
      registry.On<msg::UpdateVhostPgidFour>(UpdateVhostPgid),
      registry.On<msg::UpdateVhostAccessLog>(UpdateVhostAccessLog),
      registry.On<msg::AddVhostPort>(AddVhostPort),
      registry.On<msg::DelVhostPort>(DeleteVhostPort),
      registry.On<msg::UpdateVhostPort>(UpdateVhostPort),
      registry.On<msg::CleanUrlCache>(ClearUrlCache),
      registry.On<msg::Report>(ReportProcess),
      registry.On<msg::LogDrill>(
          [send_drill = std::move(send_drill)](Job& job, const msg::LogDrill& m) {
            return LogDrill(job, m, send_drill);
          }),
      registry.On<msg::AddBlackList>(AddBlackList),
      registry.On<msg::DelBlackList>(DelBlackList),
      registry.On(msg::op::kFullSyncStart, FullSyncStart),
      registry.On(msg::op::kFullSyncContinue, FullSyncContinue),
      registry.On(msg::op::kFullSyncEnd,
                  [&builder](Job& job) { return FullSyncEnd(job, builder); }),
      registry.On(msg::op::kBatchEnd, [&builder](Job& job) { return IncdbSyncEnd(job, builder); }),
  });
}

Status RegisterGconfig(Registry& registry, GConfigStore& gconfig) {
  return registry.On<msg::Config>(
      [&gconfig](Job& job, const msg::Config& m) { return gconfig.Gconfig(job, m); });
}

Status RegisterRpcServices(RpcEngine& rpc, Engine& engine, std::shared_ptr<PreloadTasks> preload,
                           std::shared_ptr<AutoUpdater> updater) {
  return FirstError({
      RegisterLifecycleServices(rpc, engine),
      RegisterQueryServices(rpc),
      RegisterPreloadServices(rpc, std::move(preload)),
      RegisterQueryAll(rpc),
      RegisterAutoupdate(rpc, std::move(updater)),
      rpc.RegisterServer("hello", std::make_shared<Hello>()),
  });
}

Status RegisterCommands(Registry& registry, const NodeBuilder& builder) {
  return RegisterRouterCommands(registry, builder);
}

}  // namespace qv
