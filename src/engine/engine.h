#pragma once
// The command engine: connection cycles against the master, one job per
// received command inside a database transaction, the synchronisation
// sequence numbers, and delayed site rebuilds.
//
// Thread-safety: Start and the receive loop run on the engine's thread. One
// lock serialises each job and each flush, so FlushTrigger may be called from
// any thread. Exit, Report and Job::WriteMsg may be called from any thread.
//
// A pending site rebuild is also stored (table pending_site) in the
// transaction of the job that asked for it and removed in the transaction of
// the rebuild, so a restart finishes what a committed job started. The
// rebuild's transaction stores the reload it owes the web server, which the
// engine's reloader makes off this thread (see reloader.h).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/counters.h"
#include "core/node.h"
#include "engine/job.h"
#include "engine/registry.h"
#include "engine/reloader.h"
#include "master/messages.h"
#include "master/socket.h"
#include "store/db.h"
#include "util/file.h"
#include "util/mutex.h"
#include "util/side_lane.h"
#include "util/status.h"
#include "wire/package.h"

namespace qv {

class Engine;

// Keeps every job and flush of an engine waiting while it lives.
using JobHold = std::unique_lock<Mutex>;

// Storage and login hooks of the engine.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Status LoadConfig(EngineConfig& cfg) = 0;
  virtual Status LoginResult(const msg::LoginResult& result) = 0;
  virtual Result<std::unique_ptr<Db>> OpenDb() = 0;
  virtual Status SaveSeq(Job& job, int64_t full_seq, int64_t full_offset, int64_t sync_seq) = 0;
  virtual std::string Version() = 0;
};

// Rebuilds (first phase, `engine` given, inside the engine's transaction) or
// reloads (second phase, `engine` null, on the reloader's thread) a site;
// true owes the site's reload, or tells that the reload went through (a
// failed one stays owed).
using DelayedRunFunc =
    std::function<bool(const std::string& vhost, int op, Engine* engine, bool is_sdk)>;

// What the store holds of a site between a committed change and the web
// server's reload: the op bits of its pending rebuild and of its owed reload,
// 0 for none.
struct SiteBacklog {
  int64_t pending_op = 0;
  int64_t owed_op = 0;
};
Result<SiteBacklog> ReadSiteBacklog(Db& db, const std::string& vhost);

class Engine : public HeartBeat {
 public:
  // The node, the driver, the registry and the counters belong to the
  // caller and outlive the engine.
  Engine(Node& node, Driver& driver, const Registry& registry, std::string type,
         Counters& counters);

  void RegisterDelayTrigger(DelayedRunFunc fn) { delay_trigger_ = std::move(fn); }
  // Takes the stored pending rebuilds as due entries (at start-up).
  Status LoadPendingSites();
  // Makes the file removals that the last run committed but may not have
  // made (at start-up, before anything is built).
  Status FinishOwedRemovals();
  // Runs before each connection cycle's configuration load (the node-group
  // configuration cache).
  void SetBeforeCycle(std::function<void()> fn) { before_cycle_ = std::move(fn); }
  // Called at every turn of the connection loop and of the receive loop (each
  // package, each keep-alive poll): the supervisor's watchdog beat.
  void SetProgress(std::function<void()> beat) { progress_ = std::move(beat); }

  // Fills the identity and sequence numbers through the driver.
  Status LoadConfig();

  // The connection loop; never returns.
  [[noreturn]] void Start();

  // One received package as a job: the receive loop's step. Fails when the
  // job fails; ends the process with kExitRefused, committing nothing, when
  // a sequence rule is broken.
  Status ProcessPackage(const wire::Package& pkg);

  // Runs pending site rebuilds: the due ones, or all of them.
  void FlushTrigger(bool flush_all);
  // For the site trigger's first phase: runs `action` once the flush's
  // transaction is committed; a failed commit drops it.
  void AfterFlushCommit(std::function<void()> action) REQUIRES(job_mutex_);
  // Waits for the running job or flush to end and keeps every later one
  // waiting while the returned lock is held.
  JobHold HoldJobs() { return JobHold(job_mutex_); }
  // For code that a job or a flush reaches through a callback.
  void AssertJobsHeld() const ASSERT_CAPABILITY(job_mutex_) { job_mutex_.AssertHeld(); }
  // Stores, in the open transaction, a reload owed for what it commits;
  // the reloader makes it once the transaction is committed.
  Status OweReload(const std::string& name, int op, bool is_sdk) REQUIRES(job_mutex_);
  // The same in a transaction of its own, for code outside any job.
  void OweReloadNow(const std::string& name) EXCLUDES(job_mutex_);
  // Starts making owed reloads through the second phase of the delay
  // trigger; after RegisterDelayTrigger.
  void StartReloads();
  Reloader& reloader() { return reloader_; }
  void Trigger() override;

  // Asks the receive loop to end the process with `code` after this package.
  void Exit(int code);
  // Ends the process now with `code`, `words` last, keeping every later job
  // and flush waiting: for a job whose commit must be the last thing done.
  [[noreturn]] void ExitNow(int code, std::string_view words) REQUIRES(job_mutex_);
  Status Report(const std::string& ips);
  Status Redirect(const msg::Redirect& redirect);
  Status FullSyncStart(Job& job) REQUIRES(job_mutex_);

  // The open transaction's handle (opened and begun on first use); for jobs
  // and for the site trigger's first phase.
  Result<Db*> GetDb() REQUIRES(job_mutex_);
  // Commits or rolls back the open transaction and closes its handle; the
  // commit's or the rollback's error. Before the commit the directory of
  // every file written through the handle (Db::dirs) is synced, and a failure
  // rolls back; after it the owed removals are made and their directories
  // synced.
  Status CloseDb(bool commit) REQUIRES(job_mutex_);
  // Owes the removal of `path` in the open transaction and makes it once the
  // transaction commits, so a rollback leaves the file and a restart makes a
  // removal that a crash or a power cut cut short.
  Status RemoveAfterCommit(const std::string& path, RemoveFailed failed = nullptr)
      REQUIRES(job_mutex_);

  Socket& socket() { return sock_; }
  Node& node() { return node_; }
  const EngineConfig& cfg() const { return cfg_; }
  // 0 normal, 1 batch, 2 full synchronisation; between jobs.
  int sync() EXCLUDES(job_mutex_) {
    MutexLock lock(job_mutex_);
    return sync_;
  }
  Driver& driver() { return driver_; }
  // The engine reads the node's clock; tests may give its seconds instead
  // (the reloader keeps the node's).
  void SetClock(std::function<int64_t()> now) { clock_.seconds = std::move(now); }

 private:
  friend class Job;
  // The node's clock, or its wall time in the seconds a test gives.
  struct EngineClock final : Clock {
    explicit EngineClock(const Clock& base) : base(base) {}
    std::chrono::system_clock::time_point WallTime() const override {
      return seconds ? std::chrono::system_clock::from_time_t(seconds()) : base.WallTime();
    }
    std::chrono::steady_clock::time_point Steady() const override { return base.Steady(); }
    void Sleep(double s) const override { base.Sleep(s); }

    const Clock& base;
    std::function<int64_t()> seconds;
  };
  struct DelayVhostEntry {
    int op = 0;
    int64_t trigger_time = 0;
    bool is_sdk = false;
  };

  void RestoreCommittedSeq() REQUIRES(job_mutex_);
  Status RunJob(const wire::Package& pkg) REQUIRES(job_mutex_);
  // A broken sequence rule is tagged kBrokenSequence.
  Status UpdateSeq(Job& job, uint16_t op) REQUIRES(job_mutex_);
  Status SaveSeq(Job& job) REQUIRES(job_mutex_);
  void DelayVhost(const std::string& vhost, int op, int64_t delay_second, bool is_sdk)
      REQUIRES(job_mutex_);
  void StorePending(const std::string& vhost, int op, bool is_sdk) REQUIRES(job_mutex_);
  void ForgetPending(const std::string& vhost) REQUIRES(job_mutex_);
  void FlushLocked(bool flush_all) REQUIRES(job_mutex_);
  Status BeforeCommit() REQUIRES(job_mutex_);
  void DropConnection() REQUIRES(job_mutex_);
  Status KeepRewritten() REQUIRES(job_mutex_);
  void MakeRemovals() REQUIRES(job_mutex_);
  // Runs `write` on the engine's connection between jobs, so the store keeps
  // one writer: inside an open batch transaction, else in one of its own.
  Status WriteBesideJobs(const std::function<Status(Db&)>& write) EXCLUDES(job_mutex_);
  bool IsDue(int64_t trigger_time, int64_t now) const;
  void Cycle();
  void ReceiveLoop();

  Node& node_;
  Driver& driver_;
  const Registry& registry_;
  std::string type_;
  Socket sock_;
  std::function<void()> before_cycle_;
  std::function<void()> progress_;
  EngineClock clock_;

  Mutex job_mutex_;  // held for each job and each flush
  EngineConfig cfg_;
  int sync_ GUARDED_BY(job_mutex_) = 0;              // 0 normal, 1 batch, 2 full synchronisation
  std::unique_ptr<Db> conn_ GUARDED_BY(job_mutex_);  // between transactions too
  Db* db_ GUARDED_BY(job_mutex_) = nullptr;          // conn_ while a transaction is open
  int64_t db_count_ GUARDED_BY(job_mutex_) = 0;
  DelayedRunFunc delay_trigger_;
  std::map<std::string, DelayVhostEntry> delay_vhost_ GUARDED_BY(job_mutex_);
  int64_t delay_last_time_ GUARDED_BY(job_mutex_) = 0;
  bool owed_ GUARDED_BY(job_mutex_) = false;  // the open transaction owes reloads
  std::vector<std::function<void()>> flush_commits_ GUARDED_BY(job_mutex_);
  DirSync dirs_ GUARDED_BY(job_mutex_);
  // Work of the open transaction that runs beside it (a new site's log
  // file); every commit and rollback waits for it.
  SideLane lane_;
  struct OwedRemoval {
    std::string path;
    RemoveFailed failed;
    size_t written = 0;  // dirs_ held this many files when it was owed
  };
  std::vector<OwedRemoval> removals_ GUARDED_BY(job_mutex_);  // owed by the open transaction
  // Made and synced; their rows leave the store with the next commit.
  std::vector<std::string> removed_ GUARDED_BY(job_mutex_);

  Counters& counters_;
  std::atomic<int32_t> exit_flag_{0};
  std::atomic<int32_t> exit_code_{0};
  Reloader reloader_;  // last: its thread stops before the members it uses go
};

}  // namespace qv
