#pragma once
// Command handlers driven as received packages through the agent's real
// registration, on a real database in a sandbox installation; the delay
// trigger records the rebuilds asked for instead of building.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "agent/qv_driver.h"
#include "agent/tables.h"
#include "core/config.h"
#include "node_store.h"
#include "render/domain_certs.h"
#include "store/settings.h"
#include "test_support.h"
#include "webadmin/node_ops.h"

namespace qv::test {

// A rebuild as the delay trigger sees it in its first phase.
struct Rebuild {
  std::string vhost;
  int op = 0;
  bool sdk = false;
  bool operator==(const Rebuild&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Rebuild& r) {
  return out << r.vhost << " op " << r.op << (r.sdk ? " sdk" : "");
}

using Rebuilds = std::vector<Rebuild>;

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.node().config.timings.reload_retry = 0.05;
    ASSERT_NO_FATAL_FAILURE(test::InitNodeStore(tree_.node()));
    ASSERT_TRUE(RegisterOps(
                    registry_, builder_,
                    [this] {
                      ++drill_requests_;
                      return !drill_sending_;
                    },
                    NgApplyHooks{.set_log_store_day =
                                     [this](int64_t days) { log_store_days_.push_back(days); }})
                    .ok());
    ASSERT_TRUE(RegisterCommands(registry_, builder_).ok());
    driver_ = std::make_unique<QvDriver>(tree_.node(), DriverHooks{});
    engine_ = std::make_unique<Engine>(tree_.node(), *driver_, registry_, "cdn", counters_);
    engine_->SetClock([this] { return now_; });
    ASSERT_TRUE(engine_->LoadConfig().ok());
    // Only the node's own reloads are owed here; they go to the web server.
    engine_->RegisterDelayTrigger([this](const std::string& vhost, int op, Engine* e, bool sdk) {
      if (!e) return ReloadVh(tree_.node(), vhost).ok();
      rebuilds_.push_back({vhost, op, sdk});
      return false;
    });
    engine_->StartReloads();
  }
  void TearDown() override {
    engine_.reset();  // its reloader calls the trigger
  }

  // The reloads still owed after a pass that started now, in order.
  std::vector<std::string> OwedReloads() {
    (void)engine_->reloader().WaitIdle(2);
    return Column("select name||':'||op from owed_reload order by rowid");
  }

  // One command that moves no sequence number.
  Status Send(uint16_t op, const std::string& body) {
    return engine_->ProcessPackage(wire::Package{op, 0, body});
  }
  void Run(uint16_t op, const std::string& body) { ASSERT_TRUE(Send(op, body).ok()) << body; }

  // Every registered rebuild, run now.
  Rebuilds Flushed() {
    engine_->FlushTrigger(true);
    return std::exchange(rebuilds_, {});
  }

  // The first column of every row, "NULL" for NULL.
  std::vector<std::string> Column(const std::string& sql, SqlArgs args = {}) {
    std::unique_ptr<Db> db = Db::Open(tree_.node().paths.Db());
    Result<Rows> rows = db->Query(sql, args);
    EXPECT_TRUE(rows.ok()) << sql;
    std::vector<std::string> values;
    while (rows.ok() && rows->Next()) {
      std::optional<std::string> value;
      EXPECT_TRUE(rows->Scan(value).ok());
      values.push_back(value.value_or("NULL"));
    }
    return values;
  }

  std::string Count(const std::string& sql, SqlArgs args = {}) {
    std::vector<std::string> values = Column(sql, args);
    return values.empty() ? "" : values[0];
  }

  // The site-file directory's files of a domain's certificate pair.
  std::vector<std::string> DomainCerts(const std::string& vhost, const std::string& domain) {
    return {tree_.node().paths.Ssl() + DomainCertFileName(vhost, domain, CertPart::kCrt),
            tree_.node().paths.Ssl() + DomainCertFileName(vhost, domain, CertPart::kKey)};
  }

  static void WriteFiles(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) test::WriteText(path, "x");
  }

  static std::vector<std::string> Existing(const std::vector<std::string>& paths) {
    std::vector<std::string> found;
    for (const std::string& path : paths) {
      if (test::FileExists(path)) found.push_back(path);
    }
    return found;
  }

  void AddSite(const std::string& name) { Run(6, R"({"name":")" + name + R"(","status":1})"); }
  void AddDomain(const std::string& vhost, int id, const std::string& domain,
                 const std::string& host = "1.1.1.1") {
    Run(9, fmt::format(R"({{"vhost":"{}","id":{},"domain":"{}","host":"{}"}})", vhost, id, domain,
                       host));
  }

  test::InstallTree tree_;
  test::CaptureLog log_;
  int64_t now_ = 1000;
  int drill_requests_ = 0;               // defence-log cycles asked for
  bool drill_sending_ = false;           // the defence-log shipper is in a cycle
  std::vector<int64_t> log_store_days_;  // retentions handed to the log shipper
  Registry registry_;
  Counters counters_;
  RouterTable routers_;
  NodeBuilder builder_{tree_.node(), routers_, [] { return std::string(); },
                       [] { return std::string(); }};
  std::unique_ptr<QvDriver> driver_;
  std::unique_ptr<Engine> engine_;
  Rebuilds rebuilds_;
};

}  // namespace qv::test
