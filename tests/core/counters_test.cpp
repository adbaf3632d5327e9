// The operators' counters and their text exposition.

#include "core/counters.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/version.h"

namespace qv {
namespace {

// Samples keep the order they are given in, here op 9 before 12. A sample without labels is
// written without braces, and a family without samples still gets its HELP and TYPE lines.
TEST(RenderMetricsTest, WritesHelpTypeAndSamplesExactly) {
  std::vector<MetricFamily> families = {
      {"a_total", "Things done.", "counter", {{{{"op", "9"}}, 3}, {{{"op", "12"}}, 1}}},
      {"b", "State.", "gauge", {{{}, -2}}},
      {"c_total", "None yet.", "counter", {}},
  };
  EXPECT_EQ(RenderMetrics(families),
            "# HELP a_total Things done.\n"
            "# TYPE a_total counter\n"
            "a_total{op=\"9\"} 3\n"
            "a_total{op=\"12\"} 1\n"
            "# HELP b State.\n"
            "# TYPE b gauge\n"
            "b -2\n"
            "# HELP c_total None yet.\n"
            "# TYPE c_total counter\n");
}

// In a label value the backslash, the quotation mark and the line feed are escaped. The first two
// would otherwise be read as part of the quoting, and a raw line feed would break the sample in
// two.
TEST(RenderMetricsTest, EscapesLabelValuesAndHelpTexts) {
  struct Case {
    std::string value;
    std::string rendered;
  };
  // The expected texts are raw strings, so their backslashes are literal. In the fifth case three
  // characters, a backslash, a quotation mark and a line feed, become six.
  const Case cases[] = {
      {"plain", R"(plain)"},       {R"(say "hi")", R"(say \"hi\")"},
      {R"(C:\dir)", R"(C:\\dir)"}, {"two\nlines", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)"},     {"", ""},
  };
  for (const Case& c : cases) {
    // The second label shows that the escaped value is closed properly and that the next label
    // follows after a comma.
    MetricFamily family{"x", "h", "counter", {{{{"name", c.value}, {"status", "200"}}, 1}}};
    EXPECT_EQ(RenderMetrics({family}),
              "# HELP x h\n# TYPE x counter\nx{name=\"" + c.rendered + "\",status=\"200\"} 1\n")
        << c.value;
  }
  // A help text keeps its quotation marks; backslash and line feed are escaped.
  MetricFamily help{"y", "a \"b\" \\ c\nd", "gauge", {}};
  EXPECT_EQ(RenderMetrics({help}), "# HELP y a \"b\" \\\\ c\\nd\n# TYPE y gauge\n");
}

// The sample lines of the family `name`.
std::string Lines(const Counters& counters, const std::string& name) {
  for (const MetricFamily& family : counters.Families()) {
    if (family.name != name) continue;
    std::string text = RenderMetrics({family});
    // The inner find locates the end of the HELP line, the outer one the end of the TYPE line; the
    // text after that is the samples. A family without samples gives an empty string.
    return text.substr(text.find('\n', text.find('\n') + 1) + 1);  // past HELP and TYPE
  }
  // This text matches no expected sample line, so a misspelt or dropped family fails the
  // comparison and shows its name.
  return "<no family " + name + ">";
}

// Both store samples are there from the start; a mended store is ok again
// and keeps its count and its last error.
TEST(CountersTest, TheStoreIsOkUntilACheckFindsItBroken) {
  Counters counters;
  EXPECT_EQ(Lines(counters, "qvslave_store_ok"), "qvslave_store_ok 1\n");
  EXPECT_EQ(Lines(counters, "qvslave_store_errors_total"), "qvslave_store_errors_total 0\n");
  EXPECT_TRUE(counters.Snap().store_ok);

  counters.CountStoreBroken("/x/etc/vhs.db: file is not a database", 100);
  counters.CountStoreBroken("/x/etc/vhs.db: disk I/O error", 110);
  EXPECT_EQ(Lines(counters, "qvslave_store_ok"), "qvslave_store_ok 0\n");
  EXPECT_EQ(Lines(counters, "qvslave_store_errors_total"), "qvslave_store_errors_total 2\n");
  Counters::Snapshot broken = counters.Snap();
  EXPECT_FALSE(broken.store_ok);
  EXPECT_EQ(broken.store.what, "/x/etc/vhs.db: disk I/O error");
  EXPECT_EQ(broken.store.at, 110);

  counters.SetStoreOk();
  EXPECT_EQ(Lines(counters, "qvslave_store_ok"), "qvslave_store_ok 1\n");
  EXPECT_EQ(Lines(counters, "qvslave_store_errors_total"), "qvslave_store_errors_total 2\n");
  EXPECT_EQ(counters.Snap().store.what, "/x/etc/vhs.db: disk I/O error");
}

// Successes and failures go to separate families, so one failed rebuild leaves
// qvslave_site_rebuilds_total at 0. The events are repeated a different number of times where that
// helps to expose a mix-up, such as one login against two failed ones.
TEST(CountersTest, EachEventMovesItsOwnSample) {
  Counters counters;
  counters.SetConnected(true);
  counters.CountLogin(true);
  counters.CountLogin(false);
  counters.CountLogin(false);
  // Op 12 is counted before op 9, yet 9 is expected first: the samples are ordered by number,
  // neither by arrival nor as text, which would put "12" first.
  counters.CountCommand(12, true);
  counters.CountCommand(9, true);
  counters.CountCommand(9, true);
  counters.CountCommand(9, false);
  counters.CountRollback();
  counters.SetPendingSites(4);
  counters.SetOwedReloads(2);
  counters.CountRebuild(false);
  counters.CountReload(true);
  counters.CountRefusedFile();
  // Calls are grouped by name and status together, so the two "200" results add up although an
  // "error" lies between them. The output is sorted by name, then by status.
  counters.CountRpc("clearcache", "200");
  counters.CountRpc("clearcache", "error");
  counters.CountRpc("clearcache", "200");
  counters.CountRpc("addtask", "10");
  // Both log kinds are expected in both upload families, with 0 where nothing happened. Commands
  // differ: op 12 has not failed and has no line among the failures.
  counters.CountUpload(LogKind::kDefence, false);
  counters.CountUpload(LogKind::kAccess, true);

  struct Case {
    std::string family;
    std::string lines;
  };
  const Case cases[] = {
      {"qvslave_master_connected", "qvslave_master_connected 1\n"},
      {"qvslave_logins_total", "qvslave_logins_total 1\n"},
      {"qvslave_login_failures_total", "qvslave_login_failures_total 2\n"},
      {"qvslave_commands_applied_total",
       "qvslave_commands_applied_total{op=\"9\"} 2\nqvslave_commands_applied_total{op=\"12\"} 1\n"},
      {"qvslave_commands_failed_total", "qvslave_commands_failed_total{op=\"9\"} 1\n"},
      {"qvslave_jobs_rolled_back_total", "qvslave_jobs_rolled_back_total 1\n"},
      {"qvslave_pending_sites", "qvslave_pending_sites 4\n"},
      {"qvslave_owed_reloads", "qvslave_owed_reloads 2\n"},
      {"qvslave_site_rebuilds_total", "qvslave_site_rebuilds_total 0\n"},
      {"qvslave_site_rebuild_failures_total", "qvslave_site_rebuild_failures_total 1\n"},
      {"qvslave_reloads_total", "qvslave_reloads_total 1\n"},
      {"qvslave_reload_failures_total", "qvslave_reload_failures_total 0\n"},
      {"qvslave_files_refused_total", "qvslave_files_refused_total 1\n"},
      {"qvslave_rpc_calls_total",
       "qvslave_rpc_calls_total{name=\"addtask\",status=\"10\"} 1\n"
       "qvslave_rpc_calls_total{name=\"clearcache\",status=\"200\"} 2\n"
       "qvslave_rpc_calls_total{name=\"clearcache\",status=\"error\"} 1\n"},
      {"qvslave_log_uploads_total",
       "qvslave_log_uploads_total{kind=\"access\"} 1\nqvslave_log_uploads_total{kind=\"defence\"} "
       "0\n"},
      {"qvslave_log_upload_failures_total",
       "qvslave_log_upload_failures_total{kind=\"access\"} 0\n"
       "qvslave_log_upload_failures_total{kind=\"defence\"} 1\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Lines(counters, c.family), c.lines) << c.family;

  // These two are gauges: a new value replaces the old one, and going back to 0 keeps the line.
  counters.SetConnected(false);
  counters.SetPendingSites(0);
  EXPECT_EQ(Lines(counters, "qvslave_master_connected"), "qvslave_master_connected 0\n");
  EXPECT_EQ(Lines(counters, "qvslave_pending_sites"), "qvslave_pending_sites 0\n");
}

// The command the master keeps sending again because it fails: named until
// a numbered command is applied; unnumbered commands do not count.
TEST(CountersTest, TheCommandThatKeepsFailing) {
  struct Step {
    uint16_t op;
    int64_t seq;
    bool applied;
    int64_t now;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t seq, op, times, since;
  };
  const Case cases[] = {
      {"none", {}, 0, 0, 0, 0},
      {"one failure", {{9, 5, false, 100}}, 5, 9, 1, 100},
      {"three in a row",
       {{9, 5, false, 100}, {9, 5, false, 130}, {9, 5, false, 160}},
       5,
       9,
       3,
       100},
      {"another command fails", {{9, 5, false, 100}, {12, 6, false, 130}}, 6, 12, 1, 130},
      {"applied at last", {{9, 5, false, 100}, {9, 5, true, 130}}, 0, 0, 0, 0},
      {"an unnumbered command",
       {{9, 5, false, 100}, {22, 0, true, 110}, {17, 0, false, 120}},
       5,
       9,
       1,
       100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counters counters;
    for (const Step& step : c.steps)
      counters.CountCommand(step.op, step.applied, step.seq, step.now);
    EXPECT_EQ(Lines(counters, "qvslave_failing_command_seq"),
              fmt::format("qvslave_failing_command_seq {}\n", c.seq));
    EXPECT_EQ(Lines(counters, "qvslave_failing_command_op"),
              fmt::format("qvslave_failing_command_op {}\n", c.op));
    EXPECT_EQ(Lines(counters, "qvslave_failing_command_failures"),
              fmt::format("qvslave_failing_command_failures {}\n", c.times));
    EXPECT_EQ(Lines(counters, "qvslave_failing_command_since_seconds"),
              fmt::format("qvslave_failing_command_since_seconds {}\n", c.since));
  }
}

// Cumulative buckets: an observation on a bound counts in it, one above the
// last bound only in "+Inf"; the sum is the observations' total.
TEST(HistogramTest, ObservationsBecomeCumulativeBucketLines) {
  static constexpr double kBounds[] = {0.25, 0.5, 1};
  struct Case {
    const char* name;
    std::vector<double> observations;
    std::string lines;
  };
  const Case cases[] = {
      {"none",
       {},
       "h_bucket{le=\"0.25\"} 0\nh_bucket{le=\"0.5\"} 0\nh_bucket{le=\"1\"} 0\n"
       "h_bucket{le=\"+Inf\"} 0\nh_sum 0\nh_count 0\n"},
      {"on a bound",
       {0.5},
       "h_bucket{le=\"0.25\"} 0\nh_bucket{le=\"0.5\"} 1\nh_bucket{le=\"1\"} 1\n"
       "h_bucket{le=\"+Inf\"} 1\nh_sum 0.5\nh_count 1\n"},
      {"above the last bound",
       {4},
       "h_bucket{le=\"0.25\"} 0\nh_bucket{le=\"0.5\"} 0\nh_bucket{le=\"1\"} 0\n"
       "h_bucket{le=\"+Inf\"} 1\nh_sum 4\nh_count 1\n"},
      {"spread",
       {0.125, 0.25, 0.375, 4, 0},
       "h_bucket{le=\"0.25\"} 3\nh_bucket{le=\"0.5\"} 4\nh_bucket{le=\"1\"} 4\n"
       "h_bucket{le=\"+Inf\"} 5\nh_sum 4.75\nh_count 5\n"},
  };
  for (const Case& c : cases) {
    Histogram histogram(kBounds);
    for (double seconds : c.observations) histogram.Observe(seconds);
    MetricFamily family{"h", "x", "histogram", {}};
    histogram.AppendSamples({}, family.samples);
    EXPECT_EQ(RenderMetrics({family}), "# HELP h x\n# TYPE h histogram\n" + c.lines) << c.name;
  }
}

// The caller's labels come first and "le" last. The sum and count lines carry the caller's labels
// without a bound, as they don't belong to one bucket.
TEST(HistogramTest, LabelsComeBeforeTheBound) {
  static constexpr double kBounds[] = {1};
  Histogram histogram(kBounds);
  histogram.Observe(0.5);
  MetricFamily family{"h", "x", "histogram", {}};
  histogram.AppendSamples({{"call", "info"}}, family.samples);
  EXPECT_EQ(RenderMetrics({family}),
            "# HELP h x\n# TYPE h histogram\n"
            "h_bucket{call=\"info\",le=\"1\"} 1\n"
            "h_bucket{call=\"info\",le=\"+Inf\"} 1\n"
            "h_sum{call=\"info\"} 0.5\n"
            "h_count{call=\"info\"} 1\n");
}

// Each measure lands in its own family; admin calls by their name only.
TEST(CountersTest, LatenciesBuildInfoAndLastSuccesses) {
  Counters counters;
  counters.Observe(Latency::kApply, 0.00390625);
  counters.Observe(Latency::kApply, 7);
  counters.Observe(Latency::kReload, 0.02);
  counters.ObserveAdminCall("reload_vh", 0.002);
  counters.ObserveAdminCall("info", 30);
  counters.ObserveAdminCall("reload_vh", 0.004);
  counters.SetLastCommit(1765000000);
  counters.SetLastReloadSuccess(1765000042);

  // A family's "_count" line, or its "+Inf" bucket with `labels`.
  auto line = [&counters](const std::string& family, const std::string& suffix) {
    std::string lines = Lines(counters, family);
    size_t at = lines.find(family + suffix);
    return at == std::string::npos ? "<none>" : lines.substr(at, lines.find('\n', at) - at);
  };
  struct Case {
    std::string family, suffix, line;
  };
  const Case cases[] = {
      {"qvslave_command_apply_seconds", "_count", "qvslave_command_apply_seconds_count 2"},
      {"qvslave_command_apply_seconds", "_bucket{le=\"0.005\"}",
       "qvslave_command_apply_seconds_bucket{le=\"0.005\"} 1"},
      {"qvslave_command_apply_seconds", "_bucket{le=\"+Inf\"}",
       "qvslave_command_apply_seconds_bucket{le=\"+Inf\"} 2"},
      {"qvslave_command_apply_seconds", "_sum", "qvslave_command_apply_seconds_sum 7.00390625"},
      {"qvslave_reload_seconds", "_count", "qvslave_reload_seconds_count 1"},
      {"qvslave_flush_seconds", "_count", "qvslave_flush_seconds_count 0"},
      {"qvslave_site_build_seconds", "_count", "qvslave_site_build_seconds_count 0"},
      {"qvslave_admin_call_seconds", "_count{call=\"info\"}",
       "qvslave_admin_call_seconds_count{call=\"info\"} 1"},
      {"qvslave_admin_call_seconds", "_bucket{call=\"info\",le=\"10\"}",
       "qvslave_admin_call_seconds_bucket{call=\"info\",le=\"10\"} 0"},
      {"qvslave_admin_call_seconds", "_count{call=\"reload_vh\"}",
       "qvslave_admin_call_seconds_count{call=\"reload_vh\"} 2"},
      {"qvslave_admin_call_seconds", "_bucket{call=\"reload_vh\",le=\"0.0025\"}",
       "qvslave_admin_call_seconds_bucket{call=\"reload_vh\",le=\"0.0025\"} 1"},
      {"qvslave_build_info", "{",
       "qvslave_build_info{version=\"" + std::string(kAgentVersion) + "\"} 1"},
      {"qvslave_last_commit_timestamp_seconds", " ",
       "qvslave_last_commit_timestamp_seconds 1765000000"},
      {"qvslave_last_reload_success_timestamp_seconds", " ",
       "qvslave_last_reload_success_timestamp_seconds 1765000042"},
  };
  for (const Case& c : cases) EXPECT_EQ(line(c.family, c.suffix), c.line) << c.family << c.suffix;
}

// The last failure of each kind keeps its label and time until a later
// failure of that kind replaces it; a success does not clear it.
TEST(CountersTest, TheLastFailureOfEachKind) {
  Counters counters;
  // Three kinds of step follow: a numbered failure, a success of the same command, and a failure
  // without a number. The last one replaces the first as the latest failure, although it doesn't
  // count as a command that keeps failing.
  counters.CountCommand(9, false, 5, 100);
  counters.CountCommand(9, true, 5, 110);
  counters.CountCommand(17, false, 0, 120);
  counters.CountCommand(12, true, 6, 125);
  // The failure at 130 must survive the successful reload of another site at 140.
  counters.CountReload(false, 130, "a.example");
  counters.CountReload(true, 140, "b.example");
  counters.CountUpload(LogKind::kDefence, false, 150);
  counters.CountUpload(LogKind::kAccess, true, 160);
  counters.CountRefusedFile(170, "c.example");
  // An empty site name is reported as "(unnamed site)", so the entry still has a readable label.
  counters.CountRefusedFile(180, "");
  const Counters::Snapshot snap = counters.Snap();

  struct Case {
    const char* kind;
    // A reference into the snapshot, which therefore has to outlive the table.
    const Counters::LastFailure& last;
    std::string what;
    int64_t at;
  };
  // Uploads are indexed by kind, access at 0 and defence at 1. The access log was uploaded without
  // a failure, so its entry keeps an empty label and time 0.
  const Case cases[] = {
      {"command", snap.command, "op 17", 120},
      {"reload", snap.reload, "a.example", 130},
      {"access upload", snap.upload[0], "", 0},
      {"defence upload", snap.upload[1], "defence log", 150},
      {"refused file", snap.refused_file, "(unnamed site)", 180},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.last.what, c.what) << c.kind;
    EXPECT_EQ(c.last.at, c.at) << c.kind;
  }
  EXPECT_EQ(snap.failing.times, 0);  // seq 6 was applied after seq 5 failed

  // The same command fails twice, which separates the two times: the last failure moves on to 200,
  // while `since` stays at 190, when the series began.
  counters.CountCommand(12, false, 7, 190);
  counters.CountCommand(12, false, 7, 200);
  // The first snapshot is a separate object that doesn't follow later events, so a new one is
  // taken.
  const Counters::Snapshot later = counters.Snap();
  // A numbered command is labelled with its seq as well; the unnumbered one above was just "op
  // 17".
  EXPECT_EQ(later.command.what, "op 12 seq 7");
  EXPECT_EQ(later.command.at, 200);
  EXPECT_EQ(later.failing.op, 12);
  EXPECT_EQ(later.failing.seq, 7);
  EXPECT_EQ(later.failing.times, 2);
  EXPECT_EQ(later.failing.since, 190);
}

// What the status page judges by: since when the link and the owed work
// are what they are, the last successes, the admin call, and every error
// text with its secrets redacted.
TEST(CountersTest, TheStatusPagesTimesAndErrors) {
  Counters counters;
  counters.CountLogin(false, 90, "connect websock failed error [GET /?skey=s3cr3t refused]");
  counters.SetConnected(true, 100);
  counters.SetConnected(true, 150);  // no change
  counters.SetOwedReloads(2, 110);
  counters.SetOwedReloads(1, 120);
  counters.SetPendingSites(3, 115);
  counters.SetPendingSites(0, 125);
  counters.CountRebuild(true, 130);
  counters.CountRebuild(false, 140);
  counters.CountUpload(LogKind::kAccess, true, 135);
  counters.CountUpload(LogKind::kAccess, false, 145, "upload ?passwd=pw1 refused");
  counters.CountAdminCall("reload_vh", 150, "code[500]!=200");
  counters.CountAdminCall("info", 160, "");
  counters.CountCommand(9, false, 5, 170, "bad record");
  Counters::Snapshot snap = counters.Snap();
  EXPECT_EQ(snap.link_since, 100);
  EXPECT_EQ(snap.owed_since, 110);
  EXPECT_EQ(snap.pending_since, 0);
  EXPECT_EQ(snap.last_rebuild, 130);
  EXPECT_EQ(snap.last_upload[0], 135);
  EXPECT_EQ(snap.upload[0].error, "upload ?passwd=****** refused");
  EXPECT_EQ(snap.login.what, "login");
  EXPECT_EQ(snap.login.at, 90);
  EXPECT_EQ(snap.login.error, "connect websock failed error [GET /?skey=****** refused]");
  EXPECT_EQ(snap.admin.call, "info");
  EXPECT_EQ(snap.admin.error, "");
  EXPECT_EQ(snap.admin_failure.what, "reload_vh");
  EXPECT_EQ(snap.admin_failure.error, "code[500]!=200");
  EXPECT_EQ(snap.command.error, "bad record");

  counters.SetConnected(false, 200);
  counters.SetOwedReloads(0, 210);
  snap = counters.Snap();
  EXPECT_EQ(snap.link_since, 200);
  EXPECT_EQ(snap.owed_since, 0);
}

// Declared ops have both command samples at 0 before their first command,
// so that a rate sees the first failure; the process's start is there too.
TEST(CountersTest, DeclaredOpsAndTheStartArePresentFromTheStart) {
  Counters counters;
  counters.DeclareOps({6, 9});
  counters.CountCommand(9, true);
  EXPECT_EQ(
      Lines(counters, "qvslave_commands_failed_total"),
      "qvslave_commands_failed_total{op=\"6\"} 0\nqvslave_commands_failed_total{op=\"9\"} 0\n");
  EXPECT_EQ(
      Lines(counters, "qvslave_commands_applied_total"),
      "qvslave_commands_applied_total{op=\"6\"} 0\nqvslave_commands_applied_total{op=\"9\"} 1\n");
  const std::string start = Lines(counters, "process_start_time_seconds");
  ASSERT_EQ(start.rfind("process_start_time_seconds ", 0), 0u) << start;
  int64_t seconds = std::stoll(start.substr(start.find(' ') + 1));
  EXPECT_LE(std::abs(seconds - static_cast<int64_t>(std::time(nullptr))), 5);
}

}  // namespace
}  // namespace qv
