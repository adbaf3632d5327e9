// The router table loaded from router_config, the choice of a router for an
// origin address, and router.xml.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node_store.h"
#include "render/router_table.h"
#include "render/router_xml.h"
#include "store/node_tables.h"
#include "store/settings.h"
#include "test_support.h"

namespace qv {
namespace {

// "a.b.c.d/n" or "x::y/n" of a parsed network.
std::string NetText(const IpNet& net) {
  // There is room for the longer IPv6 form, and the zeroes keep the text terminated if the
  // conversion writes nothing.
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(net.v6 ? AF_INET6 : AF_INET, net.addr.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(net.prefix);
}

std::vector<std::string> NetTexts(const Router& router) {
  std::vector<std::string> texts;
  for (const IpNet& net : router.ipList) texts.push_back(NetText(net));
  return texts;
}

// A router row as the master sends it.
struct RouterRow {
  // The node the router belongs to, or 0 for a router of every node. With indexd it forms the
  // table key, such as 4_1.
  int64_t id;
  int64_t indexd;
  std::string dst_ip;
  std::string gateway;
  // In router.xml 1 becomes url_hash='1', 2 becomes ip_hash='1' and 3 becomes ip_hash='0'.
  int64_t hash = 0;
};

// Node 4 on the shipped schema, with the routers of router_config.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::InitNodeStore(tree_.node()));
    ASSERT_TRUE(UpdateSetting(tree_.node(), "master_nid", "4").ok());
  }

  void AddRows(const std::vector<RouterRow>& rows) {
    for (const RouterRow& r : rows) {
      ASSERT_TRUE(
          router_configs::AddRouterConfig(*db_, r.id, r.indexd, r.dst_ip, r.gateway, r.hash).ok());
    }
  }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type, which st_mode holds beside the permission bits. After a
    // failed stat the zeroed struct gives 0.
    return st.st_mode & 07777;
  }

  // Declared ahead of db_, whose initialiser needs its paths. Members are destroyed in reverse
  // order, so the database goes before the tree.
  test::InstallTree tree_;
  test::CaptureLog log_;
  std::unique_ptr<Db> db_ = Db::Open(tree_.node().paths.Db());
  RouterTable table_;
};

constexpr const char* kLocalGateway =
    R"([{"ip":"","weight":"1","port":"80","selfip":"192.0.2.7"}])";

// A network list loses only its bad entries, here not-an-address and the prefix 33, and a bare
// address gets the full prefix, 32 or 128. The local address is taken if the router belongs to
// this very node and its gateway list is a single entry with an empty ip. So 4_3 with two entries,
// 4_4 with an ip and 0_1 have none, and broken JSON in 4_2 costs the address but not the networks.
TEST_F(RouterTest, LoadRouterTakesTheNetworksAndTheLocalAddress) {
  AddRows({
      {4, 1, "10.0.0.0/8,192.168.1.1,2001:db8::1,not-an-address,10.2.0.0/33", kLocalGateway},
      {0, 1, "10.3.0.0/16", kLocalGateway},
      {4, 2, "172.16.0.0/12", "not json"},
      {4, 3, "10.4.0.0/16", R"([{"ip":"","selfip":"192.0.2.7"},{"ip":"","selfip":"192.0.2.8"}])"},
      {4, 4, "10.5.0.0/16", R"([{"ip":"198.51.100.1","selfip":"192.0.2.7"}])"},
      {9, 1, "10.6.0.0/16", kLocalGateway},
  });
  // No database handle is passed, so the load has to find the rows from the node alone.
  ASSERT_TRUE(table_.LoadRouter(tree_.node(), nullptr).ok());

  struct Case {
    const char* key;
    std::string selfip;
    std::vector<std::string> nets;
  };
  for (const Case& c : {
           Case{"4_1", "192.0.2.7", {"10.0.0.0/8", "192.168.1.1/32", "2001:db8::1/128"}},
           Case{"0_1", "", {"10.3.0.0/16"}},  // a router of every node is a gateway
           Case{"4_2", "", {"172.16.0.0/12"}},
           Case{"4_3", "", {"10.4.0.0/16"}},
           Case{"4_4", "", {"10.5.0.0/16"}},
       }) {
    SCOPED_TRACE(c.key);
    const Router* router = table_.Find(c.key);
    ASSERT_NE(router, nullptr);
    EXPECT_EQ(router->selfip, c.selfip);
    EXPECT_EQ(NetTexts(*router), c.nets);
  }
  EXPECT_EQ(table_.Find("9_1"), nullptr);
  // Six rows less the one of node 9 make 5.
  EXPECT_NE(log_.Out().find("load router count [5]\n"), std::string::npos) << log_.Out();
}

TEST_F(RouterTest, ACenterNodeTakesOnlyItsOwnRouters) {
  AddRows({{0, 1, "10.3.0.0/16", "[]"}, {4, 1, "10.4.0.0/16", "[]"}});
  ASSERT_TRUE(table_.LoadRouter(tree_.node(), db_.get()).ok());
  ASSERT_NE(table_.Find("0_1"), nullptr);

  ASSERT_TRUE(UpdateSetting(tree_.node(), "router_flag", "1").ok());
  // The reload must read the flag anew and replace the table; merging would leave 0_1 from the
  // first load.
  ASSERT_TRUE(table_.ReloadRouter(tree_.node(), db_.get()).ok());
  EXPECT_EQ(table_.Find("0_1"), nullptr);
  EXPECT_NE(table_.Find("4_1"), nullptr);
  EXPECT_NE(log_.Out().find("\treload router...\nload router count [1]\n"), std::string::npos)
      << log_.Out();
}

TEST_F(RouterTest, TheMostSpecificNetworkWinsWhateverTheKeys) {
  const IpNet wide = *IpNet::Parse("10.0.0.0/8");
  const IpNet narrow = *IpNet::Parse("10.1.0.0/16");
  struct Case {
    const char* what;
    std::map<std::string, Router> routers;
    const char* address;
    std::optional<std::string> key;
  };
  for (const Case& c : {
           Case{"wide under the lower key",
                {{"0_1", {"", {wide}}}, {"0_2", {"", {narrow}}}},
                "10.1.2.3",
                "0_2"},
           Case{"narrow under the lower key",
                {{"0_1", {"", {narrow}}}, {"0_2", {"", {wide}}}},
                "10.1.2.3",
                "0_1"},
           Case{"both in one router",
                {{"0_1", {"", {wide}}}, {"0_2", {"", {wide, narrow}}}},
                "10.1.2.3",
                "0_2"},
           Case{"outside the narrow one",
                {{"0_1", {"", {wide}}}, {"0_2", {"", {narrow}}}},
                "10.9.2.3",
                "0_1"},
           Case{"a tie goes to the lowest key",
                {{"4_1", {"", {wide}}}, {"0_2", {"", {wide}}}},
                "10.1.2.3",
                "0_2"},
           Case{"no network contains it", {{"0_1", {"", {wide}}}}, "11.0.0.1", std::nullopt},
           Case{"IPv6 against IPv4 networks", {{"0_1", {"", {wide}}}}, "::a01:203", std::nullopt},
           Case{
               "a network is not an address", {{"0_1", {"", {wide}}}}, "10.1.2.3/32", std::nullopt},
           Case{"not an address", {{"0_1", {"", {wide}}}}, "10.1.2", std::nullopt},
           Case{"no routers", {}, "10.1.2.3", std::nullopt},
       }) {
    SCOPED_TRACE(c.what);
    table_.Replace(c.routers);
    std::optional<RouterHit> hit = table_.FindRouterByIp(c.address);
    // Fatal, because the lines below read both optionals once a hit is present.
    ASSERT_EQ(hit.has_value(), c.key.has_value());
    if (!hit) continue;
    EXPECT_EQ(hit->key, *c.key);
    // Pointers are compared: the hit must refer to the table's own router, not to a copy.
    EXPECT_EQ(hit->router, table_.Find(*c.key));
  }
}

// An empty JSON list still makes a server, only without nodes, while broken JSON, empty text and
// NULL make none and leave the other rows in place. A gateway without selfip gets an empty
// self_ip. The row of node 9 belongs to another node.
TEST_F(RouterTest, RouterXmlHasOneServerPerReadableRow) {
  AddRows({
      {0, 1, "10.0.0.0/8",
       R"([{"ip":"198.51.100.1","weight":"2","port":"8080","selfip":""},)"
       R"({"ip":"198.51.100.2","weight":"1","port":"80","selfip":"192.0.2.7"}])",
       1},
      {0, 2, "10.1.0.0/16", "[]", 2},
      {4, 1, "10.2.0.0/16", R"([{"ip":"198.51.100.3","weight":"1","port":"80"}])", 3},
      {4, 2, "10.3.0.0/16", "not json", 1},
      {4, 3, "10.4.0.0/16", "", 1},
      {9, 1, "10.5.0.0/16", "[]", 1},
  });
  // Written in SQL because the string in RouterRow cannot hold NULL.
  ASSERT_TRUE(db_->Run("insert into router_config(id,indexd,dst_ip,gateway,hash) "
                       "values(4,4,'10.6.0.0/16',NULL,1)")
                  .ok());
  // The old file gets mode 0600 to show that the build ends with 0644 whatever was there before.
  test::WriteText(RouterXmlPath(tree_.node().paths), "old");
  ::chmod(RouterXmlPath(tree_.node().paths).c_str(), 0600);

  ASSERT_TRUE(BuildRouterXml(*db_, tree_.node()).ok());
  EXPECT_EQ(test::ReadText(RouterXmlPath(tree_.node().paths)),
            "<!--#start 501-->\n<config>\n"
            "<server name='0_1' proto='http'  url_hash='1' cookie_stick='0' error_try_time='30' "
            "max_error_count='5'><node weight='2' host='198.51.100.1' port='8080' life_time='10' "
            "self_ip='' sign='1' /><node weight='1' host='198.51.100.2' port='80' life_time='10' "
            "self_ip='192.0.2.7' sign='1' /></server>\n"
            "<server name='0_2' proto='http'  ip_hash='1' cookie_stick='0' error_try_time='30' "
            "max_error_count='5'></server>\n"
            "<server name='4_1' proto='http'  ip_hash='0' cookie_stick='0' error_try_time='30' "
            "max_error_count='5'><node weight='1' host='198.51.100.3' port='80' life_time='10' "
            "self_ip='' sign='1' /></server>\n"
            "</config>\n");
  EXPECT_EQ(Mode(RouterXmlPath(tree_.node().paths)), 0644u);
  std::string out = log_.Out();
  EXPECT_NE(out.find("build router xml scan err,"), std::string::npos) << out;
  // Searching from the end finds the last rejected row, so the file message has to follow all of
  // them.
  size_t left_out = out.rfind("build one server json unmarchal err,");
  size_t written = out.find("\trouter xml ,router.xml\n\trouter xml file [" +
                            RouterXmlPath(tree_.node().paths) + "] err=[<nil>]\n");
  ASSERT_NE(left_out, std::string::npos) << out;
  // A missing message gives npos, the largest size_t, which would pass the order check by itself.
  EXPECT_TRUE(written != std::string::npos && written > left_out) << out;
}

// The flag hides the routers of node 0 here just as it does when the table is loaded.
TEST_F(RouterTest, RouterXmlOfACenterNodeLeavesOutTheRoutersOfEveryNode) {
  AddRows({{0, 1, "10.0.0.0/8", "[]", 1}, {4, 1, "10.1.0.0/16", "[]", 1}});
  ASSERT_TRUE(UpdateSetting(tree_.node(), "router_flag", "1").ok());
  ASSERT_TRUE(BuildRouterXml(*db_, tree_.node()).ok());
  EXPECT_EQ(test::ReadText(RouterXmlPath(tree_.node().paths)),
            "<!--#start 501-->\n<config>\n"
            "<server name='4_1' proto='http'  url_hash='1' cookie_stick='0' error_try_time='30' "
            "max_error_count='5'></server>\n"
            "</config>\n");
}

// A text that is not well-formed keeps the last good file; rows that cannot
// be read leave no file behind.
TEST_F(RouterTest, RouterXmlKeepsOrRemovesTheOldFile) {
  struct Case {
    const char* what;
    const char* sql;
    const char* file;  // "(none)" when removed
  };
  // The doubled quote in SQL stores a'b, and that apostrophe ends the single-quoted host
  // attribute, so the XML is malformed. The table is dropped in the last case because the insert
  // needs it.
  for (const Case& c : {
           Case{"broken text",
                R"(insert into router_config values(0,1,'',
                   '[{"ip":"a''b","weight":"1","port":"80","selfip":""}]',0))",
                "old"},
           Case{"unreadable rows", "drop table router_config", "(none)"},
       }) {
    SCOPED_TRACE(c.what);
    test::WriteText(RouterXmlPath(tree_.node().paths), "old");
    ASSERT_TRUE(db_->Run(c.sql).ok());
    EXPECT_FALSE(BuildRouterXml(*db_, tree_.node()).ok());
    EXPECT_EQ(test::FileExists(RouterXmlPath(tree_.node().paths))
                  ? test::ReadText(RouterXmlPath(tree_.node().paths))
                  : "(none)",
              c.file);
  }
}

TEST_F(RouterTest, RemoveRouterXmlOfAMissingFileSucceeds) {
  test::WriteText(RouterXmlPath(tree_.node().paths), "old");
  EXPECT_TRUE(RemoveRouterXml(tree_.node().paths).ok());
  EXPECT_FALSE(test::FileExists(RouterXmlPath(tree_.node().paths)));
  // The second call finds no file and must still report success, so callers need not check first.
  EXPECT_TRUE(RemoveRouterXml(tree_.node().paths).ok());
}

}  // namespace
}  // namespace qv
