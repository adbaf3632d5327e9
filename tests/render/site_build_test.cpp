// The whole-site build of HTTP sites: host rows, bind rows and domain
// certificate files from the site's domains and items.

#include "render/site_build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/run_dir.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/site_items.h"
#include "test_support.h"

namespace qv {
namespace {

using test::CaptureLog;

struct Origin {
  std::string domain;
  std::string value;
  std::string public_setting;  // "" for NULL
  std::string private_setting = {};
};

struct Rows {
  std::vector<std::string> host;  // "name => value", in name order
  std::vector<std::string> bind;
  bool operator==(const Rows&) const = default;
};

void PrintTo(const Rows& rows, std::ostream* out) {
  for (const auto& row : rows.host) *out << "\n  host " << row;
  for (const auto& row : rows.bind) *out << "\n  bind " << row;
}

class SiteBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CaptureLog quiet;
    ASSERT_TRUE(Process(*db_).ok());
    ASSERT_TRUE(LoadSetting().ok());
  }

  void AddSite(const std::string& vhost, int64_t pgid_four = 0) {
    CaptureLog quiet;
    ASSERT_TRUE(vhosts::AddVhost(*db_, vhost, 1, 0, 0, pgid_four, 0).ok());
  }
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
  void AddItem(const std::string& vhost, const std::string& name, const std::string& value) {
    CaptureLog quiet;
    ASSERT_TRUE(vhost_configs::AddConfig(*db_, vhost, name, value, 1).ok());
  }

  Status Build(const std::string& vhost, const std::string& upstream = "up1") {
    CaptureLog quiet;
    return buildVhostProcess(SiteBuildEnv{upstream, &routers_}).process(*db_, vhost);
  }

  Rows Stored(const std::string& vhost) {
    Rows rows;
    auto read = [&](int type, std::vector<std::string>& out, bool with_value) {
      Result<qv::Rows> got = db_->Query(
          "select name, value from vhost_info where vhost=? and type=? order by name, value",
          {vhost, type});
      while (got.ok() && got->Next()) {
        std::string name, value;
        EXPECT_TRUE(got->Scan(name, value).ok());
        out.push_back(with_value ? name + " => " + value : name);
      }
    };
    read(0, rows.host, true);
    read(7, rows.bind, false);
    return rows;
  }

  test::InstallTree tree_;
  std::unique_ptr<Db> db_ = std::move(Db::OpenDb()).value();
  RouterTable routers_;
};

struct BuildCase {
  const char* name;
  std::vector<Origin> origins;
  std::vector<std::pair<std::string, std::string>> items;
  std::string upstream;
  Rows want;
};

TEST_F(SiteBuildTest, HostAndBindRows) {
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
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string site = "s" + std::to_string(&c - cases);
    AddSite(site);
    AddOrigins(site, c.origins);
    for (const auto& [name, value] : c.items) AddItem(site, name, value);
    ASSERT_TRUE(Build(site, c.upstream).ok());
    EXPECT_EQ(Stored(site), c.want);
    EXPECT_TRUE(test::FileExists(SslDir() + site + ".access.xml"));
  }
}

// The HTTPS list does not depend on the order host names are visited in: a
// host name gets it for the site's "https" item or its own certificate.
TEST_F(SiteBuildTest, DomainCertificatesAndTheHttpsList) {
  AddSite("s1");
  AddOrigins("s1", {{"a.example.com", "1.2.3.4", ""},
                    {"*.example.com", "1.2.3.4", R"({"sslcsr":"CRT","sslkey":"KEY"})"},
                    {"z.example.com", "1.2.3.4", ""}});
  ASSERT_TRUE(Build("s1").ok());
  EXPECT_EQ(Stored("s1"),
            (Rows{{"*.example.com => server://nodes=1.2.3.4:80:0:1|/nodes=1.2.3.4:443s:0:1;"
                   "s1__.example.com.server.crt|s1__.example.com.server.key",
                   "a.example.com => server://nodes=1.2.3.4:80:0:1",
                   "z.example.com => server://nodes=1.2.3.4:80:0:1"},
                  {"!*:443s", "!*:80"}}));
  EXPECT_EQ(test::ReadText(SslDir() + "s1__.example.com.server.crt"), "CRT");
  EXPECT_EQ(test::ReadText(SslDir() + "s1__.example.com.server.key"), "KEY");
  struct stat st {};
  ASSERT_EQ(::stat((SslDir() + "s1__.example.com.server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SiteBuildTest, ARebuildReplacesTheRowsOfBothKindsOnly) {
  AddSite("s1");
  AddOrigins("s1", {{"shop.example.com", "1.2.3.4", ""}});
  AddItem("s1", "https", "{}");
  ASSERT_TRUE(vhost_infos::AddRow(*db_, "s1", "other", 3, "kept", 0).ok());
  ASSERT_TRUE(Build("s1").ok());
  ASSERT_TRUE(Build("s1").ok());
  EXPECT_EQ(Stored("s1").bind, (std::vector<std::string>{"!*:443s", "!*:80"}));
  EXPECT_EQ(Stored("s1").host.size(), 1u);
  std::string kept;
  ASSERT_TRUE(db_->QueryRow("select value from vhost_info where type=3").Scan(kept).ok());
  EXPECT_EQ(kept, "kept");
}

TEST_F(SiteBuildTest, WhichBuildRunsOnWhichNode) {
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
    ASSERT_TRUE(ChangeSetting(*db_, "router_flag", c.router_flag).ok());
    CaptureLog log;
    Status status = buildVhostProcess(SiteBuildEnv{"", &routers_}).process(*db_, site);
    EXPECT_EQ(status.Is(ErrorNotReloadTorvel), c.not_reloaded) << status.message();
    EXPECT_NE(log.Out().find(fmt::sprintf(c.line, site)), std::string::npos) << log.Out();
  }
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

}  // namespace
}  // namespace qv
