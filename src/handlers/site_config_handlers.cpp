#include "handlers/site_config_handlers.h"

#include "handlers/site_handlers.h"
#include "render/punycode.h"
#include "store/site_items.h"
#include "util/file.h"
#include "util/log.h"

namespace qv {
namespace {

constexpr char kNodeGroup[] = ".";

// Items that change the site's bindings rebuild the whole site; every other
// item only its access-rule file.
int RebuildOp(const std::string& item) {
  for (const char* whole : {"port", "life_time", "https", "workerqueue"}) {
    if (item == whole) return kRebuildSite;
  }
  return kRebuildAccess;
}

// Node-group items are stored; their files come with the node-group
// configuration. A site item asks for its rebuild.
Status Rebuild(Job& job, Db& db, const std::string& vhost, const std::string& item) {
  if (vhost == kNodeGroup) return {};
  job.DelayVhost(vhost, RebuildOp(item), 0, isSdkVhost(vhost, db));
  return {};
}

// The job's transaction for an item of `vhost`, whose name ends up in the
// site's file names.
Result<Db*> ItemDb(Job& job, const char* command, const std::string& vhost) {
  if (vhost != kNodeGroup) {
    Status checked = CheckPathName(command, vhost);
    if (!checked.ok()) return checked;
  }
  return job.GetDb();
}

}  // namespace

Status AddConfig(Job& job, const msg::AddConfig& m) {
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
  return Rebuild(job, **db, vhost, m.name);
}

Status DelConfig(Job& job, const msg::DelConfig& m) {
  std::string vhost = AsciiName(m.vhost);
  Result<Db*> db = ItemDb(job, "DelConfig", vhost);
  if (!db.ok()) return db.status();
  Status status = vhost_configs::DelRow(**db, vhost, m.name, m.id);
  if (!status.ok()) return status;
  return Rebuild(job, **db, vhost, m.name);
}

}  // namespace qv
