// A real Prometheus scrapes the running agent's "/metrics": the sequence
// number its query API returns is the one the node's database holds.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "agent_process.h"
#include "e2e_node.h"
#include "scenario_steps.h"
#include "util/http.h"

namespace qv {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kApplied{20000};
constexpr milliseconds kScraped{30000};

class PrometheusScrapeTest : public ::testing::Test, protected test::E2eNode {
 protected:
  PrometheusScrapeTest() : E2eNode("scrape-node-key-40c2") {}
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Provision()); }
};

// One scrape job with a one-second cycle against the agent's endpoint.
std::string ScrapeConfig(int agent_port) {
  return fmt::format(
      "global:\n"
      "  scrape_interval: 1s\n"
      "  scrape_timeout: 1s\n"
      "scrape_configs:\n"
      "  - job_name: qvslave\n"
      "    static_configs:\n"
      "      - targets: ['127.0.0.1:{}']\n",
      agent_port);
}

// The value of the instant query's single sample; nullopt until there is one.
std::optional<int64_t> QueryValue(int port, const std::string& query) {
  Result<myutils::Result> reply = myutils::HttpRequest().SetLimits(1, 5).Get(
      fmt::format("http://127.0.0.1:{}/api/v1/query?query={}", port, query));
  if (!reply.ok() || reply->Code != 200) return std::nullopt;
  nlohmann::json body = nlohmann::json::parse(reply->Body, nullptr, false);
  if (body.is_discarded() || body.value("status", "") != "success") return std::nullopt;
  const nlohmann::json& result = body["data"]["result"];
  if (!result.is_array() || result.size() != 1) return std::nullopt;
  return std::stoll(result[0]["value"][1].get<std::string>());
}

TEST_F(PrometheusScrapeTest, QueryApiReturnsTheStoredSyncSeq) {
  const int agent_port = test::FreeLoopbackPort();
  ASSERT_GT(agent_port, 0);
  loopback_listen_ = fmt::format("127.0.0.1:{}", agent_port);
  Connect({test::SendStep(6, 1, {{"name", "a.example"}, {"status", 1}}),
           test::SendStep(6, 2, {{"name", "b.example"}, {"status", 1}})});
  // Every command is stored before the first scrape, so that any sample is
  // the final one.
  ASSERT_TRUE(test::WaitUntil([&] { return node_.Numbers().sync_seq == 3; }, kApplied))
      << node_.Numbers() << agent_->OutTail();

  test::ScopedTempDir dir;
  test::WriteText(dir.path() + "/prometheus.yml", ScrapeConfig(agent_port));
  const int web_port = test::FreeLoopbackPort();
  ASSERT_GT(web_port, 0);
  test::AgentProcess prometheus(QV_PROMETHEUS,
                                {"--config.file=" + dir.path() + "/prometheus.yml",
                                 "--storage.tsdb.path=" + dir.path() + "/data",
                                 fmt::format("--web.listen-address=127.0.0.1:{}", web_port)},
                                dir.path());
  std::optional<int64_t> scraped;
  bool answered = test::WaitUntil(
      [&] { return (scraped = QueryValue(web_port, "qvslave_sync_seq")).has_value(); }, kScraped);

  // A clean stop, then a kill by the destructor if it does not come.
  if (prometheus.pid() > 0) ::kill(prometheus.pid(), SIGTERM);
  (void)prometheus.WaitExit(milliseconds(5000));
  ASSERT_TRUE(answered) << prometheus.Err();
  EXPECT_EQ(*scraped, node_.Numbers().sync_seq);
}

}  // namespace
}  // namespace qv
