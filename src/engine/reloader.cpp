#include "engine/reloader.h"

#include <ctime>
#include <vector>

#include "util/log.h"
#include "util/tcp.h"

namespace qv {
namespace {

// `gen` grows with every new request, so a reload made while the name was
// owed again does not take the newer request with it.
constexpr const char* kOwe =
    "insert into owed_reload(name,op,is_sdk) values(?,?,?) "
    "on conflict(name) do update set op=op|excluded.op,is_sdk=excluded.is_sdk,gen=gen+1";
constexpr const char* kOwed = "select name,op,is_sdk,gen from owed_reload order by rowid";
// A row read at gen 4 and owed again meanwhile stands at 5, so the delete for gen 4 matches
// nothing.
constexpr const char* kMade = "delete from owed_reload where name=? and gen=?";

}  // namespace

struct Reloader::Owed {
  std::string name;
  int op = 0;
  bool is_sdk = false;
  int64_t gen = 0;
};

Reloader::Reloader(OpenDbFunc open_db, Counters& counters, double retry_seconds)
    : open_db_(std::move(open_db)), counters_(counters), retry_seconds_(retry_seconds) {}

// stop_ is looked at between passes, not between rows, so the join waits until the running pass
// has gone through its rows. Without a Start there is nothing to join.
Reloader::~Reloader() {
  {
    MutexLock lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Reloader::Start(ReloadFunc reload, MadeFunc made) {
  // Start may run once only: assigning to a std::thread that is still joinable terminates the
  // process.
  thread_ = std::thread(
      [this, reload = std::move(reload), made = std::move(made)] { Run(reload, made); });
}

// A repeated request merges its op bits into the stored row, so op 1 followed by op 4 leaves 5,
// while is_sdk takes the newest value.
Status Reloader::Owe(Db& db, const std::string& name, int op, bool is_sdk) {
  return db.Run(kOwe, {name, op, is_sdk ? 1 : 0});
}

Status Reloader::Forget(Db& db, const std::string& name, int64_t gen) {
  return db.Run(kMade, {name, gen});
}

void Reloader::Wake() {
  {
    MutexLock lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool Reloader::WaitIdle(double seconds) {
  Deadline until = After(seconds);
  MutexLock lock(mutex_);
  woken_ = true;
  cv_.notify_all();
  // A pass already running may have read the rows before the caller's commit, so it does not
  // count. With started_ 3 and finished_ 2 the target is 4, and pass 3 ending is not enough.
  int64_t target = started_ + 1;
  while (finished_ < target || !clean_) {
    if (cv_.wait_until(lock, until) == std::cv_status::timeout) return false;
  }
  return true;
}

void Reloader::Run(const ReloadFunc& reload, const MadeFunc& made) {
  for (;;) {
    {
      MutexLock lock(mutex_);
      if (stop_) return;
      // Cleared before the rows are read: a Wake during the pass sets it again and WaitForWork
      // returns at once. Clearing it after the pass would lose that wake.
      woken_ = false;
      ++started_;
    }
    bool clean = Pass(reload, made);
    {
      MutexLock lock(mutex_);
      ++finished_;
      clean_ = clean;
    }
    cv_.notify_all();
    WaitForWork(clean);
  }
}

// Until woken; after a pass that left reloads owed, at most the retry pause.
void Reloader::WaitForWork(bool clean) {
  // Fixed once before the loop, so notifications meant for WaitIdle callers and spurious wakeups
  // do not lengthen the pause.
  Deadline until = After(retry_seconds_);
  MutexLock lock(mutex_);
  while (!woken_ && !stop_) {
    if (clean) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
      return;
    }
  }
}

bool Reloader::Pass(const ReloadFunc& reload, const MadeFunc& made) {
  std::vector<Owed> owed;
  Status read = ReadOwed(owed);
  if (!read.ok()) Printf("read owed reloads err [%s]\n", read.message());
  counters_.SetOwedReloads(owed.size(), std::time(nullptr));
  size_t left = owed.size();
  for (const Owed& row : owed) {
    Stopwatch call;
    bool reloaded = reload(row.name, row.op, row.is_sdk);
    counters_.Observe(Latency::kReload, call.Seconds());
    if (!reloaded) continue;
    counters_.SetLastReloadSuccess(std::time(nullptr));
    Status forgotten = made(row.name, row.gen);
    if (forgotten.ok()) {
      --left;
    } else {
      Printf("forget owed reload [%s] err [%s]\n", row.name, forgotten.message());
    }
  }
  counters_.SetOwedReloads(left, std::time(nullptr));
  return read.ok() && left == 0;
}

Status Reloader::ReadOwed(std::vector<Owed>& owed) {
  Result<std::unique_ptr<Db>> db = open_db_();
  if (!db.ok()) return db.status();
  Result<Rows> rows = (*db)->Query(kOwed);
  if (!rows.ok()) return rows.status();
  for (Owed row; rows->Next(); owed.push_back(row)) {
    if (Status status = rows->Scan(row.name, row.op, row.is_sdk, row.gen); !status.ok()) {
      return status;
    }
  }
  Status status = rows->Err();
  rows->Close();
  (*db)->Close();
  return status;
}

}  // namespace qv
