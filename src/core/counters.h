#pragma once
// The agent's operational counters for operators, and their rendering in the
// text exposition format (version 0.0.4) that monitoring scrapers read.
//
// Thread-safety: every method may be called from any thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/mutex.h"

namespace qv {

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4";

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// One line of a family: its labels (name, value) in order, and its value.
struct MetricSample {
  MetricLabels labels;
  std::variant<int64_t, double> value = int64_t{0};
  // Follows the family's name on the line: "_bucket", "_sum" or "_count" of
  // a histogram.
  std::string suffix = {};
};

struct MetricFamily {
  std::string name;
  std::string help;
  std::string type;  // "counter", "gauge" or "histogram"
  std::vector<MetricSample> samples;
};

// "# HELP", "# TYPE" and one line per sample for each family; a family
// without samples gets its two comment lines only.
std::string RenderMetrics(const std::vector<MetricFamily>& families);

enum class LogKind { kAccess, kDefence };

// Durations against fixed upper bounds in seconds. Not thread-safe: its
// owner locks.
class Histogram {
 public:
  // `bounds` ascend and outlive the histogram.
  explicit Histogram(std::span<const double> bounds) : bounds_(bounds), counts_(bounds.size()) {}
  void Observe(double seconds);
  // The cumulative "_bucket" lines, the last with le="+Inf", then "_sum"
  // and "_count"; each with `labels` first.
  void AppendSamples(const MetricLabels& labels, std::vector<MetricSample>& out) const;

 private:
  std::span<const double> bounds_;
  std::vector<int64_t> counts_;  // observations per bound, not above the one before
  int64_t count_ = 0;
  double sum_ = 0;
};

// What the agent times.
enum class Latency { kApply, kFlush, kSiteBuild, kReload };
inline constexpr size_t kLatencies = 4;

// Seconds on the steady clock since it was made, for Counters::Observe.
class Stopwatch {
 public:
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Held by the node (Node::counters) and handed by reference to the modules
// that count. Holds counts, states and durations, and the label of the last
// failure of each kind (a site's name at most); no keys, no values. The
// metrics never show a site's name.
class Counters {
 public:
  Counters();

  // `now`: when the link came up or went down ("connected since").
  void SetConnected(bool connected, int64_t now = 0);
  // A check of the store: fine (or only busy), or broken with `error` (its
  // path and SQLite's words, no value of the store) at `now`.
  void SetStoreOk() { store_ok_ = 1; }
  void CountStoreBroken(const std::string& error, int64_t now);
  // `error` of a failure: the message the engine prints. Every error text
  // given to these methods is kept with its secrets redacted.
  void CountLogin(bool ok, int64_t now = 0, const std::string& error = "");
  // A numbered command (`seq` not 0) that fails is followed, with `now`
  // (seconds since the epoch): the master sends it again after every
  // login, so one bad command stops the node's configuration until mended.
  void CountCommand(uint16_t op, bool applied, int64_t seq = 0, int64_t now = 0,
                    const std::string& error = "");
  // The ops the engine handles: each gets its applied and failed sample at
  // 0 from the start, so that a rate sees the first failure.
  void DeclareOps(const std::vector<uint16_t>& ops);
  void CountRollback() { ++rollbacks_; }
  // `now`: kept as the start of a non-zero run, for how long work waits.
  void SetPendingSites(size_t count, int64_t now = 0);
  void SetOwedReloads(size_t count, int64_t now = 0);
  void CountRebuild(bool ok, int64_t now = 0);
  // `now` as for CountCommand; `site` names a failure on the status page.
  void CountReload(bool ok, int64_t now = 0, const std::string& site = "",
                   const std::string& error = "");
  void CountRefusedFile(int64_t now = 0, const std::string& site = "",
                        const std::string& error = "");
  // `status`: the reply's status as a number, or "error" when none went out.
  void CountRpc(const std::string& name, const std::string& status);
  void CountUpload(LogKind kind, bool ok, int64_t now = 0, const std::string& error = "");

  // Durations in seconds, and the Unix times of the last successes.
  void Observe(Latency what, double seconds);
  // `call`: the admin interface's operation ("info", "reload_vh").
  void ObserveAdminCall(const std::string& call, double seconds);
  // The outcome of the admin call `call` at `now`; `error` "" when it answered.
  void CountAdminCall(const std::string& call, int64_t now, const std::string& error);
  void SetLastReloadSuccess(int64_t now) { last_reload_success_ = now; }
  void SetLastCommit(int64_t now) { last_commit_ = now; }

  // Every family in a fixed order; labelled samples sorted by label.
  std::vector<MetricFamily> Families() const;

  // The last failures and the command that keeps failing, for the status page.
  struct LastFailure {
    std::string what;        // a short label without the reason; "" when none since start
    int64_t at = 0;          // seconds since the epoch, from the caller's clock
    std::string error = {};  // the reason, secrets redacted; "" when not known
  };
  struct AdminCall {
    std::string call;  // "" when none yet
    int64_t at = 0;
    std::string error;  // "" when it answered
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
    bool store_ok = true;
    LastFailure store;                     // the path and SQLite's error
    int64_t link_since = 0;                // when `connected` last changed; 0: not since start
    LastFailure login;                     // "login", with the line the engine printed
    int64_t pending_since = 0;             // since when pending_sites is not 0; 0 while it is
    int64_t owed_since = 0;                // the same for owed_reloads
    int64_t last_rebuild = 0;              // the last site rebuild that succeeded; 0: none
    std::array<int64_t, 2> last_upload{};  // by LogKind, the last success; 0: none
    AdminCall admin;                       // the last admin call
    LastFailure admin_failure;             // the call's name and its error
  };
  Snapshot Snap() const;

 private:
  std::atomic<int64_t> connected_{0};
  std::atomic<int64_t> store_ok_{1};  // until a check finds it broken
  std::atomic<int64_t> store_errors_{0};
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

  // Latencies and last successes; apart from the counts above.
  void AppendTimings(std::vector<MetricFamily>& families) const;
  mutable Mutex latency_mutex_;
  std::vector<Histogram> latencies_ GUARDED_BY(latency_mutex_);  // by Latency
  std::map<std::string, Histogram> admin_calls_ GUARDED_BY(latency_mutex_);
  std::atomic<int64_t> last_reload_success_{0};
  const int64_t started_;  // the process's start, as Unix time
  std::atomic<int64_t> last_commit_{0};

  // The last failures.
  LastFailure last_command_ GUARDED_BY(mutex_);
  LastFailure last_reload_ GUARDED_BY(mutex_);
  std::array<LastFailure, 2> last_upload_ GUARDED_BY(mutex_);  // by LogKind
  LastFailure last_refused_file_ GUARDED_BY(mutex_);
  LastFailure last_store_ GUARDED_BY(mutex_);
  LastFailure last_login_ GUARDED_BY(mutex_);
  int64_t link_since_ GUARDED_BY(mutex_) = 0;
  int64_t pending_since_ GUARDED_BY(mutex_) = 0;
  int64_t owed_since_ GUARDED_BY(mutex_) = 0;
  int64_t last_rebuild_ GUARDED_BY(mutex_) = 0;
  std::array<int64_t, 2> last_upload_ok_ GUARDED_BY(mutex_){};
  AdminCall admin_ GUARDED_BY(mutex_);
  LastFailure last_admin_ GUARDED_BY(mutex_);
};

}  // namespace qv
