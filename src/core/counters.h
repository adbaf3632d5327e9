#pragma once
// The agent's operational counters for operators, and their rendering in the
// text exposition format (version 0.0.4) that monitoring scrapers read.
//
// Thread-safety: every method may be called from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "util/mutex.h"

namespace qv {

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4";

// One line of a family: its labels (name, value) in order, and its value.
struct MetricSample {
  std::vector<std::pair<std::string, std::string>> labels;
  int64_t value = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  std::string type;  // "counter" or "gauge"
  std::vector<MetricSample> samples;
};

// "# HELP", "# TYPE" and one line per sample for each family; a family
// without samples gets its two comment lines only.
std::string RenderMetrics(const std::vector<MetricFamily>& families);

enum class LogKind { kAccess, kDefence };

// Owned by the agent object and handed by reference to the modules that
// count. Holds counts and states, and the label of the last failure of each
// kind (a site's name at most); no keys, no values. The metrics never show
// a site's name.
class Counters {
 public:
  void SetConnected(bool connected) { connected_ = connected ? 1 : 0; }
  void CountLogin(bool ok) { ++(ok ? logins_ : login_failures_); }
  // A numbered command (`seq` not 0) that fails is followed, with `now`
  // (seconds since the epoch): the master sends it again after every
  // login, so one bad command stops the node's configuration until mended.
  void CountCommand(uint16_t op, bool applied, int64_t seq = 0, int64_t now = 0);
  void CountRollback() { ++rollbacks_; }
  void SetPendingSites(size_t count) { pending_sites_ = static_cast<int64_t>(count); }
  void SetOwedReloads(size_t count) { owed_reloads_ = static_cast<int64_t>(count); }
  void CountRebuild(bool ok) { ++(ok ? rebuilds_ : rebuild_failures_); }
  // `now` as for CountCommand; `site` names a failure on the status page.
  void CountReload(bool ok, int64_t now = 0, const std::string& site = "");
  void CountRefusedFile(int64_t now = 0, const std::string& site = "");
  // `status`: the reply's status as a number, or "error" when none went out.
  void CountRpc(const std::string& name, const std::string& status);
  void CountUpload(LogKind kind, bool ok, int64_t now = 0);

  // Every family in a fixed order; labelled samples sorted by label.
  std::vector<MetricFamily> Families() const;

  // The last failures and the command that keeps failing, for the status page.
  struct LastFailure {
    std::string what;  // a short label without the reason; "" when none since start
    int64_t at = 0;    // seconds since the epoch, from the caller's clock
  };
  struct Failing {
    uint16_t op = 0;
    int64_t seq = 0;
    int64_t times = 0;  // in a row; 0 when no command keeps failing
    int64_t since = 0;
  };
  struct Snapshot {
    bool connected = false;
    int64_t pending_sites = 0;
    int64_t owed_reloads = 0;
    LastFailure command;                // "op 9 seq 5"
    LastFailure reload;                 // the site's name
    std::array<LastFailure, 2> upload;  // by LogKind: "access log", "defence log"
    LastFailure refused_file;           // the site's name
    Failing failing;
  };
  Snapshot Snap() const;

 private:
  std::atomic<int64_t> connected_{0};
  std::atomic<int64_t> logins_{0};
  std::atomic<int64_t> login_failures_{0};
  std::atomic<int64_t> rollbacks_{0};
  std::atomic<int64_t> pending_sites_{0};
  std::atomic<int64_t> owed_reloads_{0};
  std::atomic<int64_t> rebuilds_{0};
  std::atomic<int64_t> rebuild_failures_{0};
  std::atomic<int64_t> reloads_{0};
  std::atomic<int64_t> reload_failures_{0};
  std::atomic<int64_t> refused_files_{0};
  std::array<std::atomic<int64_t>, 2> uploads_{};          // by LogKind
  std::array<std::atomic<int64_t>, 2> upload_failures_{};  // by LogKind

  mutable Mutex mutex_;
  std::map<uint16_t, int64_t> applied_ GUARDED_BY(mutex_);  // by op
  std::map<uint16_t, int64_t> failed_ GUARDED_BY(mutex_);   // by op
  std::map<std::pair<std::string, std::string>, int64_t> rpc_ GUARDED_BY(mutex_);
  Failing failing_ GUARDED_BY(mutex_);

  // The last failures.
  LastFailure last_command_ GUARDED_BY(mutex_);
  LastFailure last_reload_ GUARDED_BY(mutex_);
  std::array<LastFailure, 2> last_upload_ GUARDED_BY(mutex_);  // by LogKind
  LastFailure last_refused_file_ GUARDED_BY(mutex_);
};

}  // namespace qv
