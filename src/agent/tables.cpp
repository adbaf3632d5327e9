#include "agent/tables.h"

#include <ctime>
#include <initializer_list>

#include "handlers/router_handlers.h"
#include "handlers/site_config_handlers.h"
#include "handlers/site_handlers.h"
#include "handlers/sync_handlers.h"
#include "rpc/hello.h"
#include "rpc/lifecycle.h"
#include "rpc/preload_tasks.h"
#include "rpc/query_all.h"
#include "rpc/query_services.h"

namespace qv {
namespace {

// The results are computed before this runs, so it only picks which failure to report. It undoes
// nothing: registrations that succeeded before or after the failed one stay in the registry.
Status FirstError(std::initializer_list<Status> results) {
  for (const Status& status : results) {
    // Returns a copy, because the elements of an initializer_list are const.
    if (!status.ok()) return status;
  }
  return {};
}

// Gives the engine's own method the shape of a handler, a job and its decoded message.
Status Redirect(Job& job, const msg::Redirect& redirect) { return job.Eng.Redirect(redirect); }

}  // namespace

// In the order the master's protocol lists them; op 70 belongs to the
// registry itself.
Status RegisterOps(Registry& registry, const NodeBuilder& builder, SendDrillNow send_drill,
                   NgApplyHooks node_group) {
  auto traffic =
      std::make_shared<TrafficReport>([clock = builder.node().clock] { return clock->Now(); });
  return FirstError({
      registry.On<msg::Redirect>(Redirect),
      registry.On<msg::ResetNode>(ResetNode),
      registry.On(msg::op::kTrafficLog, [traffic](Job& job) { return traffic->LogProcess(job); }),
      registry.On<msg::AddVhost>(AddVhost),
      registry.On<msg::AddConfig>(
          [node_group = std::move(node_group)](Job& job, const msg::AddConfig& m) {
            return AddConfig(job, m, node_group);
          }),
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

// The handler holds a reference, so jobs act on the caller's own store and not on a copy.
Status RegisterGconfig(Registry& registry, GConfigStore& gconfig) {
  return registry.On<msg::Config>(
      [&gconfig](Job& job, const msg::Config& m) { return gconfig.Gconfig(job, m); });
}

// Every remote call, in the order it is registered.
constexpr RpcCallEntry kCalls[] = {
    {"init", lifecycle_rpc::Init},
    {"update_node_name", lifecycle_rpc::UpdateNodeName},
    {"reset", lifecycle_rpc::Reset},
    {"del_node", lifecycle_rpc::DelNode},
    {"reboot", lifecycle_rpc::Reboot},
    {"flushengine", lifecycle_rpc::FlushEngine},
    {"edit_torvel", query_rpc::EditTorvel},
    {"get_info", query_rpc::Getinfo},
    {"get_connection", query_rpc::GetConnecttion},
    {"cache_prefetch", query_rpc::CacheProFetch},
    {"cache_info", query_rpc::CacheInfo},
    {"dump_load", query_rpc::DumpLoad},
    {"querytorvel", query_rpc::QueryTorvel},
    {"queryrouter", query_rpc::QueryRouter},
    {"queryserver", query_rpc::QueryServer},
    {"check_ssl", query_rpc::CheckSsl},
    {"clearcache", query_rpc::ClearCache},
    {"querydomain", query_rpc::QueryDomain},
    {"vhostcleancache", query_rpc::VhostClearCache},
    {"clearallcache", query_rpc::ClearAllCache},
    {"add_monitor_advanced", query_rpc::AddMonitorAdvanced},
    {"get_vhost_info", query_rpc::GetVhostInfo},
    {"get_vhost_config_info", query_rpc::GetVhostConfigInfo},
    {"clear_url_cache", query_rpc::ClearUrlCache},
    {"query_all_module", query_rpc::QueryAllModule},
    {"add_preload_url_task", preload_rpc::Add, true},  // open when there is nothing to run
    {"get_preload_url_task", preload_rpc::Query},
    {"cancel_preload_url_task", preload_rpc::Cancel},
    {"del_preload_url_task", preload_rpc::Delete},
    {"queryall", QueryAll},
    {"autoupdate", Autoupdate},
    {"hello", Hello, true},
};

// The whole array is passed on, so a new remote call needs just a row in kCalls. The environment
// is taken by value and moved along.
Status RegisterRpcServices(RpcEngine& rpc, RpcEnv env) {
  return RegisterCalls(rpc, kCalls, std::move(env));
}

// The builder is passed on by reference, as in RegisterOps.
Status RegisterCommands(Registry& registry, const NodeBuilder& builder) {
  return RegisterRouterCommands(registry, builder);
}

}  // namespace qv
