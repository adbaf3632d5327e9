// The node-wide commands: the full synchronisation, the router and product
// node commands with the node rebuild they cause, blacklist and address
// reports, the traffic report, and reset. The web server is torvel-stub on
// the installation's unix socket.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "agent/site_trigger.h"
#include "core/config.h"
#include "handler_fixture.h"
#include "handlers/sync_handlers.h"
#include "master_sim.h"
#include "render/router_xml.h"
#include "store/settings.h"
#include "test_support.h"
#include "torvel_stub.h"
#include "util/json.h"

namespace qv {
namespace {

using test::Rebuilds;
using Strings = std::vector<std::string>;

// A fixture that drives the engine with packages and then checks every trace a node command
// leaves: the rows in the store, router.xml, the build lines in the log and the admin calls that
// reached the stub web server. Sites, domains, queued site rebuilds and the engine itself come
// from the base fixture. The admin calls are read through a moving mark and the log grows for the
// whole test, so a test first discards what its set-up caused, or notes a count, and then measures
// only the step under test.
class NodeHandlerTest : public test::HandlerTest {
 protected:
  void SetUp() override {
    // A fatal failure here returns before the base set-up, and gtest then skips the test body, so
    // no test runs without its web server.
    ASSERT_TRUE(stub_.started());
    HandlerTest::SetUp();
  }

  // Op 70 with a named command and its data object.
  void Command(const std::string& cmd, const std::string& data) {
    // The doubled braces are literal braces to fmt. `data` is pasted in as it stands, so it must
    // already be valid JSON: delrouter with {"Id":0} becomes {"cmd":"delrouter","data":{"Id":0}}.
    Run(70, fmt::format(R"({{"cmd":"{}","data":{}}})", cmd, data));
  }

  // The admin calls since the last look: the operation and its parameters.
  Strings NewAdminCalls() {
    // Reloads are made by the reloader on its own time. Without this wait a call still under way
    // would be missing here and turn up in the next look, in the wrong test step.
    EXPECT_TRUE(engine_->reloader().WaitIdle(10));
    std::vector<nlohmann::json> calls = stub_.Calls();
    Strings texts;
    for (size_t i = seen_calls_; i < calls.size(); ++i) {
      std::string text = calls[i]["whm_call"];
      // The parameters come out in key order, since a json object is sorted by key, so the text is
      // stable: a site's reload reads "reload_vh name=four1". A parameter that is not a string
      // would throw in get.
      for (const auto& [key, value] : calls[i]["params"].items()) {
        text += " " + key + "=" + value.get<std::string>();
      }
      texts.push_back(text);
    }
    // The mark moves to the end even when the caller drops the result, which is how a test
    // discards the calls of its set-up.
    seen_calls_ = calls.size();
    return texts;
  }

  // The server names of router.xml, in order.
  Strings RouterXmlServers() {
    std::string text = test::ReadText(RouterXmlPath(tree_.node().paths));
    Strings names;
    // A server name is the router's key, its id and indexd joined by an underscore, such as 0_1.
    // Group 1 takes the text between the quotes.
    std::regex server("<server name='([^']*)'");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), server);
         it != std::sregex_iterator(); ++it) {
      names.push_back((*it)[1]);
    }
    return names;
  }

  std::string Setting(const std::string& name) {
    return Count("select value from setting where name=?", {name});
  }

  // How often the log shows a whole build of `vhost`.
  size_t Builds(const std::string& vhost) const {
    // The closing bracket and the newline are part of the pattern, so "site1" does not also count
    // the builds of "site10". The count covers the whole log of the test; callers compare it with
    // an earlier count where builds came before.
    std::string out = log_.Out(), line = "build vhost [" + vhost + "]\n";
    size_t count = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++count;
    return count;
  }

  // Being a member of the derived class, the stub is constructed after the base's tree, whose root
  // directory it needs.
  test::TorvelStub stub_{{tree_.root(), true, false, "admin", "test-admin-password", "{}"}};
  // The index of the first stub call that NewAdminCalls has not returned yet.
  size_t seen_calls_ = 0;
};

// A router with Id 0 is taken by a node whatever its own number: the tests below commit it on node
// 4, where Id 9 is refused. Its key is 0_1.
constexpr const char* kRouterAll = R"({"Id":0,"Indexd":1,"Dst_ip":"10.0.0.0/8","Gateway":"[]"})";

// Everything set up before the sync exists so that its replacement can be seen: a site, a router
// and a product node that must vanish, and a blacklist entry that must not.
TEST_F(NodeHandlerTest, AFullSyncRebuildsTheNodeOnceAtItsEnd) {
  AddSite("old");
  Command("addrouter", kRouterAll);
  Command("addproductnode", R"({"Pgid":7,"Id":1})");
  Run(80, R"({"ip":"192.0.2.1","flags":0})");
  ASSERT_TRUE(test::FileExists(RouterXmlPath(tree_.node().paths)));
  (void)Flushed();
  (void)NewAdminCalls();

  // The first field of a package is the operation and the second its sequence number. Operation
  // 100 opens the full synchronisation and 102 ends it; router.xml goes at the opening, not at the
  // end.
  ASSERT_TRUE(engine_->ProcessPackage(wire::Package{100, 40, "{}"}).ok());
  EXPECT_FALSE(test::FileExists(RouterXmlPath(tree_.node().paths)));
  AddSite("site1");
  AddDomain("site1", 1, "a.example.com");
  AddSite("site2");
  AddDomain("site2", 1, "b.example.com");
  // Only what is logged from here on is searched, so a commit line from the router command of the
  // set-up cannot match.
  size_t before = log_.Out().size();
  Command("addrouter", R"({"Id":0,"Indexd":2,"Dst_ip":"10.1.0.0/16","Gateway":"[]"})");
  // Stored without a commit of its own.
  EXPECT_FALSE(test::FileExists(RouterXmlPath(tree_.node().paths)));
  EXPECT_EQ(log_.Out().substr(before).find("router commit"), std::string::npos);
  EXPECT_EQ(Builds("site1"), 0u);
  ASSERT_TRUE(engine_->ProcessPackage(wire::Package{102, 41, "{}"}).ok());

  // The store now holds just what was sent between the two packages: "old", router 0_1 and the
  // product node are gone. The blacklist row stays, as a full synchronisation does not clear that
  // table.
  EXPECT_EQ(Column("select name from vhost order by name"), (Strings{"site1", "site2"}));
  EXPECT_EQ(Column("select id||'_'||indexd from router_config"), Strings{"0_2"});
  EXPECT_EQ(Count("select count(*) from product_node"), "0");
  EXPECT_EQ(Count("select count(*) from black_list"), "1");
  EXPECT_EQ(Builds("site1"), 1u);
  EXPECT_EQ(Builds("site2"), 1u);
  EXPECT_EQ(RouterXmlServers(), Strings{"0_2"});
  // The routing table in memory must follow the store too, both in gaining the new key and in
  // losing the old one.
  EXPECT_NE(routers_.Find("0_2"), nullptr);
  EXPECT_EQ(routers_.Find("0_1"), nullptr);
  EXPECT_EQ(Setting("rebuild_node"), "0");
  // At the end of a synchronisation the sites are reloaded before the node. After a single router
  // command the two calls come the other way round.
  EXPECT_EQ(NewAdminCalls(), (Strings{"reload_vh", "reload"}));
  // The web server reloads what was committed.
  std::vector<nlohmann::json> calls = stub_.Calls();
  Strings hosts;
  // The call list just checked ends in reload_vh and reload, so the last but one is the reload of
  // the sites. The rows the stub recorded with it show what a web server would have read at that
  // moment.
  for (const nlohmann::json& row : calls.at(calls.size() - 2)["loaded"]["vhost_info"]) {
    hosts.push_back(row["vhost"].get<std::string>());
  }
  EXPECT_EQ(hosts, (Strings{"site1", "site2"}));
  // Nothing may stay queued for the delayed trigger, or the sites would be built a second time
  // after the node rebuild.
  EXPECT_EQ(Flushed(), Rebuilds{});
}

// The rebuild lists the certificate files once; what it removes and keeps
// is still what each host name's own settings say.
TEST_F(NodeHandlerTest, ARebuildOfEverySiteRemovesTheCertificatesOfHostNamesWithoutOne) {
  AddSite("s1");
  AddDomain("s1", 1, "a.example.com");
  AddDomain("s1", 2, "b.example.com");
  AddSite("s2");
  AddDomain("s2", 1, "c.example.com");
  {
    // The certificate is written straight into the store, so no handler reacts to it and the files
    // checked below can only come from the rebuild. The block closes this connection before the
    // rebuild runs.
    Result<std::unique_ptr<Db>> db = Db::OpenFile(tree_.node().paths.Db());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)
                    ->Run("update domain set public_setting=? where vhost='s1' and id=2",
                          {R"({"sslcsr":"CRT","sslkey":"KEY"})"})
                    .ok());
  }
  const std::string ssl = tree_.node().paths.Ssl();
  // A certificate file is named after the site and the host name joined by an underscore. The
  // third entry is a key without its certificate: half a pair must be removed as well.
  const Strings stale = {ssl + "s1_a.example.com.server.crt", ssl + "s1_a.example.com.server.key",
                         ssl + "s2_c.example.com.server.key"};
  for (const std::string& path : stale) test::WriteText(path, "OLD");
  // There is no site s3, so no host name's settings speak for this file and the rebuild must leave
  // it alone.
  test::WriteText(ssl + "s3_d.example.com.server.crt", "NOT A HOST NAME OF A SITE");

  ASSERT_TRUE(builder_.RebuildDomainInfo().ok());

  EXPECT_EQ(Existing(stale), Strings{});
  EXPECT_EQ(test::ReadText(ssl + "s1_b.example.com.server.crt"), "CRT");
  EXPECT_EQ(test::ReadText(ssl + "s1_b.example.com.server.key"), "KEY");
  EXPECT_TRUE(test::FileExists(ssl + "s3_d.example.com.server.crt"));
}

TEST_F(NodeHandlerTest, RouterCommandsRebuildTheNodeAfterTheirCommit) {
  // The node's own number. Routers with Id 4 belong to it, as do those with Id 0.
  ASSERT_TRUE(UpdateSetting(tree_.node(), "master_nid", "4").ok());
  AddSite("site1");
  (void)Flushed();
  struct Case {
    const char* cmd;
    const char* data;
    Strings rows;  // key and destinations
  };
  // The cases build on each other and their order matters: each expects the rows left by the one
  // before, so the edit finds router 4_1 and the deletion leaves it as the only row.
  for (const Case& c : {
           Case{"addrouter", kRouterAll, {"0_1 10.0.0.0/8"}},
           Case{"addrouter",
                R"({"Id":4,"Indexd":1,"Dst_ip":"10.1.0.0/16","Gateway":"[]","Hash":2})",
                {"0_1 10.0.0.0/8", "4_1 10.1.0.0/16"}},
           Case{"editrouter",
                R"({"Id":4,"Indexd":1,"Dst_ip":"10.2.0.0/16","Gateway":"[]","Hash":2})",
                {"0_1 10.0.0.0/8", "4_1 10.2.0.0/16"}},
           Case{"delrouter", R"({"Id":0,"Indexd":1})", {"4_1 10.2.0.0/16"}},
       }) {
    SCOPED_TRACE(c.data);
    size_t builds = Builds("site1");
    Command(c.cmd, c.data);
    Strings rows = Column("select id||'_'||indexd||' '||dst_ip from router_config order by 1");
    EXPECT_EQ(rows, c.rows);
    Strings keys;
    for (const std::string& row : rows) keys.push_back(row.substr(0, row.find(' ')));
    EXPECT_EQ(RouterXmlServers(), keys);
    for (const std::string& key : keys) EXPECT_NE(routers_.Find(key), nullptr) << key;
    EXPECT_EQ(NewAdminCalls(), (Strings{"reload", "reload_vh"}));
    // Exactly one more build per command: neither a skipped rebuild nor a second one by way of the
    // delayed trigger passes.
    EXPECT_EQ(Builds("site1"), builds + 1);
    EXPECT_EQ(Setting("rebuild_node"), "0");
  }
  ASSERT_NE(routers_.Find("4_1"), nullptr);
  EXPECT_EQ(routers_.Find("0_1"), nullptr);
  // The gateway is logged as the JSON text it was sent as, so an empty list shows as a pair of
  // brackets inside the brackets of the log line.
  EXPECT_NE(log_.Out().find("\t edit router dst_ip[10.2.0.0/16],gateway[[]],hash[2],id[4],"
                            "indexd[1]...\n"),
            std::string::npos);
  EXPECT_EQ(Flushed(), Rebuilds{});
}

// The web server keeps its old configuration until a reload goes through:
// a refused node reload stays owed, stored, until it is taken.
TEST_F(NodeHandlerTest, ARefusedNodeReloadStaysOwedUntilTaken) {
  // Two ways into a node rebuild, the commit of a router command and the end of a full
  // synchronisation, must treat a refusal alike.
  const std::function<void()> rebuilds[] = {
      [&] { Command("addrouter", kRouterAll); },
      [&] {
        ASSERT_TRUE(engine_->ProcessPackage(wire::Package{100, 40, "{}"}).ok());
        ASSERT_TRUE(engine_->ProcessPackage(wire::Package{102, 41, "{}"}).ok());
      },
  };
  for (const auto& rebuild : rebuilds) {
    stub_.SetReplies(R"({"reload_vh":{"status":"500"},"reload":{"status":"500"}})");
    // An ASSERT inside a lambda leaves only that lambda. This wrapper carries its failure over to
    // the test, which would otherwise go on.
    ASSERT_NO_FATAL_FAILURE(rebuild());
    // One owed entry for each refused call, reload_vh and reload.
    EXPECT_EQ(OwedReloads().size(), 2u);
    // Empty replies make the stub accept calls again. The reloader must then get through on its
    // own, as nothing here asks for another rebuild.
    stub_.SetReplies("{}");
    EXPECT_TRUE(engine_->reloader().WaitIdle(10));
    EXPECT_EQ(OwedReloads(), Strings{});
    EXPECT_EQ(Flushed(), Rebuilds{});
  }
}

// The row is kept although Id 9 is not this node's number 4; the commit stops there, so no file is
// written, no site is built and the web server is not called.
TEST_F(NodeHandlerTest, ARouterOfAnotherNodeIsOnlyStored) {
  ASSERT_TRUE(UpdateSetting(tree_.node(), "master_nid", "4").ok());
  AddSite("site1");
  Command("addrouter", R"({"Id":9,"Indexd":1,"Dst_ip":"10.0.0.0/8","Gateway":"[]"})");
  EXPECT_EQ(Column("select id||'_'||indexd from router_config"), Strings{"9_1"});
  EXPECT_NE(log_.Out().find("router commit,err id9 != 4\n"), std::string::npos) << log_.Out();
  EXPECT_FALSE(test::FileExists(RouterXmlPath(tree_.node().paths)));
  EXPECT_EQ(Builds("site1"), 0u);
  EXPECT_EQ(NewAdminCalls(), Strings{});
  EXPECT_NE(Setting("rebuild_node"), "1");
}

// A batch runs no commits: its end rebuilds the node once when a router
// changed in it, and does nothing otherwise.
TEST_F(NodeHandlerTest, ABatchWithARouterChangeEndsWithOneNodeRebuild) {
  AddSite("site1");
  (void)Flushed();
  (void)NewAdminCalls();
  // The pass without a router has to come first: the other one leaves router.xml behind, and the
  // check before the batch's end would then find it.
  for (bool with_router : {false, true}) {
    SCOPED_TRACE(with_router);
    size_t builds = Builds("site1");
    // Operation 103 opens a batch and 104 ends it.
    ASSERT_TRUE(engine_->ProcessPackage(wire::Package{103, 0, "{}"}).ok());
    if (with_router) Command("addrouter", kRouterAll);
    EXPECT_FALSE(test::FileExists(RouterXmlPath(tree_.node().paths)));
    ASSERT_TRUE(engine_->ProcessPackage(wire::Package{104, 0, "{}"}).ok());
    EXPECT_EQ(test::FileExists(RouterXmlPath(tree_.node().paths)), with_router);
    EXPECT_EQ(Builds("site1"), builds + (with_router ? 1 : 0));
    EXPECT_EQ(NewAdminCalls(), with_router ? (Strings{"reload_vh", "reload"}) : Strings{});
    EXPECT_NE(Setting("rebuild_node"), "1");
  }
}

// A job committed with the mark, then killed before its rebuild: start-up
// finishes it with a builder of the new process.
TEST_F(NodeHandlerTest, AnInterruptedRebuildIsFinishedAtStartUp) {
  AddSite("site1");
  AddDomain("site1", 1, "a.example.com");
  // Writing the row directly leaves the store as a killed process would: the router is committed,
  // but neither router.xml nor the table in memory knows it.
  ASSERT_TRUE(Db::Open(tree_.node().paths.Db())
                  ->Run("insert into router_config(id,indexd,dst_ip,gateway,hash) "
                        "values(0,1,'10.0.0.0/8','[]',0)")
                  .ok());
  (void)Flushed();
  // A fresh table and builder take the place of the new process. The fixture's own routers_ would
  // not show whether the routing table is filled from the store alone.
  RouterTable routers;
  NodeBuilder builder(
      tree_.node(), routers, [] { return std::string(); }, [] { return std::string(); });

  // Without the mark, start-up must do nothing, even though the store holds a router that is not
  // yet in router.xml.
  ASSERT_TRUE(UpdateSetting(tree_.node(), "rebuild_node", "0").ok());
  builder.FinishInterruptedRebuild(*engine_);
  EXPECT_EQ(Builds("site1"), 0u);
  EXPECT_EQ(NewAdminCalls(), Strings{});

  ASSERT_TRUE(UpdateSetting(tree_.node(), "rebuild_node", "1").ok());
  builder.FinishInterruptedRebuild(*engine_);
  EXPECT_EQ(Builds("site1"), 1u);
  EXPECT_EQ(Count("select count(*) from vhost_info where vhost='site1' and type=0"), "1");
  EXPECT_EQ(RouterXmlServers(), Strings{"0_1"});
  EXPECT_NE(routers.Find("0_1"), nullptr);
  // The mark has to be cleared both in the stored row and in the node's settings object. If it
  // stayed set, the next start would rebuild the whole node again.
  EXPECT_EQ(Setting("rebuild_node"), "0");
  EXPECT_EQ(tree_.node().settings.Str("rebuild_node"), "0");
  EXPECT_EQ(NewAdminCalls(), (Strings{"reload_vh", "reload"}));
}

TEST_F(NodeHandlerTest, ProductNodesRebuildTheSitesOfTheirGroup) {
  ASSERT_TRUE(UpdateSetting(tree_.node(), "router_flag", "1").ok());
  Run(6, R"({"name":"four1","status":1,"pgid_four":7})");
  Run(6, R"({"name":"four2","status":1,"pgid_four":7})");
  Run(6, R"({"name":"other","status":1,"pgid_four":8})");
  Run(28, R"({"name":"four1","id":3,"indexd":0})");  // an SDK site on a center node
  (void)Flushed();
  // The sites whose pgid_four is 7. The site "other" is in group 8 and must not appear in any case
  // below; the flag is true for four1 alone, which operation 28 set up.
  const Rebuilds group = {{"four1", kRebuildSite, true}, {"four2", kRebuildSite, false}};
  struct Case {
    const char* cmd;
    const char* data;
    Strings rows;  // pgid:id:monitor_ip:master_id
    Rebuilds rebuilds;
  };
  // The cases run on one store in sequence. An empty or absent Monitor_ip is stored as "*", so the
  // third case undoes the address set by the second, while master_id stays 4 through edits that do
  // not send it. Group 9 has no sites, so changing it stores the row and queues nothing.
  for (const Case& c : {
           Case{"addproductnode",
                R"({"Pgid":7,"Id":1,"Master_id":4,"Monitor_ip":""})",
                {"7:1:*:4"},
                group},
           Case{"editproductnode",
                R"({"Pgid":7,"Id":1,"Monitor_ip":"10.0.0.9"})",
                {"7:1:10.0.0.9:4"},
                group},
           Case{"editproductnode", R"({"Pgid":7,"Id":1})", {"7:1:*:4"}, group},
           Case{"addproductnode",
                R"({"Pgid":9,"Id":1,"Master_id":4,"Monitor_ip":"10.0.0.8"})",
                {"7:1:*:4", "9:1:10.0.0.8:4"},
                {}},
           Case{"delproductnode", R"({"Pgid":9,"Id":1})", {"7:1:*:4"}, {}},
           Case{"delproductnode", R"({"Pgid":7,"Id":1})", {}, group},
       }) {
    SCOPED_TRACE(fmt::format("{} {}", c.cmd, c.data));
    Command(c.cmd, c.data);
    EXPECT_EQ(Column("select pgid||':'||id||':'||monitor_ip||':'||master_id from product_node "
                     "order by pgid, id"),
              c.rows);
    EXPECT_EQ(Flushed(), c.rebuilds);
  }
  EXPECT_NE(log_.Out().find("\tthe need reload vhost[four1]\n"), std::string::npos);
  // A product node command only queues site rebuilds. Unlike a router command it makes no reload
  // of the node.
  EXPECT_EQ(NewAdminCalls(), Strings{});
}

// With the agent's own site trigger: a port-forwarding site is built and
// reloaded only on a four-layer node.
TEST_F(NodeHandlerTest, APortForwardingSiteIsBuiltOnlyOnAFourLayerNode) {
  SiteTrigger trigger(builder_, counters_);
  engine_->RegisterDelayTrigger(trigger);
  ASSERT_TRUE(UpdateSetting(tree_.node(), "master_nid", "4").ok());
  Run(6, R"({"name":"four1","status":1,"pgid_four":7})");
  Run(23, R"({"vhost":"four1","id":1,"host":"198.51.100.1","port":8443})");
  // The site and its port forwarding are queued by now. Running them here keeps their rebuild out
  // of the first case.
  engine_->FlushTrigger(true);
  (void)NewAdminCalls();
  struct Case {
    const char* router_flag;
    const char* host_rows;
    Strings calls;
  };
  // The same command is sent on a node with router_flag 0, where the site gets no host row and no
  // reload, and with router_flag 2, the four-layer node, where it gets one of each.
  for (const Case& c : {Case{"0", "0", {}}, Case{"2", "1", {"reload_vh name=four1"}}}) {
    SCOPED_TRACE(c.router_flag);
    // Emptying the table means that a row counted below was written by this pass.
    ASSERT_TRUE(Db::Open(tree_.node().paths.Db())->Run("delete from vhost_info").ok());
    ASSERT_TRUE(UpdateSetting(tree_.node(), "router_flag", c.router_flag).ok());
    Command("addproductnode", R"({"Pgid":7,"Id":1,"Master_id":4,"Monitor_ip":"10.0.0.9"})");
    engine_->FlushTrigger(true);
    EXPECT_EQ(Count("select count(*) from vhost_info where vhost='four1' and type=0"), c.host_rows);
    EXPECT_EQ(NewAdminCalls(), c.calls);
  }
  // A site this node does not build is skipped, not a failed rebuild.
  EXPECT_NE(RenderMetrics(counters_.Families()).find("\nqvslave_site_rebuild_failures_total 0\n"),
            std::string::npos);
}

// A site deleted before its rebuild's turn is neither a rebuild nor a
// failure; the web server still reloads it, so that it drops the site.
TEST_F(NodeHandlerTest, TheRebuildOfADeletedSiteIsNoFailure) {
  engine_->RegisterDelayTrigger(SiteTrigger(builder_, counters_));
  AddSite("gone.example");
  // The deletion follows before the queue is flushed, so the trigger comes to a site the store no
  // longer has.
  Run(7, R"({"name":"gone.example"})");
  engine_->FlushTrigger(true);
  EXPECT_EQ(NewAdminCalls(), Strings{"reload_vh name=gone.example"});
  std::string metrics = RenderMetrics(counters_.Families());
  EXPECT_NE(metrics.find("\nqvslave_site_rebuild_failures_total 0\n"), std::string::npos);
  EXPECT_NE(metrics.find("\nqvslave_site_rebuilds_total 0\n"), std::string::npos);
}

// A refused access-rule file takes nothing else with it: the rows, the
// listener of the port mapping and the certificate files follow the store,
// the last good file stays, the site is reloaded once and the refusal is
// counted.
TEST_F(NodeHandlerTest, ARefusedAccessFileKeepsTheRestOfTheSite) {
  engine_->RegisterDelayTrigger(SiteTrigger(builder_, counters_));
  AddSite("s1");
  // Public_setting is a string that itself holds JSON, hence the escaped quotes. It gives the host
  // name a certificate, so the site has certificate files to lose.
  Run(9, R"({"vhost":"s1","id":1,"domain":"a.example.com","host":"1.2.3.4",)"
         R"("Public_setting":"{\"sslcsr\":\"CRT\",\"sslkey\":\"KEY\"}"})");
  Run(31, R"({"vhost":"s1","id":1,"port":3306,"type":1,"host":"10.0.0.5"})");
  engine_->FlushTrigger(true);
  (void)NewAdminCalls();
  // Name and value are joined by a space, so a listener row with an empty value ends in one, as in
  // "!*:3306t ".
  const std::string rows = "select name||' '||value from vhost_info where vhost='s1' order by 1";
  const Strings built = Column(rows);
  // The host, the listeners of its certificate and the mapping's row and listener.
  ASSERT_EQ(built.size(), 5u);
  ASSERT_EQ(std::count(built.begin(), built.end(), "!*:3306t "), 1);
  const std::string access = test::ReadText(tree_.node().paths.Ssl() + "s1.access.xml");
  ASSERT_FALSE(access.empty());

  // This redirect is the only new rule, and its host holds a single quote, so the one refused file
  // counted at the end comes from it.
  Run(12, R"({"vhost":"s1","name":"redirect","id":1,"value":"{\"host\":\"it's\"}"})");
  Run(8, R"({"name":"s1","flag":0,"status":1})");  // and the whole site again
  engine_->FlushTrigger(true);
  // The rule change and the change of the whole site are both queued, yet the web server is asked
  // to reload the site once.
  EXPECT_EQ(NewAdminCalls(), Strings{"reload_vh name=s1"});
  // The rows equal those built before the refusal, including the listener of port 3306, so the
  // site was not left half written.
  EXPECT_EQ(Column(rows), built);
  EXPECT_EQ(Existing(DomainCerts("s1", "a.example.com")), DomainCerts("s1", "a.example.com"));
  EXPECT_EQ(test::ReadText(tree_.node().paths.Ssl() + "s1.access.xml"), access);
  EXPECT_NE(RenderMetrics(counters_.Families()).find("\nqvslave_files_refused_total 1\n"),
            std::string::npos);
}

TEST_F(NodeHandlerTest, BlacklistChangesAreReportedWithTheDefaultCredentials) {
  // The stored password is not the web server's: blacklist reports do not use it.
  ASSERT_TRUE(UpdateSetting(tree_.node(), "torvel_passwd", "stale").ok());
  struct Case {
    uint16_t op;
    const char* body;
    const char* replies;
    Strings rows;  // ip:flags
    const char* call;
  };
  for (const Case& c : {
           Case{80,
                R"({"ip":"192.0.2.1","flags":0})",
                "{}",
                {"192.0.2.1:0"},
                "report_ip ips=2192.0.2.1"},
           Case{80,
                R"({"ip":"192.0.2.2","flags":5})",
                "{}",
                {"192.0.2.1:0", "192.0.2.2:5"},
                "report_ip ips=3192.0.2.2"},
           // The web server's answer does not matter.
           Case{80,
                R"({"ip":"192.0.2.1","flags":1})",
                R"({"report_ip":{"status":"500"}})",
                {"192.0.2.1:0", "192.0.2.1:1", "192.0.2.2:5"},
                "report_ip ips=3192.0.2.1"},
           Case{81, R"({"ip":"192.0.2.1"})", "{}", {"192.0.2.2:5"}, "report_ip ips=4192.0.2.1"},
       }) {
    SCOPED_TRACE(c.body);
    stub_.SetReplies(c.replies);
    Run(c.op, c.body);
    EXPECT_EQ(Column("select ip||':'||flags from black_list order by ip, flags"), c.rows);
    EXPECT_EQ(NewAdminCalls(), Strings{c.call});
    // The stub saw a password it accepts although the stored one is "stale". This looks at the
    // last call, so it relies on the check above that the report was the only new one.
    EXPECT_TRUE(stub_.Calls().back()["authorized"].get<bool>());
  }
}

TEST_F(NodeHandlerTest, ReportIpsPrintsTheOutcome) {
  struct Case {
    const char* replies;
    const char* error;  // "" for success
    const char* line;
  };
  for (const Case& c : {
           Case{"{}", "", "report ips [192.0.2.1|192.0.2.2] success\n"},
           Case{R"({"report_ip":{"status":"500"}})", "torvel return status[500]",
                "report ips [192.0.2.1|192.0.2.2] error [torvel return status[500]]\n"},
       }) {
    SCOPED_TRACE(c.replies);
    stub_.SetReplies(c.replies);
    // Send returns the status, which is needed here because a refused report is the outcome of the
    // job itself, unlike in the blacklist operations. The list of addresses is passed on as it
    // came, with no digit before it.
    Status status = Send(60, R"({"Ips":"192.0.2.1|192.0.2.2"})");
    EXPECT_EQ(status.message(), c.error);
    EXPECT_NE(log_.Out().find(c.line), std::string::npos) << log_.Out();
    EXPECT_EQ(NewAdminCalls(), Strings{"report_ip ips=192.0.2.1|192.0.2.2"});
  }
}

// Op 61 asks the defence-log shipper for a cycle and never waits for it,
// whether a cycle starts or one is running already.
TEST_F(NodeHandlerTest, LogDrillAsksTheShipperForOneCycle) {
  for (bool sending : {false, true}) {
    SCOPED_TRACE(sending ? "a cycle is running" : "the shipper is idle");
    drill_sending_ = sending;
    // The counter runs on over both passes, so the difference is compared.
    int before = drill_requests_;
    size_t printed = log_.Out().size();
    ASSERT_TRUE(Send(61, "{}").ok());
    EXPECT_EQ(drill_requests_ - before, 1);
    std::string out = log_.Out().substr(printed);
    EXPECT_NE(out.find("log drill request taken\n"), std::string::npos) << out;
    // Comparing the two truth values checks both directions: the line must be there while a cycle
    // runs and must be absent when the shipper is idle.
    EXPECT_EQ(out.find("log drill already sending\n") != std::string::npos, sending) << out;
  }
  EXPECT_TRUE(NewAdminCalls().empty());
}

TEST(ParseFlowDumpTest, TakesTheFieldsOfTheLastLineOfEachDomain) {
  struct Case {
    const char* what;
    const char* dump;
    const char* json;
  };
  // Fields are split by tabs and read as Flow, Cache, Post, Eu, U, Rq, so the 4 lands in Eu and
  // the 5 in U, and a seventh number is ignored. A line needs the domain and at least two numbers.
  // Missing numbers are 0, and so are text and a value too large for 64 bits, while -3 is kept. A
  // later line of the same domain replaces the earlier one instead of adding to it.
  for (const Case& c : {
           Case{"two numbers", "a.com\t10\t20",
                R"({"Logs":{"a.com":{"Domain":"a.com","Flow":10,)"
                R"("Cache":20,"Post":0,"U":0,"Eu":0,"Rq":0}}})"},
           Case{"every field", "a.com\t1\t2\t3\t4\t5\t6\t7\n",
                R"({"Logs":{"a.com":{"Domain":"a.com","Flow":1,"Cache":2,"Post":3,"U":5,"Eu":4,)"
                R"("Rq":6}}})"},
           Case{"two fields", "a.com\t10\n\nb.com", R"({"Logs":{}})"},
           Case{"the last line wins", "a.com\t1\t2\t3\nb.com\t7\t7\na.com\t4\t5\t6",
                R"({"Logs":{"a.com":{"Domain":"a.com","Flow":4,"Cache":5,"Post":6,"U":0,"Eu":0,)"
                R"("Rq":0},"b.com":{"Domain":"b.com","Flow":7,"Cache":7,"Post":0,"U":0,"Eu":0,)"
                R"("Rq":0}}})"},
           Case{"not numbers", "a.com\tx\t-3\t9999999999999999999",
                R"({"Logs":{"a.com":{"Domain":"a.com","Flow":0,"Cache":-3,"Post":0,"U":0,)"
                R"("Eu":0,"Rq":0}}})"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json::Encode(ParseFlowDump(c.dump)), c.json);
  }
}

// The report goes to the master as op 21; its sequence field is the time
// since the previous report, which an empty dump also counts as.
TEST_F(NodeHandlerTest, TheTrafficReportCarriesTheSecondsSinceThePreviousOne) {
  test::MasterSimOptions options;
  options.linger_ms = 30000;
  test::MasterSim sim(options);
  ASSERT_TRUE(sim.started());
  tree_.node().config.master_host = sim.address();
  tree_.node().config.master_ca_file = sim.ca_path();

  int64_t now = 1000;
  // The clock is a lambda over `now`, so the test sets the seconds between reports exactly and
  // does not have to sleep.
  TrafficReport traffic([&now] { return now; });
  Registry registry;
  ASSERT_TRUE(registry.On(20, [&traffic](Job& job) { return traffic.LogProcess(job); }).ok());
  // A separate engine with operation 20 alone, built after the configuration points to the
  // simulated master, so the report travels over a real connection.
  Engine engine(tree_.node(), *driver_, registry, "cdn", counters_);
  ASSERT_TRUE(engine.LoadConfig().ok());
  engine.socket().SetEngineConfig(engine.cfg());
  Result<msg::LoginResult> login = engine.socket().Connect();
  ASSERT_TRUE(login.ok()) << login.status().message() << sim.Log();

  // b.com is listed before a.com here, while the expected body has them in name order.
  const char* flow = R"({"dump_flow":{"fields":{"flow":"b.com\t1\t2\na.com\t3\t4\t5\n"}}})";
  struct Dump {
    int64_t at;
    const char* replies;
  };
  // The first report has no predecessor and carries 0; the second, at 1007, carries 7. The empty
  // dump at 1010 sends nothing but still moves the time on, so the last one carries 1012 - 1010 =
  // 2 and not 5.
  for (const Dump& r : {Dump{1000, flow}, Dump{1007, flow},
                        Dump{1010, R"({"dump_flow":{"fields":{"flow":""}}})"}, Dump{1012, flow}}) {
    now = r.at;
    stub_.SetReplies(r.replies);
    EXPECT_TRUE(engine.ProcessPackage(wire::Package{20, 0, "{}"}).ok()) << r.at;
  }
  EXPECT_EQ(NewAdminCalls(), Strings(4, "dump_flow extend=4"));
  // The connection is closed and the master's "closed" event awaited before its log is read, so
  // that no report is still on the way.
  engine.socket().Close();
  ASSERT_TRUE(sim.WaitFor([](const nlohmann::json& line) { return line["event"] == "closed"; },
                          std::chrono::seconds(10)));

  const std::string body =
      R"({"Logs":{"a.com":{"Domain":"a.com","Flow":3,"Cache":4,"Post":5,"U":0,"Eu":0,"Rq":0},)"
      R"("b.com":{"Domain":"b.com","Flow":1,"Cache":2,"Post":0,"U":0,"Eu":0,"Rq":0}}})";
  Strings sent;
  for (const nlohmann::json& line : sim.Events("recv")) {
    EXPECT_EQ(line["op"], 21);
    EXPECT_EQ(line["body"], body);
    sent.push_back(std::to_string(line["seq"].get<int64_t>()));
  }
  EXPECT_EQ(sent, (Strings{"0", "7", "2"}));
}

using NodeHandlerDeathTest = NodeHandlerTest;

// The reset is committed before the process ends for its restart.
TEST_F(NodeHandlerDeathTest, ResetNodeCommitsThenExitsForARestart) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes this test's database
  AddSite("site1");
  Command("addrouter", kRouterAll);
  Run(80, R"({"ip":"192.0.2.1","flags":0})");
  // 41 differs from each value a reset leaves, so the checks below cannot pass on a setting that
  // was not touched.
  for (const char* name : {"sync_seq", "full_sync_seq", "full_sync_offset"}) {
    ASSERT_TRUE(UpdateSetting(tree_.node(), name, "41").ok());
  }
  // The router's reloads made: the fork finds the reloader idle, holding no lock.
  ASSERT_TRUE(engine_->reloader().WaitIdle(10));

  // The statement runs in a forked child, which must end with code 99 and print "reset node" to
  // its error output. Memory changed there is lost to this process, so what is checked afterwards
  // can only have come through the database.
  EXPECT_EXIT((void)Send(30, "{}"), ::testing::ExitedWithCode(99), "reset node");
  for (const char* table : {"vhost", "router_config", "black_list"}) {
    EXPECT_EQ(Count(fmt::format("select count(*) from {}", table)), "0") << table;
  }
  // The sequence starts again at 1, while the two marks of the full synchronisation go to 0.
  // Unlike a full synchronisation, the reset also empties the blacklist.
  EXPECT_EQ(Setting("sync_seq"), "1");
  EXPECT_EQ(Setting("full_sync_seq"), "0");
  EXPECT_EQ(Setting("full_sync_offset"), "0");
  // The reset does not touch the node's master_uid.
  EXPECT_EQ(Setting("master_uid"), "12");
}

}  // namespace
}  // namespace qv
