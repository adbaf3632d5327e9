// The whole-site builds: host rows, bind rows and domain certificate files
// of HTTP sites from their domains, items and port mappings, and the rows of
// port-forwarding sites on four-layer nodes.

#include "render/site_build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "render/port_build.h"
#include "render/publish.h"
#include "store/node_tables.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/site_items.h"
#include "test_support.h"

namespace qv {
namespace {

using test::CaptureLog;

// Both settings use the empty text to mean NULL, which AddOrigins turns into a null argument. The
// private setting has a default so that a case without one can leave it out.
struct Origin {
  std::string domain;
  std::string value;
  std::string public_setting;  // "" for NULL
  std::string private_setting = {};
};

// The name hides the query result type for unqualified use in this namespace, so the fixture has
// to write qv::Rows for the latter. The defaulted comparison covers order and repeats: a row
// stored twice makes two results unequal.
struct Rows {
  std::vector<std::string> host;  // "name => value", in name order
  std::vector<std::string> bind;
  bool operator==(const Rows&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Rows.
// Without it a failed EXPECT_EQ would not list the rows one per line.
void PrintTo(const Rows& rows, std::ostream* out) {
  for (const auto& row : rows.host) *out << "\n  host " << row;
  for (const auto& row : rows.bind) *out << "\n  bind " << row;
}

// Each test gets a new fixture object, and so its own installation tree, database and router
// table. Sites added in one test are not seen by another, while the cases inside one test share a
// database and need different site names.
class SiteBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CaptureLog quiet;
    // Process has to come before LoadSetting. A failed ASSERT in SetUp keeps the test body from
    // running, so tests may rely on both having succeeded.
    ASSERT_TRUE(Process(*db_, tree_.node().paths).ok());
    ASSERT_TRUE(LoadSetting(tree_.node()).ok());
  }

  // A pgid_four of 0 makes an HTTP site, and the value 3 used below makes a port-forwarding site.
  // A failed ASSERT in this helper only leaves the helper; the calling test goes on and fails at
  // its own checks.
  void AddSite(const std::string& vhost, int64_t pgid_four = 0) {
    CaptureLog quiet;
    ASSERT_TRUE(vhosts::AddVhost(*db_, tree_.node(), vhost, 1, 0, 0, pgid_four, 0).ok());
  }
  // The rows are inserted with plain SQL, so a missing setting reaches the build as NULL and not
  // as an empty text. Ids start again at 1 on each call, so pass the origins of a site in a single
  // call.
  void AddOrigins(const std::string& vhost, const std::vector<Origin>& origins) {
    int64_t id = 0;
    for (const Origin& origin : origins) {
      ASSERT_TRUE(
          db_->Run("insert into domain(vhost,id,domain,value,public_setting,private_setting)"
                   " values(?,?,?,?,?,?)",
                   {vhost, ++id, origin.domain, origin.value,
                    origin.public_setting.empty() ? SqlArg(nullptr) : SqlArg(origin.public_setting),
                    origin.private_setting.empty() ? SqlArg(nullptr)
                                                   : SqlArg(origin.private_setting)})
              .ok());
    }
  }
  // The id is fixed at 1, so this suits items that have one row per site. For several rows of one
  // name call AddConfig with distinct ids.
  void AddItem(const std::string& vhost, const std::string& name, const std::string& value) {
    CaptureLog quiet;
    ASSERT_TRUE(vhost_configs::AddConfig(*db_, vhost, name, value, 1).ok());
  }

  // The environment of the node whose kind the settings hold.
  RenderEnv Env(const std::string& upstream) {
    RenderEnv env{tree_.node(), upstream, &routers_};
    // The kind is read from the settings on each call, so a ChangeSetting made before Env or Build
    // takes effect. The flag "0" leads to the seven-layer build and "2" to the four-layer one.
    env.node_kind = static_cast<NodeKind>(tree_.node().settings.Int("router_flag"));
    return env;
  }

  // The default upstream "up1" leaves no trace in the expected values, while "_grp" adds
  // "/icp=_grp" to them. The log is captured here and dropped, so tests that check messages call
  // process themselves.
  Status Build(const std::string& vhost, const std::string& upstream = "up1") {
    CaptureLog quiet;
    return buildVhostProcess(Env(upstream)).process(*db_, vhost);
  }

  // Host rows have type 0 and bind rows type 7; rows of other types are left out, so a test has to
  // query those itself. Sorting by name and value makes the result independent of the order the
  // build inserted them in.
  Rows Stored(const std::string& vhost) {
    Rows rows;
    auto read = [&](int type, std::vector<std::string>& out, bool with_value) {
      Result<qv::Rows> got = db_->Query(
          "select name, value from vhost_info where vhost=? and type=? order by name, value",
          {vhost, type});
      while (got.ok() && got->Next()) {
        std::string name, value;
        EXPECT_TRUE(got->Scan(name, value).ok());
        // Bind rows carry their meaning in the name, such as "!*:443s", so their value is not
        // compared.
        out.push_back(with_value ? name + " => " + value : name);
      }
    };
    read(0, rows.host, true);
    read(7, rows.bind, false);
    return rows;
  }

  // The pairs hold the port first and PortParam takes the address first. Ids count from 1 on each
  // call, so two rows for the same port stay distinct.
  void AddPorts(const std::string& vhost,
                const std::vector<std::pair<int64_t, std::string>>& ports) {
    int64_t id = 0;
    for (const auto& [port, ip] : ports) {
      ASSERT_TRUE(ports::AddPort(*db_, PortParam{++id, vhost, ip, port}).ok());
    }
  }
  // The node id comes from a fixture member and not from a local counter, so ids stay distinct
  // across calls for different groups and masters.
  void AddProductNodes(int64_t pgid, int64_t master_id, const std::vector<std::string>& ips) {
    for (const std::string& ip : ips) {
      ASSERT_TRUE(
          product_nodes::AddProductNode(*db_, ProductNode{pgid, ++node_id_, master_id, ip}).ok());
    }
  }
  // Rows a build must replace or keep.
  void AddOldRows(const std::string& vhost) {
    // One row of each kind that Stored reads. A build that publishes must remove both, and one
    // that ends with ErrorNotReloadTorvel must leave both.
    ASSERT_TRUE(vhost_infos::AddRow(*db_, vhost, "*.1", 0, "old", 0).ok());
    ASSERT_TRUE(vhost_infos::AddRow(*db_, vhost, "!old", 7, "", 0).ok());
  }

  // Declared before db_ because the initializer of db_ opens a path inside the tree. Members are
  // destroyed in reverse order, so the database is closed before the tree goes away.
  test::InstallTree tree_;
  int64_t node_id_ = 0;
  std::unique_ptr<Db> db_ = std::move(Db::OpenFile(tree_.node().paths.Db())).value();
  RouterTable routers_;
};

// The items are name and value pairs for AddItem. The wanted rows must be written in sorted order,
// since Stored returns them that way.
struct BuildCase {
  const char* name;
  std::vector<Origin> origins;
  std::vector<std::pair<std::string, std::string>> items;
  std::string upstream;
  Rows want;
};

TEST_F(SiteBuildTest, HostAndBindRows) {
  // It stands on one of two origins and yields one suffix for the host. The text "3" becomes
  // error_count=3, and error_try_time, which is not given, comes out as 30.
  const std::string ip_hash = R"({"hash":"ip_hash","max_error_count":"3"})";
  const BuildCase cases[] = {
      {"one origin",
       {{"shop.example.com", "1.2.3.4", ""}},
       {},
       "up1",
       {{"shop.example.com => server://nodes=1.2.3.4:80:0:1"}, {}}},
      {"https item",
       {{"shop.example.com", "1.2.3.4", ""}},
       {{"https", "{}"}},
       "up1",
       {{"shop.example.com => server://nodes=1.2.3.4:80:0:1|/nodes=1.2.3.4:443s:0:1"},
        {"!*:443s", "!*:80"}}},
      {"two origins with a hash",
       {{"shop.example.com", "1.2.3.4", ip_hash}, {"shop.example.com", "5.6.7.8", ""}},
       {},
       "up1",
       {{"shop.example.com => server://nodes=1.2.3.4:80:0:1,5.6.7.8:80:0:1/ip_hash=1/"
         "error_count=3/error_try_time=30"},
        {}}},
      {"icp upstream",
       {{"shop.example.com", "1.2.3.4", ""}},
       {},
       "_grp",
       {{"shop.example.com => server://nodes=1.2.3.4:80:0:1/icp=_grp/error_count=1/"
         "error_try_time=30"},
        {}}},
      {"tls origin port",
       {{"shop.example.com", "1.2.3.4:8443s", ""}},
       {{"https", "{}"}},
       "up1",
       {{"shop.example.com => server:///nodes=1.2.3.4:8443s:0:1"}, {"!*:443s", "!*:80"}}},
      {"tcp origin port",
       {{"shop.example.com", "10.0.0.1:9000t", ""}},
       {},
       "up1",
       {{"shop.example.com => server://nodes=10.0.0.1:9000t:0:1/proto=tcp"}, {}}},
      {"ipv6 and loopback",
       {{"a.example.com", "[2001:db8::1]:80", ""}, {"b.example.com", "127.0.0.5", ""}},
       {},
       "up1",
       {{"a.example.com => server://nodes=[2001:db8::1]:80:0:1",
         "b.example.com => server://nodes=0.0.0.0:80:0:1"},
        {}}},
      {"marker origin",
       {{"shop.example.com", "127.0.0.127", ""}},
       {},
       "up1",
       {{"shop.example.com => http://-/"}, {}}},
      {"leading dot and at-dot share one host",
       {{".example.com", "1.2.3.4", ""}, {"@.example.com", "5.6.7.8", ""}},
       {},
       "up1",
       {{"example.com => server://nodes=1.2.3.4:80:0:1,5.6.7.8:80:0:1/error_count=1/"
         "error_try_time=30"},
        {}}},
      {"reference to another host",
       {{"shop.example.com", "1.2.3.4", ""}, {"img.example.com", "@shop.example.com", ""}},
       {},
       "up1",
       {{"img.example.com => server://nodes=1.2.3.4:80:0:1",
         "shop.example.com => server://nodes=1.2.3.4:80:0:1"},
        {}}},
      {"extra ports",
       {{"shop.example.com", "1.2.3.4", ""}},
       {{"port", R"({"port":"8080,443,9443s"})"}},
       "up1",
       {{"shop.example.com => server://nodes=1.2.3.4:80:0:1"}, {"!*:80", "!*:8080", "!*:9443s"}}},
      {"port map",
       {{"shop.example.com", "1.2.3.4:80", R"({"portmap":1})"},
        {"shop.example.com", "1.2.3.4:443s", ""}},
       {},
       "up1",
       {{"shop.example.com => portmap://80=nodes=1.2.3.4:80:0:1/error_count=1/error_try_time=30|"
         "443=/nodes=1.2.3.4:443s:0:1/error_count=1/error_try_time=30"},
        {}}},
      {"weight and life time",
       {{"shop.example.com", "1.2.3.4", "", R"({"weight":"5"})"}},
       {{"life_time", "30"}},
       "up1",
       {{"shop.example.com => server://nodes=1.2.3.4:80:30:5"}, {}}},
      {"redirecting origin",
       {{"shop.example.com", "301 https://other.example/", ""}},
       {},
       "up1",
       {{"shop.example.com => server://wwwroot"}, {}}},
  };
  // Bind rows appear only in cases with an "https" or "port" item. In "extra ports" the list
  // 8080,443,9443s gives binds for 80, 8080 and 9443s; the plain 443 gets none.
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from pointer subtraction, so c has to be a reference into the array; with a
    // copy the difference would mean nothing. The first case becomes site "s0".
    std::string site = "s" + std::to_string(&c - cases);
    AddSite(site);
    AddOrigins(site, c.origins);
    for (const auto& [name, value] : c.items) AddItem(site, name, value);
    ASSERT_TRUE(Build(site, c.upstream).ok());
    EXPECT_EQ(Stored(site), c.want);
    // The access-rule file is written for each case, also for those without items.
    EXPECT_TRUE(test::FileExists(tree_.node().paths.Ssl() + site + ".access.xml"));
  }
}

// The HTTPS list does not depend on the order host names are visited in: a
// host name gets it for the site's "https" item or its own certificate.
TEST_F(SiteBuildTest, DomainCertificatesAndTheHttpsList) {
  AddSite("s1");
  // Only the middle origin has a certificate, so a name visited before it and one visited after it
  // are both checked. Neither may pick up the 443s list.
  AddOrigins("s1", {{"a.example.com", "1.2.3.4", ""},
                    {"*.example.com", "1.2.3.4", R"({"sslcsr":"CRT","sslkey":"KEY"})"},
                    {"z.example.com", "1.2.3.4", ""}});
  ASSERT_TRUE(Build("s1").ok());
  // The part after ";" names the certificate and key files, joined by "|". The file name is the
  // site, "_" and the host with its "*" turned into "_", hence the double underscore in
  // s1__.example.com. One certificate is enough for the site to bind both 443s and 80.
  EXPECT_EQ(Stored("s1"),
            (Rows{{"*.example.com => server://nodes=1.2.3.4:80:0:1|/nodes=1.2.3.4:443s:0:1;"
                   "s1__.example.com.server.crt|s1__.example.com.server.key",
                   "a.example.com => server://nodes=1.2.3.4:80:0:1",
                   "z.example.com => server://nodes=1.2.3.4:80:0:1"},
                  {"!*:443s", "!*:80"}}));
  EXPECT_EQ(test::ReadText(tree_.node().paths.Ssl() + "s1__.example.com.server.crt"), "CRT");
  EXPECT_EQ(test::ReadText(tree_.node().paths.Ssl() + "s1__.example.com.server.key"), "KEY");
  struct stat st {};
  ASSERT_EQ(::stat((tree_.node().paths.Ssl() + "s1__.example.com.server.key").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. The private key may be read and written by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SiteBuildTest, ARebuildReplacesTheRowsOfBothKindsOnly) {
  AddSite("s1");
  AddOrigins("s1", {{"shop.example.com", "1.2.3.4", ""}});
  AddItem("s1", "https", "{}");
  // Type 3 is neither a host nor a bind row, so the build has to leave it. Stored does not read
  // it, which is why the value is queried directly below.
  ASSERT_TRUE(vhost_infos::AddRow(*db_, "s1", "other", 3, "kept", 0).ok());
  ASSERT_TRUE(Build("s1").ok());
  ASSERT_TRUE(Build("s1").ok());
  // The second build must clear the rows of the first. If it only added, each bind name would
  // appear twice here, since Stored does not merge repeats.
  EXPECT_EQ(Stored("s1").bind, (std::vector<std::string>{"!*:443s", "!*:80"}));
  EXPECT_EQ(Stored("s1").host.size(), 1u);
  std::string kept;
  ASSERT_TRUE(db_->QueryRow("select value from vhost_info where type=3").Scan(kept).ok());
  EXPECT_EQ(kept, "kept");
}

TEST_F(SiteBuildTest, WhichBuildRunsOnWhichNode) {
  // The four pairs of site kind and node kind. A site is built only where the two agree; a
  // mismatch is skipped with ErrorNotReloadTorvel. The line is a format whose %s takes the site
  // name, and its spelling has to match the log exactly.
  struct Case {
    int64_t pgid_four;
    const char* router_flag;
    bool not_reloaded;
    const char* line;
  } cases[] = {
      {0, "0", false, "build vhost [%s] is seven protoco\n"},
      {3, "0", true, "build vhost[%s] the node four[false] vhost four[true] not build, skip...\n"},
      {0, "2", true, "build vhost[%s] the node four[true] vhost four[false] not build, skip...\n"},
      {3, "2", true, "build vhost [%s] is four protoco\n"},
  };
  for (const Case& c : cases) {
    std::string site = "s" + std::to_string(&c - cases);
    SCOPED_TRACE(site);
    AddSite(site, c.pgid_four);
    ASSERT_TRUE(ChangeSetting(*db_, tree_.node().settings, "router_flag", c.router_flag).ok());
    CaptureLog log;
    // This calls process directly because the test needs the log. The last case matches in kind
    // but still is not reloaded: the site has no port rows, so there is nothing to publish.
    Status status = buildVhostProcess(Env("")).process(*db_, site);
    EXPECT_EQ(status.Is(ErrorNotReloadTorvel), c.not_reloaded) << status.message();
    EXPECT_NE(log.Out().find(fmt::sprintf(c.line, site)), std::string::npos) << log.Out();
  }
  // A site that does not exist is a real failure and must be distinguishable from the harmless
  // "not reloaded" result.
  Status missing = Build("gone");
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(missing.Is(ErrorNotReloadTorvel));
}

TEST_F(SiteBuildTest, RoutersTakeOverTheOrigins) {
  std::map<std::string, Router> routers;
  routers["1_1"] = Router{"", {*IpNet::Parse("10.0.0.0/8")}};
  routers["1_2"] = Router{"192.0.2.9", {*IpNet::Parse("10.1.0.0/16")}};
  routers_.Replace(routers);
  AddSite("s1");
  AddOrigins("s1", {{"a.example.com", "10.1.2.3", ""}, {"b.example.com", "10.9.9.9", ""}});
  ASSERT_TRUE(Build("s1").ok());
  EXPECT_EQ(Stored("s1").host,
            (std::vector<std::string>{"a.example.com => server://nodes=10.1.2.3:80:0:1:192.0.2.9",
                                      "b.example.com => server://$1_1"}));
}

// Port-forwarding sites on a four-layer node (node 12, product group 3).
class FourLayerTest : public SiteBuildTest {
 protected:
  void SetUp() override {
    // The base has to run first: it creates the store and loads the settings that the next two
    // calls change. The 12 must equal the master id passed to AddProductNodes, or no address would
    // be bound.
    SiteBuildTest::SetUp();
    ASSERT_TRUE(ChangeSetting(*db_, tree_.node().settings, "router_flag", "2").ok());
    ASSERT_TRUE(ChangeSetting(*db_, tree_.node().settings, "master_nid", "12").ok());
  }
};

TEST_F(FourLayerTest, PortRowsBoundOnTheProductNodes) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, std::string>> ports;
    std::vector<std::string> node_ips;
    std::string life_time;  // "" for no item
    bool not_reloaded;
    Rows want;
  } cases[] = {
      {"two origins on two addresses",
       {{8080, "1.2.3.4"}, {8080, "5.6.7.8"}},
       {"10.0.0.1", "10.0.0.2"},
       "",
       false,
       {{"*.8080 => server://nodes=1.2.3.4:8080:0:1,5.6.7.8:8080:0:1/proto=tcp/error_count=1/"
         "error_try_time=30"},
        {"!10.0.0.1:8080t", "!10.0.0.1:8080t", "!10.0.0.2:8080t", "!10.0.0.2:8080t"}}},
      {"origin with its own port and the site's lifetime",
       {{53, "1.2.3.4:5353"}, {8080, "5.6.7.8"}},
       {"10.0.0.1"},
       "30",
       false,
       {{"*.53 => server://nodes=1.2.3.4:5353:30:1/proto=tcp",
         "*.8080 => server://nodes=5.6.7.8:8080:30:1/proto=tcp"},
        {"!10.0.0.1:53t", "!10.0.0.1:8080t"}}},
      {"no product nodes",
       {{8080, "1.2.3.4"}},
       {},
       "",
       false,
       {{"*.8080 => server://nodes=1.2.3.4:8080:0:1/proto=tcp"}, {}}},
      {"no port rows leaves the rows alone",
       {},
       {"10.0.0.1"},
       "",
       true,
       {{"*.1 => old"}, {"!old"}}},
  };
  // Members of other groups and other nodes are never bound.
  AddProductNodes(4, 12, {"10.9.9.4"});
  AddProductNodes(3, 99, {"10.9.9.99"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string site = "s" + std::to_string(&c - cases);
    ASSERT_TRUE(product_nodes::Empty(*db_).ok());
    AddProductNodes(3, 12, c.node_ips);
    AddSite(site, 3);
    AddPorts(site, c.ports);
    if (!c.life_time.empty()) AddItem(site, "life_time", c.life_time);
    // Put in before the build, so the wanted rows also tell whether the old ones were removed.
    // Without product nodes the build still succeeds: "!old" goes and no bind takes its place.
    // Without port rows both old rows stay.
    AddOldRows(site);
    Status status = Build(site);
    EXPECT_EQ(status.Is(ErrorNotReloadTorvel), c.not_reloaded) << status.message();
    // The two checks belong together. Any other error would fail one of them, whichever outcome
    // the case expects.
    EXPECT_EQ(status.ok(), !c.not_reloaded) << status.message();
    EXPECT_EQ(Stored(site), c.want);
  }
}

TEST_F(FourLayerTest, NothingToPublishSaysWhy) {
  AddSite("s1", 3);
  CaptureLog log;
  Status status = buildVhostProcess(Env("")).process(*db_, "s1");
  EXPECT_TRUE(status.Is(ErrorNotReloadTorvel));
  EXPECT_NE(log.Out().find("vhost [s1] pgid [3] pgrows [0]\n\tthe port is empty,not reload "
                           "torvel\n"),
            std::string::npos)
      << log.Out();

  // A site row gone between choosing the build and running it.
  RenderEnv env = Env("");
  // Calls the four-layer build itself, because process would already fail on the unknown site with
  // a different error. Here the missing site counts as nothing to publish.
  status = fourBuildVhost(Vhost{}, env).build(*db_, "gone", "0");
  EXPECT_TRUE(status.Is(ErrorNotReloadTorvel));
  EXPECT_NE(log.Out().find("\tthe vhost[gone] product_node_four is empty,not reload torvel\n"),
            std::string::npos);
}

// Port mappings of HTTP sites, built after the site's own rows.
class PortMappingTest : public SiteBuildTest {
 protected:
  // The type decides the ending of the bind row: in the cases below 0 and 1 give "t", 3 gives "s",
  // and 2 and -1 give none. Unlike in Origin, an empty setting is stored as an empty text and not
  // as NULL.
  struct Mapping {
    int64_t port;
    int64_t type;
    std::string host;
    std::string public_setting = {};
    std::string private_setting = {};
  };

  // Ids rise in list order across ports, so for a port with several mappings the first one listed
  // has the lowest id.
  void AddMappings(const std::string& vhost, const std::vector<Mapping>& mappings) {
    int64_t id = 0;
    for (const Mapping& m : mappings) {
      VhostPort row{vhost, m.port, ++id, m.type, m.host, m.public_setting, m.private_setting};
      ASSERT_TRUE(vhost_ports::AddVhostPort(*db_, row).ok());
    }
  }
};

TEST_F(PortMappingTest, HostAndBindRowsPerPort) {
  const struct Case {
    const char* name;
    std::vector<Mapping> mappings;
    Rows want;
  } cases[] = {
      {"tcp",
       {{3306, 1, "10.0.0.5:3306"}},
       {{"*.3306 => server://nodes=10.0.0.5:3306:0:1/proto=tcp"}, {"!*:3306t"}}},
      {"tls target on the mapped port",
       {{8443, 3, "10.0.0.5"}},
       {{"*.8443 => server://nodes=10.0.0.5:8443:0:1/proto=tcp"}, {"!*:8443s"}}},
      {"marker target", {{8000, 2, "127.0.0.127"}}, {{"*.8000 => http://-/"}, {"!*:8000"}}},
      {"two targets with a hash and the first mapping's type",
       {{9000, 0, "10.0.0.5", R"({"hash":"url_hash","error_try_time":"10"})"},
        {9000, 3, "10.0.0.6"}},
       {{"*.9000 => server://nodes=10.0.0.5:9000:0:1,10.0.0.6:9000:0:1/proto=tcp/url_hash=1/"
         "error_count=1/error_try_time=10"},
        {"!*:9000t"}}},
      {"port map by target port",
       {{7000, 0, "10.0.0.5:80", R"({"portmap":1})"}, {7000, 0, "10.0.0.6"}},
       {{"*.7000 => portmap://80=nodes=10.0.0.5:80:0:1/proto=tcp/error_count=1/"
         "error_try_time=30|7000=nodes=10.0.0.6:7000:0:1/proto=tcp/error_count=1/"
         "error_try_time=30"},
        {"!*:7000t"}}},
      {"weight and a negative type",
       {{7100, -1, "[2001:db8::5]:81s", "", R"({"weight":"5"})"}},
       {{"*.7100 => server:///nodes=[2001:db8::5]:81s:0:5/proto=tcp"}, {"!*:7100"}}},
      {"two ports",
       {{81, 2, "10.0.0.5"}, {82, 2, "$grp"}},
       {{"*.81 => server://nodes=10.0.0.5:81:0:1/proto=tcp", "*.82 => server://$grp"},
        {"!*:81", "!*:82"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string site = "s" + std::to_string(&c - cases);
    AddSite(site);
    AddMappings(site, c.mappings);
    AddOldRows(site);
    ASSERT_TRUE(Build(site).ok());
    ASSERT_TRUE(Build(site).ok());  // a rebuild replaces, never adds
    EXPECT_EQ(Stored(site), c.want);
  }
}

TEST_F(PortMappingTest, BesideTheSiteRows) {
  AddSite("s1");
  AddOrigins("s1", {{"shop.example.com", "1.2.3.4", ""}});
  AddItem("s1", "https", "{}");
  AddMappings("s1", {{3306, 1, "10.0.0.5"}});
  ASSERT_TRUE(Build("s1", "_grp").ok());
  // The "_grp" upstream reaches the site's own rows and the mapping rows alike, and within the
  // HTTPS host each of the two lists gets its own suffix. Names sort as text, so "!*:3306t" stands
  // before "!*:443s" and "!*:80" comes last.
  EXPECT_EQ(Stored("s1"),
            (Rows{{"*.3306 => server://nodes=10.0.0.5:3306:0:1/proto=tcp/icp=_grp/error_count=1/"
                   "error_try_time=30",
                   "shop.example.com => server://nodes=1.2.3.4:80:0:1/icp=_grp/error_count=1/"
                   "error_try_time=30|/nodes=1.2.3.4:443s:0:1/icp=_grp/error_count=1/"
                   "error_try_time=30"},
                  {"!*:3306t", "!*:443s", "!*:80"}}));
}

// A refused access-rule file takes nothing else with it: the rows and the
// port mappings follow the store and the last good file stays.
TEST_F(PortMappingTest, ARefusedAccessFileKeepsTheRestOfTheBuild) {
  AddSite("s1");
  AddOrigins("s1", {{"shop.example.com", "1.2.3.4", ""}});
  AddMappings("s1", {{3306, 1, "10.0.0.5"}});
  ASSERT_TRUE(Build("s1").ok());
  const Rows built = Stored("s1");
  // The site has no "https" or "port" item, so this single bind can come only from the mapping. It
  // shows that the mappings were built before the comparison below relies on them.
  ASSERT_EQ(built.bind, std::vector<std::string>{"!*:3306t"});
  const std::string access = tree_.node().paths.Ssl() + "s1.access.xml";
  const std::string good = test::ReadText(access);
  // An empty file would make the later comparison with the kept file say nothing.
  ASSERT_FALSE(good.empty());

  // This item is the only change between the two builds, so the refusal has to come from it. The
  // quote in the host is the unusual part of its value.
  AddItem("s1", "redirect", R"({"host":"it's","target":"/b","code":301})");
  Status status = Build("s1");
  // The error still reaches the caller, although the rows have been built.
  EXPECT_TRUE(status.Is(kErrorBrokenFile)) << status.message();
  EXPECT_EQ(Stored("s1"), built);
  EXPECT_EQ(test::ReadText(access), good);
}

TEST_F(PortMappingTest, AFailedMappingFailsTheSiteBuild) {
  AddSite("s1");
  // With the table gone the mappings cannot be listed. That must come back as a true error and not
  // as ErrorNotReloadTorvel, which stands for a build with nothing to publish.
  ASSERT_TRUE(db_->Run("drop table vhost_port", {}).ok());
  CaptureLog log;
  Status status = buildVhostProcess(Env("")).process(*db_, "s1");
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(status.Is(ErrorNotReloadTorvel));
  EXPECT_NE(log.Out().find("build vhost [s1] port list port err ["), std::string::npos)
      << log.Out();
}

TEST_F(PortMappingTest, SettingsArePrintedWithoutTheKey) {
  AddSite("s1");
  // The key sits in the same setting as the hash, so the printed text has to drop one field and
  // keep the other.
  AddMappings("s1", {{443, 3, "10.0.0.5", R"({"sslkey":"PRIVATE KEY","hash":"ip_hash"})"}});
  CaptureLog log;
  ASSERT_TRUE(buildVhostProcess(Env("")).process(*db_, "s1").ok());
  // The first two checks prove that the setting was printed at all. Without them the missing key
  // would also be explained by an empty log.
  EXPECT_NE(log.Out().find("public setting.."), std::string::npos) << log.Out();
  EXPECT_NE(log.Out().find("ip_hash"), std::string::npos);
  EXPECT_EQ(log.Out().find("PRIVATE KEY"), std::string::npos) << log.Out();
}

TEST_F(PortMappingTest, APortWithoutMappingsIsAnError) {
  CaptureLog quiet;
  RenderEnv env = Env("");
  // The bind type comes from a port's first mapping, so an empty list has nothing to build from.
  // The call must fail and leave no rows.
  EXPECT_FALSE(buildOnePort(*db_, 80, Vhost{}, {}, env).ok());
  EXPECT_EQ(Stored(""), Rows{});
}

}  // namespace
}  // namespace qv
