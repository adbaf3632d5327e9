#include "handlers/site_config_handlers.h"

#include "handlers/ng_config.h"
#include "handlers/site_handlers.h"
#include "handlers/site_item_handlers.h"
#include "render/item_kinds.h"
#include "render/punycode.h"
#include "store/site_items.h"
#include "util/json.h"
#include "util/log.h"

namespace qv {
namespace {

constexpr char kNodeGroup[] = ".";
constexpr char kJsModuleExtend[] = ".js_module_extend";

// Both limits start at 0, the pair DelSiteItem passes when the item is removed.
struct WorkQueueValue {
  int64_t max_work = 0;
  int64_t max_queue = 0;
  static constexpr auto Fields() {
    return std::tuple{json::Field("max_work", &WorkQueueValue::max_work),
                      json::Field("max_queue", &WorkQueueValue::max_queue)};
  }
};

// A "_" item of the node group belongs to the node whose id it carries.
bool OtherNodesItem(const Node& node, const std::string& name, int64_t id) {
  // With master_nid 7, an item "_x" of id 3 is another node's, while "_x" of id 7, or "x" of
  // whatever id, is handled here.
  return name.starts_with("_") && id != node.settings.Int("master_nid");
}

// Items the whole-site build reads; the others only change the access-rule
// file.
bool WholeSiteItem(const std::string& name) {
  // A name without a known kind gives null and counts as an access-rule item, so it gets the
  // smaller rebuild.
  const ItemKind* kind = FindItemKind(name);
  return kind && kind->family == ItemFamily::kSiteBuild;
}

// The job's transaction for an item of `vhost`, whose name ends up in the
// site's file names.
Result<Db*> ItemDb(Job& job, const char* command, const std::string& vhost) {
  // "." names no site and no site file, so it skips the path check of SiteDb.
  return vhost == kNodeGroup ? job.GetDb() : SiteDb(job, command, vhost);
}

Status AddNodeGroupItem(Job& job, Db& db, const msg::AddConfig& m, const NgApplyHooks& hooks) {
  if (OtherNodesItem(job.node(), m.name, m.id)) return {};
  Result<bool> written = BuildNgConfigFile(job.node(), m.name, m.value, db, hooks);
  if (!written.ok()) return written.status();
  if (*written) job.DelayVhost(kNodeGroup, 0, 0, false);
  return {};
}

Status AddSiteItem(Job& job, Db& db, const std::string& vhost, const msg::AddConfig& m) {
  if (m.name == "https") return buildHttpsConfig(job, vhost, m.value);
  if (m.name == "workerqueue") {
    WorkQueueValue limits;
    // The limits travel as JSON text in the item's value. Text that cannot be decoded fails the
    // command before a limit is applied.
    Status decoded = json::Decode(m.value, limits);
    if (!decoded.ok()) {
      Printf("json unmarshal workqueue value error[%s]\n", decoded.message());
      return decoded;
    }
    return buildWorkQueue(job, vhost, limits.max_work, limits.max_queue);
  }
  RebuildSite(job, db, vhost, WholeSiteItem(m.name) ? kRebuildSite : kRebuildAccess);
  return {};
}

Status DelSiteItem(Job& job, Db& db, const std::string& vhost, const std::string& name) {
  if (name == "https") return delHttpsConfig(job, vhost);
  // Removing the item means setting both limits to 0, through the same builder that applies them.
  if (name == "workerqueue") return buildWorkQueue(job, vhost, 0, 0);
  RebuildSite(job, db, vhost, WholeSiteItem(name) ? kRebuildSite : kRebuildAccess);
  return {};
}

// The row stays: only the module file it names goes.
Status DelJsModuleExtend(Job& job, Db& db, const std::string& vhost, const msg::DelConfig& m) {
  Result<std::string> value = vhost_configs::GetRowValue(db, vhost, m.name, m.id);
  if (!value.ok()) return value.status();
  deleteJSModuleExtendFile(job.node().paths, *value, job.Remover());
  return {};
}

}  // namespace

Status AddConfig(Job& job, const msg::AddConfig& m, const NgApplyHooks& hooks) {
  std::string vhost = AsciiName(m.vhost);
  Result<Db*> db = ItemDb(job, "AddConfig", vhost);
  if (!db.ok()) {
    Printf("get db err[%s]", db.status().message());
    return db.status();
  }
  Status status = vhost_configs::AddConfig(**db, vhost, m.name, m.value, m.id);
  if (!status.ok()) {
    Printf("add info to vhostconfig err[%s]", status.message());
    return status;
  }
  if (m.vhost == kNodeGroup) return AddNodeGroupItem(job, **db, m, hooks);
  return AddSiteItem(job, **db, vhost, m);
}

Status DelConfig(Job& job, const msg::DelConfig& m) {
  std::string vhost = AsciiName(m.vhost);
  Result<Db*> db = ItemDb(job, "DelConfig", vhost);
  if (!db.ok()) return db.status();
  if (m.name == kJsModuleExtend) return DelJsModuleExtend(job, **db, vhost, m);
  Status status = vhost_configs::DelRow(**db, vhost, m.name, m.id);
  if (!status.ok()) return status;
  if (m.vhost == kNodeGroup) {
    if (OtherNodesItem(job.node(), m.name, m.id)) return {};
    job.DelayVhost(kNodeGroup, 0, 0, false);
    return RemoveNgConfigFile(job.node(), m.name, **db, job.Remover());
  }
  return DelSiteItem(job, **db, vhost, m.name);
}

}  // namespace qv
