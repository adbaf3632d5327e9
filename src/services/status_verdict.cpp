/*
 * Turns one counters snapshot and two times into a health verdict with reasons in words. Judge
 * packs its arguments into a Moment and runs it through the rules in kRules; each returns an empty
 * string when it does not hold, or else a sentence for the page. The worst health among the rules
 * that hold becomes the verdict, and the reasons keep the table's order. Nothing here reads a
 * clock or keeps state between calls, so the same input gives the same verdict.
 */
#include "services/status_verdict.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <utility>

namespace qv {
namespace {

// Holds the snapshot by reference, so it must not outlive the one passed to Judge.
struct Moment {
  const Counters::Snapshot& c;
  int64_t started;
  int64_t now;
};

// " (error)" when there is one.
std::string Because(const std::string& error) { return error.empty() ? "" : " (" + error + ")"; }

std::string StoreBroken(const Moment& m) {
  if (m.c.store_ok) return "";
  return "the store is broken: " + m.c.store.what;
}

// The master sends it again after every login: one failure already holds
// back every later change.
std::string CommandFailing(const Moment& m) {
  const Counters::Failing& f = m.c.failing;
  if (f.times == 0) return "";
  std::string label = fmt::format("op {} seq {}", f.op, f.seq);
  // The last command error is quoted only when it belongs to this very op and seq; otherwise
  // another command's error would be shown as the cause.
  return fmt::format("command {} keeps failing: {} {} in a row since {}{}", label, f.times,
                     f.times == 1 ? "time" : "times", UtcText(f.since),
                     m.c.command.what == label ? Because(m.c.command.error) : "");
}

// Since the last disconnect, or since the start when there was no login.
std::string MasterUnreachable(const Moment& m) {
  if (m.c.connected) return "";
  // A link_since of 0 falls back to the start time: started at 1000 and never connected, the rule
  // is quiet at 1299 and at 1300 reports "5m 0s".
  int64_t since = m.c.link_since ? m.c.link_since : m.started;
  if (m.now - since < kMasterUnreachableLimit) return "";
  // A login error from before this outage is left out, as it does not explain it.
  return fmt::format("no connection to the master for {}{}", SpanText(m.now - since),
                     m.c.login.at >= since ? Because(m.c.login.error) : "");
}

std::string ReloadsOwed(const Moment& m) {
  if (m.c.owed_reloads == 0 || m.c.owed_since == 0) return "";
  if (m.now - m.c.owed_since <= kReloadsOwedLimit) return "";
  std::string last = m.c.reload.at >= m.c.owed_since
                         ? Because("last failure: " + m.c.reload.what +
                                   (m.c.reload.error.empty() ? "" : ": " + m.c.reload.error))
                         : "";
  return fmt::format("{} web server {} owed for {}{}", m.c.owed_reloads,
                     m.c.owed_reloads == 1 ? "reload" : "reloads", SpanText(m.now - m.c.owed_since),
                     last);
}

// Sites wait a flush interval or a short delay by design; pending for a
// minute with no rebuild succeeding in that minute is work standing still.
std::string RebuildsStuck(const Moment& m) {
  if (m.c.pending_sites == 0 || m.c.pending_since == 0) return "";
  if (m.now - m.c.pending_since <= kRebuildsPendingLimit) return "";
  // Progress clears the rule even with old work waiting: pending for 100 s with a rebuild 30 s ago
  // gives no reason.
  if (m.now - m.c.last_rebuild <= kRebuildsPendingLimit) return "";
  return fmt::format("{} site {} pending for {} and no rebuild succeeded in the last {}",
                     m.c.pending_sites, m.c.pending_sites == 1 ? "rebuild" : "rebuilds",
                     SpanText(m.now - m.c.pending_since), SpanText(kRebuildsPendingLimit));
}

// The last upload of a kind failed.
std::string UploadsFailing(const Moment& m) {
  std::string out;
  for (size_t kind = 0; kind < m.c.upload.size(); ++kind) {
    const Counters::LastFailure& failure = m.c.upload[kind];
    // A success in the same second as the failure counts as the later one.
    if (failure.what.empty() || failure.at <= m.c.last_upload[kind]) continue;
    if (!out.empty()) out += "; ";
    out += fmt::format("{} uploads fail since {}{}", failure.what, UtcText(failure.at),
                       Because(failure.error));
  }
  return out;
}

// Only age ends this reason: it shows up to 599 s after the refusal and is gone at 600.
std::string FileRefused(const Moment& m) {
  const Counters::LastFailure& refused = m.c.refused_file;
  if (refused.what.empty() || m.now - refused.at >= kRefusedFileWindow) return "";
  return fmt::format("a file of site {} was refused {} ago{}", refused.what,
                     SpanText(m.now - refused.at), Because(refused.error));
}

struct Rule {
  Health health;
  std::string (*reason)(const Moment&);  // "" when the rule does not hold
};

// The worst first.
constexpr Rule kRules[] = {
    {Health::kFailing, StoreBroken},       {Health::kFailing, CommandFailing},
    {Health::kFailing, MasterUnreachable}, {Health::kDegraded, ReloadsOwed},
    {Health::kDegraded, RebuildsStuck},    {Health::kDegraded, UploadsFailing},
    {Health::kDegraded, FileRefused},
};

}  // namespace

std::string_view HealthName(Health health) {
  switch (health) {
    case Health::kHealthy:
      return "healthy";
    case Health::kDegraded:
      return "degraded";
    case Health::kFailing:
      return "failing";
  }
  return "failing";
}

Verdict Judge(const Counters::Snapshot& counters, int64_t started, int64_t now) {
  const Moment moment{counters, started, now};
  Verdict verdict;
  for (const Rule& rule : kRules) {
    std::string reason = rule.reason(moment);
    if (reason.empty()) continue;
    // std::max relies on Health being declared from best to worst.
    verdict.health = std::max(verdict.health, rule.health);
    verdict.reasons.push_back(std::move(reason));
  }
  return verdict;
}

std::string SpanText(int64_t seconds) {
  seconds = std::max<int64_t>(seconds, 0);
  const std::pair<int64_t, char> units[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}};
  std::string out;
  for (const auto& [size, unit] : units) {
    // Once a larger unit is written, smaller ones follow even at zero: 3605 skips days, gives "1h
    // ", then "0m ", and ends as "1h 0m 5s".
    if (seconds >= size || !out.empty()) out += fmt::format("{}{} ", seconds / size, unit);
    seconds %= size;
  }
  return out + fmt::format("{}s", seconds);
}

std::string UtcText(int64_t seconds) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(static_cast<std::time_t>(seconds)));
}

}  // namespace qv
