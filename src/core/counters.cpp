/*
 * Keeps the agent's counts, states and durations in memory and turns them into metrics text for a
 * scraper or a snapshot for a status page. Callers on any thread report events; plain totals go
 * straight into atomics, while maps, failure records and start times change under `mutex_` and
 * histograms under `latency_mutex_`. `Families` copies the current values into metric families,
 * which `RenderMetrics` turns into text, and `Snap` copies the failure records and states under
 * one lock. The two mutexes are not held together: `Families` releases the first before
 * `AppendTimings` takes the second.
 */
#include "core/counters.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <string_view>

#include "core/version.h"
#include "util/log.h"

namespace qv {
namespace {

// Label values escape backslash, quotation mark and line feed; help texts
// only backslash and line feed.
std::string Escape(std::string_view text, bool quote) {
  // A single pass over the input, so a backslash added by one escape is not escaped again. With
  // `quote` set, a"b becomes a\"b; without it the text stays as it is.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// The suffix belongs to the metric name and so comes before the braces: a bucket sample with value
// 3 gives qvslave_reload_seconds_bucket{le="0.005"} 3. Without labels the braces are left out.
// Only label values are escaped; names are written as given.
std::string SampleLine(const std::string& name, const MetricSample& sample) {
  std::string line = name + sample.suffix;
  if (!sample.labels.empty()) {
    line += '{';
    for (size_t i = 0; i < sample.labels.size(); ++i) {
      if (i > 0) line += ',';
      line +=
          fmt::format("{}=\"{}\"", sample.labels[i].first, Escape(sample.labels[i].second, true));
    }
    line += '}';
  }
  // The generic lambda serves both alternatives of the variant, so an int64_t prints as a whole
  // number and a double in its shortest exact form.
  return std::visit([&line](auto value) { return fmt::format("{} {}\n", line, value); },
                    sample.value);
}

// For a family with one unlabelled sample. An atomic passed as `value` is read once, at the call.
MetricFamily Single(std::string name, std::string help, std::string type, int64_t value) {
  return {std::move(name), std::move(help), std::move(type), {{{}, value}}};
}

// The map's key order makes the samples ascend by number, so op 9 comes before op 10 although the
// label is text. `counts` is a reference to a guarded map, so the caller holds `mutex_`
// throughout.
MetricFamily ByOp(std::string name, std::string help, const std::map<uint16_t, int64_t>& counts) {
  MetricFamily family{std::move(name), std::move(help), "counter", {}};
  for (const auto& [op, count] : counts) {
    family.samples.push_back({{{"op", std::to_string(op)}}, count});
  }
  return family;
}

// Position 0 is the access log and 1 the defence log, the same mapping `CountUpload` uses for its
// index; change both together.
MetricFamily ByKind(std::string name, std::string help,
                    const std::array<std::atomic<int64_t>, 2>& counts) {
  return {std::move(name),
          std::move(help),
          "counter",
          {{{{"kind", "access"}}, counts[0].load()}, {{{"kind", "defence"}}, counts[1].load()}}};
}

// Upper bounds in seconds, from the fastest expected to the slowest
// tolerated of each measure.
constexpr double kApplyBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                   0.1,   0.25,   0.5,   1,    2.5,   5};
// Each bounds table must ascend, because `Histogram::Observe` searches it by halves, and must live
// as long as the histograms, which keep only a span of it.
constexpr double kFlushBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
constexpr double kSiteBuildBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                       0.1,   0.25,   0.5,   1,    2.5,   5};
constexpr double kReloadBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// Shared by the histograms of all admin calls. A call slower than 10 seconds shows up only in the
// "+Inf" bucket, the sum and the count.
constexpr double kAdminCallBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                       0.25,  0.5,    1,     2.5,  5,     10};

// One row of the table below. The rows must follow the order of `Latency`, since the constructor
// creates the histograms in row order and `Observe` picks one by the enum's value.
struct LatencyFamily {
  const char* name;
  const char* help;
  std::span<const double> bounds;
};

// By Latency.
constexpr LatencyFamily kLatencyFamilies[kLatencies] = {
    {"qvslave_command_apply_seconds", "Time from a command's decoding to its commit.",
     kApplyBounds},
    {"qvslave_flush_seconds", "Time of a flush of the due site rebuilds.", kFlushBounds},
    {"qvslave_site_build_seconds", "Time of a whole-site build.", kSiteBuildBounds},
    {"qvslave_reload_seconds", "Time of a reload call to the web server.", kReloadBounds},
};
// A failure's label is never empty: empty means none.
std::string SiteLabel(const std::string& site) { return site.empty() ? "(unnamed site)" : site; }

// Redacts the error before it is stored, so a record built here never holds the raw text. The
// label `what` is kept as given.
Counters::LastFailure Failure(std::string what, int64_t at, const std::string& error) {
  return {std::move(what), at, RedactSecrets(error)};
}

// The start of a run of non-zero counts; 0 once it is over.
void KeepSince(int64_t count, int64_t now, int64_t& since) {
  // Counts of 3 at time 100, 5 at 110, 0 at 120 and 2 at 130 leave `since` at 100, 100, 0 and 130.
  // `since` is a guarded field, so callers hold `mutex_`.
  if (count == 0) {
    since = 0;
  } else if (since == 0) {
    since = now;
  }
}

}  // namespace

void Histogram::Observe(double seconds) {
  // Finds the first bound not below the value, so a value equal to a bound belongs to that bound,
  // as "le" demands. With kApplyBounds, 0.3 lands in the slot for 0.5.
  auto bound = std::lower_bound(bounds_.begin(), bounds_.end(), seconds);
  // A value above the last bound has no slot of its own; it is known only through `count_` and
  // `sum_`.
  if (bound != bounds_.end()) ++counts_[bound - bounds_.begin()];
  ++count_;
  sum_ += seconds;
}

// The stored counts are per slot, and the running total makes them cumulative. With slots 2, 1, 0
// and `count_` 4, the bucket lines read 2, 3, 3 and, for "+Inf", 4.
void Histogram::AppendSamples(const MetricLabels& labels, std::vector<MetricSample>& out) const {
  int64_t below = 0;
  // Runs one round more than there are bounds; the extra round writes the "+Inf" bucket.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    MetricLabels with_le = labels;
    if (i < bounds_.size()) {
      below += counts_[i];
      with_le.emplace_back("le", fmt::format("{}", bounds_[i]));
    } else {
      with_le.emplace_back("le", "+Inf");
    }
    // The last bucket takes `count_` rather than `below`, which lacks the observations above the
    // highest bound. It therefore always equals the "_count" line.
    out.push_back({std::move(with_le), i < bounds_.size() ? below : count_, "_bucket"});
  }
  out.push_back({labels, sum_, "_sum"});
  out.push_back({labels, count_, "_count"});
}

std::string RenderMetrics(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& family : families) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", family.name, Escape(family.help, false),
                       family.name, family.type);
    for (const MetricSample& sample : family.samples) out += SampleLine(family.name, sample);
  }
  return out;
}

// Builds one histogram per `Latency` value up front, so `Observe` can index the vector without a
// check. The histograms of admin calls are created on first use instead.
Counters::Counters() : started_(std::time(nullptr)) {
  for (const LatencyFamily& family : kLatencyFamilies) latencies_.emplace_back(family.bounds);
}

void Counters::SetConnected(bool connected, int64_t now) {
  MutexLock lock(mutex_);
  // `exchange` returns the former state, so reporting the same state again keeps the time of the
  // real change. It runs under the lock so that `Snap` sees the state and its time together.
  if (connected_.exchange(connected ? 1 : 0) != (connected ? 1 : 0)) link_since_ = now;
}

void Counters::CountLogin(bool ok, int64_t now, const std::string& error) {
  ++(ok ? logins_ : login_failures_);
  // A success leaves the last failure in place, so the snapshot still shows it after the link has
  // recovered.
  if (ok) return;
  MutexLock lock(mutex_);
  last_login_ = Failure("login", now, error);
}

void Counters::DeclareOps(const std::vector<uint16_t>& ops) {
  MutexLock lock(mutex_);
  for (uint16_t op : ops) {
    // `try_emplace` leaves an existing count alone, so declaring an op again does not reset it.
    applied_.try_emplace(op, 0);
    failed_.try_emplace(op, 0);
  }
}

void Counters::SetPendingSites(size_t count, int64_t now) {
  // The count is the whole number now waiting, not a change to add.
  pending_sites_ = static_cast<int64_t>(count);
  MutexLock lock(mutex_);
  KeepSince(static_cast<int64_t>(count), now, pending_since_);
}

void Counters::SetOwedReloads(size_t count, int64_t now) {
  owed_reloads_ = static_cast<int64_t>(count);
  MutexLock lock(mutex_);
  KeepSince(static_cast<int64_t>(count), now, owed_since_);
}

void Counters::CountRebuild(bool ok, int64_t now) {
  ++(ok ? rebuilds_ : rebuild_failures_);
  // A failed rebuild leaves the time of the last good one untouched.
  if (!ok) return;
  MutexLock lock(mutex_);
  last_rebuild_ = now;
}

// Counts the result by op and follows a run of failures of one numbered command. If op 9 seq 5
// fails at times 100 and 160, `failing_` holds 2 times since 100; a failure of op 3 seq 6 at 200
// then starts a new run with 1 time since 200.
void Counters::CountCommand(uint16_t op, bool applied, int64_t seq, int64_t now,
                            const std::string& error) {
  MutexLock lock(mutex_);
  ++(applied ? applied_ : failed_)[op];
  if (!applied) {
    last_command_ =
        Failure(seq ? fmt::format("op {} seq {}", op, seq) : fmt::format("op {}", op), now, error);
  }
  // An unnumbered command is counted, and its failure recorded, but it neither starts, extends nor
  // ends a run.
  if (seq == 0) return;
  // A numbered command that applies ends the run whatever its op and seq.
  if (applied) {
    failing_ = {};  // the stream has moved on
    return;
  }
  // A new run starts at 0 because the increment below counts this failure too; `since` is set only
  // here and so stays at the first failure.
  if (failing_.times == 0 || failing_.op != op || failing_.seq != seq) failing_ = {op, seq, 0, now};
  ++failing_.times;
}

void Counters::CountRpc(const std::string& name, const std::string& status) {
  MutexLock lock(mutex_);
  // A pair of name and status has no sample until it first occurs; the map then keeps the output
  // sorted by name, then status.
  ++rpc_[{name, status}];
}

void Counters::CountUpload(LogKind kind, bool ok, int64_t now, const std::string& error) {
  size_t index = kind == LogKind::kAccess ? 0 : 1;
  // The condition picks the array first, then the index picks the element that is incremented.
  ++(ok ? uploads_ : upload_failures_)[index];
  MutexLock lock(mutex_);
  if (ok) {
    last_upload_ok_[index] = now;
    return;
  }
  last_upload_[index] =
      Failure(kind == LogKind::kAccess ? "access log" : "defence log", now, error);
}

// Does not record when a reload succeeded; that time comes separately through
// `SetLastReloadSuccess`.
void Counters::CountReload(bool ok, int64_t now, const std::string& site,
                           const std::string& error) {
  ++(ok ? reloads_ : reload_failures_);
  if (ok) return;
  MutexLock lock(mutex_);
  last_reload_ = Failure(SiteLabel(site), now, error);
}

void Counters::CountRefusedFile(int64_t now, const std::string& site, const std::string& error) {
  ++refused_files_;
  MutexLock lock(mutex_);
  last_refused_file_ = Failure(SiteLabel(site), now, error);
}

void Counters::CountAdminCall(const std::string& call, int64_t now, const std::string& error) {
  MutexLock lock(mutex_);
  // The latest outcome is overwritten on every call, but the last failure only on an error. After
  // a failure at 100 and an answer at 160, `admin_` shows 160 with no error and `last_admin_`
  // still shows 100.
  admin_ = {call, now, RedactSecrets(error)};
  if (!error.empty()) last_admin_ = Failure(call, now, error);
}

// Returns a copy, so the caller can format it without holding the lock or delaying the threads
// that count.
Counters::Snapshot Counters::Snap() const {
  MutexLock lock(mutex_);
  Snapshot snap;
  snap.connected = connected_ != 0;
  snap.pending_sites = pending_sites_;
  snap.owed_reloads = owed_reloads_;
  snap.command = last_command_;
  snap.reload = last_reload_;
  snap.upload = last_upload_;
  snap.refused_file = last_refused_file_;
  snap.failing = failing_;
  snap.store_ok = store_ok_ != 0;
  snap.store = last_store_;
  snap.link_since = link_since_;
  snap.login = last_login_;
  snap.pending_since = pending_since_;
  snap.owed_since = owed_since_;
  snap.last_rebuild = last_rebuild_;
  snap.last_upload = last_upload_ok_;
  snap.admin = admin_;
  snap.admin_failure = last_admin_;
  return snap;
}

void Counters::CountStoreBroken(const std::string& error, int64_t now) {
  MutexLock lock(mutex_);
  // Stays 0 until `SetStoreOk` is called. The error total grows with each check that finds the
  // store broken, not once per breakage.
  store_ok_ = 0;
  ++store_errors_;
  last_store_ = {error, now};
}

std::vector<MetricFamily> Counters::Families() const {
  std::vector<MetricFamily> families = {
      Single("qvslave_master_connected", "1 while the agent is logged in to the master.", "gauge",
             connected_),
      Single("qvslave_logins_total", "Completed logins to the master.", "counter", logins_),
      Single("qvslave_login_failures_total", "Connection or login attempts that failed.", "counter",
             login_failures_),
      Single("qvslave_store_ok",
             "0 while the store cannot be used as a database (not one, corrupt, unreadable).",
             "gauge", store_ok_),
      Single("qvslave_store_errors_total", "Checks of the store that found it broken.", "counter",
             store_errors_),
  };
  // Filled under the lock but appended further down, which keeps its place in the fixed order of
  // families.
  MetricFamily rpc{
      "qvslave_rpc_calls_total", "Remote calls by name and reply status.", "counter", {}};
  {
    MutexLock lock(mutex_);
    families.push_back(
        ByOp("qvslave_commands_applied_total", "Commands applied, by op.", applied_));
    families.push_back(
        ByOp("qvslave_commands_failed_total", "Commands that failed, by op.", failed_));
    for (const auto& [key, count] : rpc_) {
      rpc.samples.push_back({{{"name", key.first}, {"status", key.second}}, count});
    }
    // These four gauges are read under one lock, so they describe the same command and the same
    // run.
    families.push_back(Single("qvslave_failing_command_seq",
                              "Seq of the command that failed the last times it came; 0: none.",
                              "gauge", failing_.seq));
    families.push_back(Single("qvslave_failing_command_op",
                              "Op of the command that keeps failing; 0: none.", "gauge",
                              failing_.op));
    families.push_back(Single("qvslave_failing_command_failures",
                              "Times in a row the command that keeps failing failed.", "gauge",
                              failing_.times));
    families.push_back(Single("qvslave_failing_command_since_seconds",
                              "Unix time of the first of those failures; 0: none.", "gauge",
                              failing_.since));
  }
  families.push_back(Single("qvslave_jobs_rolled_back_total",
                            "Job transactions rolled back instead of committed.", "counter",
                            rollbacks_));
  families.push_back(Single("qvslave_pending_sites", "Site rebuilds waiting for their time.",
                            "gauge", pending_sites_));
  families.push_back(Single("qvslave_owed_reloads",
                            "Web server reloads owed and not yet made; retried until made.",
                            "gauge", owed_reloads_));
  families.push_back(
      Single("qvslave_site_rebuilds_total", "Site rebuilds that succeeded.", "counter", rebuilds_));
  families.push_back(Single("qvslave_site_rebuild_failures_total", "Site rebuilds that failed.",
                            "counter", rebuild_failures_));
  families.push_back(
      Single("qvslave_reloads_total", "Web server reloads that succeeded.", "counter", reloads_));
  families.push_back(Single("qvslave_reload_failures_total", "Web server reloads that failed.",
                            "counter", reload_failures_));
  families.push_back(Single("qvslave_files_refused_total",
                            "Generated files refused as malformed; the last good file stays.",
                            "counter", refused_files_));
  families.push_back(std::move(rpc));
  families.push_back(ByKind("qvslave_log_uploads_total", "Log files uploaded, by kind.", uploads_));
  families.push_back(ByKind("qvslave_log_upload_failures_total",
                            "Log uploads that failed, by kind.", upload_failures_));
  // Must stay outside the locked block above, so that `latency_mutex_` is not taken while `mutex_`
  // is held.
  AppendTimings(families);
  return families;
}

// --- latencies and last successes ----------------------------------------------

void Counters::Observe(Latency what, double seconds) {
  MutexLock lock(latency_mutex_);
  latencies_[static_cast<size_t>(what)].Observe(seconds);
}

void Counters::ObserveAdminCall(const std::string& call, double seconds) {
  MutexLock lock(latency_mutex_);
  // Creates the histogram on the first call with this name and otherwise returns the existing one;
  // either way the duration is added to it.
  admin_calls_.try_emplace(call, kAdminCallBounds).first->second.Observe(seconds);
}

void Counters::AppendTimings(std::vector<MetricFamily>& families) const {
  // The version is text and a sample's value must be a number, so it travels as a label on a
  // constant 1.
  families.push_back({"qvslave_build_info",
                      "The agent's version; always 1.",
                      "gauge",
                      {{{{"version", kAgentVersion}}, 1}}});
  {
    MutexLock lock(latency_mutex_);
    for (size_t i = 0; i < kLatencies; ++i) {
      MetricFamily family{kLatencyFamilies[i].name, kLatencyFamilies[i].help, "histogram", {}};
      // A latency without observations still gets all its lines, with zeros, so its series exist
      // from the start.
      latencies_[i].AppendSamples({}, family.samples);
      families.push_back(std::move(family));
    }
    MetricFamily calls{"qvslave_admin_call_seconds",
                       "Time of a call to the web server's admin interface, by call.",
                       "histogram",
                       {}};
    for (const auto& [call, histogram] : admin_calls_) {
      // One family holds the series of all calls, told apart by the "call" label, which precedes
      // "le" on the bucket lines. Before the first admin call the family has no samples.
      histogram.AppendSamples({{"call", call}}, calls.samples);
    }
    families.push_back(std::move(calls));
  }
  // The values from here on are atomics or constant, so they need no lock.
  families.push_back(Single("qvslave_last_reload_success_timestamp_seconds",
                            "Unix time of the last reload the web server took; 0: none yet.",
                            "gauge", last_reload_success_));
  families.push_back(Single("qvslave_last_commit_timestamp_seconds",
                            "Unix time of the last commit of a command; 0: none yet.", "gauge",
                            last_commit_));
  families.push_back(Single("process_start_time_seconds",
                            "Start time of the process since the Unix epoch in seconds.", "gauge",
                            started_));
}

}  // namespace qv
