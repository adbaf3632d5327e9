// Node-group configuration end to end: master-sim sends the items of the
// pseudo-site "." and a log-drill record with the login result; the real
// agent writes the node-wide files and reloads the node group in
// torvel-stub.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "agent_process.h"
#include "e2e_node.h"
#include "master_sim.h"
#include "torvel_stub.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

constexpr char kSkey[] = "node-key";
constexpr char kDrillKey[] = "drill-shared-secret";
constexpr milliseconds kWait{20000};

// An item of the site "." with `value` (a JSON text) as its string value.
std::string Item(int op, int64_t seq, const std::string& name, int id,
                 const std::string& value = "") {
  nlohmann::json body = {{"vhost", "."}, {"name", name}, {"id", id}};
  if (op == 12) body["value"] = value;
  return nlohmann::json{{"send", {{"op", op}, {"seq", seq}, {"body", body}}}}.dump();
}

class NodeGroupTest : public ::testing::Test, protected test::E2eNode {
 protected:
  NodeGroupTest() : E2eNode(kSkey) {}
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Provision()); }

  // The node-wide files the web server found at each reload of ".".
  std::vector<Strings> NodeGroupReloads() const {
    std::vector<Strings> reloads;
    for (const nlohmann::json& call : stub_->Calls()) {
      if (call.value("whm_call", "") == "reload")
        reloads.push_back(call.value("start_files", Strings{}));
    }
    return reloads;
  }

  std::string File(const std::string& relative) const {
    return test::ReadText(node_.root() + "/" + relative);
  }
  bool Exists(const std::string& relative) const {
    return test::FileExists(node_.root() + "/" + relative);
  }
};

TEST_F(NodeGroupTest, ItemsAndTheLogDrillRecordBecomeNodeFiles) {
  nlohmann::json drill = {{"seq", 3},         {"drillUrl", "https://127.0.0.1:1/{uid}"},
                          {"drillCount", 20}, {"drillAuto", 30},
                          {"drillModel", 1},  {"skey", kDrillKey}};
  Connect({
      nlohmann::json{{"login_result", {{"config", drill}}}}.dump(),
      R"({"send":{"op":100,"seq":40,"body":{}}})",
      Item(12, 1, ".cache", 1,
           R"({"Max_normal_size":"1g","Max_intelligent_size":"2g","Refresh_time":"60"})"),
      Item(12, 2, ".life_time", 1,
           R"({"Keep_alive":"60","Connect_time_out":"10","Time_out":"30"})"),
      Item(12, 3, "_cache", 4, R"({"Mem_cache":"4m","Disk_cache":"4g","Disk_cache_dir":"/c"})"),
      Item(12, 4, "_cache", 5, R"({"Mem_cache":"5m","Disk_cache":"5g","Disk_cache_dir":"/x"})"),
      Item(12, 5, "_router", 5, R"({"Out_ip":"192.0.2.5"})"),
      Item(12, 6, "error_404", 1, "<h1>gone</h1>"),
      R"({"send":{"op":102,"seq":9,"body":{}}})",
      R"({"sleep_ms":2000})",  // the reloads after a commit follow it on their own thread
      Item(13, 9, ".life_time", 1),
  });
  // The login's record, the end of the synchronisation, the deletion.
  ASSERT_TRUE(test::WaitUntil([&] { return NodeGroupReloads().size() == 3; }, kWait))
      << agent_->OutTail();
  EXPECT_EQ(node_.Numbers().sync_seq, 10);
  EXPECT_EQ(
      NodeGroupReloads(),
      (std::vector<Strings>{{"ext/log_drill.node.xml"},
                            {"ext/log_drill.node.xml", "ext/cache.node.xml", "ext/cache.qv.xml",
                             "ext/life_time.qv.xml"},
                            {"ext/log_drill.node.xml", "ext/cache.node.xml", "ext/cache.qv.xml"}}));

  EXPECT_EQ(File("ext/cache.qv.xml"),
            "<!--#start 500 -->\n\t<config>\n\t<cache  max_cache_size='1g' max_bigobj_size='2g' "
            "refresh_time='60' cache_part='0'/>\n</config>");
  EXPECT_EQ(File("ext/cache.node.xml"),
            "<!--#start 500 -->\n\t<config>\n\t\t<cache memory='4m' disk='4g' disk_dir='/c'/>\n"
            "\t</config>");
  EXPECT_EQ(File("etc/error_404"), "<h1>gone</h1>");
  EXPECT_FALSE(Exists("ext/router.node.xml"));
  EXPECT_FALSE(Exists("ext/life_time.qv.xml"));
  EXPECT_NE(File("ext/log_drill.node.xml").find("<response>"), std::string::npos);

  nlohmann::json stored = nlohmann::json::parse(File("etc/g_config.json"), nullptr, false);
  EXPECT_EQ(stored, drill);
  struct stat st {};
  ASSERT_EQ(::stat((node_.etc() + "/g_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The defence-log shipper took the record: it asks the web server for its
  // drill log (the upload address refuses; the key is never printed).
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        for (const nlohmann::json& call : stub_->Calls()) {
          if (call.value("whm_call", "") == "log_drill") return true;
        }
        return false;
      },
      kWait));
  EXPECT_EQ(agent_->Out().find(kDrillKey), std::string::npos);
  EXPECT_EQ(agent_->Err().find(kDrillKey), std::string::npos);
}

}  // namespace
}  // namespace qv
