#include "core/counters.h"

#include <fmt/format.h>

#include <string_view>

namespace qv {
namespace {

// Label values escape backslash, quotation mark and line feed; help texts
// only backslash and line feed.
std::string Escape(std::string_view text, bool quote) {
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

std::string SampleLine(const std::string& name, const MetricSample& sample) {
  std::string line = name;
  if (!sample.labels.empty()) {
    line += '{';
    for (size_t i = 0; i < sample.labels.size(); ++i) {
      if (i > 0) line += ',';
      line +=
          fmt::format("{}=\"{}\"", sample.labels[i].first, Escape(sample.labels[i].second, true));
    }
    line += '}';
  }
  return fmt::format("{} {}\n", line, sample.value);
}

MetricFamily Single(std::string name, std::string help, std::string type, int64_t value) {
  return {std::move(name), std::move(help), std::move(type), {{{}, value}}};
}

MetricFamily ByOp(std::string name, std::string help, const std::map<uint16_t, int64_t>& counts) {
  MetricFamily family{std::move(name), std::move(help), "counter", {}};
  for (const auto& [op, count] : counts) {
    family.samples.push_back({{{"op", std::to_string(op)}}, count});
  }
  return family;
}

MetricFamily ByKind(std::string name, std::string help,
                    const std::array<std::atomic<int64_t>, 2>& counts) {
  return {std::move(name),
          std::move(help),
          "counter",
          {{{{"kind", "access"}}, counts[0].load()}, {{{"kind", "defence"}}, counts[1].load()}}};
}

// A failure's label is never empty: empty means none.
std::string SiteLabel(const std::string& site) { return site.empty() ? "(unnamed site)" : site; }

}  // namespace

std::string RenderMetrics(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& family : families) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", family.name, Escape(family.help, false),
                       family.name, family.type);
    for (const MetricSample& sample : family.samples) out += SampleLine(family.name, sample);
  }
  return out;
}

void Counters::CountCommand(uint16_t op, bool applied, int64_t seq, int64_t now) {
  MutexLock lock(mutex_);
  ++(applied ? applied_ : failed_)[op];
  if (!applied) {
    last_command_ = {seq ? fmt::format("op {} seq {}", op, seq) : fmt::format("op {}", op), now};
  }
  if (seq == 0) return;
  if (applied) {
    failing_ = {};  // the stream has moved on
    return;
  }
  if (failing_.times == 0 || failing_.op != op || failing_.seq != seq) failing_ = {op, seq, 0, now};
  ++failing_.times;
}

void Counters::CountRpc(const std::string& name, const std::string& status) {
  MutexLock lock(mutex_);
  ++rpc_[{name, status}];
}

void Counters::CountUpload(LogKind kind, bool ok, int64_t now) {
  size_t index = kind == LogKind::kAccess ? 0 : 1;
  ++(ok ? uploads_ : upload_failures_)[index];
  if (ok) return;
  MutexLock lock(mutex_);
  last_upload_[index] = {kind == LogKind::kAccess ? "access log" : "defence log", now};
}

void Counters::CountReload(bool ok, int64_t now, const std::string& site) {
  ++(ok ? reloads_ : reload_failures_);
  if (ok) return;
  MutexLock lock(mutex_);
  last_reload_ = {SiteLabel(site), now};
}

void Counters::CountRefusedFile(int64_t now, const std::string& site) {
  ++refused_files_;
  MutexLock lock(mutex_);
  last_refused_file_ = {SiteLabel(site), now};
}

Counters::Snapshot Counters::Snap() const {
  MutexLock lock(mutex_);
  return {connected_ != 0, pending_sites_, owed_reloads_,      last_command_,
          last_reload_,    last_upload_,   last_refused_file_, failing_};
}

std::vector<MetricFamily> Counters::Families() const {
  std::vector<MetricFamily> families = {
      Single("qvslave_master_connected", "1 while the agent is logged in to the master.", "gauge",
             connected_),
      Single("qvslave_logins_total", "Completed logins to the master.", "counter", logins_),
      Single("qvslave_login_failures_total", "Connection or login attempts that failed.", "counter",
             login_failures_),
  };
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
    families.push_back(Single("qvslave_failing_command_seq",
                             "Seq of the command that failed the last times it came; 0: none.",
                             "gauge", failing_.seq));
    families.push_back(Single("qvslave_failing_command_op",
                             "Op of the command that keeps failing; 0: none.", "gauge",
                             failing_.op));
    families.push_back(Single("qvslave_failing_command_failures",
                             "Times in a row the command that keeps failing failed.",
                             "gauge", failing_.times));
    families.push_back(Single("qvslave_failing_command_since_seconds",
                             "Unix time of the first of those failures; 0: none.",
                             "gauge", failing_.since));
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
  return families;
}

}  // namespace qv
