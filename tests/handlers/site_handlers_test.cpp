// The site and site-item command handlers, driven as received packages
// through the real registration on a real database.

#include "handlers/site_handlers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <utility>

#include "handler_fixture.h"
#include "node_store.h"
#include "render/domain_certs.h"
#include "store/schema.h"
#include "store/settings.h"
#include "test_support.h"

namespace qv {
namespace {

using test::HandlerTest;
using test::Rebuild;
using test::Rebuilds;

// The store holds no row for ghost.example, so the delete has nothing to remove, yet one rebuild
// entry is still expected under the name as sent. The last member of an entry is the sdk mark.
TEST_F(HandlerTest, DelVhostOfAnUnknownSiteStillAsksForTheRebuild) {
  Run(7, R"({"name":"ghost.example"})");
  EXPECT_EQ(Flushed(), (Rebuilds{{"ghost.example", kRebuildSite, false}}));
}

// Two sites are filled alike, with the same domain and the same ids, and then only site1 is
// deleted. A delete that matched on an id or a domain without the site name would take site2's
// rows too and fail the counts below.
TEST_F(HandlerTest, DelVhostRemovesTheSiteButKeepsItsMappingsAndOtherSites) {
  for (const char* site : {"site1", "site2"}) {
    AddSite(site);
    AddDomain(site, 1, "a.example.com");
    // The doubled braces are fmt's escape for a literal brace; the single pair takes the site
    // name.
    Run(12, fmt::format(R"({{"vhost":"{}","name":"redirect","id":1,"value":"v"}})", site));
    Run(23, fmt::format(R"({{"vhost":"{}","id":1,"host":"1.2.3.4","port":81}})", site));
    Run(31, fmt::format(R"({{"vhost":"{}","id":1,"port":8080,"host":"h"}})", site));
    // This row is written straight into the table, without a command, so that the delete has
    // something to clear in vhost_info as well.
    ASSERT_TRUE(
        Db::Open(tree_.node().paths.Db())
            ->Run("insert into vhost_info (vhost,name,type,value) values (?,'h',0,'v')", {site})
            .ok());
  }
  // The extra wildcard domain belongs to site1 alone. Its domain count therefore has to drop from
  // 2 to 0, while site2 stays at 1.
  AddDomain("site1", 2, "*.b.example.com");
  std::vector<std::string> gone = {tree_.node().paths.Ssl() + "site1.server.crt",
                                   tree_.node().paths.Ssl() + "site1.server.key",
                                   tree_.node().paths.Ssl() + "site1.access.xml"};
  // Certificate files are named per site and domain, so the delete has to find both domains of
  // site1 before their rows are lost, the wildcard one included.
  for (const char* domain : {"a.example.com", "*.b.example.com"}) {
    for (const std::string& path : DomainCerts("site1", domain)) gone.push_back(path);
  }
  // These must survive: site2's certificates for the very domain site1 also had, site2's access
  // file, and site1's own access log, which the delete leaves on disk.
  std::vector<std::string> kept = DomainCerts("site2", "a.example.com");
  kept.push_back(tree_.node().paths.Ssl() + "site2.access.xml");
  kept.push_back(tree_.node().paths.Root() + "/var/s/site1.access.log");
  WriteFiles(gone);
  WriteFiles(kept);
  (void)Flushed();

  Run(7, R"({"name":"site1"})");

  struct Table {
    const char* table;
    const char* column;
    // Held as text because Count hands its result back as text.
    const char* site1_rows;
  };
  // The site's name is in column "name" of vhost and in column "vhost" of the other tables. Only
  // vhost_port keeps its site1 row, hence the "1".
  for (const Table& t : {Table{"vhost", "name", "0"}, Table{"domain", "vhost", "0"},
                         Table{"vhost_config", "vhost", "0"}, Table{"vhost_info", "vhost", "0"},
                         Table{"port", "vhost", "0"}, Table{"vhost_port", "vhost", "1"}}) {
    SCOPED_TRACE(t.table);
    // SQL cannot bind a table or column name, so those two are formatted into the text; the site
    // name is still bound as a parameter.
    std::string where = fmt::format(" from {} where {}=?", t.table, t.column);
    EXPECT_EQ(Count("select count(*)" + where, {"site1"}), t.site1_rows);
    EXPECT_EQ(Count("select count(*)" + where, {"site2"}), "1");
  }
  EXPECT_EQ(Existing(gone), std::vector<std::string>{});
  EXPECT_EQ(Existing(kept), kept);
  // One entry covers the whole delete, although two domains and several items went with the site.
  // Entries from the setup commands were drained before it, so they cannot show up here.
  EXPECT_EQ(Flushed(), (Rebuilds{{"site1", kRebuildSite, false}}));
}

// The site has domain id 1 and the command names id 9. The failure has to come before any side
// effect: the files, the row and the rebuild list are all checked to be as they were.
TEST_F(HandlerTest, DelDomainOfAnUnknownIdFailsAndKeepsTheCertificates) {
  AddSite("site1");
  AddDomain("site1", 1, "a.example.com");
  std::vector<std::string> certs = DomainCerts("site1", "a.example.com");
  WriteFiles(certs);
  (void)Flushed();

  Status failed = Send(10, R"({"vhost":"site1","id":9,"delay":5})");
  EXPECT_TRUE(failed.Is(kNoRows)) << failed.message();
  EXPECT_EQ(Existing(certs), certs);
  EXPECT_EQ(Count("select count(*) from domain where vhost='site1'"), "1");
  EXPECT_EQ(Flushed(), Rebuilds{});
}

// The body also carries status 0 and access_log 0, both different from what the site has. If the
// handler wrote them before it rejected flag 3, the row check below would see it.
TEST_F(HandlerTest, UpdateVhostWithAnUnknownFlagChangesNothing) {
  AddSite("site1");
  (void)Flushed();
  Status failed = Send(8, R"({"name":"site1","flag":3,"status":0,"access_log":0})");
  EXPECT_EQ(failed.message(), "update vhost flag[3] not support");
  // Both columns are joined into one text, so a single comparison covers status, still 1, and the
  // log path.
  EXPECT_EQ(Count("select status||','||log_file from vhost where name='site1'"),
            "1," + tree_.node().paths.Root() + "/var/s/site1.access.log");
  EXPECT_EQ(Flushed(), Rebuilds{});
}

// Both cases send the same mapping and differ only in the site name.
TEST_F(HandlerTest, PortMappingsRebuildOnlyANamedSite) {
  struct Case {
    const char* vhost;
    Rebuilds rebuilds;
  };
  for (const Case& c : {Case{"", {}}, Case{"site1", {{"site1", kRebuildSite, false}}}}) {
    SCOPED_TRACE(c.vhost);
    Run(31,
        fmt::format(R"({{"vhost":"{}","id":5,"port":8080,"type":1,"host":"1.2.3.4"}})", c.vhost));
    // The row is read back in both cases, so the lack of a rebuild entry cannot be mistaken for a
    // command that was dropped.
    EXPECT_EQ(Count("select port||','||type||','||host from vhost_port where vhost=? and id=5",
                    {c.vhost}),
              "8080,1,1.2.3.4");
    EXPECT_EQ(Flushed(), c.rebuilds);
  }
}

// AddVhost stores the punycode form of the name, while the other commands keep the bytes they
// received. A later command sent with the non-ASCII name therefore does not meet the row that
// AddVhost wrote.
TEST_F(HandlerTest, NonAsciiSiteNamesAreConvertedOnlyByAddVhost) {
  const std::string name = "bücher.example";
  const std::string ascii = "xn--bcher-kva.example";
  struct Case {
    const char* command;
    uint16_t op;
    std::string body;
    std::string stored_query;  // the row the command wrote, by the name it should use
    std::string rebuilt;
  };
  // For the same input, AddVhost writes and rebuilds xn--bcher-kva.example, and AddPort writes and
  // rebuilds bücher.example.
  for (const Case& c : {
           Case{"AddVhost", 6, R"({"name":")" + name + R"("})",
                "select count(*) from vhost where name='" + ascii + "'", ascii},
           Case{"AddPort", 23, R"({"vhost":")" + name + R"(","id":1,"host":"h","port":81})",
                "select count(*) from port where vhost='" + name + "'", name},
       }) {
    SCOPED_TRACE(c.command);
    Run(c.op, c.body);
    EXPECT_EQ(Count(c.stored_query), "1");
    EXPECT_EQ(Flushed(), (Rebuilds{{c.rebuilt, kRebuildSite, false}}));
  }
  // The log's directory is the first letter of the stored name: x for xn--bcher-kva.example, as it
  // is s for site1. The converted name decides it, not the received one.
  EXPECT_TRUE(test::FileExists(tree_.node().paths.Root() + "/var/x/" + ascii + ".access.log"));

  // The router pin looks the site up by the name as received, so the
  // converted row stays unpinned.
  Run(28, R"({"name":")" + name + R"(","id":3,"indexd":1})");
  EXPECT_EQ(Column("select node_router from vhost"), std::vector<std::string>{""});
  // The rebuild is requested under the received name even though no row was pinned.
  EXPECT_EQ(Flushed(), (Rebuilds{{name, kRebuildSite, false}}));
}

TEST_F(HandlerTest, AFullSyncRegistersNoRebuildButChangesFiles) {
  ASSERT_TRUE(engine_->ProcessPackage(wire::Package{100, 40, "{}"}).ok());
  AddSite("site1");
  AddDomain("site1", 1, "a.example.com");
  EXPECT_TRUE(test::FileExists(tree_.node().paths.Root() + "/var/s/site1.access.log"));
  std::vector<std::string> domain_certs = DomainCerts("site1", "a.example.com");
  std::vector<std::string> site_files = {tree_.node().paths.Ssl() + "site1.server.crt",
                                         tree_.node().paths.Ssl() + "site1.server.key",
                                         tree_.node().paths.Ssl() + "site1.access.xml"};
  WriteFiles(domain_certs);
  WriteFiles(site_files);

  // The files go once the synchronisation's transaction is committed.
  Run(10, R"({"vhost":"site1","id":1})");
  Run(7, R"({"name":"site1"})");
  EXPECT_EQ(Existing(site_files), site_files);

  ASSERT_TRUE(engine_->ProcessPackage(wire::Package{102, 2, "{}"}).ok());
  EXPECT_EQ(Existing(domain_certs), std::vector<std::string>{});
  EXPECT_EQ(Existing(site_files), std::vector<std::string>{});
  // No site: only the node's reloads, which no web server here answers.
  EXPECT_EQ(Flushed(), Rebuilds{});
  EXPECT_EQ(OwedReloads(), (std::vector<std::string>{":0", ".:0"}));
}

// Only the removals carry the command's delay: an entry is due once its
// trigger time has passed.
TEST_F(HandlerTest, OnlyRemovalsPassTheirDelay) {
  AddSite("site1");
  AddDomain("site1", 1, "a.example.com");
  struct Case {
    const char* command;
    uint16_t op;
    const char* body;
    int64_t delay;
  };
  // The order matters, since all cases share one site: domain 2 is added before it is updated,
  // DelDomain takes domain 1 from the setup, and DelVhost comes last because it removes the site
  // the others need.
  for (const Case& c : {
           // The body asks for a delay of 7 but 0 is expected. Were the delay used, the entry
           // would not be due until 1008 and the check at 1001 would fail.
           Case{"UpdateVhost", 8, R"({"name":"site1","flag":0,"status":1,"delay":7})", 0},
           Case{"AddDomain", 9, R"({"vhost":"site1","id":2,"domain":"b.com","delay":7})", 0},
           Case{"UpdateDomain", 11, R"({"vhost":"site1","id":2,"domain":"c.com","delay":7})", 0},
           Case{"AddPort", 23, R"({"vhost":"site1","id":1,"port":81,"delay":7})", 0},
           Case{"AddConfig", 12, R"({"vhost":"site1","name":"redirect","id":1,"delay":7})", 0},
           Case{"DelDomain", 10, R"({"vhost":"site1","id":1,"delay":7})", 7},
           Case{"DelVhost", 7, R"({"name":"site1","delay":9})", 9},
       }) {
    SCOPED_TRACE(c.command);
    (void)Flushed();
    // The clock is set back for each case, because the previous one left it past its own trigger
    // time.
    now_ = 1000;
    Run(c.op, c.body);
    // An entry is not yet due at its exact trigger time. For DelDomain, with a delay of 7, the
    // flush at 1007 must give nothing and the one at 1008 must give the single rebuild.
    now_ = 1000 + c.delay;
    engine_->FlushTrigger(false);
    EXPECT_EQ(rebuilds_.size(), 0u);
    now_ += 1;
    engine_->FlushTrigger(false);
    EXPECT_EQ(rebuilds_.size(), 1u);
  }
}

// The three rows differ in their router column: set by op 28, left as the site was added, and
// NULL. Each case that expects false breaks one condition and keeps the others.
TEST_F(HandlerTest, AnSdkSiteNeedsACenterNodeAnExistingRowAndARouter) {
  AddSite("pinned");
  AddSite("unpinned");
  AddSite("no_router");
  Run(28, R"({"name":"pinned","id":3,"indexd":0})");
  // The column is set to NULL directly in the table, to cover a row that has no text at all to
  // read.
  ASSERT_TRUE(Db::Open(tree_.node().paths.Db())
                  ->Run("update vhost set node_router=NULL where name='no_router'")
                  .ok());
  struct Case {
    const char* router_flag;
    const char* site;
    bool sdk;
  };
  // The flag "2" must give false for the pinned site, so the test is for the value 1 and not for
  // any nonzero value.
  for (const Case& c :
       {Case{"1", "pinned", true}, Case{"0", "pinned", false}, Case{"2", "pinned", false},
        Case{"1", "missing", false}, Case{"1", "unpinned", false}, Case{"1", "no_router", false}}) {
    SCOPED_TRACE(fmt::format("router_flag {} site {}", c.router_flag, c.site));
    // isSdkVhost is given the loaded settings, so the update has to reach them as well as the
    // stored value.
    ASSERT_TRUE(UpdateSetting(tree_.node(), "router_flag", c.router_flag).ok());
    std::unique_ptr<Db> db = Db::Open(tree_.node().paths.Db());
    EXPECT_EQ(isSdkVhost(tree_.node().settings, c.site, *db), c.sdk);
  }
}

TEST_F(HandlerTest, HandlersPassTheSdkMark) {
  AddSite("pinned");
  Run(28, R"({"name":"pinned","id":3,"indexd":0})");
  struct Case {
    const char* router_flag;
    uint16_t op;
    const char* body;
    Rebuild rebuild;
  };
  // The cases share one database and run in order. The delete of "pinned" has to stay last, since
  // earlier cases need its row.
  for (const Case& c : {
           Case{"1", 8, R"({"name":"pinned","flag":0})", {"pinned", kRebuildSite, true}},
           Case{"0", 8, R"({"name":"pinned","flag":0})", {"pinned", kRebuildSite, false}},
           Case{"1",
                12,
                R"({"vhost":"pinned","name":"redirect","id":1})",
                {"pinned", kRebuildAccess, true}},
           // The router mark depends on the node alone.
           Case{
               "1", 28, R"({"name":"missing","id":3,"indexd":0})", {"missing", kRebuildSite, true}},
           Case{"0", 28, R"({"name":"pinned","id":3,"indexd":0})", {"pinned", kRebuildSite, false}},
           // The mark is taken after the row is gone.
           Case{"1", 7, R"({"name":"pinned"})", {"pinned", kRebuildSite, false}},
       }) {
    SCOPED_TRACE(c.body);
    (void)Flushed();
    // The flag is changed before the command runs, because the mark goes into the entry the
    // command registers.
    ASSERT_TRUE(UpdateSetting(tree_.node(), "router_flag", c.router_flag).ok());
    Run(c.op, c.body);
    EXPECT_EQ(Flushed(), Rebuilds{c.rebuild});
  }
}

// An item decides how much is rebuilt: redirect asks for the access part, port and life_time for
// the whole site. The two items of "." ask for nothing here.
TEST_F(HandlerTest, AddConfigChoosesTheRebuildByItem) {
  AddSite("site1");
  struct Case {
    const char* vhost;
    const char* item;
    Rebuilds rebuilds;
  };
  for (const Case& c : {Case{"site1", "redirect", {{"site1", kRebuildAccess, false}}},
                        Case{"site1", "port", {{"site1", kRebuildSite, false}}},
                        Case{"site1", "life_time", {{"site1", kRebuildSite, false}}},
                        Case{".", ".cache", {}}, Case{".", "_cache", {}}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.vhost, c.item));
    (void)Flushed();
    Run(12, fmt::format(R"({{"vhost":"{}","name":"{}","id":4,"value":"v1"}})", c.vhost, c.item));
    // The row is stored in every case, including those that cause no rebuild.
    EXPECT_EQ(Count("select value from vhost_config where vhost=? and name=? and id=4",
                    {c.vhost, c.item}),
              "v1");
    EXPECT_EQ(Flushed(), c.rebuilds);
  }
}

// Both rows share the site and the item name, so the id has to be part of the match. The delete
// asks for the same kind of rebuild as adding a redirect item does.
TEST_F(HandlerTest, DelConfigRemovesOneRow) {
  AddSite("site1");
  for (int id : {1, 2}) {
    Run(12, fmt::format(R"({{"vhost":"site1","name":"redirect","id":{},"value":"v"}})", id));
  }
  (void)Flushed();
  Run(13, R"({"vhost":"site1","name":"redirect","id":1})");
  EXPECT_EQ(Column("select id from vhost_config where vhost='site1'"),
            std::vector<std::string>{"2"});
  EXPECT_EQ(Flushed(), (Rebuilds{{"site1", kRebuildAccess, false}}));
}

TEST_F(HandlerTest, UpdateDomainPassesItsFields) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> rows;  // id:domain:value:public:private, by id
  };
  for (const Case& c : {
           Case{"a public setting goes to every row of the host name",
                R"({"vhost":"site1","id":1,"domain":"a.com","host":"9.9.9.9",
                    "public_setting":"P","private_setting":"Q"})",
                {"1:a.com:1.1.1.1:P:NULL", "2:a.com:2.2.2.2:P:NULL", "3:b.com:3.3.3.3::NULL"}},
           Case{"otherwise the row of the id changes",
                R"({"vhost":"site1","id":2,"domain":"c.com","host":"9.9.9.9",
                    "private_setting":"Q"})",
                {"1:a.com:1.1.1.1::NULL", "2:c.com:9.9.9.9::Q", "3:b.com:3.3.3.3::NULL"}},
       }) {
    SCOPED_TRACE(c.name);
    // The table is emptied for each case, as the first one leaves its public setting behind in the
    // rows.
    ASSERT_TRUE(Db::Open(tree_.node().paths.Db())->Run("delete from domain").ok());
    AddDomain("site1", 1, "a.com", "1.1.1.1");
    AddDomain("site1", 2, "a.com", "2.2.2.2");
    AddDomain("site1", 3, "b.com", "3.3.3.3");
    (void)Flushed();
    Run(11, c.body);
    // In SQL, joining text with NULL gives NULL, which would lose the whole row text. The ifnull
    // calls prevent that and also keep a NULL setting apart from an empty one.
    EXPECT_EQ(Column("select id||':'||domain||':'||value||':'||ifnull(public_setting,'NULL')||':'||"
                     "ifnull(private_setting,'NULL') from domain where vhost='site1' order by id"),
              c.rows);
    EXPECT_EQ(Flushed(), (Rebuilds{{"site1", kRebuildSite, false}}));
  }
}

// The site certificate item writes its pair and the row's columns; deleting
// it clears both. A value that does not decode changes nothing.
TEST_F(HandlerTest, TheHttpsItemOwnsTheSiteCertificate) {
  AddSite("site1");
  // The value is JSON inside a JSON string, so its quotes are escaped. The raw literals pass those
  // backslashes on unchanged.
  Run(12, R"({"vhost":"site1","name":"https","id":1,)"
          R"("value":"{\"certificate\":\"CRT\",\"key\":\"KEY\",\"cipher\":\"C\",)"
          R"(\"protocols\":\"P\",\"http2\":1,\"early_data\":1}"})");
  // The columns hold bare file names; the files themselves are read below from the Ssl directory.
  EXPECT_EQ(Column("select certificate || ',' || certificate_key || ',' || cipher || ',' || "
                   "protocols || ',' || http2 || ',' || early_data from vhost"),
            std::vector<std::string>{"site1.server.crt,site1.server.key,C,P,1,1"});
  EXPECT_EQ(test::ReadText(tree_.node().paths.Ssl() + "site1.server.crt"), "CRT");
  EXPECT_EQ(test::ReadText(tree_.node().paths.Ssl() + "site1.server.key"), "KEY");
  // The literal is KEY followed by one backslash, which is how the private key would look in a
  // logged copy of the escaped body.
  EXPECT_EQ(log_.Out().find("KEY\\"), std::string::npos);
  EXPECT_EQ(Flushed(), (Rebuilds{{"site1", kRebuildSite, false}}));

  Run(12, R"({"vhost":"site1","name":"https","id":2,"value":"not json"})");
  EXPECT_NE(log_.Out().find("json unmarshal https value error["), std::string::npos);
  // The failed decode under id 2 must not ask for a rebuild either.
  EXPECT_TRUE(Flushed().empty());

  // This delete names id 1, the item that wrote the pair. The name columns become empty, http2
  // falls back to 0, and both files are removed.
  Run(13, R"({"vhost":"site1","name":"https","id":1})");
  EXPECT_EQ(Column("select certificate || ',' || certificate_key || ',' || http2 from vhost"),
            std::vector<std::string>{",,0"});
  EXPECT_TRUE(Existing({tree_.node().paths.Ssl() + "site1.server.crt",
                        tree_.node().paths.Ssl() + "site1.server.key"})
                  .empty());
  EXPECT_EQ(Flushed(), (Rebuilds{{"site1", kRebuildSite, false}}));
}

// The two numbers move from the item's JSON into the site's own row, 8 into max_worker and 64 into
// max_queue. Deleting the item sets both back to 0.
TEST_F(HandlerTest, TheWorkerQueueItemSetsTheSiteLimits) {
  AddSite("site1");
  Run(12,
      R"({"vhost":"site1","name":"workerqueue","id":1,"value":"{\"Max_Work\":8,\"max_queue\":64}"})");
  EXPECT_EQ(Count("select max_worker || '/' || max_queue from vhost"), "8/64");
  EXPECT_EQ(Flushed(), (Rebuilds{{"site1", kRebuildSite, false}}));
  // The value is an array that never closes, so its decode fails. Here the command itself reports
  // the failure, besides logging it.
  EXPECT_FALSE(Send(12, R"({"vhost":"site1","name":"workerqueue","id":2,"value":"[1"})").ok());
  EXPECT_NE(log_.Out().find("json unmarshal workqueue value error["), std::string::npos);
  Run(13, R"({"vhost":"site1","name":"workerqueue","id":1})");
  EXPECT_EQ(Count("select max_worker || '/' || max_queue from vhost"), "0/0");
}

// A "_" item of the node group belongs to one node: only this node's item
// is applied, and deleting another node's item changes nothing else.
TEST_F(HandlerTest, NodeGroupItemsAndTheirOwners) {
  ASSERT_TRUE(Db::Open(tree_.node().paths.Db())
                  ->Run("update setting set value='4' where name='master_nid'")
                  .ok());
  // The line above changed only the table, so the settings must be loaded again before the
  // handlers see 4 as this node's id.
  ASSERT_TRUE(LoadSetting(tree_.node()).ok());
  // Id 9 is another node's: neither adding nor deleting its item leaves an entry.
  Run(12, R"({"vhost":".","name":"_cache","id":9,"value":"v"})");
  Run(13, R"({"vhost":".","name":"_cache","id":9})");
  EXPECT_TRUE(Flushed().empty());
  Run(12, R"({"vhost":".","name":"_cache","id":4,"value":"v"})");
  Run(13, R"({"vhost":".","name":"_cache","id":4})");
  // Id 4 is this node's. The list is read once after both commands, and one entry stands for the
  // add and the delete together.
  EXPECT_EQ(Flushed(), (Rebuilds{{".", 0, false}}));
  // Rows of both owners are gone, so a delete does remove another node's row although it asks for
  // no rebuild.
  EXPECT_EQ(Count("select count(*) from vhost_config"), "0");
}

// Deleting the module item removes the file it names and keeps the row, so
// the same command succeeds again; an unknown row fails with "not found".
TEST_F(HandlerTest, DeletingTheModuleItemRemovesItsFileOnly) {
  // Nothing with id 3 has been stored yet, so this is the unknown-row case. The same command
  // succeeds below once the item exists.
  EXPECT_EQ(Send(13, R"({"vhost":".","name":".js_module_extend","id":3})").message(), "not found");
  std::string dir = tree_.node().paths.Root() + "/etc/js_module_extend/";
  std::filesystem::create_directories(dir);
  test::WriteText(dir + "m.js", "x");
  Run(12, R"({"vhost":".","name":".js_module_extend","id":3,"value":"{\"FileName\":\"m.js\"}"})");
  Run(13, R"({"vhost":".","name":".js_module_extend","id":3})");
  EXPECT_FALSE(test::FileExists(dir + "m.js"));
  // The file is already gone, but the row remains, so the repeated delete must not fail over the
  // missing file.
  Run(13, R"({"vhost":".","name":".js_module_extend","id":3})");
  EXPECT_EQ(Count("select count(*) from vhost_config"), "1");
  // The name ../x would lead out of the module directory. It is refused and the refusal is logged.
  Run(12, R"({"vhost":".","name":".js_module_extend","id":4,"value":"{\"FileName\":\"../x\"}"})");
  Run(13, R"({"vhost":".","name":".js_module_extend","id":4})");
  EXPECT_NE(log_.Out().find("refused name [../x]"), std::string::npos);
}

}  // namespace
}  // namespace qv
