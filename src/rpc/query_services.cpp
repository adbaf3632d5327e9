/*
 * Answers the master's queries and small maintenance calls about the web server. A typical handler
 * checks its arguments, makes one call on a client from newTorvel and turns the outcome into a
 * reply: an error text with kRpcFailed, or kRpcOk with the data in the message or in the result
 * member, depending on the call. QueryRouter reads the local database instead, and
 * AddMonitorAdvanced writes a rules file before the web server reloads. EditTorvel changes the web
 * server's credentials first and the stored settings after that, so its steps must keep their
 * order. Nothing is kept here between calls; shared state lives in the node.
 */
#include "rpc/query_services.h"

#include <memory>
#include <utility>
#include <vector>

#include "render/node_xml.h"
#include "render/site_build.h"
#include "store/db.h"
#include "store/settings.h"
#include "store/site_items.h"
#include "util/file.h"
#include "util/log.h"
#include "webadmin/torvel.h"

namespace qv {
namespace query_rpc {
namespace {

// Used by VhostClearCache alone; the other argument checks here answer with kRpcFailed.
constexpr int64_t kRpcEmptyUrl = 300;

Reply Failed(std::string msg) { return {kRpcFailed, std::move(msg)}; }
// `format` holds one "%s" for the operation's error text.
Reply Failed(const char* format, const Status& status) {
  return Failed(fmt::sprintf(format, status.message()));
}
// The reply of an operation that returns nothing on success.
Reply SuccessOr(const Status& status, const char* format) {
  return status.ok() ? Reply{kRpcOk, "success"} : Failed(format, status);
}

// The web server answered "info" with a version: the stored credentials work.
bool TorvelAnswers(Torvel& torvel) {
  Result<Info> info = torvel.GetInfo();
  // A successful call is not enough: a record with an empty version also counts as no answer.
  return info.ok() && !info->Ret.Version.empty();
}

// Text rather than a bool, because QueryTorvelResult carries either the settings or these flags in
// the same string fields.
std::string Flag(bool set) { return set ? "1" : "0"; }

}  // namespace

Reply Getinfo(const RpcArgs& /*args*/, RpcContext& ctx) {
  Result<Info> info = newTorvel(ctx.node()).GetInfo();
  if (!info.ok()) return Failed("get info error,err[%s]", info.status());
  // The record travels as JSON text in the message, and the result is explicitly null.
  return {kRpcOk, json::Encode(*info), nullptr};
}

Reply GetConnecttion(const RpcArgs& args, RpcContext& ctx) {
  std::string vhost = args.GetString("vhost");
  if (vhost.empty()) return Failed("vhost in null");
  Result<std::string> connection = newTorvel(ctx.node()).GetConnect(vhost);
  if (!connection.ok()) return Failed("call torvel error,err[%s]", connection.status());
  // Here the text goes into the result and the message stays empty, the reverse of Getinfo.
  return {kRpcOk, "", *connection};
}

Reply CacheInfo(const RpcArgs& args, RpcContext& ctx) {
  Printf("call cache_info...");
  // The URL is passed on unchecked, so an empty one is left to the client call to judge.
  Result<std::string> stats = newTorvel(ctx.node()).CacheInfo(args.GetString("url"));
  if (!stats.ok()) return Failed("call cache_info error,err[%s]", stats.status());
  return {kRpcOk, *stats};
}

Reply CacheProFetch(const RpcArgs& args, RpcContext& ctx) {
  Printf("call cache_prefetch...");
  return SuccessOr(newTorvel(ctx.node()).CachePrefetch(args.GetString("url")),
                   "call cache_prefetch error,err[%s]");
}

Reply ClearCache(const RpcArgs& args, RpcContext& ctx) {
  std::string dir = args.GetString("disk_cache_dir");
  Printf("clear disk [%s] cache..\n", dir);
  return SuccessOr(newTorvel(ctx.node()).ClearCache(dir), "call clearcache error,err[%s]");
}

Reply ClearUrlCache(const RpcArgs& args, RpcContext& ctx) {
  std::string url = args.GetString("url");
  Printf("clear target cache, url[%s]\n", url);
  Result<uint64_t> count = newTorvel(ctx.node()).ClearUrlCache(url);
  if (!count.ok()) return Failed("call clear target cache error,err[%s]", count.status());
  // The count is returned as the result. A count of 0 is still a success; only a failed call takes
  // the error path.
  return {kRpcOk, "success", *count};
}

Reply ClearAllCache(const RpcArgs& /*args*/, RpcContext& ctx) {
  Printf("clear all cache\n...");
  return SuccessOr(newTorvel(ctx.node()).ClearAllCache(), "call cache_info error,err[%s]");
}

Reply VhostClearCache(const RpcArgs& args, RpcContext& ctx) {
  Printf("call clear cache...");
  std::string url = args.GetString("url");
  // Refused before a client is built, with a code of its own so the caller can tell a missing URL
  // from a failed purge.
  if (url.empty()) return {kRpcEmptyUrl, "url不能为空"};
  return SuccessOr(newTorvel(ctx.node()).VhostCacheClear(url), "call clean cache error,err[%s]");
}

Reply DumpLoad(const RpcArgs& /*args*/, RpcContext& ctx) {
  Printf("call dump_load...");
  Result<std::string> load = newTorvel(ctx.node()).DumpLoad();
  if (!load.ok()) return Failed("call cache_info error,err[%s]", load.status());
  return {kRpcOk, *load};
}

Reply CheckSsl(const RpcArgs& args, RpcContext& ctx) {
  std::string vhost = args.GetString("vhost");
  if (vhost.empty()) return Failed("vhost in null");
  // Only the virtual host is required; the domain is passed on even when it is empty.
  Result<std::string> cert = newTorvel(ctx.node()).Check_Ssl(vhost, args.GetString("domain"));
  if (!cert.ok()) return Failed("call torvel error,err[%s]", cert.status());
  return {kRpcOk, *cert};
}

Reply QueryDomain(const RpcArgs& args, RpcContext& ctx) {
  std::string domain = args.GetString("domain");
  if (domain.empty()) return Failed("domain is null");
  Result<std::string> sites = newTorvel(ctx.node()).Querydomain(domain);
  if (!sites.ok()) return Failed("call torvel error,err[%s]", sites.status());
  return {kRpcOk, *sites};
}

Reply QueryTorvel(const RpcArgs& args, RpcContext& ctx) {
  Torvel torvel = newTorvel(ctx.node());
  // Checked before any setting is read, so both forms of the reply mean that the web server has
  // just answered.
  if (!TorvelAnswers(torvel)) return Failed("connect to torvel  failed");
  const SettingsCache& settings = ctx.node().settings;
  QueryTorvelResult stored{settings.Str("torvel_user"), settings.Str("torvel_passwd"),
                           settings.Str("torvel_port")};
  // From 1 upwards "show" returns the three stored values themselves. Otherwise the same fields
  // hold "1" or "0": a port of "3311" gives "1", "8080" gives "0".
  if (args.GetInt("show") >= 1) return {kRpcOk, "success", json::AnyValue::Of(stored)};
  // Whether each setting still holds its default; an empty one never does.
  QueryTorvelResult defaults{
      Flag(stored.User == "admin"),
      Flag(!stored.Passwd.empty() && stored.Passwd == ctx.node().config.DefaultAdminPassword()),
      Flag(stored.Port == "3311")};
  // Only the password needed an explicit test for empty: user and port are compared with non-empty
  // literals, while the configured default password could be empty and would then equal an unset
  // one.
  return {kRpcOk, "success", json::AnyValue::Of(defaults)};
}

Reply QueryRouter(const RpcArgs& args, RpcContext& ctx) {
  // Opened before the arguments are checked, so a database that cannot be opened is reported even
  // when the parameters are wrong too. The unique_ptr releases it on every return path.
  Result<std::unique_ptr<Db>> db = Db::OpenFile(ctx.node().paths.Db());
  if (!db.ok()) return Failed("open db failed");
  std::string vhost = args.GetString("vhost");
  std::string domain = args.GetString("domain");
  if (vhost.empty() || domain.empty()) return Failed("param vhost or domain error");
  Vhostinfo row;
  Status status = vhost_infos::GetRow(**db, vhost, domain, kHostRow, row);
  // `row` is used only after this check, so a failed lookup answers with the error text and not
  // with an empty value.
  if (!status.ok()) return Failed(status.message());
  return {kRpcOk, row.Value};
}

Reply QueryServer(const RpcArgs& args, RpcContext& ctx) {
  int64_t indexd = args.GetInt("indexd");
  // Rejects 0 and negative numbers. "nid" has no such check and goes into the name as it is.
  if (indexd < 1) return Failed("param indexd error");
  Result<std::string> node =
      newTorvel(ctx.node()).ServerInfo(fmt::sprintf("%d_%d", args.GetInt("nid"), indexd));
  if (!node.ok()) return Failed(node.status().message());
  return {kRpcOk, "success", *node};
}

Reply GetVhostInfo(const RpcArgs& args, RpcContext& ctx) {
  std::string vhost = args.GetString("vhost");
  if (vhost.empty()) return Failed("param vhost  error");
  Result<VhInfoResult> info = newTorvel(ctx.node()).GetVhInfo(vhost);
  if (!info.ok()) {
    // Formatted here because the text has two placeholders, while the Failed overload that takes a
    // Status fills just one.
    return Failed(fmt::sprintf("get vhost[%s] info error,err[%s]", vhost, info.status().message()));
  }
  return {kRpcOk, "", json::AnyValue::Of(*info)};
}

Reply GetVhostConfigInfo(const RpcArgs& args, RpcContext& ctx) {
  std::string vhost = args.GetString("vhost");
  if (vhost.empty()) return Failed("param vhost  error");
  Result<json::Value> chains =
      newTorvel(ctx.node())
          .GetVhostConfigInfo(vhost, args.GetString("table"), args.GetString("access"));
  if (!chains.ok()) {
    return Failed(
        fmt::sprintf("get vhost[%s] info error,err[%s]", vhost, chains.status().message()));
  }
  return {kRpcOk, "", std::move(*chains)};
}

Reply QueryAllModule(const RpcArgs& /*args*/, RpcContext& ctx) {
  Result<std::vector<ModuleInfo>> modules = newTorvel(ctx.node()).GetAllModule();
  if (!modules.ok()) return {kRpcFailed, modules.status().message(), nullptr};
  // Starting from an explicit array makes a server without modules answer with an empty list
  // instead of null.
  json::Value list = json::Value::array();
  for (const ModuleInfo& module : *modules) {
    list.push_back(
        {{"name", module.Name}, {"version", module.Version}, {"filename", module.Filename}});
  }
  return {kRpcOk, "success", std::move(list)};
}

Reply EditTorvel(const RpcArgs& args, RpcContext& ctx) {
  Printf("call edit torvel...");
  // The database is opened and the web server tried before anything changes, so a failure of
  // either leaves the old credentials in force on both sides.
  Result<std::unique_ptr<Db>> db = Db::OpenFile(ctx.node().paths.Db());
  if (!db.ok()) return Failed("open db failed");
  Torvel torvel = newTorvel(ctx.node());
  if (!TorvelAnswers(torvel)) return Failed("connect to torvel  failed");
  std::string ips = args.GetString("admin_ips");
  // An empty "admin_ips" is sent as "*". The port is not part of this call; it is only stored by
  // the loop below.
  Status changed = torvel.Passwd(args.GetString("torvel_user"), args.GetString("torvel_passwd"),
                                 ips.empty() ? "*" : ips);
  if (!changed.ok()) return Failed("change  torvel passwd failed");
  for (const char* name : {"torvel_user", "torvel_passwd", "torvel_port"}) {
    // The web server already holds the new credentials: a setting that was
    // not stored must not pass for success.
    Result<bool> stored = ChangeSetting(**db, ctx.node().settings, name, args.GetString(name));
    if (!stored.ok()) return Failed(stored.status().message());
  }
  return {kRpcOk, "success"};
}

Reply AddMonitorAdvanced(const RpcArgs& /*args*/, RpcContext& ctx) {
  Printf("call add monitor_advanced...");
  const Node& node = ctx.node();
  int64_t uid = node.settings.Int("master_uid");
  Printf("the uid is %d\n", uid);
  // The rules text is built from this id, so without one the call stops before it touches the
  // file.
  if (uid == 0) return Failed("the uid is empty");
  Status status = WriteFileAtomic(node.paths.Ext() + "monitor_advanced.node.xml",
                                  MonitorRulesText(node.config.monitor_prefix, uid), 0600);
  // The reload runs only when the file was written. If the reload itself fails, the call reports
  // the error but the new file stays in place. Mode 0600 limits that file to its owner.
  if (status.ok()) status = newTorvel(ctx.node()).ReloadVh(".");
  if (!status.ok()) return Failed(status.message());
  return {kRpcOk, ""};
}

}  // namespace query_rpc

}  // namespace qv
