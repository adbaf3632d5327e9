// A store that is no database: the agent names the file and SQLite's error,
// shows it on "/metrics" and "/status" while it waits, never reaches the
// master meanwhile, and carries on without a restart once the file is
// mended.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>

#include "agent_process.h"
#include "e2e_node.h"
#include "scenario_steps.h"
#include "test_support.h"
#include "util/http.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr char kSkey[] = "broken-store-key-3b9e";
constexpr milliseconds kWait{20000};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class BrokenStoreTest : public ::testing::Test, protected test::E2eNode {
 protected:
  BrokenStoreTest() : E2eNode(kSkey) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Provision());
    port_ = test::FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    loopback_listen_ = fmt::format("127.0.0.1:{}", port_);
    node_.extra_timings = R"(,"store_retry":0.3)";
  }

  std::string Get(const std::string& path) {
    Result<myutils::Result> reply = myutils::HttpRequest().SetLimits(1, 5).Get(
        fmt::format("http://127.0.0.1:{}{}", port_, path));
    return reply.ok() ? reply->Body : "";
  }

  // Swaps the whole file at once, as an operator's copy into place would.
  void Replace(const std::string& from) {
    const std::string next = node_.db_path() + ".next";
    fs::copy_file(from, next, fs::copy_options::overwrite_existing);
    fs::rename(next, node_.db_path());
  }

  // A consistent copy of the store as the agent left it.
  void Snapshot(const std::string& to) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(node_.db_path().c_str(), &db), SQLITE_OK);
    std::string sql = "VACUUM INTO '" + to + "'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  int port_ = 0;
};

TEST_F(BrokenStoreTest, NamedAndShownWhileBrokenThenMendedWithoutARestart) {
  const std::string good = node_.root() + "/vhs.db.good";
  fs::copy_file(node_.db_path(), good);
  const std::string garbage = node_.root() + "/garbage";
  test::WriteText(garbage, std::string(16384, 'g'));
  Replace(garbage);

  ASSERT_NO_FATAL_FAILURE(
      Connect({test::SendStep(6, 1, {{"name", "after-mend.example"}, {"status", 1}})}));
  const std::string line = "etc/vhs.db: file is not a database]";
  ASSERT_TRUE(agent_->WaitForOutput(line, kWait)) << agent_->OutTail();

  std::string metrics;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        metrics = Get("/metrics");
        return metrics.find("\nqvslave_store_ok 0\n") != std::string::npos;
      },
      kWait))
      << metrics;
  EXPECT_EQ(metrics.find("\nqvslave_store_errors_total 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nqvslave_store_errors_total "), std::string::npos) << metrics;
  const std::string page = Get("/status");
  EXPECT_NE(page.find("id=\"store\">broken</span> "), std::string::npos) << page;
  EXPECT_NE(page.find("etc/vhs.db: file is not a database"), std::string::npos) << page;

  // Still waiting after several checks: the misleading line never came and
  // the master heard nothing.
  ASSERT_TRUE(test::WaitUntil([&] { return Count(agent_->Out(), line) >= 3; }, kWait))
      << agent_->OutTail();
  EXPECT_EQ(agent_->Out().find("setting uid missing"), std::string::npos) << agent_->OutTail();
  EXPECT_TRUE(sim_->Events("login").empty());

  Replace(good);
  ASSERT_TRUE(test::WaitUntil([&] { return node_.Numbers().sync_seq == 2; }, kWait))
      << agent_->OutTail();
  EXPECT_EQ(node_.Column("select name from vhost"), std::vector<std::string>{"after-mend.example"});
  EXPECT_EQ(sim_->Events("login").size(), 1u);
  EXPECT_EQ(agent_->WaitExit(milliseconds(0)), std::nullopt) << "no restart";
  EXPECT_NE(Get("/metrics").find("\nqvslave_store_ok 1\n"), std::string::npos);
  EXPECT_NE(Get("/status").find("id=\"store\">ok</span>"), std::string::npos);
}

// Broken under the running agent between two connections: the next
// connection cycle waits for the store instead of logging in, and the
// mended store is read again and followed. (A job that meets a broken store
// ends the agent with status 2, as any failure to keep the sequence numbers
// does; the next start waits for the store.)
TEST_F(BrokenStoreTest, BrokenBetweenConnectionsIsWaitedForAndFollowedOnceMended) {
  ASSERT_NO_FATAL_FAILURE(Connect(
      {test::SendStep(6, 1, {{"name", "before.example"}, {"status", 1}}), R"({"sleep_ms":5000})",
       R"({"close":true})", test::SendStep(6, 2, {{"name", "after.example"}, {"status", 1}}, 2)},
      2));
  ASSERT_TRUE(test::WaitUntil([&] { return node_.Numbers().sync_seq == 2; }, kWait))
      << agent_->OutTail();
  const std::string good = node_.root() + "/vhs.db.good";
  ASSERT_NO_FATAL_FAILURE(Snapshot(good));
  const std::string garbage = node_.root() + "/garbage";
  test::WriteText(garbage, std::string(16384, 'g'));
  Replace(garbage);

  ASSERT_TRUE(agent_->WaitForOutput("etc/vhs.db: file is not a database]", kWait))
      << agent_->OutTail();
  std::string metrics = Get("/metrics");
  EXPECT_NE(metrics.find("\nqvslave_store_ok 0\n"), std::string::npos) << metrics;
  EXPECT_EQ(sim_->Events("login").size(), 1u);

  Replace(good);
  ASSERT_TRUE(test::WaitUntil([&] { return node_.Numbers().sync_seq == 3; }, kWait))
      << agent_->OutTail();
  EXPECT_EQ(node_.Column("select name from vhost order by name"),
            (std::vector<std::string>{"after.example", "before.example"}));
  EXPECT_EQ(sim_->Events("login").size(), 2u);
  EXPECT_EQ(agent_->WaitExit(milliseconds(0)), std::nullopt) << "no restart";
  EXPECT_NE(Get("/metrics").find("\nqvslave_store_ok 1\n"), std::string::npos);
}

}  // namespace
}  // namespace qv
