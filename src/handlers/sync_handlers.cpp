#include "handlers/sync_handlers.h"

#include <charconv>

#include "engine/engine.h"
#include "store/node_tables.h"
#include "util/log.h"
#include "util/strings.h"
#include "webadmin/torvel.h"

namespace qv {
namespace {

constexpr int kRestartStatus = 99;
constexpr int64_t kFlowDumpDomains = 4;

// A signed decimal number, or 0.
int64_t Number(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be a number: "12" gives 12, while "12k", an empty text or a value too
  // large for 64 bits gives 0.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// The web server learns of blacklist changes through a client without the
// stored credentials; the change stands whatever it answers.
void ReportBlackList(const Node& node, const std::string& text) {
  (void)Torvel(node).Reportip(text);
}

}  // namespace

Status FullSyncStart(Job& job) {
  Printf("full sync start....\n");
  Result<Db*> db = job.GetDb();
  if (!db.ok()) return db.status();
  return EmptyAllData(**db);
}

Status FullSyncContinue(Job&) { return {}; }

Status IncdbSyncEnd(Job& job, const NodeBuilder& builder) { return builder.ScheduleBatchEnd(job); }

Status FullSyncEnd(Job& job, const NodeBuilder& builder) {
  return builder.ScheduleFullSyncEnd(job);
}

Status ResetNode(Job& job, const msg::ResetNode&) {
  Result<Db*> db = job.GetDb();
  if (!db.ok()) return db.status();
  Status status = Reset(**db, job.node().settings);
  if (!status.ok()) return status;
  job.Eng.AssertJobsHeld();
  if (!job.Eng.CloseDb(true).ok()) return Status::Error("commit failed");
  ExitProcess(kRestartStatus, "reset node");
}

Status AddBlackList(Job& job, const msg::AddBlackList& m) {
  Result<Db*> db = job.GetDb();
  if (!db.ok()) return db.status();
  Status status = black_list::Add(**db, m.ip, m.flags);
  if (!status.ok()) return status;
  ReportBlackList(job.node(), (m.flags != 0 ? "3" : "2") + m.ip);
  return {};
}

Status DelBlackList(Job& job, const msg::DelBlackList& m) {
  Result<Db*> db = job.GetDb();
  if (!db.ok()) return db.status();
  Status status = black_list::Delete(**db, m.ip);
  if (!status.ok()) return status;
  ReportBlackList(job.node(), "4" + m.ip);
  return {};
}

Status ReportProcess(Job& job, const msg::Report& m) {
  Status status = newTorvel(job.node()).Reportip(m.ips);
  if (!status.ok()) {
    Printf("report ips [%s] error [%s]\n", m.ips, status.message());
    return status;
  }
  Printf("report ips [%s] success\n", m.ips);
  return {};
}

Status LogDrill(Job&, const msg::LogDrill&, const SendDrillNow& send_now) {
  Printf("log drill request taken\n");
  if (!send_now()) Printf("log drill already sending\n");
  return {};
}

TrafficReport::TrafficReport(std::function<int64_t()> now) : now_(std::move(now)) {}

Status TrafficReport::LogProcess(Job& job) {
  Printf("slave trying to log\n");
  int64_t previous = last_report_time_;
  last_report_time_ = now_();
  Result<std::string> dump = newTorvel(job.node()).DumpFlow(kFlowDumpDomains);
  if (!dump.ok()) return dump.status();
  if (dump->empty()) return {};
  std::string body = json::Encode(ParseFlowDump(*dump));
  int64_t elapsed = previous == 0 ? 0 : last_report_time_ - previous;
  return job.WriteMsg(wire::Package{msg::BridgeLog::kOp, elapsed, std::move(body)});
}

msg::BridgeLog ParseFlowDump(const std::string& dump) {
  msg::BridgeLog report;
  for (const std::string& line : Split(dump, "\n")) {
    std::vector<std::string> fields = Split(line, "\t");
    // A line needs the domain and at least two counters; shorter ones, empty lines included, add
    // no entry.
    if (fields.size() < 3) continue;
    msg::DomainLog& log = report.logs[fields[0]];
    log.domain = fields[0];
    // The pointers follow the column order of the dump, where eu comes before u. Missing trailing
    // columns leave their counters as they were, and columns after the sixth are ignored.
    int64_t* targets[] = {&log.flow, &log.cache, &log.post, &log.eu, &log.u, &log.rq};
    for (size_t i = 1; i < fields.size() && i <= std::size(targets); ++i) {
      *targets[i - 1] = Number(fields[i]);
    }
  }
  return report;
}

}  // namespace qv
