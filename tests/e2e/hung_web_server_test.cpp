// A web server that takes admin calls and never answers: the agent logs in,
// applies, commits and acknowledges every command, answers the master, and
// makes the reloads it owes once the web server answers again.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "e2e_node.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

constexpr char kSkey[] = "node-key";
constexpr milliseconds kWait{30000};
constexpr int kSites = 10;
constexpr int kCommands = 3 * kSites;

std::string Send(int op, int64_t seq, const std::string& body) {
  return R"({"send":{"op":)" + std::to_string(op) + R"(,"seq":)" + std::to_string(seq) +
         R"(,"body":)" + body + "}}";
}

std::string Site(int i) { return "s" + std::to_string(i) + ".example"; }

// One command a third of a second, then a remote call.
Strings Scenario() {
  Strings lines;
  int64_t seq = 0;
  for (int i = 1; i <= kSites; ++i) {
    const std::string site = Site(i);
    lines.push_back(Send(6, ++seq, R"({"name":")" + site + R"(","status":1})"));
    lines.push_back(Send(9, ++seq,
                         R"({"vhost":")" + site + R"(","id":)" + std::to_string(i) +
                             R"(,"domain":"www.)" + site + R"(","host":"1.2.3.4:80"})"));
    lines.push_back(Send(12, ++seq,
                         R"({"vhost":")" + site + R"(","name":"vhost-config","id":)" +
                             std::to_string(i) + R"(,"value":"<x/>"})"));
  }
  Strings paced;
  for (const std::string& line : lines) {
    paced.push_back(line);
    paced.push_back(R"({"sleep_ms":300})");
  }
  paced.push_back(R"({"rpc":{"seq":9001,"call":"hello","args":{},"data":0}})");
  paced.push_back(R"({"wait_rpc_result":9001})");
  return paced;
}

class HungWebServerTest : public ::testing::Test {
 protected:
  // What the web server reads: the rows and the sites' access-rule files.
  static Strings Published(const test::E2eNode& node) {
    Strings published = node.node_.Column(
        "select vhost||'|'||name||'|'||type||'|'||value from vhost_info order by 1");
    for (int i = 1; i <= kSites; ++i) {
      published.push_back(test::ReadText(node.node_.root() + "/cdn_home/" + Site(i) +
                                         ".access.xml"));
    }
    return published;
  }

  static std::set<std::string> ReloadedSites(const test::E2eNode& node) {
    std::set<std::string> sites;
    for (const nlohmann::json& call : node.stub_->Calls()) {
      if (call.value("whm_call", "") == "reload_vh" && call.value("code", 0) == 200) {
        sites.insert(call["params"].value("name", ""));
      }
    }
    return sites;
  }

  // Every rebuild made and every reload taken.
  static bool AllReloaded(const test::E2eNode& node) {
    std::set<std::string> sites = ReloadedSites(node);
    for (int i = 1; i <= kSites; ++i) {
      if (!sites.contains(Site(i))) return false;
    }
    return node.node_.Column("select vhost from pending_site").empty() &&
           node.node_.Column("select name from owed_reload").empty();
  }

  test::E2eNode hung_{kSkey};
  test::E2eNode undisturbed_{kSkey};
};

TEST_F(HungWebServerTest, CommandsFlowWhileTheWebServerHangsAndReloadsFollow) {
  ASSERT_NO_FATAL_FAILURE(undisturbed_.Provision());
  ASSERT_NO_FATAL_FAILURE(undisturbed_.Connect(Scenario()));
  ASSERT_NO_FATAL_FAILURE(hung_.Provision());
  hung_.stub_->SetReplies(R"({"*":{"hang":true}})");
  hung_.node_.extra_timings = R"(,"admin_connect":1,"admin_exchange":2)";
  ASSERT_NO_FATAL_FAILURE(hung_.Connect(Scenario()));

  // The start-up reload and the version query cost their deadlines only.
  auto login = [](const nlohmann::json& line) { return line.value("event", "") == "login"; };
  ASSERT_TRUE(hung_.sim_->WaitFor(login, kWait).has_value()) << hung_.agent_->OutTail();
  ASSERT_TRUE(test::WaitUntil(
      [&] { return hung_.node_.Numbers().sync_seq == kCommands + 1; }, kWait))
      << hung_.agent_->OutTail();
  ASSERT_TRUE(test::WaitUntil([&] { return !hung_.sim_->RpcResults(9001).empty(); }, kWait))
      << hung_.agent_->OutTail();
  EXPECT_EQ(hung_.sim_->Events("login").size(), 1u);  // the connection stayed up
  EXPECT_TRUE(ReloadedSites(hung_).empty());
  EXPECT_FALSE(hung_.node_.Column("select name from owed_reload").empty());

  hung_.stub_->SetReplies("{}");
  ASSERT_TRUE(test::WaitUntil([&] { return AllReloaded(hung_); }, kWait))
      << hung_.agent_->OutTail();
  ASSERT_TRUE(test::WaitUntil([&] { return AllReloaded(undisturbed_); }, kWait))
      << undisturbed_.agent_->OutTail();
  EXPECT_EQ(Published(hung_), Published(undisturbed_));
}

}  // namespace
}  // namespace qv
