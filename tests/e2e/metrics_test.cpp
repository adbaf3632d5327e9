// The operators' "/metrics" end to end: the real agent applies master-sim's
// commands and calls, and its loopback endpoint then shows them counted,
// without a key, a password or a site's name in the text.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "e2e_node.h"
#include "master_sim.h"
#include "scenario_steps.h"
#include "util/http.h"

namespace qv {
namespace {

using std::chrono::milliseconds;

constexpr char kSkey[] = "metrics-node-key-5e1f";
constexpr milliseconds kWait{20000};

class MetricsTest : public ::testing::Test, protected test::E2eNode {
 protected:
  MetricsTest() : E2eNode(kSkey) {}
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Provision()); }

  std::string Scrape(int port) {
    Result<myutils::Result> reply =
        myutils::HttpRequest().Get(fmt::format("http://127.0.0.1:{}/metrics", port));
    return reply.ok() ? reply->Body : "";
  }
};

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
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

}  // namespace
}  // namespace qv
