// "/metrics" on the loopback endpoint over real HTTP: the exposition's
// content type, the counters as they are at each request and the sequence
// numbers read from the settings at that moment.

#include <gtest/gtest.h>

#include <string>

#include "core/counters.h"
#include "node_store.h"
#include "services/loopback.h"
#include "store/settings.h"
#include "test_support.h"
#include "util/http.h"

namespace qv::test {
namespace {

class LoopbackMetricsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InitNodeStore(tree_.node()));
    ASSERT_TRUE(server_.Start("127.0.0.1:0").ok());
  }

  myutils::Result Scrape() {
    myutils::HttpRequest http;
    http.SetHttpsClient("");  // bounds the exchange
    Result<myutils::Result> reply =
        http.Get("http://127.0.0.1:" + std::to_string(server_.port()) + "/metrics");
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    return reply.ok() ? *reply : myutils::Result{};
  }

  void SetNumbers(int64_t sync_seq, int64_t full_sync_seq, int64_t offset) {
    ASSERT_TRUE(UpdateSetting(tree_.node(), "sync_seq", std::to_string(sync_seq)).ok());
    ASSERT_TRUE(UpdateSetting(tree_.node(), "full_sync_seq", std::to_string(full_sync_seq)).ok());
    ASSERT_TRUE(UpdateSetting(tree_.node(), "full_sync_offset", std::to_string(offset)).ok());
  }

  InstallTree tree_;
  CaptureLog log_;
  Counters counters_;
  LoopbackServer server_{tree_.node(), [](const std::string&) { return Status(); }, counters_};
};

TEST_F(LoopbackMetricsTest, EachScrapeShowsTheCountsAndNumbersOfThatMoment) {
  ASSERT_NO_FATAL_FAILURE(SetNumbers(7, 0, 0));
  counters_.CountCommand(9, true);
  counters_.CountRpc("clearcache", "200");

  myutils::Result first = Scrape();
  EXPECT_EQ(first.Code, 200);
  ASSERT_EQ(first.Header["Content-Type"].size(), 1u);
  EXPECT_EQ(first.Header["Content-Type"][0], "text/plain; version=0.0.4");

  ASSERT_NO_FATAL_FAILURE(SetNumbers(8, 40, 44));
  counters_.CountCommand(9, true);
  counters_.SetConnected(true);
  myutils::Result second = Scrape();

  struct Case {
    const myutils::Result& scrape;
    std::string line;
  };
  const Case cases[] = {
      {first, "# TYPE qvslave_sync_seq gauge\nqvslave_sync_seq 7\n"},
      {first, "\nqvslave_full_sync_seq 0\n"},
      {first, "\nqvslave_commands_applied_total{op=\"9\"} 1\n"},
      {first, "\nqvslave_rpc_calls_total{name=\"clearcache\",status=\"200\"} 1\n"},
      {first, "\nqvslave_master_connected 0\n"},
      {second, "\nqvslave_sync_seq 8\n"},
      {second, "\nqvslave_full_sync_seq 40\n"},
      {second, "\nqvslave_full_sync_offset 44\n"},
      {second, "\nqvslave_commands_applied_total{op=\"9\"} 2\n"},
      {second, "\nqvslave_master_connected 1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.scrape.Body.find(c.line), std::string::npos) << c.line << "\nin\n" << c.scrape.Body;
  }
}

}  // namespace
}  // namespace qv::test
