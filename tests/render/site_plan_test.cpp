// Whole-site plans from snapshots built in memory (no store): the rows,
// certificate files, access-rule file and lines a build decides, and the
// apply step's refusal to touch rows when a certificate cannot be written.

#include "render/site_plan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "render/port_build.h"
#include "render/site_build.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/site_items.h"
#include "store/site_tables.h"
#include "test_support.h"

namespace qv {
namespace {

using test::CaptureLog;

struct Domain {
  std::string domain;
  std::string value;
  std::string public_setting = {};  // "" for NULL
};

struct PlanCase {
  const char* name;
  NodeKind node_kind = NodeKind::kEdge;
  int64_t pgid_four = 0;
  std::vector<Domain> domains = {};
  std::vector<std::pair<std::string, std::string>> items = {};  // record id 1
  std::vector<VhostPort> mappings = {};
  std::vector<std::string> product_ips = {};
  std::vector<PortParam> ports = {};
  // What the plan holds.
  SiteBuildKind kind = SiteBuildKind::kHttp;
  bool reloaded = true;
  std::vector<std::string> host = {};  // "name => value", in the order added
  std::vector<std::string> bind = {};
  std::vector<std::string> certificates = {};  // "write NAME CONTENT" or "remove NAME"
};

SiteSnapshot Snapshot(const Node& node, const PlanCase& c) {
  SiteSnapshot site{.vhost = "s1", .env = RenderEnv(node, "up1", nullptr)};
  site.env.node_kind = c.node_kind;
  Vhost row;
  row.Name = "s1";
  row.Pgid_four = c.pgid_four;
  site.build.row = row;
  site.build.kind = BuildKindOf(row, c.node_kind);
  int64_t id = 0;
  for (const Domain& d : c.domains) {
    std::optional<std::string> pub;
    if (!d.public_setting.empty()) pub = d.public_setting;
    site.domains.push_back(DomainValue{d.domain, d.value, std::nullopt, pub, ++id});
  }
  for (const auto& [name, value] : c.items) site.items[name].push_back(ItemRow{1, value});
  site.build.mappings = c.mappings;
  site.build.pgid_four = c.pgid_four;
  std::vector<ProductNode> nodes;
  for (const std::string& ip : c.product_ips)
    nodes.push_back(ProductNode{c.pgid_four, ++id, 12, ip});
  site.build.product_nodes = nodes;
  site.build.ports = c.ports;
  return site;
}

std::vector<std::string> RowTexts(const SitePlan& plan, int64_t type) {
  std::vector<std::string> texts;
  for (const VhostRow& row : plan.Rows(type)) {
    texts.push_back(type == kHostRow ? row.name + " => " + row.value : row.name);
  }
  return texts;
}

std::vector<std::string> CertificateTexts(const SitePlan& plan) {
  std::vector<std::string> texts;
  for (const CertFile& file : plan.certificates) {
    texts.push_back(file.content ? "write " + file.name + " " + *file.content
                                 : "remove " + file.name);
  }
  return texts;
}

TEST(SitePlanTest, WhatABuildDecides) {
  const PlanCase cases[] = {
      {.name = "two host names, one with a certificate pair",
       .domains = {{"a.example.com", "1.2.3.4"},
                   {"b.example.com", "1.2.3.5", R"({"sslcsr":"CRT","sslkey":"KEY"})"}},
       .host = {"a.example.com => server://nodes=1.2.3.4:80:0:1",
                "b.example.com => server://nodes=1.2.3.5:80:0:1|/nodes=1.2.3.5:443s:0:1;"
                "s1_b.example.com.server.crt|s1_b.example.com.server.key"},
       .bind = {"!*:443s", "!*:80"},
       .certificates = {"write s1_b.example.com.server.crt CRT",
                        "write s1_b.example.com.server.key KEY"}},
      {.name = "a host name without a certificate removes its pair",
       .domains = {{"a.example.com", "1.2.3.4", R"({"hash":"ip_hash"})"}},
       .items = {{"https", "{}"}},
       .host = {"a.example.com => server://nodes=1.2.3.4:80:0:1|/nodes=1.2.3.4:443s:0:1"},
       .bind = {"!*:443s", "!*:80"},
       .certificates = {"remove s1_a.example.com.server.crt",
                        "remove s1_a.example.com.server.key"}},
      {.name = "a host name referenced with @",
       .domains = {{"shop.example.com", "1.2.3.4"}, {"img.example.com", "@shop.example.com"}},
       .host = {"img.example.com => server://nodes=1.2.3.4:80:0:1",
                "shop.example.com => server://nodes=1.2.3.4:80:0:1"}},
      {.name = "port mappings after the host names",
       .domains = {{"shop.example.com", "1.2.3.4"}},
       .mappings = {{"s1", 3306, 1, 1, "10.0.0.5:3306", "", ""}},
       .host = {"shop.example.com => server://nodes=1.2.3.4:80:0:1",
                "*.3306 => server://nodes=10.0.0.5:3306:0:1/proto=tcp"},
       .bind = {"!*:3306t"}},
      {.name = "a port-forwarding site on a four-layer node",
       .node_kind = NodeKind::kFourLayer,
       .pgid_four = 3,
       .items = {{"life_time", "30"}},
       .product_ips = {"10.0.0.1", "10.0.0.2"},
       .ports = {{1, "s1", "1.2.3.4", 8080}},
       .kind = SiteBuildKind::kPort,
       .host = {"*.8080 => server://nodes=1.2.3.4:8080:30:1/proto=tcp"},
       .bind = {"!10.0.0.1:8080t", "!10.0.0.2:8080t"}},
      {.name = "a port-forwarding site without port rows",
       .node_kind = NodeKind::kFourLayer,
       .pgid_four = 3,
       .product_ips = {"10.0.0.1"},
       .kind = SiteBuildKind::kPort,
       .reloaded = false},
      {.name = "an HTTP site on a four-layer node",
       .node_kind = NodeKind::kFourLayer,
       .domains = {{"a.example.com", "1.2.3.4", R"({"sslcsr":"CRT","sslkey":"KEY"})"}},
       .kind = SiteBuildKind::kNone,
       .reloaded = false},
      {.name = "a port-forwarding site on an edge node",
       .pgid_four = 3,
       .ports = {{1, "s1", "1.2.3.4", 8080}},
       .kind = SiteBuildKind::kNone,
       .reloaded = false},
  };
  test::InstallTree tree;
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLog log;
    const SitePlan plan = PlanSite(Snapshot(tree.node(), c));
    EXPECT_EQ(log.Out() + log.Err(), "") << "planning prints nothing";
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.outcome.Is(ErrorNotReloadTorvel), !c.reloaded) << plan.outcome.message();
    EXPECT_EQ(plan.outcome.ok(), c.reloaded) << plan.outcome.message();
    EXPECT_EQ(RowTexts(plan, kHostRow), c.host);
    EXPECT_EQ(RowTexts(plan, kBindRow), c.bind);
    EXPECT_EQ(plan.Replaces(kHostRow), c.reloaded);
    EXPECT_EQ(plan.Replaces(kBindRow), c.reloaded);
    EXPECT_EQ(CertificateTexts(plan), c.certificates);
    // Only the HTTP build writes the access-rule file.
    const SitePlan::PublishAccess* access = plan.Access();
    ASSERT_EQ(access != nullptr, c.kind == SiteBuildKind::kHttp);
    if (access) {
      EXPECT_EQ(access->path, tree.node().paths.Ssl() + "s1.access.xml");
      EXPECT_TRUE(access->text.starts_with("<config>\n"));
    }
    EXPECT_FALSE(std::filesystem::exists(tree.node().paths.Ssl() + "s1.access.xml"));
  }
}

// The lines come in the order the build prints them, each where it falls
// among the effects.
TEST(SitePlanTest, LinesInTheirPlaces) {
  test::InstallTree tree;
  PlanCase http{.name = "http", .domains = {{"a.example.com", "1.2.3.4"}}};
  const SitePlan plan = PlanSite(Snapshot(tree.node(), http));
  const std::string path = tree.node().paths.Ssl() + "s1.access.xml";
  EXPECT_EQ(plan.Notes(), (std::vector<std::string>{
                              "build vhost [s1]\n", "build vhost [s1] is seven protoco\n",
                              "build vhost[s1]serven ssl[false]\n",
                              "\t\tbuild on domain=[a.example.com]\n", "\tbuild s1 access.xml.\n",
                              "get vhost config https err[not found]\n", "the month is  1\n",
                              "\taccess file , " + path + "\n", "build vhost [s1] port \n"}));
  // Which step each line precedes: the bind rows' clearing, the host rows',
  // the host row, the access file.
  std::vector<size_t> effects;
  for (size_t at = 0; at < plan.steps.size(); ++at) {
    if (!std::holds_alternative<LoggedLine>(plan.steps[at])) effects.push_back(at);
  }
  EXPECT_EQ(effects, (std::vector<size_t>{3, 4, 6, 11}));

  PlanCase elsewhere{.name = "four-layer", .node_kind = NodeKind::kFourLayer};
  EXPECT_EQ(PlanSite(Snapshot(tree.node(), elsewhere)).Notes(),
            (std::vector<std::string>{
                "build vhost [s1]\n",
                "build vhost[s1] the node four[true] vhost four[false] not build, skip...\n",
                "build vhost [s1] get protocol err [not built on this node]\n"}));
}

// A certificate that cannot be written fails the build before any row of
// the site is touched, so no row names a file that is not there.
TEST(SiteApplyTest, AnUnwritableCertificateLeavesTheRows) {
  test::InstallTree tree;
  std::unique_ptr<Db> db = std::move(Db::OpenFile(tree.node().paths.Db())).value();
  {
    CaptureLog quiet;
    ASSERT_TRUE(Process(*db, tree.node().paths).ok());
    ASSERT_TRUE(LoadSetting(tree.node()).ok());
    ASSERT_TRUE(vhosts::AddVhost(*db, tree.node(), "s1", 1, 0, 0, 0, 0).ok());
    ASSERT_TRUE(domains::AddDomain(*db, "s1", 1, "a.example.com", "1.2.3.4",
                                   R"({"sslcsr":"CRT","sslkey":"KEY"})")
                    .ok());
  }
  RouterTable routers;
  const RenderEnv env(tree.node(), "up1", &routers);
  auto rows = [&db] {
    return vhost_infos::GetByVhostAndType(*db, "s1", kHostRow).value().size() +
           vhost_infos::GetByVhostAndType(*db, "s1", kBindRow).value().size();
  };
  {
    CaptureLog quiet;
    ASSERT_TRUE(buildVhostProcess(env).process(*db, "s1").ok());
  }
  ASSERT_EQ(rows(), 3u);
  const std::string key = tree.node().paths.Ssl() + "s1_a.example.com.server.key";
  std::filesystem::remove(key);
  std::filesystem::create_directories(key + "/in-the-way");
  ASSERT_TRUE(db->Run("update domain set value='5.6.7.8'", {}).ok());

  CaptureLog log;
  Status status = buildVhostProcess(env).process(*db, "s1");
  EXPECT_FALSE(status.ok());
  EXPECT_NE(log.Out().find("build public ssl failed["), std::string::npos) << log.Out();
  EXPECT_EQ(rows(), 3u);
  std::string value;
  ASSERT_TRUE(db->QueryRow("select value from vhost_info where type=0").Scan(value).ok());
  EXPECT_NE(value.find("1.2.3.4"), std::string::npos) << value;
}

}  // namespace
}  // namespace qv
