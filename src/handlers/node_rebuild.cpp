#include "handlers/node_rebuild.h"

#include "render/domain_certs.h"
#include "render/router_xml.h"
#include "store/settings.h"
#include "store/site_tables.h"
#include "util/log.h"

namespace qv {
namespace {

// "1" from the job that asks for a node rebuild until the rebuild's commit.
constexpr const char* kRebuildMark = "rebuild_node";
constexpr const char* kFullSyncEndTitle = "\tfull sync end  commit....\n";

// Routers of id 0 apply to every node, the others to the node of that id.
bool AppliesHere(const SettingsCache& settings, const AddrouterParam& router) {
  return router.Id == 0 || router.Id == settings.Int("master_nid");
}

Status SetMark(Db& db, SettingsCache& settings, bool on) {
  return ChangeSetting(db, settings, kRebuildMark, on ? "1" : "0").status();
}

}  // namespace

RenderEnv NodeBuilder::Env() const {
  return RenderEnv::Of(node_, upstream_(), live_upstream_(), &routers_);
}

RenderEnv NodeBuilder::RebuildEnv() const {
  RenderEnv env = Env();
  env.cert_files = CertFiles::List(node_.paths.Ssl());
  return env;
}

Status NodeBuilder::RebuildAllVhost(Db& db) const {
  Printf("rebuild all vhost now....\n");
  Result<std::vector<std::string>> names = vhosts::GetAll(db);
  if (!names.ok()) {
    Printf("error happen [%s]\n", names.status().message());
    return names.status();
  }
  buildVhostProcess builder(RebuildEnv());
  for (const std::string& name : *names) {
    Status status = builder.process(db, name);
    if (!status.ok()) Printf("build vhost info error [%s]\n", status.message());
  }
  return {};
}

Status NodeBuilder::RebuildDomainInfo() const {
  Result<std::unique_ptr<Db>> db = Db::OpenFile(node_.paths.Db());
  if (!db.ok()) return Status::Error("open db failed");
  if (!(*db)->Begin().ok()) return Status::Error("begin transaction error");
  DirSync dirs;
  (*db)->SetDirs(&dirs);
  Status status = RebuildAllVhost(**db);
  if (status.ok()) status = dirs.Sync();
  if (status.ok() && !(*db)->Commit().ok()) return Status::Error("commit failed");
  return status;
}

Status NodeBuilder::ScheduleFullSyncEnd(Job& job) const {
  Status status = MarkForBatchEnd(job);
  if (!status.ok()) return status;
  job.AddCommit([this, &engine = job.Eng] { FullSyncEndCommit(engine, kFullSyncEndTitle); });
  return {};
}

Status NodeBuilder::MarkForBatchEnd(Job& job) const {
  Result<Db*> db = job.GetDb();
  if (!db.ok()) return db.status();
  return SetMark(**db, node_.settings, true);
}

Status NodeBuilder::ScheduleBatchEnd(Job& job) const {
  if (node_.settings.Int(kRebuildMark) != 1) return {};
  job.AddCommit(
      [this, &engine = job.Eng] { FullSyncEndCommit(engine, "\tbatch end commit....\n"); });
  return {};
}

Status NodeBuilder::ScheduleRouterCommit(Job& job, const AddrouterParam& router) const {
  if (AppliesHere(node_.settings, router)) {
    Status status = MarkForBatchEnd(job);
    if (!status.ok()) return status;
  }
  job.AddCommit([this, &engine = job.Eng, router] { RouterCommit(engine, router); });
  return {};
}

void NodeBuilder::FinishInterruptedRebuild(Engine& engine) const {
  if (node_.settings.Int(kRebuildMark) != 1) return;
  Printf("finish the interrupted rebuild of all vhost\n");
  JobHold hold = engine.HoldJobs();
  FullSyncEndCommit(engine, kFullSyncEndTitle);
}

// router.xml is rewritten here too: the routers of a full synchronisation
// came without a commit of their own, and their old file went at its start.
void NodeBuilder::FullSyncEndCommit(Engine& engine, const char* title) const {
  Printf("%s", title);
  engine.AssertJobsHeld();
  Result<Db*> db = engine.GetDb();
  if (!db.ok()) {
    Printf("******full sync end get db is nil\n");
    return;
  }
  Status xml = BuildRouterXml(**db, node_);
  if (!xml.ok()) Printf("build router xml err %s\n", xml.message());
  (void)RebuildAndCommit(engine, **db, {"", "."});  // prints its own failure
}

void NodeBuilder::RouterCommit(Engine& engine, const AddrouterParam& router) const {
  if (!AppliesHere(node_.settings, router)) {
    Printf("router commit,err id%d != %d\n", router.Id, node_.settings.Int("master_nid"));
    return;
  }
  engine.AssertJobsHeld();
  Result<Db*> db = engine.GetDb();
  if (!db.ok()) {
    Printf("router commit err ,open db failed\n");
    return;
  }
  Printf("\trouter commit ,build router config\n");
  Status xml = BuildRouterXml(**db, node_);
  if (!xml.ok()) {
    Printf("build router xml err %s\n", xml.message());
    (void)engine.CloseDb(false);  // a failed rollback is printed; nothing more to undo
    return;
  }
  if (!RebuildAndCommit(engine, **db, {".", ""})) return;
  Printf("\trouter commit end\n");
}

bool NodeBuilder::RebuildAndCommit(Engine& engine, Db& db,
                                   std::initializer_list<const char*> reloads) const {
  engine.AssertJobsHeld();
  Status status = routers_.ReloadRouter(node_, &db);
  if (!status.ok()) Printf("reload router err [%s]\n", status.message());
  // Prints its failure; a site list that cannot be read leaves the sites as
  // they were, and reloading them does no harm.
  (void)RebuildAllVhost(db);
  for (const char* name : reloads) {
    if (status = engine.OweReload(name, 0, false); !status.ok()) break;
  }
  if (status.ok()) status = SetMark(db, node_.settings, false);
  if (!status.ok()) {
    Printf("rebuild all vhost err [%s]\n", status.message());
    (void)engine.CloseDb(false);  // a failed rollback is printed; nothing more to undo
    return false;
  }
  if (!engine.CloseDb(true).ok()) {
    Printf("rebuild all vhost commit failed\n");
    return false;
  }
  return true;
}

}  // namespace qv
