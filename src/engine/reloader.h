#pragma once
// The reloads the node owes its web server. Each is stored (table
// owed_reload) in the transaction that wrote what it makes the web server
// read, and made by a thread of its own after the commit, so a slow or
// silent web server delays the reloads only, never the command stream.
// Reloads owed for one name coalesce into one row until they are made; a
// refused or failed one stays and is tried again after a pause, also after
// a restart. The reloader only reads the store: the rows of made reloads
// are removed by its owner, so that the store keeps one writer.
//
// Thread-safety: every method may be called from any thread. The reload
// and made functions run on the reloader's thread without any lock held.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/counters.h"
#include "store/db.h"
#include "util/clock.h"
#include "util/mutex.h"
#include "util/status.h"

namespace qv {

class Reloader {
 public:
  using OpenDbFunc = std::function<Result<std::unique_ptr<Db>>()>;
  // Makes one reload: "." the whole configuration, "" every site, else the
  // site of that name with the op bits of its rebuild. True when the web
  // server took it.
  using ReloadFunc = std::function<bool(const std::string& name, int op, bool is_sdk)>;
  // Removes the row of a made reload (Forget) unless `gen` moved on.
  using MadeFunc = std::function<Status(const std::string& name, int64_t gen)>;

  // The counters and the clock outlive the reloader; `retry_seconds` is the
  // pause after a pass that left reloads owed.
  Reloader(OpenDbFunc open_db, Counters& counters, double retry_seconds, const Clock& clock);
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // Starts the thread; the reloads stored by an earlier run are made first.
  void Start(ReloadFunc reload, MadeFunc made);

  // In the caller's open transaction; Wake once it is committed.
  static Status Owe(Db& db, const std::string& name, int op, bool is_sdk);
  static Status Forget(Db& db, const std::string& name, int64_t gen);
  // Something new was committed: a pass starts at once.
  void Wake();

  // Waits until a pass that started after the call has made every owed
  // reload; false when `seconds` ran out first.
  bool WaitIdle(double seconds);

 private:
  struct Owed;
  void Run(const ReloadFunc& reload, const MadeFunc& made);
  // One pass over the stored rows; true when none is left.
  bool Pass(const ReloadFunc& reload, const MadeFunc& made);
  Status ReadOwed(std::vector<Owed>& owed);
  void WaitForWork(bool clean);

  OpenDbFunc open_db_;
  Counters& counters_;
  const Clock& clock_;
  const double retry_seconds_;

  Mutex mutex_;
  CondVar cv_;
  bool woken_ GUARDED_BY(mutex_) = true;
  bool stop_ GUARDED_BY(mutex_) = false;
  bool clean_ GUARDED_BY(mutex_) = false;  // the last finished pass left nothing
  int64_t started_ GUARDED_BY(mutex_) = 0;   // passes started
  int64_t finished_ GUARDED_BY(mutex_) = 0;  // passes finished
  std::thread thread_;
};

}  // namespace qv
