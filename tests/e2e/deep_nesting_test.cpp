// Peer input nested a million levels deep, end to end: a command body and a
// call's arguments from the master, a reply of the web server. Each is
// refused as an undecodable one is, the agent lives on, and what comes next
// is applied.

#include <gtest/gtest.h>

#include "e2e_node.h"
#include "nested_text.h"
#include "scenario_steps.h"

namespace qv {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test::NestedArrays;
using test::NestedElements;
using test::NestedObjects;

constexpr char kSkey[] = "node-key";
constexpr milliseconds kWait{60000};
constexpr int kDepth = 1000000;
constexpr char kGoodCommand[] = R"({"name":"s1.example","status":1})";

// A package whose body is sent as it is written.
std::string SendText(int op, int64_t seq, const std::string& body, int conn = 1) {
  return json{{"conn", conn}, {"send", {{"op", op}, {"seq", seq}, {"body_text", body}}}}.dump();
}

class DeepNestingTest : public ::testing::Test, protected test::E2eNode {
 protected:
  DeepNestingTest() : E2eNode(kSkey) {}
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Provision()); }

  // The site of the good command is stored and its number committed.
  void ExpectTheGoodCommandApplied() {
    ASSERT_TRUE(test::WaitUntil([&] { return node_.Numbers().sync_seq == 2; }, kWait))
        << agent_->OutTail();
    EXPECT_EQ(node_.Column("select name from vhost"), std::vector<std::string>{"s1.example"});
    EXPECT_FALSE(agent_->WaitExit(milliseconds(0)).has_value()) << agent_->OutTail();
  }

  size_t Count(const std::string& text) const {
    std::string out = agent_->Out();
    size_t count = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++count;
    return count;
  }
};

// Each deep body fails its job, which ends the connection with the number
// kept; the master's next connection brings a body that decodes.
TEST_F(DeepNestingTest, DeepCommandBodiesFailTheirJobAndTheNextCommandIsApplied) {
  Connect({SendText(6, 1, R"({"name":)" + NestedArrays(kDepth) + R"(,"status":1})", 1),
           SendText(6, 1, R"({"name":"s1.example","plugin":)" + NestedObjects(kDepth) + "}", 2),
           SendText(6, 1, kGoodCommand, 3)},
          3);
  ASSERT_NO_FATAL_FAILURE(ExpectTheGoodCommandApplied());
  std::vector<int64_t> login_seqs;
  for (const json& login : sim_->Events("login")) {
    login_seqs.push_back(test::LoginNumbers(login).sync_seq);
  }
  EXPECT_EQ(login_seqs, (std::vector<int64_t>{1, 1, 1}));
  EXPECT_EQ(Count("err[nesting deeper than 256 levels]\n"), 2u) << agent_->OutTail();
}

// A call whose arguments are too deep gets the reply of a body that does not
// decode; a web server reply too deep fails its query with the reading's
// error. The connection stays and its next command is applied.
TEST_F(DeepNestingTest, DeepCallsAndRepliesGetTheirErrorReplies) {
  std::string list_chain = R"(<list_chain whm_version="3.5"><result status="200">)" +
                           NestedElements(kDepth) + "</result></list_chain>";
  stub_->SetReplies(json{{"list_chain", {{"body", list_chain}}}}.dump());
  std::string call = R"({"call":"get_vhost_config_info","args":{"vhost":"s1.example","x":)" +
                     NestedObjects(kDepth) + R"(},"data":0})";
  Connect(test::JoinSteps({{SendText(29000, 1, call), json{{"wait_rpc_result", 1}}.dump()},
                           test::CallSteps(2, "get_vhost_config_info", {{"vhost", "s1.example"}}),
                           {SendText(6, 1, kGoodCommand)}}));
  ASSERT_NO_FATAL_FAILURE(ExpectTheGoodCommandApplied());

  std::vector<json> deep_call = sim_->RpcResults(1);
  ASSERT_EQ(deep_call.size(), 1u);
  EXPECT_EQ(deep_call[0]["status"], 400) << deep_call[0];
  EXPECT_EQ(deep_call[0]["msg"], "未找到服务[],可能节点版本过低,请升级后重试");
  std::vector<json> deep_reply = sim_->RpcResults(2);
  ASSERT_EQ(deep_reply.size(), 1u);
  EXPECT_EQ(deep_reply[0]["status"], 10) << deep_reply[0];
  EXPECT_EQ(deep_reply[0]["msg"],
            "get vhost[s1.example] info error,err[xml: elements nested deeper than 127 levels]");
  EXPECT_EQ(sim_->Events("login").size(), 1u);
}

}  // namespace
}  // namespace qv
