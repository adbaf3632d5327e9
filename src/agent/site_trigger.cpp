#include "agent/site_trigger.h"

#include "render/access_file.h"
#include "render/publish.h"
#include "render/site_build.h"
#include "util/log.h"
#include "webadmin/node_ops.h"

namespace qv {
namespace {

// The web server keeps what it has: the site is not built here, or its new
// file was refused and the last good one stays.
bool SkipsReload(const Status& status) {
  return status.Is(ErrorNotReloadTorvel) || status.Is(kErrorBrokenFile);
}

void ReloadSite(const std::string& vhost, int op, bool is_sdk) {
  bool whole = (op & kRebuildSite) || op == 0;
  if (whole && is_sdk) {
    Status status = ReloadMServer(vhost);
    if (status.ok()) {
      Printf("reload mserver [%s] success\n", vhost);
    } else {
      Printf("reload mserver [%s] err [%s]\n", vhost, status.message());
    }
  } else if (whole) {
    (void)ReloadVh(vhost);
  } else {
    (void)ReloadVhAccess(vhost);
  }
}

}  // namespace

Status SiteTrigger::Build(Db& db, const std::string& vhost, int op) const {
  if (op & kRebuildSite) {
    return buildVhostProcess(builder_.Env()).process(db, vhost);
  }
  if (op & kRebuildAccess) return BuildVhostConfig(db, vhost);
  return {};
}

bool SiteTrigger::operator()(const std::string& vhost, int op, Engine* engine, bool is_sdk) const {
  StdLog("process delay vhost [%s],op [%d]\n", vhost, op);
  if (!engine) {
    ReloadSite(vhost, op, is_sdk);
    return true;
  }
  Result<Db*> db = engine->GetDb();
  return db.ok() && !SkipsReload(Build(**db, vhost, op));
}

}  // namespace qv
