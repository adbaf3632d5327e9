#include "agent/site_trigger.h"

#include <ctime>

#include "render/access_file.h"
#include "render/publish.h"
#include "render/site_build.h"
#include "util/log.h"
#include "webadmin/node_ops.h"

namespace qv {
namespace {

// The web server keeps what it has: the site is not built here, or its
// only new file was refused and the last good one stays. A whole-site
// build wrote its rows beside a refused file, and they take effect.
bool SkipsReload(const Status& status, int op) {
  return status.Is(ErrorNotReloadTorvel) || (status.Is(kErrorBrokenFile) && !(op & kRebuildSite));
}

Status ReloadSite(const Node& node, const std::string& vhost, int op, bool is_sdk) {
  bool whole = (op & kRebuildSite) || op == 0;
  if (whole && is_sdk) {
    Status status = ReloadMServer(node.config, vhost);
    if (status.ok()) {
      Printf("reload mserver [%s] success\n", vhost);
    } else {
      Printf("reload mserver [%s] err [%s]\n", vhost, status.message());
    }
    return status;
  }
  return whole ? ReloadVh(node, vhost) : ReloadVhAccess(node, vhost);
}

}  // namespace

Status SiteTrigger::Build(Db& db, const std::string& vhost, int op) const {
  if (op & kRebuildSite) {
    return buildVhostProcess(builder_.Env()).process(db, vhost);
  }
  if (op & kRebuildAccess) return BuildVhostConfig(db, vhost, builder_.Env());
  return {};
}

// A site not built on this node, or deleted since its rebuild was asked
// for, is neither a rebuild nor a failure.
void SiteTrigger::Count(const std::string& vhost, const Status& built) const {
  if (built.Is(ErrorNotReloadTorvel) || built.Is(kNoRows)) return;
  int64_t now = std::time(nullptr);
  if (built.Is(kErrorBrokenFile)) counters_.CountRefusedFile(now, vhost, built.message());
  counters_.CountRebuild(built.ok(), now);
}

bool SiteTrigger::operator()(const std::string& vhost, int op, Engine* engine, bool is_sdk) const {
  StdLog("process delay vhost [%s],op [%d]\n", vhost, op);
  if (!engine) {
    Status reloaded = ReloadSite(builder_.node(), vhost, op, is_sdk);
    counters_.CountReload(reloaded.ok(), std::time(nullptr), vhost, reloaded.message());
    return reloaded.ok();
  }
  engine->AssertJobsHeld();  // called by the engine's flush
  Result<Db*> db = engine->GetDb();
  Status built = db.ok() ? Build(**db, vhost, op) : db.status();
  // Counted once the build is committed; 0 asks only for a reload.
  if (op != 0) engine->AfterFlushCommit([this, vhost, built] { Count(vhost, built); });
  return db.ok() && !SkipsReload(built, op);
}

}  // namespace qv
