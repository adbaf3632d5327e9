// One site holding every item kind, with several rows where an item takes
// several, both "vhost-config" id groups and domains with forced HTTPS,
// HSTS and certificate checks: its access-rule file on each node kind and
// its whole-site build, compared byte for byte with tests/render/golden/.
// QV_UPDATE_GOLDEN=1 rewrites the golden files instead.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "render/access_file.h"
#include "render/site_build.h"
#include "render/site_snapshot.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/site_items.h"
#include "store/site_tables.h"
#include "test_support.h"

namespace qv {
namespace {

using test::CaptureLog;

// The name also ends up in the output that is compared, so changing it means rewriting the golden
// files.
constexpr char kSite[] = "golden.example";

// The id is written out because an item name may have several rows and because ids matter to the
// result. The table below lists many of them out of order on purpose of the comparison: "cache" is
// stored as 3, 1, 2.
struct Row {
  const char* name;
  int64_t id;
  const char* value;
};

// Undecodable rows ("webp" 2, "cors" 1) show what the families print.
const Row kRows[] = {
    {"vhost-config", 100002, "<back2/>"},
    {"vhost-config", 2, "<front2/>"},
    {"vhost-config", 100001, "<back1/>"},
    {"vhost-config", 1, "<front1/>"},
    {"advanced", 100005,
     R"({"Jump_type":7,"Rules":[{"Name":"meth","Value":{"val":"POST"}},)"
     R"({"Name":"srcs","Or":1,"Value":{"val":"10.0.0.0/8"}}]})"},
    {"advanced", 7,
     R"({"Jump_type":1,"Rules":[{"Name":"url","Revers":1,"Value":{"url":"/adm"}},)"
     R"({"Name":"path_sign","Value":{"sign":"s","expire":"e","key":"k","file":"1"}}]})"},
    {"advanced", 3,
     R"({"Jump_type":0,"Rules":[{"Name":"host","Or":1,"Value":{"host":"h.example",)"
     R"("port":"81","life_time":"5"}},{"Name":"header_mapper","Value":{"name":"_geo",)"
     R"("value":"CN|US"}},{"Name":"redirect","Value":{"host":"^/a","target":"/b","code":"302"}}]})"},
    {"anti-referer", 2, R"({"Referer":"b.example","IsBlack":false})"},
    {"anti-referer", 1, R"({"Target":"/img","Referer":"*.a.example","IsBlack":true})"},
    {"anticc", 1, R"({"Request":"10","Second":"5","Model":2})"},
    {"blackip", 1, "1.2.3.4|5.6.7.8"},
    {"blackip", 2, "9.8.7.6"},
    {"cache", 3, R"({"Model":"url","Value":"/x","Second":60})"},
    {"cache", 1,
     R"({"Model":"file","Value":"jpg|png","Second":3600,"Force":1,"Ignoreparameters":"a,b",)"
     R"("Identity_encoding":1})"},
    {"cache", 2,
     R"({"Model":"url","Value":"/nocache","Second":0,"Force":1,)"
     R"("Ignoreparameters":"t"})"},
    {"cache-flush-time", 1, R"({"Time":100,"Hard":1})"},
    {"cc-black-url", 1, R"({"Meth":"!GET","Url":"/bad"})"},
    {"cc-black-url", 2, R"({"Meth":"","Url":"/bad2"})"},
    {"cc-white-ips", 1, "9.9.9.9"},
    {"cc-white-url", 2, "/white2"},
    {"cc-white-url", 1, "/white1"},
    {"cors", 1, "{"},
    {"cors", 2, R"({"AllowOrigin":"*","AllowMethods":"GET","MaxAge":"100"})"},
    {"default-cache", 1, R"({"Second":"600"})"},
    {"flow-limit", 1, R"({"Model":"ip","Url":"/dl","Speed":100})"},
    {"flow-limit", 2, R"({"Model":"group","Speed":5})"},
    {"flow-limit", 3, R"({"Model":"all","Speed":1})"},
    {"force_ssl", 1, "1"},
    {"gzip", 1, "js,css,html,xml"},
    {"hsts", 1, "1"},
    {"http_only", 1, R"({"Cookie":"1"})"},
    {"https", 1, R"({"Hsts":2})"},
    {"ipfrequency", 1, R"({"Type":1,"Time":10,"Second":1,"Exist_second":60})"},
    {"online", 1, "{\"Url\":\"/a\\n /b \\n\",\"Type\":1}"},
    {"param_filter", 1, R"({"Param":"1"})"},
    {"place_black_white", 1, R"({"Url":"/p","Place":"CN|US","Stance":"black"})"},
    {"place_black_white", 2, R"({"Place":"JP","Stance":"white"})"},
    {"redirect", 2, R"({"Host":"^/old2","Target":"/new2","Code":302})"},
    {"redirect", 1, R"({"Host":"^/old","Target":"/new","Code":301})"},
    {"rtmp", 1, R"({"Type":1,"Url":"/live","Rtmp":"rtmp://src.example/live"})"},
    {"rtmp", 2, R"({"Type":0,"Url":"*.flv"})"},
    {"uploadfile", 1, R"({"File":"php,jsp,"})"},
    {"webp", 1, R"({"PictureSuffix":"jpg|png","Quality":80})"},
    {"webp", 2, "[1]"},
    {"js_module_extend_config", 1,
     R"({"Config":"<a&b>","FileName":"edge.js","Url":"/js","NodeType":0})"},
    {"js_module_extend_config", 2, R"({"FileName":"center.js","NodeType":1})"},
    {"js_module_extend_config", 3, R"({"FileName":"both.js","NodeType":3})"},
    {"sdk_sign_key", 1, R"({"SignKey":"k1"})"},
    {"sslmaster", 1, R"({"md5_value":"abc","ssl_status":2})"},
    {"sslmaster", 2, R"({"md5_value":"def","ssl_status":1})"},
    {"sslmaster", 4, R"({"md5_value":"ghi","ssl_status":3})"},
    {"port", 1, R"({"port":"8080,9443s"})"},
    {"life_time", 1, "30"},
};

// There is no id field: SetUp numbers the domains by position from 1, so reordering or inserting
// an entry changes the ids that follow it.
struct DomainRow {
  const char* domain;
  const char* value;
  const char* public_setting;
};

// The settings cover the four pairs of forced HTTPS and HSTS: 1/1, 1/0, 0/0 and 0/1, plus one
// domain without settings that redirects. The keys start with a capital here, while
// site_build_test.cpp writes "sslcsr" and "hash" in lower case.
const DomainRow kDomains[] = {
    {"www.golden.example", "1.2.3.4", R"({"Force_ssl":1,"Hsts":1,"Sslcsr":"CRT","Sslkey":"KEY"})"},
    {"*.golden.example", "1.2.3.5", R"({"Force_ssl":1,"Hsts":0})"},
    {"img.golden.example", "1.2.3.6", R"({"Force_ssl":0,"Hsts":0})"},
    {"old.golden.example", "301 https://www.golden.example/", ""},
    {"api.golden.example", "1.2.3.7:8443s", R"({"Force_ssl":0,"Hsts":1,"Hash":"ip_hash"})"},
};

class SiteGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CaptureLog quiet;
    ASSERT_TRUE(Process(*db_, tree_.node().paths).ok());
    ASSERT_TRUE(LoadSetting(tree_.node()).ok());
    // The site's four-layer group is 0, which makes it an HTTP site, so its whole build runs on
    // edge and center nodes.
    ASSERT_TRUE(vhosts::AddVhost(*db_, tree_.node(), kSite, 1, 0, 0, 0, 0).ok());
    for (const Row& row : kRows) {
      // AddConfig takes the id last, after the value. Each row is added in table order, so the
      // store receives the ids as unsorted as they are listed.
      ASSERT_TRUE(vhost_configs::AddConfig(*db_, kSite, row.name, row.value, row.id).ok());
    }
    int64_t id = 0;
    for (const DomainRow& d : kDomains) {
      ASSERT_TRUE(domains::AddDomain(*db_, kSite, ++id, d.domain, d.value, d.public_setting).ok());
    }
  }

  RenderEnv Env(NodeKind kind) {
    RenderEnv env{tree_.node(), "up1", &routers_};
    // The kind is set directly and not taken from the router_flag setting, so one filled store can
    // be rendered for several node kinds without changing it.
    env.node_kind = kind;
    env.live_upstream = "relay.example";
    return env;
  }

  // The access-rule text and what rendering it printed.
  std::string RenderAccess(NodeKind kind) {
    // The capture starts before the snapshot is loaded, so messages from loading and from
    // rendering both land in the result. A changed message text therefore changes the golden file
    // too.
    CaptureLog log;
    std::string text = RenderVhostAccess(LoadSiteSnapshot(*db_, kSite, Env(kind)));
    return text + "--- stdout\n" + log.Out();
  }

  // The site's rows, every file of cdn_home and what the build printed.
  std::string WholeSite(NodeKind kind) {
    // Declared outside the inner block so that the text outlives the capture, which ends with the
    // block.
    std::string out;
    {
      CaptureLog log;
      Status built = buildVhostProcess(Env(kind)).process(*db_, kSite);
      // The status goes into the text instead of being asserted. A failed build then shows up as a
      // difference, next to the log that explains it.
      out = "status: " + (built.ok() ? std::string("ok") : built.message()) + "\n--- stdout\n" +
            log.Out();
    }
    out += "--- rows\n";
    // No type is filtered out, so a new kind of row would show up as well. The id closes the sort
    // order, which keeps rows with the same type and name in a stable sequence.
    Result<qv::Rows> rows = db_->Query(
        "select type, name, value, id from vhost_info where vhost=? order by type, name, id",
        {std::string(kSite)});
    while (rows.ok() && rows->Next()) {
      int64_t type = 0, id = 0;
      std::string name, value;
      EXPECT_TRUE(rows->Scan(type, name, value, id).ok());
      out += std::to_string(type) + " " + name + " #" + std::to_string(id) + " => " + value + "\n";
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(tree_.node().paths.Ssl())) {
      files.push_back(entry.path().filename().string());
    }
    // A directory iterator gives its entries in no particular order, so without sorting the text
    // could differ between machines.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
      out += "--- file " + file + "\n" + test::ReadText(tree_.node().paths.Ssl() + file);
    }
    // The tree is a fresh temporary directory.
    for (size_t at; (at = out.find(tree_.root())) != std::string::npos;) {
      // The root differs on each run and would break the comparison. The search starts over after
      // each replacement and ends because "<tree>" does not contain the root.
      out.replace(at, tree_.root().size(), "<tree>");
    }
    return out;
  }

  // Comes before db_, whose initializer opens the database inside this tree.
  test::InstallTree tree_;
  std::unique_ptr<Db> db_ = std::move(Db::OpenFile(tree_.node().paths.Db())).value();
  RouterTable routers_;
};

void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = test::SourceDir() + "/tests/render/golden/" + name;
  // Only the presence of the variable counts, so a value of 0 rewrites the files too. Nothing is
  // compared in that mode and the test passes; look through the changed files before keeping them.
  if (std::getenv("QV_UPDATE_GOLDEN")) {
    test::WriteText(path, got);
    return;
  }
  // The expectation is not fatal, so a test that compares several files reports each one that
  // differs.
  EXPECT_EQ(got, test::ReadText(path)) << path;
}

TEST_F(SiteGoldenTest, AccessFileOnEveryNodeKind) {
  // The same stored site is used for the three kinds; only the environment changes, so differences
  // between the files come from the node kind.
  const std::pair<NodeKind, const char*> kinds[] = {
      {NodeKind::kEdge, "edge.access.xml"},
      {NodeKind::kCenter, "center.access.xml"},
      {NodeKind::kFourLayer, "four_layer.access.xml"}};
  for (const auto& [kind, file] : kinds) {
    SCOPED_TRACE(file);
    ExpectGolden(file, RenderAccess(kind));
  }
}

TEST_F(SiteGoldenTest, WholeSiteBuild) {
  // The two builds share one database and one tree. The center build runs over the rows and files
  // the edge build left, so the order of these lines is part of the expected text. A four-layer
  // node is not listed because it skips an HTTP site.
  ExpectGolden("edge.site_build.txt", WholeSite(NodeKind::kEdge));
  ExpectGolden("center.site_build.txt", WholeSite(NodeKind::kCenter));
}

}  // namespace
}  // namespace qv
