// The operators' tools run as the real binary of a provisioned installation:
// "qvslave check" names the part that is broken and "qvslave show SITE" finds
// an access-rule file edited by hand, both beside a running agent and without
// printing a secret.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_process.h"
#include "e2e_node.h"
#include "master_sim.h"
#include "scenario_steps.h"
#include "store/db.h"
#include "test_http_server.h"
#include "test_support.h"

namespace qv {
namespace {

using std::chrono::milliseconds;

// Runs the installed qvslave binary as a child process and judges its exit status and printed
// text: 0 for agreement, 1 for a failed check or drift, 2 for a refused use or configuration. The
// fixture provisions an installation and reserves a loopback address; the check tests then rewrite
// the configuration or break a part before each run. ShowTest goes further and lets a running
// agent build one site, which its tests then edit on disk or in the store behind the agent's back.
// Canary keys are planted in the site's settings so that their absence from the output can be
// tested.
constexpr char kSkey[] = "tools-node-key-7c21";
constexpr char kSignKey[] = "canary-sign-key-41d9";
constexpr char kSite[] = "shown.example";
// A tool that hangs is a fault: every run must end well within this.
constexpr milliseconds kToolBound{15000};
constexpr milliseconds kWait{20000};

// The names as the check prints them after "ok", "FAIL" or "skipped"; a renamed check has to be
// renamed here too.
constexpr const char* kChecks[] = {"configuration",    "database",        "master certificate",
                                   "master handshake", "admin interface", "directories",
                                   "loopback address"};

struct ToolRun {
  // An empty status equals no number, so a run that gave none fails every comparison with an
  // expected status.
  std::optional<int> exit_status;
  std::string out;
};

class OperatorToolsTest : public ::testing::Test, protected test::E2eNode {
 protected:
  OperatorToolsTest() : E2eNode(kSkey) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Provision());
    const int port = test::FreeLoopbackPort();
    ASSERT_GT(port, 0);
    // Stored before any test calls Connect or Configure, because both the agent and the checks are
    // to be given this same address.
    loopback_listen_ = fmt::format("127.0.0.1:{}", port);
  }

  ToolRun Run(const std::vector<std::string>& args) const {
    test::AgentProcess tool(node_.bin() + "/qvslave", args, node_.bin());
    ToolRun run;
    run.exit_status = tool.WaitExit(kToolBound);
    // Standard output comes first and standard error after it, whatever the order of printing, so
    // searches cover both streams but cannot judge the order between them.
    run.out = tool.Out() + tool.Err();
    return run;
  }

  // A master of its own for one check's handshake.
  std::unique_ptr<test::MasterSim> CheckMaster() const {
    test::MasterSimOptions options;
    options.skey = kSkey;
    auto sim = std::make_unique<test::MasterSim>(options);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(sim->started());
    return sim;
  }
};

// The agent holds the master (one connection at a time) and the loopback
// address; the check runs against a second master with the same loopback.
TEST_F(OperatorToolsTest, CheckPassesBesideTheRunningAgent) {
  ASSERT_NO_FATAL_FAILURE(Connect({}));
  auto login = [](const nlohmann::json& line) { return line.value("event", "") == "login"; };
  // The agent must have logged in before the configuration is rewritten below, or it would not be
  // sure to hold its own master during the check.
  ASSERT_TRUE(sim_->WaitFor(login, kWait).has_value()) << agent_->OutTail();
  std::unique_ptr<test::MasterSim> master = CheckMaster();
  // Points the configuration at the second master but keeps the loopback address, which the
  // running agent is using. The check must still print "ok" for that address, while the same
  // address held by another program is a failure in the next test.
  node_.Configure(master->address(), master->ca_path(), 0, 1, loopback_listen_);

  ToolRun run = Run({"check"});
  EXPECT_EQ(run.exit_status, 0) << run.out;
  for (const char* check : kChecks) {
    EXPECT_NE(run.out.find(fmt::format("ok   {}\n", check)), std::string::npos) << check << " in\n"
                                                                                << run.out;
  }
  EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
}

struct BrokenPart {
  const char* what;
  const char* failing_line;  // the start of the line naming the failure
  const char* reason;        // further text of the output; "" for none
  // Breaks one part of a healthy installation whose master is `master`.
  std::function<void(test::E2eNode&, const std::string& master, const std::string& ca)> breaks;
};

TEST_F(OperatorToolsTest, CheckNamesTheBrokenPart) {
  // The servers captured by some cases are held by shared_ptr, since std::function needs a
  // copyable lambda. They live as long as this vector, so their ports stay taken through all the
  // cases.
  const std::vector<BrokenPart> cases = {
      {"admin interface that never answers", "FAIL admin interface: ", "",
       [](test::E2eNode& node, const std::string& master, const std::string& ca) {
         node.stub_->SetReplies(R"({"*":{"hang":true}})");
         // The text is spliced into the configuration's JSON, hence the leading comma, and is set
         // before Configure writes the file. The short limits let the tool give up on the hanging
         // interface well within kToolBound.
         node.node_.extra_timings = R"(,"admin_connect":1,"admin_exchange":2)";
         node.node_.Configure(master, ca, 0, 1, node.loopback_listen_);
       }},
      {"master that refuses connections", "FAIL master handshake: 127.0.0.1:", "refused",
       [](test::E2eNode& node, const std::string&, const std::string& ca) {
         // A port that was just found free has no listener, so the connection is refused at once
         // instead of timing out.
         node.node_.Configure(fmt::format("127.0.0.1:{}", test::FreeLoopbackPort()), ca, 0, 1,
                              node.loopback_listen_);
       }},
      {"master that never answers", "FAIL master handshake: 127.0.0.1:", "timeout",
       [silent = std::make_shared<test::SilentServer>()](test::E2eNode& node, const std::string&,
                                                         const std::string& ca) {
         node.node_.Configure(fmt::format("127.0.0.1:{}", silent->port()), ca, 0, 1,
                              node.loopback_listen_);
       }},
      {"master signed by another root",
       "FAIL master handshake: 127.0.0.1:", "certificate verify failed",
       [](test::E2eNode& node, const std::string& master, const std::string& ca) {
         test::ScopedTempDir other;
         // The new root is unrelated to the running master's certificate. A failed ASSERT leaves
         // only this lambda; the loop still goes on to run the check.
         ASSERT_TRUE(test::GenerateMasterCerts(other.path()).ok());
         test::WriteText(ca, test::ReadText(other.path() + "/ca.pem"));
         node.node_.Configure(master, ca, 0, 1, node.loopback_listen_);
       }},
      {"master's root certificate broken",
       "FAIL master certificate: failed to parse root certificate", "",
       [](test::E2eNode& node, const std::string& master, const std::string& ca) {
         // The PEM frame is intact but its content does not decode, so the failure is in parsing
         // the certificate and not in finding the file.
         test::WriteText(ca, "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
         node.node_.Configure(master, ca, 0, 1, node.loopback_listen_);
       }},
      {"configuration with a bad mode", "FAIL configuration: master_websocket: 7 ", "",
       [](test::E2eNode& node, const std::string& master, const std::string& ca) {
         // The third argument is the mode that the message names as master_websocket; the other
         // cases pass 0.
         node.node_.Configure(master, ca, 7, 1, node.loopback_listen_);
       }},
      {"loopback address held by another program", "FAIL loopback address: ", "",
       [other = std::shared_ptr<test::TestHttpServer>(test::TestHttpServer::StartTcp())](
           test::E2eNode& node, const std::string& master, const std::string& ca) {
         node.node_.Configure(master, ca, 0, 1, fmt::format("127.0.0.1:{}", other->port()));
       }},
  };
  for (const BrokenPart& part : cases) {
    SCOPED_TRACE(part.what);
    std::unique_ptr<test::MasterSim> master = CheckMaster();
    // The cases overwrite this copy, so the master's own certificate file stays as it was
    // generated.
    const std::string ca = node_.root() + "/etc/master_ca_copy.pem";
    test::WriteText(ca, test::ReadText(master->ca_path()));
    // Undoes what an earlier case did to the stub and the timings, so that each case starts
    // healthy and their order does not matter.
    stub_->SetReplies("{}");
    node_.extra_timings.clear();
    part.breaks(*this, master->address(), ca);

    ToolRun run = Run({"check"});
    EXPECT_EQ(run.exit_status, 1) << run.out;
    EXPECT_NE(run.out.find(part.failing_line), std::string::npos) << run.out;
    // A case without a reason has "", which is found at position 0 and so passes.
    EXPECT_NE(run.out.find(part.reason), std::string::npos) << run.out;
  }
}

struct ConfigCase {
  const char* what;
  // Writes the configuration, given a master's address and its root.
  std::function<void(test::AgentNode&, const std::string& master, const std::string& ca)> writes;
  const char* line;  // the check's line naming the key
  bool refused;      // the agent refuses the file at start-up (status 2)
};

// The configuration is judged by the file reader the agent starts with: what
// the check fails, the agent refuses; what is legal but suspect is a warning.
TEST_F(OperatorToolsTest, CheckJudgesTheConfigurationAsTheAgentReadsIt) {
  const std::string listen = loopback_listen_;
  const std::string any_host = "0.0.0.0" + listen.substr(listen.rfind(':'));
  const std::vector<ConfigCase> cases = {
      {"mistyped key",
       [&](test::AgentNode& node, const std::string& master, const std::string& ca) {
         node.Configure(master, ca, 0, 1, listen);
         std::string text = test::ReadText(node.etc() + "/qvslave.json");
         // 13 is the length of "master_host" with its two quotes. Were the key not in the file,
         // find would give npos and replace would throw std::out_of_range.
         text.replace(text.find("\"master_host\""), 13, "\"master_hosts\"");
         test::WriteText(node.etc() + "/qvslave.json", text);
       },
       "FAIL configuration: master_hosts: unknown key, did you mean master_host? (in ", true},
      {"master address without a port",
       [&](test::AgentNode& node, const std::string&, const std::string& ca) {
         node.Configure("127.0.0.1", ca, 0, 1, listen);
       },
       "FAIL configuration: master_host: \"127.0.0.1\" is not host:port (in ", true},
      {"loopback endpoint on every address",
       [&](test::AgentNode& node, const std::string& master, const std::string& ca) {
         node.Configure(master, ca, 0, 1, any_host);
       },
       "\nWARN configuration: loopback_listen: \"0.0.0.0:", false},
      {"no master address, a saved one",
       [&](test::AgentNode& node, const std::string& master, const std::string& ca) {
         node.Configure("", ca, 0, 1, listen);
         // The saved address stays in bin/ for the rest of the test, so a case added after this
         // one would find it as well.
         test::WriteText(node.bin() + "/last_addr.conf", master);
       },
       "\nWARN configuration: master_host: empty, last_addr.conf is used, holding \"127.0.0.1:",
       false},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<test::MasterSim> master = CheckMaster();
    c.writes(node_, master->address(), master->ca_path());

    ToolRun run = Run({"check"});
    // A warning leaves the status at 0; only a refused configuration makes the check fail.
    EXPECT_EQ(run.exit_status, c.refused ? 1 : 0) << run.out;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    if (c.refused) {
      // Nothing is tried with the defaults in place of the file.
      for (const char* skipped :
           {"master certificate", "master handshake", "admin interface", "loopback address"}) {
        EXPECT_NE(run.out.find(fmt::format("\nskipped {}: ", skipped)), std::string::npos)
            << run.out;
      }
      // The database is still checked, as its result does not hang on the configuration file.
      EXPECT_NE(run.out.find("\nok   database\n"), std::string::npos) << run.out;
      // Searches again from one past the first "FAIL": finding none means that the configuration
      // is the only failure, and that the skipped checks are not counted as failed.
      EXPECT_EQ(run.out.find("FAIL", run.out.find("FAIL") + 1), std::string::npos) << run.out;

      // Without arguments the binary starts as the agent, here with the same file that the check
      // has just judged.
      test::AgentProcess agent(node_.bin() + "/qvslave", {}, node_.bin());
      EXPECT_EQ(agent.WaitExit(kToolBound), 2) << agent.Out();
      // Cuts the check's prefix off, leaving for example "master_hosts: unknown key, did you mean
      // master_host? (in ". The agent must begin its one line of error with the same words. This
      // works because the lines of the refused cases start with the prefix and not with a newline.
      const std::string refusal = std::string(c.line).substr(std::strlen("FAIL configuration: "));
      const std::string err = agent.Err();
      EXPECT_TRUE(err.starts_with(refusal)) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
    }
  }
}

// A failing check names the file or every address it tried.
TEST_F(OperatorToolsTest, CheckNamesWhatItTried) {
  std::unique_ptr<test::MasterSim> master = CheckMaster();
  node_.Configure(master->address(), master->ca_path(), 0, 1, loopback_listen_);
  const std::string db = node_.db_path();
  // With the database moved aside and the stub gone, two checks fail in one run, and each has to
  // say what it tried.
  std::filesystem::rename(db, db + ".aside");
  stub_.reset();

  test::AdminPortLock port;  // no stub of another test answers the TCP try
  ASSERT_TRUE(port.held());
  ToolRun run = Run({"check"});
  // Moved back before the expectations, so the installation is whole again whatever they find.
  std::filesystem::rename(db + ".aside", db);
  EXPECT_EQ(run.exit_status, 1) << run.out;
  // The tool names its files by way of its own bin directory, so the expected paths contain
  // "/bin/.." and are not shortened.
  const std::string root = node_.bin() + "/..";
  const std::vector<std::string> named = {
      "\nFAIL database: ", " (" + root + "/etc/vhs.db)\n",
      "\nFAIL admin interface: unix socket " + root + "/torvel.manage: ", "; tcp 127.0.0.1:3311: "};
  for (const std::string& line : named) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << " in\n" << run.out;
  }
}

// Each test starts with a running agent and one site that is fully built, so any drift that show
// reports comes from the test's own edit.
class ShowTest : public OperatorToolsTest {
 protected:
  // The agent applies a site with a signing key and builds its file.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OperatorToolsTest::SetUp());
    // The item's value is itself JSON held in a string, so it is dumped here before the step wraps
    // it in its own JSON.
    const std::string sign_value = nlohmann::json{{"SignKey", kSignKey}}.dump();
    ASSERT_NO_FATAL_FAILURE(Connect({
        test::SendStep(6, 1, {{"name", kSite}, {"status", 1}}),
        test::SendStep(9, 2,
                       {{"vhost", kSite},
                        {"id", 1},
                        {"domain", "www.shown.example"},
                        {"host", "198.51.100.7:80"}}),
        test::SendStep(
            12, 3, {{"vhost", kSite}, {"name", "sdk_sign_key"}, {"id", 1}, {"value", sign_value}}),
    }));
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          // A sync_seq of 4 means that commands 1 to 3 are applied, but the file is built and the
          // reload done afterwards. Without the other conditions show could run in between and
          // report a pending rebuild, an owed reload or a file not yet written.
          return node_.Numbers().sync_seq == 4 &&
                 node_.Column("select vhost from pending_site").empty() &&
                 node_.Column("select name from owed_reload").empty() &&
                 test::ReadText(access_file()).find(kSignKey) != std::string::npos;
        },
        kWait))
        << agent_->OutTail();
  }

  // The file as the tool names it below the root: the tree above its bin/.
  static constexpr char kDiskPath[] = "/bin/../cdn_home/shown.example.access.xml";

  // The same file as kDiskPath names, reached directly below the root; the tests read and edit it
  // by this path and expect the tool to print the other.
  std::string access_file() const {
    return node_.root() + "/cdn_home/" + std::string(kSite) + ".access.xml";
  }
};

TEST_F(ShowTest, AgreesWithTheFileTheAgentWrote) {
  ToolRun run = Run({"show", kSite});
  EXPECT_EQ(run.exit_status, 0) << run.out;
  for (const char* line :
       {"site shown.example status=1 ", "domain 1 www.shown.example ", "item sdk_sign_key 1 ",
        "pending rebuild: no\n", "owed reload: no\n", "<mark_path_sign "}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << " in\n" << run.out;
  }
  // The key is in both the store and the file at this point, so show has read it and must leave it
  // out of the rule it prints.
  EXPECT_EQ(run.out.find(kSignKey), std::string::npos) << run.out;
  // "@@" opens a hunk of a unified diff, so its absence means that no difference in the file is
  // shown.
  EXPECT_EQ(run.out.find("@@"), std::string::npos) << run.out;
}

TEST_F(ShowTest, FindsAFileEditedByHand) {
  const std::string written = test::ReadText(access_file());
  test::WriteText(access_file(), written + "<!-- edited by hand -->\n");

  ToolRun run = Run({"show", kSite});
  EXPECT_EQ(run.exit_status, 1) << run.out;
  const std::string named = node_.root() + kDiskPath;
  EXPECT_NE(run.out.find("\n--- " + named + " (on disk)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n+++ " + named + " (from the store)\n"), std::string::npos) << run.out;
  // The disk is the "---" side of the diff, so a line found only there is shown with a minus.
  EXPECT_NE(run.out.find("\n-<!-- edited by hand -->\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(kSignKey), std::string::npos) << run.out;
  // Show only reports: the hand-edited file must be left exactly as it was.
  EXPECT_EQ(test::ReadText(access_file()), written + "<!-- edited by hand -->\n");
}

// A host row edited by hand is drift as well, shown row by row against the
// rows the site's build makes; the access-rule file still agrees.
TEST_F(ShowTest, FindsARowEditedByHand) {
  const std::string edited = "server://nodes=203.0.113.9:80:0:1";
  {
    // The inner block closes this connection to the database before the tool opens it.
    Result<std::unique_ptr<Db>> db = Db::OpenFile(node_.db_path());
    ASSERT_TRUE(db.ok()) << db.status().message();
    ASSERT_TRUE((*db)
                    ->Run("update vhost_info set value=? where vhost=? and type=0",
                          {edited, std::string(kSite)})
                    .ok());
  }

  ToolRun run = Run({"show", kSite});
  EXPECT_EQ(run.exit_status, 1) << run.out;
  for (const std::string& line :
       std::vector<std::string>{"\n--- vhost_info host rows of shown.example (in the store)\n",
                                "\n+++ vhost_info host rows of shown.example (from the build)\n",
                                "\n-host www.shown.example => " + edited + "\n",
                                "\n+host www.shown.example => server://nodes=198.51.100.7:80:0:1\n",
                                "\nbind rows: 0, as the store's build makes them\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << " in\n" << run.out;
  }
  EXPECT_EQ(run.out.find("@@"), std::string::npos) << run.out;
  // The edited row is still in the store, so show has not repaired it.
  EXPECT_EQ(node_.Column("select value from vhost_info where type=0"),
            std::vector<std::string>{edited});
}

// A certificate pair given to a host name in the store but never built:
// both files are missing, and neither their content nor the key is printed.
TEST_F(ShowTest, FindsACertificatePairNotOnDisk) {
  constexpr char kCertKey[] = "canary-cert-key-5e1a";
  {
    Result<std::unique_ptr<Db>> db = Db::OpenFile(node_.db_path());
    ASSERT_TRUE(db.ok()) << db.status().message();
    const std::string pair = nlohmann::json{{"sslcsr", "CRT-TEXT"}, {"sslkey", kCertKey}}.dump();
    // Written straight into the store, past the agent, so that nothing triggers a build and the
    // files stay missing.
    ASSERT_TRUE(
        (*db)
            ->Run("update domain set public_setting=? where vhost=?", {pair, std::string(kSite)})
            .ok());
  }

  ToolRun run = Run({"show", kSite});
  EXPECT_EQ(run.exit_status, 1) << run.out;
  // The files are named after the site and the host name joined by "_", followed by ".server.crt"
  // or ".server.key".
  const std::string dir = node_.root() + "/bin/../cdn_home/shown.example_www.shown.example";
  for (const char* part : {".server.crt", ".server.key"}) {
    const std::string line =
        "\ncertificate file " + dir + part + ": missing or unreadable, the build writes it\n";
    EXPECT_NE(run.out.find(line), std::string::npos) << line << " in\n" << run.out;
  }
  EXPECT_EQ(run.out.find(kCertKey), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("CRT-TEXT\n"), std::string::npos) << run.out;
  // Show says that the build writes the file but must not write it itself.
  EXPECT_FALSE(test::FileExists(dir + ".server.key"));
}

TEST_F(ShowTest, RefusesWhatIsNotAStoredSite) {
  // A name that is not stored, one shaped like a path out of the site directory, and an empty one.
  // Status 2 keeps these refusals apart from drift, which is 1.
  for (const char* name : {"absent.example", "../etc/vhs", ""}) {
    SCOPED_TRACE(name);
    ToolRun run = Run({"show", name});
    EXPECT_EQ(run.exit_status, 2) << run.out;
  }
}

TEST_F(OperatorToolsTest, AWrongUseOfTheToolsIsRejected) {
  struct Misuse {
    std::vector<std::string> args;
    const char* says;
  };
  // Covers too few and too many arguments for both tools. An unknown flag before the tool's name
  // gets a message of its own instead of the usage line.
  const Misuse cases[] = {
      {{"show"}, "usage: qvslave check | qvslave show SITE"},
      {{"check", "extra"}, "usage: qvslave check | qvslave show SITE"},
      {{"show", "a.example", "b.example"}, "usage: qvslave check | qvslave show SITE"},
      {{"-x", "check"}, "flag provided but not defined: -x"},
  };
  for (const Misuse& misuse : cases) {
    // Takes the first argument for the trace, so a case with an empty argument list must not be
    // added here.
    SCOPED_TRACE(misuse.args.front() + " ...");
    ToolRun run = Run(misuse.args);
    EXPECT_EQ(run.exit_status, 2) << run.out;
    EXPECT_NE(run.out.find(misuse.says), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace qv
