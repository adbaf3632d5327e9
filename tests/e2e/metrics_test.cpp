// The operators' "/metrics" end to end: the real agent applies master-sim's
// commands and calls, and its loopback endpoint then shows them counted and
// timed, without a key, a password or a site's name in the text, in a text
// that promtool finds no fault in.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "agent_process.h"
#include "child_process.h"
#include "core/version.h"
#include "e2e_node.h"
#include "master_sim.h"
#include "scenario_steps.h"
#include "util/http.h"

namespace qv {
namespace {

using std::chrono::milliseconds;

// Each test picks a free loopback port, stores it as the agent's listen address and only then
// calls Connect, which takes master-sim's script. The test then scrapes the endpoint again and
// again until the wanted samples appear, since the agent works on its own time. The text of the
// last scrape is kept outside the polling lambda, and the later checks, from absent secrets to
// promtool, all judge that one text.
constexpr char kSkey[] = "metrics-node-key-5e1f";
constexpr milliseconds kWait{20000};

class MetricsTest : public ::testing::Test, protected test::E2eNode {
 protected:
  MetricsTest() : E2eNode(kSkey) {}
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Provision()); }

  std::string Scrape(int port) {
    Result<myutils::Result> reply = myutils::HttpRequest().SetLimits(1, 5).Get(
        fmt::format("http://127.0.0.1:{}/metrics", port));
    // A failed request gives an empty text, in which no sample is found, so the polling loops
    // simply try again while the endpoint is not up yet.
    return reply.ok() ? reply->Body : "";
  }
};

// The value of the line of `sample` (name and labels) in `text`.
std::optional<double> Value(const std::string& text, const std::string& sample) {
  // The newline before and the space after make the match exact: "qvslave_flush_seconds" does not
  // match "qvslave_flush_seconds_count", nor a "# TYPE" line that mentions it. A sample on the
  // very first line of the text would not be found.
  size_t at = text.find("\n" + sample + " ");
  if (at == std::string::npos) return std::nullopt;
  // The 2 skips the newline and the space around the name, and strtod stops at the end of the
  // line.
  return std::strtod(text.c_str() + at + sample.size() + 2, nullptr);
}

TEST_F(MetricsTest, CommandsAndCallsAreCountedWithoutSecretsOrSiteNames) {
  const int port = test::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  loopback_listen_ = fmt::format("127.0.0.1:{}", port);
  Connect(test::JoinSteps({
      {test::SendStep(6, 1, {{"name", "secret-site.example"}, {"status", 1}}),
       test::SendStep(9, 2,
                      {{"vhost", "secret-site.example"},
                       {"id", 1},
                       {"domain", "www.secret-site.example"},
                       {"host", "198.51.100.23:80"}}),
       test::SendStep(6, 3, {{"name", "other-site.example"}, {"status", 1}})},
      test::CallSteps(10, "hello"),
      test::CallSteps(11, "no_such_call"),
  }));
  // The newline at both ends pins the whole line, so that a value of 1 does not match 10. Op 6 is
  // sent twice (seq 1 and 3) and op 9 once; qvslave_sync_seq stands one past the last seq sent, 3
  // + 1 = 4.
  const std::string wanted[] = {
      "\nqvslave_master_connected 1\n",
      "\nqvslave_logins_total 1\n",
      "\nqvslave_sync_seq 4\n",
      "\nqvslave_full_sync_seq 0\n",
      "\nqvslave_commands_applied_total{op=\"6\"} 2\n",
      "\nqvslave_commands_applied_total{op=\"9\"} 1\n",
      "\nqvslave_rpc_calls_total{name=\"hello\",status=\"10\"} 1\n",
      "\nqvslave_rpc_calls_total{name=\"no_such_call\",status=\"400\"} 1\n",
  };
  std::string text;
  bool all = test::WaitUntil(
      [&] {
        text = Scrape(port);
        for (const std::string& line : wanted) {
          if (text.find(line) == std::string::npos) return false;
        }
        return true;
      },
      kWait);
  ASSERT_TRUE(all) << text << "\n" << agent_->OutTail();

  const std::map<std::string, std::string> settings = node_.Settings();
  const std::string absent[] = {kSkey, settings.at("torvel_passwd"), "secret-site", "other-site",
                                "198.51.100.23"};
  for (const std::string& secret : absent) {
    // An empty string is found in every text, so an unset password would be reported below as a
    // leak; this stops first with the real reason.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

// Before any command: every counter family has its samples at 0 (but the
// remote calls, whose status values are open), so that a rate sees the
// first event; the process's start time is this run's.
TEST_F(MetricsTest, EveryCounterHasItsSamplesFromTheStart) {
  const int port = test::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  loopback_listen_ = fmt::format("127.0.0.1:{}", port);
  const double before = static_cast<double>(std::time(nullptr));
  // No command is sent: the script only sleeps, for 60 s against a wait of at most 20 s, so that
  // the connection is still up when the samples are read.
  Connect({R"({"sleep_ms":60000})"});
  std::string text;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        text = Scrape(port);
        return text.find("\nqvslave_master_connected 1\n") != std::string::npos;
      },
      kWait))
      << text << "\n"
      << agent_->OutTail();
  const std::string family = "# TYPE ";
  // Walks the TYPE lines. From "# TYPE qvslave_logins_total counter" the loop gets the line
  // "qvslave_logins_total counter" and the name "qvslave_logins_total".
  for (size_t at = text.find(family); at != std::string::npos; at = text.find(family, at + 1)) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at + family.size(), end - at - family.size());
    if (!line.ends_with(" counter")) continue;
    std::string name = line.substr(0, line.find(' '));
    if (name == "qvslave_rpc_calls_total") continue;
    // The first sample has to begin right after the TYPE line. Only the name is compared, so
    // labels may follow it.
    EXPECT_TRUE(text.compare(end + 1, name.size(), name) == 0) << name << " has no sample";
  }
  for (const char* zero :
       {"qvslave_commands_failed_total{op=\"6\"}", "qvslave_commands_applied_total{op=\"6\"}"}) {
    // Value gives nullopt for an absent sample, which does not equal 0.0, so this checks presence
    // as well.
    EXPECT_EQ(Value(text, zero), 0.0) << zero;
  }
  std::optional<double> start = Value(text, "process_start_time_seconds");
  ASSERT_TRUE(start.has_value()) << text;
  // The second of slack allows for a reported start that is rounded differently from the whole
  // seconds of std::time.
  EXPECT_GE(*start, before - 1);
  EXPECT_LE(*start, static_cast<double>(std::time(nullptr)));
}

// Two sites, each built by a flush and reloaded: each measure has counts,
// the last successes are times of this run, and promtool finds no fault in
// the live text.
TEST_F(MetricsTest, LatenciesAndLastSuccessesOfARunPassPromtool) {
  const int port = test::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  loopback_listen_ = fmt::format("127.0.0.1:{}", port);
  const double started = static_cast<double>(std::time(nullptr));
  Connect({test::SendStep(6, 1, {{"name", "a.example"}, {"status", 1}}),
           test::SendStep(9, 2,
                          {{"vhost", "a.example"},
                           {"id", 1},
                           {"domain", "www.a.example"},
                           {"host", "192.0.2.1:80"}}),
           test::SendStep(6, 3, {{"name", "b.example"}, {"status", 1}})});
  struct AtLeast {
    std::string sample;
    double least;
  };
  // Three commands give three timings, and the "+Inf" bucket holds them all. Two sites are built,
  // but one flush and one reload are enough, as both sites may fall into the same flush.
  const AtLeast wanted[] = {
      {"qvslave_command_apply_seconds_count", 3},
      {"qvslave_command_apply_seconds_bucket{le=\"+Inf\"}", 3},
      {"qvslave_flush_seconds_count", 1},
      {"qvslave_site_build_seconds_count", 2},
      {"qvslave_reload_seconds_count", 1},
      {"qvslave_admin_call_seconds_count{call=\"info\"}", 1},
      {"qvslave_admin_call_seconds_count{call=\"reload_vh\"}", 1},
      {"qvslave_last_commit_timestamp_seconds", started},
      {"qvslave_last_reload_success_timestamp_seconds", started},
  };
  std::string text;
  bool all = test::WaitUntil(
      [&] {
        text = Scrape(port);
        for (const AtLeast& want : wanted) {
          // A missing sample counts as -1, below every minimum in the table, so the polling goes
          // on until it appears.
          if (Value(text, want.sample).value_or(-1) < want.least) return false;
        }
        return true;
      },
      kWait);
  ASSERT_TRUE(all) << text << "\n" << agent_->OutTail();
  const double now = static_cast<double>(std::time(nullptr));
  // The table asked for at least 3; a command timed twice would pass there and fails here.
  EXPECT_EQ(Value(text, "qvslave_command_apply_seconds_count"), 3) << "one per command";
  EXPECT_LE(Value(text, "qvslave_last_commit_timestamp_seconds"), now);
  EXPECT_LE(Value(text, "qvslave_last_reload_success_timestamp_seconds"), now);
  EXPECT_NE(text.find(fmt::format("\nqvslave_build_info{{version=\"{}\"}} 1\n", kAgentVersion)),
            std::string::npos)
      << text;

  test::ChildResult lint = test::RunChild(QV_PROMTOOL, {"check", "metrics"}, ".", 30, text);
  EXPECT_EQ(lint.exit_status, 0) << lint.out << lint.err;
  // Silence is required besides status 0, so that a remark printed with a successful exit fails
  // the test too.
  EXPECT_EQ(lint.out + lint.err, "") << text;
}

}  // namespace
}  // namespace qv
