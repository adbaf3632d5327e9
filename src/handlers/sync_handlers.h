#pragma once
// Handlers of the commands that are not about one site: the synchronisation
// markers, reset, blacklist, address reports, the traffic report and the
// defence-log request.

#include <cstdint>
#include <functional>

#include "engine/job.h"
#include "handlers/node_rebuild.h"
#include "master/records.h"

namespace qv {

// Op 100: empties the store for the synchronisation that follows.
Status FullSyncStart(Job& job);
// Op 101: only the engine's bookkeeping.
Status FullSyncContinue(Job& job);
// Op 104: the end of a batch; rebuilds the node when a router changed in it.
Status IncdbSyncEnd(Job& job, const NodeBuilder& builder);
// Op 102: the rebuild of the whole node once the job is committed.
Status FullSyncEnd(Job& job, const NodeBuilder& builder);

// Op 30: the node back to a fresh installation, committed, then exit 99.
Status ResetNode(Job& job, const msg::ResetNode& m);
Status AddBlackList(Job& job, const msg::AddBlackList& m);
Status DelBlackList(Job& job, const msg::DelBlackList& m);
// Op 60: hands the master's address list to the web server.
Status ReportProcess(Job& job, const msg::Report& m);
// Starts one defence-log sending cycle without waiting for it; false when
// one is running already (then nothing more starts).
using SendDrillNow = std::function<bool()>;
// Op 61: starts the defence-log sender and succeeds at once.
Status LogDrill(Job& job, const msg::LogDrill& m, const SendDrillNow& send_now);

// Op 20: the web server's per-domain traffic counters, sent to the master
// as op 21 with the seconds since the previous report as sequence.
class TrafficReport {
 public:
  // Seconds since the epoch; tests give their own clock.
  explicit TrafficReport(std::function<int64_t()> now);
  Status LogProcess(Job& job);

 private:
  std::function<int64_t()> now_;
  int64_t last_report_time_ = 0;  // engine thread only
};

// The traffic counters of a flow dump: one line per domain, tab-separated
// fields (domain, flow, cache, post, eu, u, rq); a later line of the same
// domain replaces the earlier one.
msg::BridgeLog ParseFlowDump(const std::string& dump);

}  // namespace qv
