#pragma once
// The master's calls that look into the web server and act on its cache:
// status and load, site information, certificate and domain checks, cache
// statistics, prefetch and purges, modules, the admin credentials and the
// monitor rule file. Each service builds its own admin client (newTorvel),
// returns one reply, and the registered adapter sends it and closes the
// exchange. Services share nothing and may run concurrently.

#include <cstdint>
#include <string>
#include <tuple>

#include "master/rpc.h"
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

// One reply to the master: status 200 on success, 10 on failure unless a
// service says otherwise; "result" is the empty string unless given.
struct Reply {
  int64_t status = kRpcOk;
  std::string msg;
  json::AnyValue result = "";
};

// The services, by call name.
Reply Getinfo(const RpcArgs& args);             // get_info
Reply GetConnecttion(const RpcArgs& args);      // get_connection
Reply CacheInfo(const RpcArgs& args);           // cache_info
Reply CacheProFetch(const RpcArgs& args);       // cache_prefetch
Reply ClearCache(const RpcArgs& args);          // clearcache
Reply ClearUrlCache(const RpcArgs& args);       // clear_url_cache
Reply ClearAllCache(const RpcArgs& args);       // clearallcache
Reply VhostClearCache(const RpcArgs& args);     // vhostcleancache
Reply DumpLoad(const RpcArgs& args);            // dump_load
Reply CheckSsl(const RpcArgs& args);            // check_ssl
Reply QueryDomain(const RpcArgs& args);         // querydomain
Reply QueryTorvel(const RpcArgs& args);         // querytorvel
Reply QueryRouter(const RpcArgs& args);         // queryrouter
Reply QueryServer(const RpcArgs& args);         // queryserver
Reply GetVhostInfo(const RpcArgs& args);        // get_vhost_info
Reply GetVhostConfigInfo(const RpcArgs& args);  // get_vhost_config_info
Reply QueryAllModule(const RpcArgs& args);      // query_all_module
Reply EditTorvel(const RpcArgs& args);          // edit_torvel
Reply AddMonitorAdvanced(const RpcArgs& args);  // add_monitor_advanced

}  // namespace query_rpc

// Registers every service above under its call name and returns the first
// error (a name already taken keeps its first service).
Status RegisterQueryServices(RpcEngine& rpc);

}  // namespace qv
