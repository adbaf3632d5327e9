#include "engine/engine.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/exit_status.h"
#include "store/settings.h"
#include "util/log.h"

namespace qv {
namespace {

// A sequence rule broken: the process ends with nothing committed.
constexpr StatusTag kBrokenSequence{"broken sequence"};
constexpr int64_t kMaxBatchUses = 1000;
constexpr int64_t kDueWindow = 30;
constexpr const char* kStorePending =
    "insert into pending_site(vhost,op,is_sdk) values(?,?,?) "
    "on conflict(vhost) do update set op=op|excluded.op";
constexpr const char* kForgetPending = "delete from pending_site where vhost=?";
// install.sql makes the table; a store installed before it existed gets it
// at start-up.
constexpr const char* kCreateOwedRemoval =
    "create table if not exists owed_removal (path text not null primary key)";
constexpr const char* kOweRemoval = "insert or ignore into owed_removal(path) values(?)";
constexpr const char* kForgetRemoval = "delete from owed_removal where path=?";

// What malloc keeps of freed memory stays resident unless handed back, and
// the agent may wait idle for hours after a login or a bulk of commands.
void ReturnFreedMemory() { (void)malloc_trim(0); }

Status ForgetRemovals(Db& db, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    Status status = db.Exec(kForgetRemoval, {path}).status();
    if (!status.ok()) return status;
  }
  return {};
}

// 0 when the table has no row for `name`.
Result<int64_t> StoredOp(Db& db, const char* sql, const std::string& name) {
  int64_t op = 0;
  Status status = db.QueryRow(sql, {name}).Scan(op);
  if (!status.ok() && !status.Is(kNoRows)) return status;
  return op;
}

}  // namespace

Result<SiteBacklog> ReadSiteBacklog(Db& db, const std::string& vhost) {
  Result<int64_t> pending = StoredOp(db, "select op from pending_site where vhost=?", vhost);
  if (!pending.ok()) return pending.status();
  Result<int64_t> owed = StoredOp(db, "select op from owed_reload where name=?", vhost);
  if (!owed.ok()) return owed.status();
  return SiteBacklog{*pending, *owed};
}

// --- Job --------------------------------------------------------------------

// A job exists only while ProcessPackage holds the engine's job lock.
Result<Db*> Job::GetDb() {
  Eng.AssertJobsHeld();
  return Eng.GetDb();
}
void Job::DelayVhost(const std::string& vhost, int op, int64_t delay_second, bool is_sdk) {
  Eng.AssertJobsHeld();
  Eng.DelayVhost(vhost, op, delay_second, is_sdk);
}
bool Job::IsFullSync() const {
  Eng.AssertJobsHeld();
  return Eng.sync_ == 2;
}
bool Job::IsMemSync() const {
  Eng.AssertJobsHeld();
  return Eng.sync_ == 0;
}
Status Job::WriteMsg(const wire::Package& pkg) { return Eng.sock_.Send(pkg); }
Node& Job::node() const { return Eng.node(); }
Status Job::RemoveAfterCommit(const std::string& path, RemoveFailed failed) {
  Eng.AssertJobsHeld();
  return Eng.RemoveAfterCommit(path, std::move(failed));
}
FileRemover Job::Remover() {
  return [this](const std::string& path, const RemoveFailed& failed) {
    return RemoveAfterCommit(path, failed);
  };
}

// --- set-up -------------------------------------------------------------------

Engine::Engine(Node& node, Driver& driver, const Registry& registry, std::string type,
               Counters& counters)
    : node_(node),
      driver_(driver),
      registry_(registry),
      type_(std::move(type)),
      sock_(node),
      clock_(*node.clock),
      counters_(counters),
      reloader_([this] { return driver_.OpenDb(); }, counters, node.config.timings.reload_retry,
                *node.clock) {
  delay_last_time_ = clock_.Now();
  cfg_.Type = type_;
}

// --- the job's transaction ------------------------------------------------------

// One connection serves the transactions of a connection cycle, so its
// schema is read and its statements prepared once, not for every command.
Result<Db*> Engine::GetDb() {
  ++db_count_;
  if (db_) return db_;
  if (!conn_) {
    Result<std::unique_ptr<Db>> db = driver_.OpenDb();
    if (!db.ok() || !*db) return Status::Error("db is null");
    conn_ = std::move(db).value();
    conn_->SetDirs(&dirs_);
    conn_->SetSideLane(&lane_);
  }
  if (!conn_->Begin().ok()) {
    DropConnection();
    return Status::Error("begin transaction error");
  }
  db_ = conn_.get();
  return db_;
}

void Engine::DropConnection() {
  if (conn_) conn_->Close();
  conn_.reset();
}

// Commits or rolls back the open transaction. Whenever nothing was committed
// the sequence numbers in memory go back to what the database holds, so that
// the next login tells the master exactly what was applied.
Status Engine::CloseDb(bool commit) {
  db_count_ = 0;
  if (!db_) return {};
  lane_.Wait();
  Status status = commit ? BeforeCommit() : Status();
  bool committed = false;
  if (commit && status.ok()) {
    status = db_->Commit();
    committed = status.ok();
  } else if (Status rolled = db_->Rollback(); status.ok()) {
    status = rolled;
  }
  if (!committed) {
    RestoreCommittedSeq();
    counters_.CountRollback();
    dirs_ = DirSync();
    removals_.clear();
  }
  db_ = nullptr;
  // A handle that failed is not trusted with the next transaction.
  if (!status.ok()) DropConnection();
  if (committed) MakeRemovals();
  if (committed && owed_) reloader_.Wake();
  owed_ = false;
  return status;
}

// The removals made since the last commit leave the store with this one,
// and every name this transaction records as written is on disk first.
Status Engine::BeforeCommit() {
  Status status = ForgetRemovals(*db_, removed_);
  if (status.ok()) status = KeepRewritten();
  if (!status.ok()) return status;
  status = dirs_.Sync();
  if (!status.ok()) Printf("sync directories before commit err [%s]\n", status.message());
  return status;
}

// A file written again after its removal was owed (a site deleted and
// added again in one batch) stays, and so does no owed row for it.
Status Engine::KeepRewritten() {
  const std::vector<std::string>& written = dirs_.paths();
  for (auto it = removals_.begin(); it != removals_.end();) {
    if (std::find(written.begin() + it->written, written.end(), it->path) == written.end()) {
      ++it;
      continue;
    }
    Status status = ForgetRemovals(*db_, {it->path});
    if (!status.ok()) return status;
    it = removals_.erase(it);
  }
  return {};
}

// A removal that fails is printed and leaves the file, as the store no
// longer names it; only a cut before the directories are synced is made
// good at the next start.
void Engine::MakeRemovals() {
  DirSync dirs;
  const RemoveFailed print = [](const std::string& path, int err) {
    Printf("remove [%s] err [%s]\n", path, ErrnoText(err));
  };
  for (const OwedRemoval& removal : removals_) {
    // A failure has been told; the file stays, as the store no longer names it.
    (void)RemoveFile(removal.path, &dirs, removal.failed ? removal.failed : print);
  }
  if (Status synced = dirs.Sync(); !synced.ok()) {
    Printf("sync directories after removal err [%s]\n", synced.message());
  }
  removed_.clear();
  for (OwedRemoval& removal : removals_) removed_.push_back(std::move(removal.path));
  removals_.clear();
}

Status Engine::RemoveAfterCommit(const std::string& path, RemoveFailed failed) {
  Result<Db*> db = GetDb();
  Status status = db.ok() ? (*db)->Exec(kOweRemoval, {path}).status() : db.status();
  if (!status.ok()) {
    Printf("owe removal [%s] err [%s]\n", path, status.message());
    return status;
  }
  removals_.push_back({path, std::move(failed), dirs_.paths().size()});
  return {};
}

Status Engine::FinishOwedRemovals() {
  Result<std::unique_ptr<Db>> db = driver_.OpenDb();
  if (!db.ok()) return db.status();
  if (Status status = (*db)->Run(kCreateOwedRemoval); !status.ok()) return status;
  std::vector<std::string> paths;
  Result<Rows> rows = (*db)->Query("select path from owed_removal");
  if (!rows.ok()) return rows.status();
  for (std::string path; rows->Next();) {
    if (Status status = rows->Scan(path); !status.ok()) return status;
    paths.push_back(path);
  }
  if (!rows->Err().ok()) return rows->Err();
  rows->Close();
  if (paths.empty()) return {};
  DirSync dirs;
  for (const std::string& path : paths) {
    Printf("remove [%s] owed by the last run\n", path);
    if (Status status = RemoveFile(path, &dirs); !status.ok()) return status;
  }
  if (Status status = dirs.Sync(); !status.ok()) return status;
  if (Status status = (*db)->Begin(); !status.ok()) return status;
  if (Status status = ForgetRemovals(**db, paths); !status.ok()) return status;
  return (*db)->Commit();
}

Status Engine::OweReload(const std::string& name, int op, bool is_sdk) {
  Result<Db*> db = GetDb();
  Status status = db.ok() ? Reloader::Owe(**db, name, op, is_sdk) : db.status();
  if (!status.ok()) {
    Printf("owe reload [%s] err [%s]\n", name, status.message());
    return status;
  }
  owed_ = true;
  return {};
}

Status Engine::WriteBesideJobs(const std::function<Status(Db&)>& write) {
  MutexLock lock(job_mutex_);
  // Read before GetDb, which sets db_ itself. Inside a batch the write joins the open transaction
  // and success means written, not yet committed; otherwise the transaction is closed here, and an
  // error of the write takes precedence over one of CloseDb.
  bool batch = db_ != nullptr;
  Result<Db*> db = GetDb();
  Status status = db.ok() ? write(**db) : db.status();
  if (!batch && !CloseDb(status.ok()).ok() && status.ok()) status = Status::Error("commit failed");
  return status;
}

void Engine::OweReloadNow(const std::string& name) {
  Status status = WriteBesideJobs([&name](Db& db) { return Reloader::Owe(db, name, 0, false); });
  if (!status.ok()) {
    Printf("owe reload [%s] err [%s]\n", name, status.message());
    return;
  }
  reloader_.Wake();
}

void Engine::StartReloads() {
  reloader_.Start(
      [this](const std::string& name, int op, bool is_sdk) {
        // Runs without taking job_mutex_, unlike the second callback, which waits for its turn
        // between jobs. With no trigger registered the answer is false, as for a reload that
        // failed.
        return delay_trigger_ && delay_trigger_(name, op, nullptr, is_sdk);
      },
      [this](const std::string& name, int64_t gen) {
        return WriteBesideJobs([&](Db& db) { return Reloader::Forget(db, name, gen); });
      });
}

void Engine::RestoreCommittedSeq() {
  Status status =
      ReloadSettings(*db_, node_.settings, {"full_sync_seq", "full_sync_offset", "sync_seq"});
  if (!status.ok()) {
    Printf("reload seq error,err[%s]\n", status.message());
    ExitNow(kExitRefused, "reload seq failed");
  }
  cfg_.FullSyncSeq = node_.settings.Int("full_sync_seq");
  cfg_.FullSyncOffset = node_.settings.Int("full_sync_offset");
  cfg_.SyncSeq = node_.settings.Int("sync_seq");
  sync_ = cfg_.FullSyncSeq != 0 ? 2 : 0;
}

// --- jobs -----------------------------------------------------------------------

Status Engine::ProcessPackage(const wire::Package& pkg) {
  if (pkg.Op == msg::op::kIgnored) return {};
  MutexLock lock(job_mutex_);
  Status status = RunJob(pkg);
  // The open transaction goes with the process, uncommitted.
  if (status.Is(kBrokenSequence)) ExitNow(kExitRefused, status.message());
  return status;
}

Status Engine::RunJob(const wire::Package& pkg) {
  // Masking a body costs more than the rest of a small command's log, so
  // the log writer does it.
  PrintLater(
      [op = pkg.Op, seq = pkg.Seq, sync = sync_, body = pkg.Body] {
        return fmt::sprintf("\tjob op=[%d] seq=[%d] sync=[%d] body [%s]\n", op, seq, sync,
                            MaskSecrets(body));
      },
      pkg.Body.size());
  Stopwatch apply;
  msg::Parsed parsed = registry_.Decode(pkg.Op, pkg.Body);
  if (!parsed.status.ok()) return parsed.status;
  // Handlers only read the record, so the writer may encode it meanwhile.
  std::shared_ptr<const msg::Message> message = std::move(parsed.message);
  PrintLater(
      [message] {
        return fmt::sprintf("\thandling package,msg=%s\n", MaskSecrets(message->GetBody()));
      },
      pkg.Body.size());  // about what the record holds
  Job job(*this, *message, pkg.Seq);
  Status status = registry_.Handle(job, *message);
  if (!status.ok()) {
    // The job's error is the one to report; a failed rollback ends with the handle.
    (void)CloseDb(false);
    return status;
  }
  status = UpdateSeq(job, pkg.Op);
  if (!status.ok()) {
    if (status.Is(kBrokenSequence)) return status;
    Printf("save seq error,err[%s]\n", status.message());
    return Status::Tagged(kBrokenSequence, "save seq failed");
  }
  if (sync_ != 0 && db_count_ <= kMaxBatchUses) {
    if (db_) db_->CloseRows();
    counters_.Observe(Latency::kApply, apply.Seconds());  // committed with a later job
    return {};
  }
  if (!CloseDb(true).ok()) return Status::Error("commit failed");
  counters_.Observe(Latency::kApply, apply.Seconds());
  counters_.SetLastCommit(clock_.Now());
  for (const Commit& commit : job.commits) commit();
  // The ends of a synchronisation and of a batch follow bulk work (the
  // rebuild of every site among it).
  if (pkg.Op == msg::op::kFullSyncEnd || pkg.Op == msg::op::kBatchEnd) ReturnFreedMemory();
  return {};
}

Status Engine::SaveSeq(Job& job) {
  return driver_.SaveSeq(job, cfg_.FullSyncSeq, cfg_.FullSyncOffset, cfg_.SyncSeq);
}

Status Engine::UpdateSeq(Job& job, uint16_t op) {
  switch (op) {
    case msg::op::kFullSyncStart:
      sync_ = 2;
      cfg_.FullSyncSeq = job.seq;
      cfg_.SyncSeq = 0;
      cfg_.FullSyncOffset = 0;
      // The hooks only empty tables the synchronisation refills; the
      // numbers are stored whatever they return.
      (void)FullSyncStart(job);
      return SaveSeq(job);
    case msg::op::kFullSyncContinue:
      if (cfg_.FullSyncSeq != job.seq) {
        Printf("continue seq not eq full_sync_seq=[%d],job.seq=[%d]\n", cfg_.FullSyncSeq, job.seq);
        return Status::Tagged(kBrokenSequence, "");
      }
      sync_ = 2;
      return {};
    case msg::op::kFullSyncEnd:
      if (sync_ != 2)
        return Status::Tagged(kBrokenSequence, "full sync end must in fullsync model");
      cfg_.FullSyncOffset = 0;
      cfg_.FullSyncSeq = 0;
      cfg_.SyncSeq = job.seq;
      sync_ = 0;
      return SaveSeq(job);
    case msg::op::kBatchStart:
      sync_ = 1;
      return {};
    case msg::op::kBatchEnd:
      sync_ = 0;
      return {};
  }
  if (job.seq == 0) return {};
  if (sync_ == 2) {
    cfg_.FullSyncOffset = job.seq;
    return SaveSeq(job);
  }
  if (job.seq != cfg_.SyncSeq) {
    Printf("cfg seq=[%d] != pkg seq=[%d]...\n", cfg_.SyncSeq, job.seq);
    return Status::Tagged(kBrokenSequence, "sync_seq not eq pkg_seq");
  }
  ++cfg_.SyncSeq;
  return SaveSeq(job);
}

Status Engine::FullSyncStart(Job& job) {
  // The end of the synchronisation rebuilds every site: earlier requests
  // would only build them twice, or build sites that are gone.
  delay_vhost_.clear();
  counters_.SetPendingSites(0, clock_.Now());
  Result<Db*> db = GetDb();
  Status forgotten = db.ok() ? (*db)->Run("delete from pending_site") : db.status();
  if (!forgotten.ok()) Printf("forget pending vhost err [%s]\n", forgotten.message());
  for (const auto& [name, command] : registry_.commands()) {
    Status status = command->FullSyncStart(job);
    if (!status.ok()) return status;
  }
  return {};
}

// --- delayed site rebuilds ----------------------------------------------------------

void Engine::DelayVhost(const std::string& vhost, int op, int64_t delay_second, bool is_sdk) {
  if (sync_ == 2) {
    StdLog("delay vhost [%s] is fullSync,skip\n", vhost);
    return;
  }
  StdLog("delay vhost [%s] op [%d]\n", vhost, op);
  StorePending(vhost, op, is_sdk);
  int64_t now = clock_.Now();
  auto [it, added] =
      delay_vhost_.try_emplace(vhost, DelayVhostEntry{op, now + delay_second, is_sdk});
  counters_.SetPendingSites(delay_vhost_.size(), now);
  if (added) return;
  it->second.op |= op;
  if (delay_second > 0) it->second.trigger_time = now + delay_second;
}

// In the job's transaction: the rebuild is committed together with the
// change that asks for it.
void Engine::StorePending(const std::string& vhost, int op, bool is_sdk) {
  Result<Db*> db = GetDb();
  Status status =
      db.ok() ? (*db)->Exec(kStorePending, {vhost, op, is_sdk ? 1 : 0}).status() : db.status();
  // Printed and not passed on: the entry in memory still gets the site rebuilt during this run.
  if (!status.ok()) Printf("store pending vhost [%s] err [%s]\n", vhost, status.message());
}

Status Engine::LoadPendingSites() {
  Result<std::unique_ptr<Db>> db = driver_.OpenDb();
  if (!db.ok()) return db.status();
  Result<Rows> rows = (*db)->Query("select vhost,op,is_sdk from pending_site");
  if (!rows.ok()) return rows.status();
  MutexLock lock(job_mutex_);
  while (rows->Next()) {
    std::string vhost;
    DelayVhostEntry entry;
    Status status = rows->Scan(vhost, entry.op, entry.is_sdk);
    if (!status.ok()) return status;
    entry.trigger_time = clock_.Now() - 1;
    StdLog("delay vhost [%s] op [%d] left by the last run\n", vhost, entry.op);
    delay_vhost_[vhost] = entry;
  }
  counters_.SetPendingSites(delay_vhost_.size(), clock_.Now());
  return rows->Err();
}

// The second test catches a clock that was set back. For trigger time 1000, a now of 1001 is due,
// 970 to 1000 wait, and 969 is due again. A delay above 30 therefore doesn't hold a site back.
bool Engine::IsDue(int64_t trigger_time, int64_t now) const {
  return trigger_time < now || trigger_time > now + kDueWindow;
}

void Engine::Trigger() {
  if (progress_) progress_();
  MutexLock lock(job_mutex_);
  int64_t elapsed = clock_.Now() - delay_last_time_;
  if (elapsed < 0 || elapsed >= static_cast<int64_t>(node_.config.timings.flush_interval)) {
    FlushLocked(false);
  }
}

void Engine::FlushTrigger(bool flush_all) {
  MutexLock lock(job_mutex_);
  FlushLocked(flush_all);
}

// In the rebuild's transaction, so the entry outlives a crash before it.
void Engine::ForgetPending(const std::string& vhost) {
  Result<Db*> db = GetDb();
  Status status = db.ok() ? (*db)->Exec(kForgetPending, {vhost}).status() : db.status();
  if (!status.ok()) Printf("forget pending vhost [%s] err [%s]\n", vhost, status.message());
}

// The builds and the reloads they owe are committed together; the
// reloader makes the reloads. A failed commit leaves every flushed site
// pending, in memory and in the store, for the next flush.
void Engine::FlushLocked(bool flush_all) {
  if (db_) return;  // after the commit, at a later heartbeat
  Stopwatch flush;
  bool due = false;  // a flush without a due site is not timed
  int64_t now = clock_.Now();
  std::map<std::string, DelayVhostEntry> flushed;
  for (auto it = delay_vhost_.begin(); it != delay_vhost_.end();) {
    if (!flush_all && !IsDue(it->second.trigger_time, now)) {
      ++it;
      continue;
    }
    due = true;
    const auto& [vhost, entry] = *it;
    bool reload = delay_trigger_ && delay_trigger_(vhost, entry.op, this, entry.is_sdk);
    // OweReload printed its error; the site stays pending so that it is
    // built and owed again.
    if (reload && !OweReload(vhost, entry.op, entry.is_sdk).ok()) {
      ++it;
      continue;
    }
    ForgetPending(vhost);
    flushed.insert(delay_vhost_.extract(it++));
  }
  delay_last_time_ = clock_.Now();
  std::vector<std::function<void()>> commits = std::move(flush_commits_);
  flush_commits_.clear();
  if (CloseDb(true).ok()) {
    for (const auto& action : commits) action();
  } else {
    delay_vhost_.merge(flushed);
  }
  counters_.SetPendingSites(delay_vhost_.size(), clock_.Now());
  if (due) counters_.Observe(Latency::kFlush, flush.Seconds());
}

void Engine::AfterFlushCommit(std::function<void()> action) {
  flush_commits_.push_back(std::move(action));
}

// --- exits and packages the engine sends -----------------------------------------------

void Engine::Exit(int code) {
  // The code is stored before the flag, so ReceiveLoop reads the right code once it sees the flag.
  // It looks after each package handled successfully, not at once.
  exit_code_.store(code);
  exit_flag_.store(1);
}

Status Engine::Report(const std::string& ips) {
  msg::Report report;
  report.ips = ips;
  return sock_.Send(wire::Package{msg::Report::kOp, 0, json::Encode(report)});
}

Status Engine::Redirect(const msg::Redirect& redirect) {
  sock_.Redirect(MasterAddress{redirect.host, redirect.websocket});
  // An error although nothing failed: a handler that returns it makes ReceiveLoop drop the
  // connection, and the next Cycle connects again.
  return Status::Error("redirct");
}

// --- the connection loop -----------------------------------------------------------------

Status Engine::LoadConfig() { return driver_.LoadConfig(cfg_); }

void Engine::Start() {
  cfg_.Version = driver_.Version();
  counters_.DeclareOps(registry_.Ops());
  for (;;) {
    if (before_cycle_) before_cycle_();
    Cycle();
  }
}

void Engine::Cycle() {
  if (progress_) progress_();
  {
    // The store may have been mended or replaced while the master was away.
    MutexLock lock(job_mutex_);
    DropConnection();
  }
  const Timings& timings = node_.config.timings;
  for (Status status = LoadConfig(); !status.ok(); status = LoadConfig()) {
    Printf("cann't load config error [%s]\n", status.message());
    node_.Sleep(timings.cycle_retry);
  }
  Printf("\tuid=[%d],sid=[%d],sync_seq=[%d]...\n", cfg_.Uid, cfg_.Sid, cfg_.SyncSeq);
  sock_.SetEngineConfig(cfg_);
  sock_.LoadLastAddr();
  Result<msg::LoginResult> result = sock_.Connect();
  for (const std::string& cause : sock_.causes()) Printf("master login cause [%s]\n", cause);
  if (!result.ok()) {
    sock_.FlipWebsocket();
    sock_.Close();
    std::string error = fmt::format("connect websock failed error [{}]", result.status().message());
    counters_.CountLogin(false, clock_.Now(), error);
    Printf("%s\n", error);
    node_.Sleep(timings.cycle_retry);
    return;
  }
  Printf("connect to master end......................\n");
  Printf("login result=[%s]\n", MaskSecrets(json::Encode(*result)));
  if (result->config) Printf("config=[%s]\n", MaskSecrets(json::Encode(*result->config)));
  if (auto stream = sock_.Stream()) stream->SetCompress(result->compress);
  if (Status saved = sock_.SaveLastAddr(); !saved.ok()) {
    Printf("save last_addr err[%s]\n", saved.message());
  }
  Status status = driver_.LoginResult(*result);
  std::string error =
      status.ok() ? "" : fmt::format("read login result failed error [{}]", status.message());
  counters_.CountLogin(status.ok(), clock_.Now(), error);
  if (!status.ok()) {
    sock_.Close();
    Printf("%s\n", error);
    node_.Sleep(timings.cycle_retry);
    return;
  }
  counters_.SetConnected(true, clock_.Now());
  ReturnFreedMemory();  // of the start-up and the login
  ReceiveLoop();
  counters_.SetConnected(false, clock_.Now());
  node_.Sleep(timings.cycle_pause);
}

void Engine::ExitNow(int code, std::string_view words) { ExitProcess(code, words); }

void Engine::ReceiveLoop() {
  for (;;) {
    std::optional<wire::Package> pkg = sock_.Recv(this);
    if (!pkg) {
      Printf("null package\n");
      MutexLock lock(job_mutex_);
      // A failed commit is printed and restores the committed numbers, which
      // the next login reports.
      (void)CloseDb(true);
      break;
    }
    Status status = ProcessPackage(*pkg);
    if (progress_) progress_();
    if (pkg->Op != msg::op::kIgnored) {
      // The reason may quote the record: its secret values stay behind.
      std::string error = status.ok() ? "" : MaskValues(status.message(), SecretValues(pkg->Body));
      counters_.CountCommand(pkg->Op, status.ok(), pkg->Seq, clock_.Now(), error);
    }
    if (!status.ok()) {
      Printf("Do job error pkg op=[%d] seq=[%d] body=[%s] len=[%d],err[%s]\n", pkg->Op, pkg->Seq,
             MaskSecrets(pkg->Body), pkg->Body.size(), status.message());
      break;
    }
    if (exit_flag_.load() == 1) {
      Printf("exit_code=[%d]\n", exit_code_.load());
      FlushTrigger(true);
      ExitProcess(exit_code_.load());
    }
  }
  sock_.Close();
}

}  // namespace qv
