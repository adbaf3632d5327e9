// The master's node lifecycle calls end to end: master-sim calls them over
// TLS, torvel-stub plays the web server's admin side, and the real agent
// changes its store and files and restarts itself with status 99.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "agent_process.h"
#include "e2e_node.h"
#include "master_sim.h"
#include "scenario_steps.h"
#include "torvel_stub.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using test::SyncNumbers;
using Strings = std::vector<std::string>;

constexpr char kSkey[] = "node-key";
// This limit applies to each wait separately, not to a whole test.
constexpr milliseconds kWait{20000};
constexpr int kRestartStatus = 99;

// A call and the waits for its result and its close.
Strings Call(int64_t seq, const std::string& call, json args = json::object(), int conn = 1) {
  return test::CallSteps(seq, call, std::move(args), conn, true);
}

// The result defaults to an empty JSON string, not null, and JSON equality tells the two apart. A
// call that answers null therefore has to be compared with an explicit nullptr. Tests compare the
// whole list of replies, so a second answer to the same call also fails them.
json Reply(int status, const std::string& msg, json result = "") {
  return {{"status", status}, {"msg", msg}, {"result", std::move(result)}, {"data", 0}};
}

// The inherited node members are used directly by the tests. A test seeds files or settings while
// the agent is down, then Connect runs the scenario, ExitStatus waits for the agent to stop, and
// only then are the store and files checked. Restart brings the agent up again on the same store.
class LifecycleTest : public ::testing::Test, protected test::E2eNode {
 protected:
  LifecycleTest() : E2eNode(kSkey) {}
  // A fatal failure inside Provision only returns from Provision. The macro passes it on, and
  // googletest then skips the test body.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Provision()); }

  std::string Path(const std::string& relative) const { return node_.root() + "/" + relative; }
  void Write(const std::string& relative, const std::string& text) const {
    // The parent may not exist yet, as with etc/js_module_extend. An existing directory is no
    // error here.
    fs::create_directories(fs::path(Path(relative)).parent_path());
    test::WriteText(Path(relative), text);
  }
  bool Exists(const std::string& relative) const { return fs::exists(Path(relative)); }

  // Waits for the agent's exit; its status.
  int ExitStatus() {
    std::optional<int> status = agent_->WaitExit(kWait);
    // An agent still running after kWait gives -2, which cannot equal kRestartStatus, so a timeout
    // fails the same assertion as a wrong status.
    return status.value_or(-2);
  }

  std::vector<json> Calls(const std::string& operation) const {
    std::vector<json> found;
    for (const json& call : stub_->Calls()) {
      // The whole operation name must match, so "reload" does not count "reload_vh". Calls are
      // kept whether or not they were authorized, and they stay in the stub's order, which lets a
      // test pick one by index.
      if (call.value("whm_call", "") == operation) found.push_back(call);
    }
    return found;
  }

  Strings Files(const std::string& relative_dir) const {
    Strings names;
    std::error_code ec;
    // With the error_code overload a missing directory gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(Path(relative_dir), ec)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Joining both streams lets a test look for a message without knowing which stream carries it.
  std::string Output() const { return agent_->Out() + agent_->Err(); }
};

// router_flag is deliberately a floating-point 2.0: the setting must come out as the text "2", not
// "2.0".
const json kInitArgs = {{"torvel_user", "admin"}, {"torvel_passwd", "master-pw"},
                        {"torvel_port", "3311"},  {"skey", "new-node-key"},
                        {"master_uid", "77"},     {"master_sid", "5"},
                        {"master_nid", "6"},      {"nickname", "edge-6"},
                        {"username", "operator"}, {"upstream", "10.0.0.1"},
                        {"router_flag", 2.0}};

TEST_F(LifecycleTest, InitTakesTheNodeIntoServiceWithAFreshAdminPassword) {
  // The seeded text has seven lines and the file written by init has five. The exact comparison
  // below fails if anything of the old text is left.
  Write("ext/nimbrex.xml", "a much longer identity file\nwith\nmany\nmore\nlines\nthan\nfive\n");
  Write("ext/cache.qv.xml", "<old/>");
  Write("ext/router.xml", "<old/>");
  // This name matches neither *.qv.xml nor router.xml, so it must survive the clean-up that
  // removes the two files above.
  Write("ext/keep.node.xml", "<kept/>");
  json no_nid = kInitArgs;
  no_nid.erase("master_nid");
  // The site command gives init a row to clear. Call 7 lacks master_nid and must be refused
  // without a restart, otherwise call 8 would get no answer on this connection.
  Connect(test::JoinSteps({{test::SendStep(6, 1, {{"name", "s1.example"}})},
                           Call(7, "init", no_nid),
                           Call(8, "init", kInitArgs)}));
  ASSERT_EQ(ExitStatus(), kRestartStatus) << agent_->OutTail();

  EXPECT_EQ(sim_->RpcResults(7), std::vector<json>{Reply(10, "sid and nid is empty")});
  EXPECT_EQ(sim_->RpcResults(8), std::vector<json>{Reply(200, "success")});
  EXPECT_EQ(test::ReadText(Path("ext/nimbrex.xml")),
            "<!--#start 200 -->\n<config>\n\t<nimbrex uid='77'/>\n\t<hostname>edge-6</hostname>\n"
            "</config>\n");
  EXPECT_TRUE(Exists("ext/keep.node.xml"));
  EXPECT_FALSE(Exists("ext/cache.qv.xml"));
  EXPECT_FALSE(Exists("ext/router.xml"));
  EXPECT_TRUE(node_.Column("select name from vhost").empty());

  // Written in order (a replaced row moves to the end); the stored
  // credentials won over the master's, the password last, once the web
  // server took it.
  Strings order = node_.Column("select name from setting order by rowid");
  // Rows that init did not rewrite keep their lower rowids, so the last twelve are the ones it
  // wrote. The store must hold at least twelve settings for this subtraction to be valid.
  order.erase(order.begin(), order.end() - 12);
  EXPECT_EQ(order, (Strings{"torvel_user", "torvel_port", "skey", "master_sid", "master_nid",
                            "upstream", "username", "router_flag", "full_sync_seq", "sync_seq",
                            "full_sync_offset", "torvel_passwd"}));
  std::map<std::string, std::string> settings = node_.Settings();
  EXPECT_EQ(settings["router_flag"], "2");
  EXPECT_EQ(settings["master_nid"], "6");
  EXPECT_EQ(settings["upstream"], "10.0.0.1");
  // The site command had used sequence 1, so a 1 here means that counting starts afresh.
  EXPECT_EQ(node_.Numbers(), (SyncNumbers{1, 0, 0}));

  const std::string password = settings["torvel_passwd"];
  EXPECT_EQ(password.size(), 8u);
  // npos means that no character falls outside the listed set.
  EXPECT_EQ(password.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos);
  std::vector<json> changes = Calls("change_admin_password");
  // This has to be an ASSERT because the lines below index the first element.
  ASSERT_EQ(changes.size(), 1u);
  // The change request must still carry the old credentials, since the stub takes the new password
  // only through this very call.
  EXPECT_TRUE(changes[0]["authorized"]);
  EXPECT_EQ(changes[0]["params"]["admin_user"], "admin");
  EXPECT_EQ(changes[0]["params"]["admin_ips"], "~127.0.0.1|*");
  // The new password must not appear in anything the agent prints.
  EXPECT_EQ(Output().find(password), std::string::npos);
  EXPECT_NE(Output().find("\tinit ok,return...."), std::string::npos);
  EXPECT_NE(Output().find("\tinit ok ,os exit 99...\n"), std::string::npos);

  // The web server took the stored password: the restarted agent's first
  // question to it is answered.
  Restart();
  // The stub's record spans both runs: the first "info" call came from the agent before its exit,
  // and the second comes from the restarted one.
  ASSERT_TRUE(test::WaitUntil([&] { return Calls("info").size() == 2; }, kWait))
      << agent_->OutTail();
  EXPECT_TRUE(Calls("info")[1]["authorized"]);
}

// The web server refuses the stored user: it keeps its password and so does
// the setting, and the node is still taken into service.
TEST_F(LifecycleTest, InitKeepsTheStoredCredentialsWhenThePasswordChangeFails) {
  node_.SetSettings({{"torvel_user", "root"}});
  json args = kInitArgs;
  // With the flag left out of the call, the setting is expected to be stored as "0".
  args.erase("router_flag");
  Connect(Call(8, "init", args));
  ASSERT_EQ(ExitStatus(), kRestartStatus) << agent_->OutTail();
  EXPECT_EQ(sim_->RpcResults(8), std::vector<json>{Reply(200, "success")});
  std::map<std::string, std::string> settings = node_.Settings();
  // The call carries "admin" and "master-pw", so finding "root" and "pw" shows that neither the
  // master's values nor a newly generated password replaced the stored ones.
  EXPECT_EQ(settings["torvel_user"], "root");
  EXPECT_EQ(settings["torvel_passwd"], "pw");
  EXPECT_EQ(settings["router_flag"], "0");
  EXPECT_NE(Output().find("\tchange torvel passwd err,"), std::string::npos);
}

// The scenario first makes the agent build state of each kind: rows, a site file, and a generated
// file in ext. The checks after del_node then have something to find missing.
TEST_F(LifecycleTest, DelNodeRemovesEverythingThatTiesTheNodeToTheMaster) {
  Write("ext/router.xml", "<routers/>");
  // A file inside makes the directory non-empty, so removing it has to be recursive.
  Write("etc/js_module_extend/m.js", "x");
  // The pause lets a flush build the site's file first.
  Connect(test::JoinSteps(
      {{test::SendStep(6, 1, {{"name", "s1.example"}}),
        test::SendStep(
            12, 2,
            {{"vhost", "."},
             {"name", ".life_time"},
             {"id", 1},
             {"value", R"({"Keep_alive":"60","Connect_time_out":"10","Time_out":"30"})"}}),
        R"({"sleep_ms":2500})"},
       Call(9, "del_node")}));
  ASSERT_EQ(ExitStatus(), kRestartStatus) << agent_->OutTail();

  EXPECT_EQ(sim_->RpcResults(9), std::vector<json>{Reply(200, "ok")});
  // Only the generated files and router.xml have to go; other names in ext may stay.
  for (const std::string& name : Files("ext")) {
    EXPECT_FALSE(name.ends_with(".qv.xml") || name == "router.xml") << name;
  }
  EXPECT_FALSE(Exists("cdn_home"));
  EXPECT_FALSE(Exists("etc/js_module_extend"));
  // Without the lock the next start installs the schema again, which the end of this test checks.
  EXPECT_FALSE(Exists("etc/install.lock"));
  for (const char* table : {"vhost", "vhost_config", "pending_site"}) {
    EXPECT_TRUE(node_.Column(fmt::format("select * from {}", table)).empty()) << table;
  }
  std::map<std::string, std::string> settings = node_.Settings();
  // The ids are set to "0", not deleted from the settings.
  EXPECT_EQ(settings["master_sid"], "0");
  EXPECT_EQ(settings["master_nid"], "0");
  EXPECT_EQ(settings["open_monitor"], "0");
  EXPECT_EQ(node_.Numbers(), (SyncNumbers{1, 0, 0}));
  // The agent logs the path as it was joined, with the "/../" still in it, so the expected text
  // must not be normalized. These lines also prove that the files had been built before they were
  // removed.
  EXPECT_NE(Output().find("remove file[" + node_.bin() +
                          "/../cdn_home/s1.example.access.xml] "
                          "success\n"),
            std::string::npos);
  EXPECT_NE(Output().find("remove file[" + node_.bin() + "/../ext/life_time.qv.xml] success\n"),
            std::string::npos);

  // The restarted agent installs its schema again and starts cleanly.
  Restart();
  ASSERT_TRUE(agent_->WaitForOutput("engine start..", kWait)) << agent_->OutTail();
  EXPECT_TRUE(Exists("etc/install.lock"));
  EXPECT_TRUE(Exists("cdn_home"));
}

// The first rename lacks ngid and is refused, the second is applied, and the reboot then ends the
// agent. The closing 2 lets master-sim take the second connection, which the restarted agent
// makes.
TEST_F(LifecycleTest, RenameThenRebootRestartsAndLogsInAgain) {
  Connect(test::JoinSteps(
              {Call(3, "update_node_name", {{"uid", "77"}, {"nickname", "n"}}),
               Call(4, "update_node_name", {{"uid", "77"}, {"nickname", "edge-7"}, {"ngid", "3"}}),
               Call(5, "reboot")}),
          2);
  ASSERT_EQ(ExitStatus(), kRestartStatus) << agent_->OutTail();
  EXPECT_EQ(sim_->RpcResults(3), std::vector<json>{Reply(10, "ngid or nickname is empty")});
  // This call answers with a null result where the others give an empty string.
  EXPECT_EQ(sim_->RpcResults(4), std::vector<json>{Reply(200, "success", nullptr)});
  EXPECT_EQ(sim_->RpcResults(5), std::vector<json>{Reply(200, "success")});
  EXPECT_EQ(test::ReadText(Path("ext/nimbrex.xml")),
            "<!--#start 200 -->\n<config>\n\t<nimbrex uid='77'/>\n\t<hostname>edge-7</hostname>\n"
            "</config>\n");
  EXPECT_EQ(Calls("reload").size(), 1u);
  EXPECT_NE(Output().find("os exiting ...\n"), std::string::npos);

  Restart();
  ASSERT_TRUE(sim_->WaitFor(
      [](const json& line) {
        // The connection number tells this login from the one made before the reboot, which is
        // still in the event list.
        return line.value("conn", 0) == 2 && line.value("event", "") == "login";
      },
      kWait))
      << agent_->OutTail();
}

TEST_F(LifecycleTest, ResetEmptiesTheConfigurationAndRestarts) {
  // Starting at 7 makes the command with sequence 7 the next one due, and it means the final 1 can
  // only come from the reset.
  node_.SetNumbers({7, 0, 0});
  Connect(test::JoinSteps({{test::SendStep(6, 7, {{"name", "s1.example"}})}, Call(5, "reset")}));
  ASSERT_EQ(ExitStatus(), kRestartStatus) << agent_->OutTail();
  EXPECT_EQ(sim_->RpcResults(5), std::vector<json>{Reply(200, "success")});
  EXPECT_TRUE(node_.Column("select name from vhost").empty());
  EXPECT_EQ(node_.Numbers(), (SyncNumbers{1, 0, 0}));
}

// Two flushes run while site commands stream in, a third after them: every
// command is applied and every site is rebuilt and reloaded exactly once.
TEST_F(LifecycleTest, FlushesFromTheMasterRaceNoCommandAndFlushNoSiteTwice) {
  constexpr int kSites = 30;
  Strings scenario;
  std::set<std::string> sites;
  for (int i = 1; i <= kSites; ++i) {
    std::string site = fmt::format("s{:02d}.example", i);
    sites.insert(site);
    scenario.push_back(test::SendStep(6, i, {{"name", site}}));
    // These flushes get sequences 110 and 120. They are bare rpc steps without waits, so the site
    // commands after them keep streaming while the flush runs.
    if (i == 10 || i == 20) {
      scenario.push_back(json{{"rpc", {{"seq", 100 + i}, {"call", "flushengine"}}}}.dump());
    }
  }
  // The last flush is held back until the agent has sent an op 4 of its own.
  scenario.push_back(test::SendStep(4, 0, json::object()));
  scenario.push_back(R"({"wait_op":4,"timeout_ms":20000})");
  scenario = test::JoinSteps({scenario, Call(200, "flushengine")});
  // The closes of the two early flushes are awaited only at the end, because waiting for them
  // earlier would pause the stream of commands.
  for (int seq : {110, 120}) scenario.push_back(json{{"wait_rpc_close", seq}}.dump());
  Connect(scenario, 1, 3600);

  // No call here makes the agent exit, so the test polls for the last result instead of waiting
  // for an exit status.
  ASSERT_TRUE(test::WaitUntil([&] { return sim_->RpcResults(200).size() == 1; }, kWait))
      << agent_->OutTail();
  for (int seq : {110, 120, 200}) {
    EXPECT_EQ(sim_->RpcResults(seq), std::vector<json>{Reply(200, "")}) << seq;
  }
  // Thirty applied commands leave the next expected sequence at 31.
  EXPECT_EQ(node_.Numbers().sync_seq, kSites + 1);
  EXPECT_EQ(node_.Column("select count(*) from vhost"), Strings{std::to_string(kSites)});
  EXPECT_TRUE(node_.Column("select vhost from pending_site").empty());
  Strings reloaded;
  for (const json& call : Calls("reload_vh")) {
    std::string name = call["params"].value("name", "");
    // Names go into a vector, not a set, to keep duplicates. Reloads that name no site are left
    // out.
    if (!name.empty()) reloaded.push_back(name);
  }
  std::sort(reloaded.begin(), reloaded.end());
  // A site reloaded twice makes the list longer than the set, and a missed one makes it shorter,
  // so equality means exactly once each.
  EXPECT_EQ(reloaded, Strings(sites.begin(), sites.end()));
  for (const std::string& site : sites) {
    EXPECT_TRUE(Exists("cdn_home/" + site + ".access.xml")) << site;
  }
}

}  // namespace
}  // namespace qv
