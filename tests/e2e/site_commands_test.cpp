// Site commands end to end: master-sim sends them over TLS, the real agent
// stores them, writes the site's access-rule file at the next flush and
// reloads the site in torvel-stub.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "agent_process.h"
#include "e2e_node.h"
#include "master_sim.h"
#include "store/db.h"
#include "torvel_stub.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using test::SyncNumbers;

constexpr char kSkey[] = "node-key";
constexpr milliseconds kWait{20000};

constexpr char kEmptySiteFile[] =
    "<config>\n\t<request action='allow'>\n\t\t<table name='BEGIN'>\n\t\t</table>\n\t</request>\n"
    "\t<response action='allow'>\n\t\t<table name='BEGIN'>\n\t\t</table>\n\t</response>\n"
    "</config>\n";

std::string Send(int op, int64_t seq, const std::string& body, int conn = 1) {
  return R"({"conn":)" + std::to_string(conn) + R"(,"send":{"op":)" + std::to_string(op) +
         R"(,"seq":)" + std::to_string(seq) + R"(,"body":)" + body + "}}";
}

class SiteCommandsTest : public ::testing::Test, protected test::E2eNode {
 protected:
  SiteCommandsTest() : E2eNode(kSkey) {}
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Provision()); }

  std::string AccessFile(const std::string& site) const {
    return node_.root() + "/cdn_home/" + site + ".access.xml";
  }

  // The sites of the stub's calls of `operation`, in order; the reload of
  // every site at start-up is left out.
  std::vector<std::string> Reloads(const std::string& operation) const {
    std::vector<std::string> sites;
    for (const nlohmann::json& call : stub_->Calls()) {
      if (call.value("whm_call", "") != operation) continue;
      std::string site = call["params"].value(operation == "reload_vh" ? "name" : "vh", "");
      if (!site.empty()) sites.push_back(site);
    }
    return sites;
  }

  std::vector<std::string> Column(const std::string& sql) const { return node_.Column(sql); }

  // The sites reloaded with `operation`, each once, in name order: how the
  // flushes split the commands depends on the machine's speed.
  std::set<std::string> ReloadedSites(const std::string& operation) const {
    std::vector<std::string> sites = Reloads(operation);
    return {sites.begin(), sites.end()};
  }

  bool WaitForSyncSeq(int64_t seq) {
    return test::WaitUntil([&] { return node_.Numbers().sync_seq == seq; }, kWait);
  }
};

TEST_F(SiteCommandsTest, IncrementalCommandsReachStoreFilesAndWebServer) {
  Connect({
      Send(6, 1, R"({"name":"s1.example","status":1,"access_log":1})"),
      Send(6, 2, R"({"name":"s2.example","status":1,"access_log":0})"),
      Send(9, 3, R"({"vhost":"s1.example","id":1,"domain":"www.s1.example","host":"1.2.3.4:80"})"),
      Send(9, 4, R"({"vhost":"s2.example","id":2,"domain":"www.s2.example","host":"1.2.3.5:80"})"),
      Send(12, 5, R"({"vhost":"s1.example","name":"vhost-config","id":7,"value":"<x/>"})"),
      Send(12, 6, R"({"vhost":"s2.example","name":"vhost-config","id":8,"value":"<y/>"})"),
      Send(13, 7, R"({"vhost":"s1.example","name":"vhost-config","id":7})"),
      Send(7, 8, R"({"name":"s2.example"})"),
  });
  ASSERT_TRUE(WaitForSyncSeq(9)) << agent_->OutTail();
  EXPECT_EQ(
      Column("select name || ':' || log_file from vhost"),
      std::vector<std::string>{"s1.example:" + node_.bin() + "/../var/s/s1.example.access.log"});
  EXPECT_EQ(Column("select vhost || ':' || id || ':' || domain || ':' || value from domain"),
            std::vector<std::string>{"s1.example:1:www.s1.example:1.2.3.4:80"});
  EXPECT_TRUE(Column("select value from vhost_config").empty());

  // Every rebuild has run (however the flushes split the commands): the item
  // is gone from the file again and both sites were reloaded.
  const std::set<std::string> both = {"s1.example", "s2.example"};
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return Column("select vhost from pending_site").empty() &&
               ReloadedSites("reload_vh") == both &&
               test::ReadText(AccessFile("s1.example")) == kEmptySiteFile;
      },
      kWait))
      << test::ReadText(AccessFile("s1.example"));
  struct stat st {};
  ASSERT_EQ(::stat(AccessFile("s1.example").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(test::FileExists(AccessFile("s2.example")));
}

TEST_F(SiteCommandsTest, AnItemChangeRebuildsOnlyTheAccessFile) {
  Connect({
      Send(6, 1, R"({"name":"s1.example","status":1})"),
      R"({"sleep_ms":5000})",
      Send(12, 2, R"({"vhost":"s1.example","name":"vhost-config","id":5,"value":"<x/>"})"),
  });
  ASSERT_TRUE(test::WaitUntil([&] { return !Reloads("reload_vh_access").empty(); }, kWait))
      << agent_->OutTail();
  EXPECT_EQ(Reloads("reload_vh"), std::vector<std::string>{"s1.example"});
  EXPECT_EQ(Reloads("reload_vh_access"), std::vector<std::string>{"s1.example"});
  EXPECT_EQ(test::ReadText(AccessFile("s1.example")).substr(0, 14), "<config>\n<x/>\n");
}

// Each refusal fails its job: the connection drops and the number stays,
// so the master sends the command again on the next connection.
TEST_F(SiteCommandsTest, NamesThatWouldLeaveTheirDirectoryAreRefused) {
  Connect({Send(6, 1, R"({"name":"../x","status":1})", 1),
           Send(6, 1, R"({"name":"","status":1})", 2), Send(6, 1, R"({"name":"ok.example"})", 3),
           Send(9, 2, R"({"vhost":"ok.example","id":1,"domain":"a/b","host":"1.2.3.4"})", 3)},
          4);
  auto logins = [&] { return sim_->Events("login").size(); };
  ASSERT_TRUE(test::WaitUntil([&] { return logins() == 4; }, kWait)) << agent_->OutTail();
  std::vector<int64_t> login_seqs;
  for (const nlohmann::json& login : sim_->Events("login")) {
    login_seqs.push_back(test::LoginNumbers(login).sync_seq);
  }
  EXPECT_EQ(login_seqs, (std::vector<int64_t>{1, 1, 1, 2}));
  for (const char* line : {"AddVhost: refused name [../x]: it would leave its directory",
                           "AddVhost: refused name []", "AddDomain: refused name [a/b]"}) {
    EXPECT_NE(agent_->Out().find(line), std::string::npos) << line;
  }
  EXPECT_EQ(Column("select name from vhost"), std::vector<std::string>{"ok.example"});
  EXPECT_TRUE(Column("select domain from domain").empty());
  EXPECT_FALSE(test::FileExists(node_.root() + "/x.access.xml"));
  EXPECT_FALSE(test::FileExists(node_.root() + "/var/..access.log"));
}

TEST_F(SiteCommandsTest, ABrokenFragmentKeepsTheLastGoodFileAndSkipsTheReload) {
  Connect({
      Send(6, 1, R"({"name":"s1.example"})"),
      R"({"sleep_ms":5000})",
      Send(12, 2, R"({"vhost":"s1.example","name":"vhost-config","id":5,"value":"<broken"})"),
      R"({"sleep_ms":5000})",
      Send(13, 3, R"({"vhost":"s1.example","name":"vhost-config","id":5})"),
      Send(12, 4, R"({"vhost":"s1.example","name":"vhost-config","id":6,"value":"<good/>"})"),
  });
  // The broken text: the previous file stays byte for byte and nothing is
  // reloaded (the next command comes five seconds later).
  ASSERT_TRUE(agent_->WaitForOutput("keep last good file", kWait)) << agent_->OutTail();
  EXPECT_EQ(test::ReadText(AccessFile("s1.example")), kEmptySiteFile);
  EXPECT_TRUE(Reloads("reload_vh_access").empty());
  auto good = [&] {
    return test::ReadText(AccessFile("s1.example")).starts_with("<config>\n<good/>\n") &&
           !Reloads("reload_vh_access").empty();
  };
  ASSERT_TRUE(test::WaitUntil(good, kWait)) << agent_->OutTail();
  EXPECT_EQ(ReloadedSites("reload_vh_access"), std::set<std::string>{"s1.example"});
}

// A kill right after the commit of a site command (the flush is an hour
// away): the restarted agent finishes the rebuild from what the store
// remembers.
TEST_F(SiteCommandsTest, ARebuildLostToAKillIsFinishedAfterTheRestart) {
  Connect({Send(6, 1, R"({"name":"s1.example"})"), R"({"close":true})"}, 1, 3600);
  ASSERT_TRUE(WaitForSyncSeq(2)) << agent_->OutTail();
  agent_->Kill();
  EXPECT_FALSE(test::FileExists(AccessFile("s1.example")));
  EXPECT_TRUE(Reloads("reload_vh").empty());
  EXPECT_EQ(Column("select vhost from pending_site"), std::vector<std::string>{"s1.example"});
  Connect({});
  ASSERT_TRUE(test::WaitUntil([&] { return !Reloads("reload_vh").empty(); }, kWait))
      << agent_->OutTail();
  EXPECT_EQ(test::ReadText(AccessFile("s1.example")), kEmptySiteFile);
  EXPECT_EQ(Reloads("reload_vh"), std::vector<std::string>{"s1.example"});
  EXPECT_TRUE(Column("select vhost from pending_site").empty());
}

// The whole site: rows of both kinds, the certificate files, one reload;
// then an item change rewrites only the access-rule file, and deleting
// "https" takes the site certificate away again.
TEST_F(SiteCommandsTest, WholeSiteBuildPublishesRowsAndCertificates) {
  const std::string https =
      R"({"vhost":"s1.example","name":"https","id":1,)"
      R"("value":"{\"certificate\":\"SITE-CRT\",\"key\":\"SITE-PRIVATE-KEY\",\"http2\":1}"})";
  Connect({
      Send(6, 1, R"({"name":"s1.example"})"),
      Send(9, 2, R"({"vhost":"s1.example","id":1,"domain":"www.s1.example","host":"1.2.3.4"})"),
      Send(9, 3, R"({"vhost":"s1.example","id":2,"domain":"www.s1.example","host":"5.6.7.8"})"),
      Send(9, 4,
           R"({"vhost":"s1.example","id":3,"domain":"img.s1.example","host":"1.2.3.9:81",)"
           R"("Public_setting":"{\"sslcsr\":\"IMG-CRT\",\"sslkey\":\"IMG-PRIVATE-KEY\"}"})"),
      Send(12, 5, R"({"vhost":"s1.example","name":"port","id":1,"value":"{\"port\":\"8080\"}"})"),
      Send(12, 6, https),
      R"({"sleep_ms":5000})",
      Send(12, 7,
           R"({"vhost":"s1.example","name":"redirect","id":9,)"
           R"("value":"{\"host\":\"www.s1.example\",\"target\":\"https://x/\",\"code\":301}"})"),
      R"({"sleep_ms":5000})",
      Send(13, 8, R"({"vhost":"s1.example","name":"https","id":1})"),
  });
  // The last build: the "https" item is gone, the domain's own certificate
  // still binds the TLS listener.
  const std::vector<std::string> rows = {
      "0 img.s1.example server://nodes=1.2.3.9:81:0:1;"
      "s1.example_img.s1.example.server.crt|s1.example_img.s1.example.server.key",
      "0 www.s1.example server://nodes=1.2.3.4:80:0:1,5.6.7.8:80:0:1/error_count=1/"
      "error_try_time=30",
      "7 !*:443s ", "7 !*:80 ", "7 !*:8080 "};
  auto rebuilt = [&] {
    return Column(
               "select type || ' ' || name || ' ' || value from vhost_info order by type, "
               "name") == rows &&
           Reloads("reload_vh").size() >= 2;
  };
  ASSERT_TRUE(test::WaitUntil(rebuilt, kWait)) << agent_->OutTail();
  EXPECT_EQ(ReloadedSites("reload_vh"), std::set<std::string>{"s1.example"});
  EXPECT_EQ(ReloadedSites("reload_vh_access"), std::set<std::string>{"s1.example"});
  EXPECT_EQ(test::ReadText(node_.root() + "/cdn_home/s1.example_img.s1.example.server.key"),
            "IMG-PRIVATE-KEY");
  struct stat st {};
  ASSERT_EQ(::stat((node_.root() + "/cdn_home/s1.example_img.s1.example.server.key").c_str(), &st),
            0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(test::ReadText(AccessFile("s1.example")).find("www.s1.example"), std::string::npos);
  // The "https" item is gone: its files and the row's certificate columns too.
  EXPECT_FALSE(test::FileExists(node_.root() + "/cdn_home/s1.example.server.crt"));
  EXPECT_FALSE(test::FileExists(node_.root() + "/cdn_home/s1.example.server.key"));
  EXPECT_EQ(
      Column("select coalesce(certificate,'') || '|' || coalesce(certificate_key,'') from vhost"),
      std::vector<std::string>{"|"});
  for (const char* secret : {"SITE-PRIVATE-KEY", "IMG-PRIVATE-KEY"}) {
    EXPECT_EQ(agent_->Out().find(secret), std::string::npos) << secret;
    EXPECT_EQ(agent_->Err().find(secret), std::string::npos) << secret;
  }
}

TEST_F(SiteCommandsTest, AFullSynchronisationRegistersNoRebuild) {
  Connect({
      Send(100, 40, "{}"),
      Send(6, 1, R"({"name":"s1.example"})"),
      Send(9, 2, R"({"vhost":"s1.example","id":1,"domain":"www.s1.example","host":"1.2.3.4"})"),
      Send(12, 3, R"({"vhost":"s1.example","name":"redirect","id":1,"value":"{}"})"),
      Send(102, 9, "{}"),
      R"({"sleep_ms":2500})",
  });
  ASSERT_TRUE(WaitForSyncSeq(9)) << agent_->OutTail();
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return agent_->Err().find("delay vhost [s1.example] is fullSync,skip") != std::string::npos;
      },
      kWait));
  EXPECT_EQ(Column("select name from vhost"), std::vector<std::string>{"s1.example"});
  EXPECT_TRUE(Column("select vhost from pending_site").empty());
  EXPECT_EQ(agent_->Err().find("delay vhost [s1.example] op"), std::string::npos);
  std::this_thread::sleep_for(milliseconds(2000));  // two flush intervals
  EXPECT_TRUE(Reloads("reload_vh").empty());
  EXPECT_TRUE(Reloads("reload_vh_access").empty());
}

}  // namespace
}  // namespace qv
