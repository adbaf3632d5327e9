// The master's query and preload calls end to end: master-sim calls them over
// TLS, torvel-stub plays the web server's admin side and a local HTTP server
// the sites the preload task fetches.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_process.h"
#include "e2e_node.h"
#include "master_sim.h"
#include "scenario_steps.h"
#include "test_http_server.h"
#include "torvel_stub.h"
#include "util/http.h"

namespace qv {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr char kSkey[] = "node-key";
constexpr milliseconds kWait{20000};

class RemoteCallsTest : public ::testing::Test, protected test::E2eNode {
 protected:
  RemoteCallsTest() : E2eNode(kSkey) {}
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Provision()); }
};

// Ten URLs of which the fourth and the ninth are missing: the task ends
// complete with 8 successes at their positions and 2 failures, and the
// master reads that back; the web server's credentials are the defaults.
TEST_F(RemoteCallsTest, APreloadTaskAndACredentialQueryAnswerTheMaster) {
  std::unique_ptr<test::TestHttpServer> site = test::TestHttpServer::StartTcp();
  ASSERT_TRUE(site);
  site->SetReply(test::CannedReply{200, std::string(10000, 'x'), {}});
  site->SetReply("/3", test::CannedReply{404, "gone", {}});
  site->SetReply("/8", test::CannedReply{404, "gone", {}});
  std::vector<std::string> urls;
  for (int i = 0; i < 10; ++i) {
    urls.push_back(fmt::format("http://www.s1.example:{}/{}", site->port(), i));
  }
  std::vector<std::string> scenario = test::CallSteps(
      1, "add_preload_url_task",
      {{"node_task_id", 41}, {"urls", fmt::format("{}", fmt::join(urls, ","))}, {"flag", "ADD"}});
  scenario.push_back(R"({"sleep_ms":3000})");
  for (const std::string& line :
       test::CallSteps(2, "get_preload_url_task", {{"node_task_id", 41}})) {
    scenario.push_back(line);
  }
  for (const std::string& line : test::CallSteps(3, "querytorvel", {{"show", 0}}))
    scenario.push_back(line);
  for (const std::string& line : test::CallSteps(4, "queryall", {{"ctype", "system"}})) {
    scenario.push_back(line);
  }
  Connect(scenario);
  ASSERT_TRUE(test::WaitUntil([&] { return sim_->RpcResults(4).size() == 1; }, kWait))
      << agent_->OutTail();

  EXPECT_EQ(sim_->RpcResults(1)[0]["msg"], "ok");
  json row = sim_->RpcResults(2)[0];
  EXPECT_EQ(row["status"], 200) << row;
  EXPECT_EQ(row["result"]["status"], 1) << row;
  EXPECT_EQ(row["result"]["successNum"], 8) << row;
  EXPECT_EQ(row["result"]["failNum"], 2) << row;
  EXPECT_EQ(row["result"]["successIndexs"], "0,1,2,4,5,6,7,9") << row;
  std::vector<test::ReceivedRequest> requests = site->Requests();
  ASSERT_EQ(requests.size(), 10u);
  EXPECT_EQ(requests[0].Header("Host"), fmt::format("www.s1.example:{}", site->port()));
  EXPECT_EQ(requests[0].Header("Accept-Encoding"), "gzip, deflate, br");

  json flags = sim_->RpcResults(3)[0];
  EXPECT_EQ(flags["msg"], "success");
  EXPECT_EQ(flags["result"], (json{{"User", "1"}, {"Passwd", "1"}, {"Port", "1"}}));

  json all = sim_->RpcResults(4)[0];
  EXPECT_EQ(all["status"], 200);
  json system = json::parse(all["msg"].get<std::string>(), nullptr, false);
  EXPECT_EQ(system["system"]["Os"], "linux") << all;
  EXPECT_GT(system["system"]["Memory"]["all"].get<uint64_t>(), 0u) << all;
}

// The web server's requests to the loopback endpoint: a liveness check and
// a report of addresses, which reaches the master as op 60.
TEST_F(RemoteCallsTest, TheLoopbackEndpointForwardsReportsToTheMaster) {
  const int port = test::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  loopback_listen_ = fmt::format("127.0.0.1:{}", port);
  Connect({R"({"wait_op":60,"timeout_ms":20000})"});
  ASSERT_TRUE(
      sim_->WaitFor([](const json& line) { return line.value("event", "") == "login"; }, kWait))
      << agent_->OutTail();
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  Result<myutils::Result> hello = Status::Error("not asked yet");
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        hello = myutils::HttpRequest().Get(base + "/hello");
        return hello.ok();
      },
      kWait))
      << agent_->OutTail();
  EXPECT_EQ(hello->Body, "--ok--");

  Result<myutils::Result> report = myutils::HttpRequest().Post(
      base + "/report", {{"Content-Type", "application/x-www-form-urlencoded"}}, "ips=192.0.2.7");
  ASSERT_TRUE(report.ok()) << report.status().message();
  EXPECT_EQ(report->Body, "OK");
  ASSERT_TRUE(sim_->WaitFor(
      [](const json& line) {
        return line.value("event", "") == "recv" && line.value("op", 0) == 60 &&
               json::parse(line.value("body", ""), nullptr, false).value("Ips", "") == "192.0.2.7";
      },
      kWait))
      << json(sim_->Events("recv")).dump();
}

}  // namespace
}  // namespace qv
