#include "rpc/lifecycle.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "handlers/ng_config.h"
#include "render/node_xml.h"
#include "render/router_xml.h"
#include "store/node_tables.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/site_tables.h"
#include "util/file.h"
#include "util/log.h"
#include "webadmin/node_ops.h"
#include "webadmin/torvel.h"

namespace qv {
namespace {

using Setting = std::pair<std::string, std::string>;

// Every write is checked: a node whose tables were emptied while it kept its
// old sequence numbers would tell the master it holds what it lost.
Status WriteSettings(Db& db, SettingsCache& cache, const std::vector<Setting>& settings) {
  Status first;
  for (const auto& [name, value] : settings) {
    Result<bool> changed = ChangeSetting(db, cache, name, value);
    if (!changed.ok() && first.ok()) first = changed.status();
  }
  return first;
}

std::string Pick(const SettingsCache& cache, const std::string& setting, const std::string& arg,
                 const std::string& fallback) {
  std::string stored = cache.Str(setting);
  if (!stored.empty()) return stored;
  return arg.empty() ? fallback : arg;
}

// The web server credentials for "init": stored values win over the
// master's, the defaults fill what neither gives.
Torvel::Conf InitCredentials(const Node& node, const RpcArgs& args) {
  Torvel::Conf conf;
  for (const auto& [name, fallback] : {Setting{"torvel_user", "admin"},
                                       Setting{"torvel_passwd", node.config.DefaultAdminPassword()},
                                       Setting{"torvel_port", "3311"}}) {
    conf[name] = Pick(node.settings, name, args.GetString(name), fallback);
  }
  return conf;
}

// Changes the admin password and stores it only once the web server took it,
// so the two always agree.
void ChangeAdminPassword(Torvel& torvel, Db& db, SettingsCache& cache) {
  Result<std::string> password = NewAdminPassword();
  Printf("\t change torvel passwd ,");
  Status status =
      password.ok() ? torvel.Passwd(torvel.GetUser(), *password, "*") : password.status();
  if (status.ok()) status = ChangeSetting(db, cache, "torvel_passwd", *password).status();
  if (!status.ok()) Printf("\tchange torvel passwd err,%s", status.message());
}

Status InitStore(const RpcArgs& args, const Torvel::Conf& conf, Db& db, Node& node) {
  makeNodeConfig(node.paths, args.GetString("master_uid"), args.GetString("master_sid"),
                 args.GetString("nickname"), args.GetString("username"));
  deleteNgConfig(node.paths);
  std::vector<Setting> settings;
  for (const char* name : {"torvel_user", "torvel_passwd", "torvel_port"}) {
    settings.emplace_back(name, conf.at(name));
  }
  for (const char* name : {"skey", "master_sid", "master_nid", "upstream", "username"}) {
    settings.emplace_back(name, args.GetString(name));
  }
  settings.insert(settings.end(), {{"router_flag", std::to_string(args.GetInt("router_flag"))},
                                   {"full_sync_seq", "0"},
                                   {"sync_seq", "1"},
                                   {"full_sync_offset", "0"}});
  Status status = WriteSettings(db, node.settings, settings);
  if (!status.ok()) return status;
  status = EmptyAllData(db);
  if (!status.ok()) Printf("\tinit empty all data failed,%s", status.message());
  return status;
}

}  // namespace

namespace lifecycle_rpc {

Reply Init(const RpcArgs& args, RpcContext& ctx) {
  Node& node = ctx.node();
  Torvel::Conf conf = InitCredentials(node, args);
  if (args.GetString("master_sid").empty() || args.GetString("master_nid").empty()) {
    return {kRpcFailed, "sid and nid is empty"};
  }
  JobHold hold = ctx.engine().HoldJobs();
  Result<std::unique_ptr<Db>> db = Db::OpenFile(node.paths.Db());
  if (!db.ok()) return {kRpcFailed, "open db error"};
  Status status = InitStore(args, conf, **db, node);
  if (!status.ok()) return {kRpcFailed, status.message()};
  // A node taken into service has no routers yet.
  (void)RemoveRouterXml(node.paths);
  Torvel torvel(node, conf);
  ChangeAdminPassword(torvel, **db, node.settings);
  (*db)->Close();
  (void)torvel.ReloadVh("");  // the restart reloads again
  ctx.Send({kRpcOk, "success"});
  ctx.ScheduleExit(
      node.config.timings.init_exit, [] { Printf("\tinit ok ,os exit 99...\n"); }, std::move(hold));
  Printf("\tinit ok,return....");
  return Reply::None();
}

Reply UpdateNodeName(const RpcArgs& args, RpcContext& ctx) {
  std::string nickname = args.GetString("nickname"), ngid = args.GetString("ngid");
  if (ngid.empty() || nickname.empty()) return {kRpcFailed, "ngid or nickname is empty"};
  const Node& node = ctx.node();
  Result<std::unique_ptr<Db>> db = Db::OpenFile(node.paths.Db());
  if (!db.ok()) return {kRpcFailed, "open db error"};
  // The file is replaced atomically, so it is not removed first.
  makeNodeConfig(node.paths, args.GetString("uid"), ngid, nickname, node.settings.Str("username"));
  (void)newTorvel(node).ReloadVh(".");  // the name stays written; the next reload takes it
  return {kRpcOk, "success", nullptr};
}

Reply Reset(const RpcArgs& /*args*/, RpcContext& ctx) {
  Printf("reset node starting....\n");
  JobHold hold = ctx.engine().HoldJobs();
  Node& node = ctx.node();
  Result<std::unique_ptr<Db>> db = Db::OpenFile(node.paths.Db());
  if (!db.ok()) return {kRpcFailed, "open db failed"};
  // One transaction: a reset is whole or not at all.
  Status status = (*db)->Begin().ok() ? qv::Reset(**db, ctx.engine().node().settings)
                                      : Status::Error("begin transaction failed");
  if (status.ok() && !(*db)->Commit().ok()) status = Status::Error("commit failed");
  if (!status.ok()) {
    // A failed begin or commit leaves no transaction; a failed reset leaves
    // one to drop (a failed drop is printed, and the handle's close ends it).
    if ((*db)->InTransaction()) (void)(*db)->Rollback();
    Status reloaded =
        ReloadSettings(**db, node.settings, {"full_sync_seq", "sync_seq", "full_sync_offset"});
    if (!reloaded.ok()) Printf("reload seq error,err[%s]\n", reloaded.message());
    return {kRpcFailed, "empty data err[" + status.message() + "]"};
  }
  ctx.Send({kRpcOk, "success"});
  ctx.ScheduleExit(
      node.config.timings.reset_exit, [] {}, std::move(hold));
  return Reply::None();
}

}  // namespace lifecycle_rpc

namespace {

// Each file removal is printed and the loop goes on.
void RemovePrinted(const std::string& path) {
  Status status = RemoveFile(path);
  if (status.ok()) {
    Printf("remove file[%s] success\n", path);
  } else {
    Printf("remove file[%s] failed[%s]\n", path, status.message());
  }
}

Status RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ec ? Status::Error(ec.message()) : Status();
}

Status RemoveNgFiles(Node& node, Db& db) {
  Result<Rows> rows = db.Query("SELECT value,id,name FROM vhost_config WHERE vhost=?", {"."});
  if (!rows.ok()) return Status::Error("get vhost_config err[" + rows.status().message() + "]");
  std::vector<std::string> names;
  while (rows->Next()) {
    std::string value, name;
    int64_t id = 0;
    Status status = rows->Scan(value, id, name);
    if (!status.ok()) return Status::Error("scan vhost_config err[" + status.message() + "]");
    names.push_back(name);
  }
  rows->Close();
  for (const std::string& name : names) {
    Status status = RemoveNgConfigFile(node, name, db, RemoveNow());
    if (!status.ok()) return Status::Error("remove ng file  err[" + status.message() + "]");
    Result<std::string> file = NgConfigFileName(node.paths, name);
    Printf("remove file[%s] success\n", file.ok() ? *file : name);
  }
  return {};
}

Status RemoveSiteFiles(Db& db, const Paths& paths) {
  Result<std::vector<std::string>> names = vhosts::GetAll(db);
  if (!names.ok()) return Status::Error("get vhost err[" + names.status().message() + "]");
  for (const std::string& name : *names) {
    Status checked = CheckPathName("del_node", name);
    if (!checked.ok()) {
      Printf("remove file[%s] failed[%s]\n", name, checked.message());
      continue;
    }
    RemovePrinted(paths.Ssl() + name + ".access.xml");
  }
  return {};
}

// The configuration, in one transaction so that it goes whole. The agent's
// own pending rebuilds go too: their sites are gone.
Status EmptyNodeTables(Db& db) {
  if (!db.Begin().ok()) return Status::Error("begin transaction failed");
  Status status = db.Run(
      "DELETE FROM domain;DELETE FROM vhost_config;DELETE FROM vhost;DELETE FROM vhost_info;"
      "DELETE FROM port;DELETE FROM product_node;DELETE FROM router_config;"
      "DELETE FROM vhost_port;DELETE FROM black_list;DELETE FROM preload_url_task;"
      "DELETE FROM pending_site;DELETE FROM owed_reload;");
  if (status.ok() && !db.Commit().ok()) status = Status::Error("commit failed");
  // Only a failed delete leaves the transaction open; a failed drop is
  // printed, and the handle's close ends it.
  if (!status.ok() && db.InTransaction()) (void)db.Rollback();
  return status;
}

// Steps that fail stop the call; the removals of the script tree, the lock
// and the site-file tree report their failure and go on.
Status DelNodeStore(Db& db, const RpcContext& ctx) {
  Node& node = ctx.node();
  Status status = WriteSettings(db, node.settings,
                                {{"master_sid", "0"},
                                 {"master_nid", "0"},
                                 {"upstream", ""},
                                 {"full_sync_seq", "0"},
                                 {"full_sync_offset", "0"},
                                 {"sync_seq", "1"}});
  Status monitor = SetOpenMonitor(db, node.settings, false);
  if (status.ok()) status = monitor;
  if (!status.ok()) return Status::Error("reset data err[" + status.message() + "]");
  status = RemoveNgFiles(node, db);
  if (status.ok()) status = RemoveSiteFiles(db, node.paths);
  if (!status.ok()) return status;
  std::string scripts = node.paths.Etc() + "js_module_extend/";
  if (Status removed = RemoveTree(scripts); !removed.ok()) {
    ctx.Send({kRpcFailed, "del " + scripts + " js file err[" + removed.message() + "]"});
  }
  status = EmptyNodeTables(db);
  if (!status.ok()) return Status::Error("empty data err[" + status.message() + "]");
  (void)RemoveRouterXml(node.paths);  // its rows are gone
  if (Status removed = ClearLock(node.paths); !removed.ok()) {
    ctx.Send({kRpcFailed, "del lock file err[" + removed.message() + "]"});
  }
  if (Status removed = RemoveTree(node.paths.Ssl()); !removed.ok()) {
    ctx.Send({kRpcFailed, "del " + node.paths.Ssl() + "  file err[" + removed.message() + "]"});
  }
  return {};
}

}  // namespace

namespace lifecycle_rpc {

Reply DelNode(const RpcArgs& /*args*/, RpcContext& ctx) {
  Printf("del_node begins..");
  JobHold hold = ctx.engine().HoldJobs();
  const Node& node = ctx.node();
  Result<std::unique_ptr<Db>> db = Db::OpenFile(node.paths.Db());
  if (!db.ok()) return {kRpcFailed, "open db failed"};
  Status status = DelNodeStore(**db, ctx);
  (*db)->Close();
  if (!status.ok()) return {kRpcFailed, status.message()};
  ctx.Send({kRpcOk, "ok"});
  // The web server drops the sites before the agent restarts.
  ctx.ScheduleExit(
      node.config.timings.del_node_exit,
      [&node] { (void)ReloadVh(node, ""); },  // prints its outcome
      std::move(hold));
  return Reply::None();
}

Reply Reboot(const RpcArgs& /*args*/, RpcContext& ctx) {
  Printf("reboot node begins");
  ctx.ScheduleExit(ctx.node().config.timings.reboot_exit, [] { Printf("os exiting ...\n"); }, {});
  return {kRpcOk, "success"};
}

Reply FlushEngine(const RpcArgs& /*args*/, RpcContext& ctx) {
  Printf("rpc slave flush engine..\n");
  ctx.engine().FlushTrigger(true);
  // The reply follows the reloads when the web server takes them in time;
  // the reloads stay owed either way.
  (void)ctx.engine().reloader().WaitIdle(2 * ctx.node().config.timings.admin_exchange);
  return {kRpcOk, ""};
}

}  // namespace lifecycle_rpc

void makeNodeConfig(const Paths& paths, const std::string& uid, const std::string& /*sid*/,
                    const std::string& nickname, const std::string& /*username*/) {
  Printf("create nimbrex.xml begins");
  Status status = WriteFileAtomic(paths.Ext() + "nimbrex.xml", NimbrexXmlText(uid, nickname));
  if (!status.ok()) Printf("%s", status.message());
}

void deleteNgConfig(const Paths& paths) {
  std::string dir = paths.Ext();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Printf("read dir[%s] error[%s]\n", dir, ec.message());
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.ends_with(".qv.xml")) continue;
    Status status = RemoveFile(entry.path().string());
    if (!status.ok()) Printf("\tremove file error,err[%s]\n", status.message());
  }
}

Result<std::string> NewAdminPassword() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
  // Bytes at or above the largest multiple of 37 are dropped, so every
  // character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string password;
  while (password.size() < 8) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      return Status::Error("random source failed: " + std::to_string(ERR_get_error()));
    }
    for (unsigned char byte : bytes) {
      if (byte < kLimit && password.size() < 8) password += kAlphabet[byte % kAlphabet.size()];
    }
  }
  return password;
}

}  // namespace qv
