#pragma once
// The master's calls that look into the web server and act on its cache:
// status and load, site information, certificate and domain checks, cache
// statistics, prefetch and purges, modules, the admin credentials and the
// monitor rule file. Each call builds its own admin client (newTorvel) and
// returns one reply. Calls share nothing and may run concurrently.

#include <cstdint>
#include <string>
#include <tuple>

#include "rpc/rpc_context.h"
#include "util/json.h"
#include "util/status.h"

namespace qv {

// The reply of "querytorvel": the stored credentials, or "1"/"0" flags
// telling whether each still holds its default.
struct QueryTorvelResult {
  std::string User;
  std::string Passwd;
  std::string Port;
  static constexpr auto Fields() {
    return std::tuple{json::Field("User", &QueryTorvelResult::User),
                      json::Field("Passwd", &QueryTorvelResult::Passwd),
                      json::Field("Port", &QueryTorvelResult::Port)};
  }
};

namespace query_rpc {

// The services, by call name.
Reply Getinfo(const RpcArgs& args, RpcContext& ctx);             // get_info
Reply GetConnecttion(const RpcArgs& args, RpcContext& ctx);      // get_connection
Reply CacheInfo(const RpcArgs& args, RpcContext& ctx);           // cache_info
Reply CacheProFetch(const RpcArgs& args, RpcContext& ctx);       // cache_prefetch
Reply ClearCache(const RpcArgs& args, RpcContext& ctx);          // clearcache
Reply ClearUrlCache(const RpcArgs& args, RpcContext& ctx);       // clear_url_cache
Reply ClearAllCache(const RpcArgs& args, RpcContext& ctx);       // clearallcache
Reply VhostClearCache(const RpcArgs& args, RpcContext& ctx);     // vhostcleancache
Reply DumpLoad(const RpcArgs& args, RpcContext& ctx);            // dump_load
Reply CheckSsl(const RpcArgs& args, RpcContext& ctx);            // check_ssl
Reply QueryDomain(const RpcArgs& args, RpcContext& ctx);         // querydomain
Reply QueryTorvel(const RpcArgs& args, RpcContext& ctx);         // querytorvel
Reply QueryRouter(const RpcArgs& args, RpcContext& ctx);         // queryrouter
Reply QueryServer(const RpcArgs& args, RpcContext& ctx);         // queryserver
Reply GetVhostInfo(const RpcArgs& args, RpcContext& ctx);        // get_vhost_info
Reply GetVhostConfigInfo(const RpcArgs& args, RpcContext& ctx);  // get_vhost_config_info
Reply QueryAllModule(const RpcArgs& args, RpcContext& ctx);      // query_all_module
Reply EditTorvel(const RpcArgs& args, RpcContext& ctx);          // edit_torvel
Reply AddMonitorAdvanced(const RpcArgs& args, RpcContext& ctx);  // add_monitor_advanced

}  // namespace query_rpc

}  // namespace qv
