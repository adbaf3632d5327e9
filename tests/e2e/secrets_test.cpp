// Every secret the node holds carries its own canary text through its
// normal path and its error paths; none may show in anything the node
// shows: its output, /metrics, what the master received (but for the reply
// that must carry a secret) and every file beside the key files.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent_process.h"
#include "master_sim.h"
#include "scenario_steps.h"
#include "torvel_stub.h"
#include "util/http.h"
#include "util/text_util.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using test::SendStep;

constexpr milliseconds kWait{30000};
constexpr int kRestartStatus = 99;
constexpr int64_t kQueryTorvelSeq = 71;

constexpr char kNodeKey[] = "cnry-nodekey-7a1";
constexpr char kAdminPassword[] = "cnry-adminpw-3b2";
constexpr char kSitePassword[] = "cnry-sitepw-4c3";
constexpr char kSiteSalt[] = "cnry-salt-5d4";
constexpr char kSiteKey[] =
    "-----BEGIN PRIVATE KEY-----\ncnry-sitekey-6e5\n-----END PRIVATE KEY-----\n";
constexpr char kPortKey[] = "cnry-portkey-7f6";
constexpr char kNodeGroupKey[] = "cnry-ngkey-8a7";
constexpr char kDrillKey[] = "cnry-drillkey-9b8";
constexpr char kInitKey[] = "cnry-initkey-a09";
constexpr char kMasterPassword[] = "cnry-masterpw-b1a";

std::string Fold(const json& value) { return value.dump(); }

// The commands of the first connection: each secret on its normal path.
std::vector<std::string> Commands() {
  json drill = {{"seq", 3},         {"drillUrl", "https://127.0.0.1:1/{uid}"},
                {"drillCount", 20}, {"drillAuto", 3600},
                {"drillModel", 1},  {"skey", kDrillKey}};
  return {
      json{{"login_result", {{"config", drill}}}}.dump(),
      SendStep(
          6, 1,
          {{"name", "s1.example"}, {"status", 1}, {"passwd", kSitePassword}, {"salt", kSiteSalt}}),
      SendStep(9, 2,
               {{"vhost", "s1.example"},
                {"id", 1},
                {"domain", "www.s1.example"},
                {"host", "1.2.3.4:80"}}),
      SendStep(12, 3,
               {{"vhost", "s1.example"},
                {"name", "https"},
                {"id", 1},
                {"value", Fold({{"certificate", "SITE-CRT"}, {"key", kSiteKey}})}}),
      // A member of the wrong type inside the setting: it does not decode.
      SendStep(31, 4,
               {{"vhost", "s1.example"},
                {"id", 1},
                {"port", 3306},
                {"type", 1},
                {"host", "10.0.0.5"},
                {"public_setting",
                 Fold({{"Sslcsr", "PORT-CRT"}, {"Sslkey", kPortKey}, {"Force_ssl", "1"}})}}),
      SendStep(
          12, 5,
          {{"vhost", "."},
           {"name", ".https"},
           {"id", 1},
           {"value", Fold({{"Certificate", "NG-CRT"}, {"Key", kNodeGroupKey}, {"Port", "443"}})}}),
      // A refused file.
      SendStep(
          12, 6,
          {{"vhost", "s1.example"}, {"name", "vhost-config"}, {"id", 2}, {"value", "<broken"}}),
      R"({"sleep_ms":3000})",
      R"({"close":true})",
  };
}

// Records that carry a secret with a member of the wrong type, each on a
// connection of its own (a failed command ends its connection).
std::vector<std::string> BrokenRecords(int first_conn) {
  int conn = first_conn;
  return {
      SendStep(
          6, 7,
          {{"name", "s2.example"}, {"status", "x"}, {"passwd", kSitePassword}, {"salt", kSiteSalt}},
          conn++),
      SendStep(12, 7,
               {{"vhost", "s1.example"},
                {"name", "https"},
                {"id", "x"},
                {"value", Fold({{"certificate", "SITE-CRT"}, {"key", kSiteKey}})}},
               conn++),
      SendStep(31, 7,
               {{"vhost", "s1.example"},
                {"id", 2},
                {"port", "x"},
                {"public_setting", Fold({{"Sslkey", kPortKey}})}},
               conn++),
      SendStep(62, 7, {{"op_uid", 1}, {"seq", "x"}, {"skey", kDrillKey}}, conn++),
  };
}

// What the master received: the transcript without its own scenario steps.
std::vector<json> Received(const test::MasterSim& sim) {
  std::vector<json> lines;
  for (const json& line : sim.Transcript()) {
    if (line.value("event", "") != "step") lines.push_back(line);
  }
  return lines;
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.admin_password = kAdminPassword;
    node_.Configure("", "");
    ASSERT_NO_FATAL_FAILURE(node_.Provision(kNodeKey));
    stub_ = std::make_unique<test::TorvelStub>(test::TorvelStubOptions{
        node_.root(), true, false, "admin", kAdminPassword, R"({"info":{"code":500}})"});
    ASSERT_TRUE(stub_->started());
  }

  // Every file of the installation but the store, the operator's own
  // configuration and the files that hold a key, which must be the owner's
  // only.
  std::map<std::string, std::string> ShownFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(node_.root())) {
      if (!entry.is_regular_file()) continue;
      std::string name = entry.path().filename().string();
      std::string path = fs::relative(entry.path(), node_.root()).string();
      if (path.starts_with("etc/vhs.db") || path == "etc/qvslave.json") continue;
      if (name.ends_with(".key") || path == "etc/g_config.json" ||
          path == "etc/nimbrex.vhost.log.json") {
        struct stat st {};
        EXPECT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
        continue;
      }
      files[path] = test::ReadText(entry.path().string());
    }
    return files;
  }

  std::string Metrics() const { return Get("/metrics"); }

  std::string Get(const std::string& path) const {
    Result<myutils::Result> reply =
        myutils::HttpRequest().Get(fmt::format("http://127.0.0.1:{}{}", port_, path));
    return reply.ok() ? reply->Body : "";
  }

  int port_ = test::FreeLoopbackPort();
  test::AgentNode node_{test::AgentPath()};
  std::unique_ptr<test::TorvelStub> stub_;
  std::unique_ptr<test::MasterSim> sim_;
  std::unique_ptr<test::AgentProcess> agent_;
};

TEST_F(SecretsTest, NoCanaryLeavesTheNode) {
  ASSERT_GT(port_, 0);
  const int last_conn = 6;
  json init = {{"torvel_user", "admin"}, {"torvel_passwd", kMasterPassword},
               {"torvel_port", "3311"},  {"skey", kInitKey},
               {"master_uid", "12"},     {"master_sid", "3"},
               {"master_nid", "4"},      {"nickname", "edge"},
               {"username", "operator"}, {"router_flag", 0}};
  std::vector<std::string> scenario = test::JoinSteps({
      Commands(),
      BrokenRecords(2),
      // The defence-log sender now: its upload address refuses.
      {SendStep(61, 0, json::object(), last_conn),
       json{{"conn", last_conn}, {"sleep_ms", 3000}}.dump()},
      test::CallSteps(kQueryTorvelSeq, "querytorvel", {{"show", 1}}, last_conn),
      test::CallSteps(72, "querytorvel", json::object(), last_conn),
  });
  test::MasterSimOptions options;
  options.scenario = scenario;
  options.skey = kNodeKey;
  options.accept = last_conn;
  options.linger_ms = 60000;
  sim_ = std::make_unique<test::MasterSim>(options);
  ASSERT_TRUE(sim_->started());
  node_.Configure(sim_->address(), sim_->ca_path(), 0, 1, fmt::format("127.0.0.1:{}", port_));
  agent_ = node_.Start();

  ASSERT_TRUE(test::WaitUntil([&] { return sim_->RpcResults(72).size() == 1; }, kWait))
      << agent_->OutTail();
  ASSERT_TRUE(agent_->WaitForOutput("sleep 5 send..", kWait)) << agent_->OutTail();
  std::string metrics = Metrics();
  ASSERT_NE(metrics.find("qvslave_sync_seq"), std::string::npos);
  // The failures' error texts are on both.
  const std::string status = Get("/status");
  const std::string status_json = Get("/status.json");
  ASSERT_NE(status.find("id=\"verdict\""), std::string::npos) << status;
  const json failures = json::parse(status_json, nullptr, false)["last_failures"];
  for (const char* kind : {"command", "defence_upload"}) {
    EXPECT_NE(failures[kind].value("error", ""), "") << kind << ": " << status_json;
  }

  agent_->Kill();
  std::map<std::string, std::string> shown = {{"metrics", metrics},
                                              {"status", status},
                                              {"status.json", status_json},
                                              {"stdout", agent_->Out()},
                                              {"stderr", agent_->Err()}};
  for (const json& line : Received(*sim_)) {
    // The one reply that carries a secret on purpose.
    if (line.value("seq", int64_t{0}) == kQueryTorvelSeq) continue;
    shown["transcript"] += line.dump() + "\n";
  }

  // Init last: it makes a new admin password and restarts.
  test::MasterSimOptions init_options = options;
  init_options.scenario = test::CallSteps(73, "init", init);
  init_options.accept = 1;
  test::MasterSim init_sim(init_options);
  ASSERT_TRUE(init_sim.started());
  fs::remove(node_.bin() + "/last_addr.conf");
  node_.Configure(init_sim.address(), init_sim.ca_path(), 0, 1, fmt::format("127.0.0.1:{}", port_));
  std::unique_ptr<test::AgentProcess> initialised = node_.Start();
  EXPECT_EQ(initialised->WaitExit(kWait), std::optional<int>(kRestartStatus))
      << initialised->OutTail();
  const std::string new_password = node_.Settings()["torvel_passwd"];
  ASSERT_FALSE(new_password.empty());
  ASSERT_NE(new_password, kAdminPassword);
  shown["init stdout"] = initialised->Out();
  shown["init stderr"] = initialised->Err();
  for (const json& line : Received(init_sim)) shown["init transcript"] += line.dump() + "\n";
  for (const auto& [path, text] : ShownFiles()) shown["file " + path] = text;

  const std::string signature = myutils::GetMd5(fmt::format("12_{}_drill_log", kDrillKey));
  const std::string canaries[] = {kNodeKey,  kAdminPassword, new_password, kSitePassword,
                                  kSiteSalt, "cnry-sitekey", kPortKey,     kNodeGroupKey,
                                  kDrillKey, signature,      kInitKey,     kMasterPassword};
  for (const auto& [where, text] : shown) {
    for (const std::string& canary : canaries) {
      EXPECT_EQ(text.find(canary), std::string::npos) << canary << " in " << where;
    }
  }
}

}  // namespace
}  // namespace qv
