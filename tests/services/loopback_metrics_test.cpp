// "/metrics" and "/status" on the loopback endpoint over real HTTP: the
// content types, the counters as they are at each request and the sequence
// numbers read from the settings at that moment; no secret on the page.

#include <gtest/gtest.h>

#include <string>

#include "core/counters.h"
#include "core/version.h"
#include "fake_clock.h"
#include "node_store.h"
#include "services/loopback.h"
#include "store/settings.h"
#include "test_support.h"
#include "util/http.h"

namespace qv::test {
namespace {

// Runs a LoopbackServer on a free port over a fresh database. The server is declared last and so
// destroyed first, while the tree and the counters it was given still exist.
class LoopbackMetricsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InitNodeStore(tree_.node()));
    ASSERT_TRUE(server_.Start("127.0.0.1:0").ok());
  }

  // A failed exchange is recorded as a test failure and gives an empty Result, so the caller can
  // go on and compare its code and body without a special case.
  myutils::Result Scrape(const std::string& path = "/metrics") {
    myutils::HttpRequest http;
    http.SetHttpsClient("");  // bounds the exchange
    Result<myutils::Result> reply =
        http.Get("http://127.0.0.1:" + std::to_string(server_.port()) + path);
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    return reply.ok() ? *reply : myutils::Result{};
  }

  // Writes the three numbers to the stored settings and leaves counters_ alone, so a page can show
  // them only by reading the settings.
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

// Takes two scrapes with changes between them and compares both afterwards. Sequence number 7 must
// become 8 and the count for op 9 must go from 1 to 2, which a page rendered once and kept would
// not show.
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
  // The newline before a name ties it to the start of a line, and the one after the value makes
  // the number complete: "8\n" does not match 80.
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

// The page shows the numbers and the last failure with its site's name,
// escaped, and none of the secrets the settings hold.
TEST_F(LoopbackMetricsTest, StatusPageShowsTheNumbersAndNoSecret) {
  ASSERT_NO_FATAL_FAILURE(SetNumbers(4711, 40, 44));
  // Each value is a distinctive text that nothing else on the page would contain, so finding it in
  // the body means that setting was printed.
  const std::pair<const char*, const char*> canaries[] = {
      {"skey", "canary-node-key-7d1c"},
      {"torvel_passwd", "canary-admin-password-93ab"},
      {"torvel_user", "canary-admin-user-2f60"},
      {"username", "canary-username-c4e8"},
  };
  for (const auto& [name, value] : canaries) {
    ASSERT_TRUE(UpdateSetting(tree_.node(), name, value).ok()) << name;
  }
  WriteText(tree_.node().paths.Bin() + "last_addr.conf", "192.0.2.7:9443");
  counters_.SetConnected(true);
  counters_.SetOwedReloads(2);
  // The site name carries markup to show that the page escapes it. The time is in Unix seconds:
  // 1797409200 leaves 30000 after whole days of 86400, which is the 08:20:00 expected below.
  counters_.CountReload(false, 1797409200, "<b>shop</b>.example");

  myutils::Result page = Scrape("/status");
  EXPECT_EQ(page.Code, 200);
  const std::pair<std::string, std::string> headers[] = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
  };
  for (const auto& [name, value] : headers) {
    // Exactly one value is required, so a header sent twice fails as well as a missing one.
    ASSERT_EQ(page.Header[name].size(), 1u) << name;
    EXPECT_EQ(page.Header[name][0], value) << name;
  }
  const std::string shown[] = {
      "id=\"sync_seq\">4711</td>",
      "id=\"full_sync_seq\">40</td>",
      "id=\"full_sync_offset\">44</td>",
      "id=\"owed_reloads\">2</span>",
      "<span class=\"ok\">logged in</span>",
      "<td>192.0.2.7:9443</td>",
      "<span class=\"bad\">&lt;b&gt;shop&lt;/b&gt;.example</span> at 2026-12-16 08:20:00 UTC",
      std::string("<h1>qvslave ") + kAgentVersion + "</h1>",
  };
  for (const std::string& text : shown) {
    EXPECT_NE(page.Body.find(text), std::string::npos) << text << "\nin\n" << page.Body;
  }
  // Runs over the same table that filled the settings, so a secret added there is checked here
  // without further work.
  for (const auto& [name, value] : canaries) {
    EXPECT_EQ(page.Body.find(value), std::string::npos) << name << " shown";
  }
}

// The page's times are the node's clock's: the start, the time up and the
// moment of the page.
TEST_F(LoopbackMetricsTest, StatusPageTimesAreTheNodesClock) {
  FakeClock clock(1797409200);  // 2026-12-16 08:20:00 UTC
  tree_.node().clock = &clock;
  LoopbackServer server(
      tree_.node(), [](const std::string&) { return Status(); }, counters_);
  ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
  clock.Advance(86400 + 3600 + 60 + 1);

  myutils::HttpRequest http;
  http.SetHttpsClient("");  // bounds the exchange
  Result<myutils::Result> page =
      http.Get("http://127.0.0.1:" + std::to_string(server.port()) + "/status");
  ASSERT_TRUE(page.ok()) << page.status().message();
  for (const std::string text : {
           "<td>1d 1h 1m 1s <span class=\"quiet\">since 2026-12-16 08:20:00 UTC</span></td>",
           "As of 2026-12-17 09:21:01 UTC.",
       }) {
    EXPECT_NE(page->Body.find(text), std::string::npos) << text << "\nin\n" << page->Body;
  }
  tree_.node().clock = &Clock::Real();
}

}  // namespace
}  // namespace qv::test
