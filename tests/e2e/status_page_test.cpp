// The operators' "/status" page end to end, in a real browser: the agent
// applies master-sim's commands and fails one, headless Chromium loads the
// page from the loopback endpoint, a screenshot is kept beside the test
// output, and the page as the browser built it shows the sequence number the
// store holds and the command that keeps failing.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "agent_process.h"
#include "child_process.h"
#include "e2e_node.h"
#include "scenario_steps.h"
#include "test_support.h"
#include "util/http.h"

namespace qv {
namespace {

using std::chrono::milliseconds;

// The tests also search the page and the JSON for this exact text, so it must stay distinctive
// enough not to occur in either by chance.
constexpr char kSkey[] = "status-node-key-a41c";
constexpr milliseconds kWait{20000};
constexpr double kBrowserDeadline = 60;

// Protected inheritance is enough for the test bodies: TEST_F derives a class from the fixture, so
// they reach `node_`, `agent_` and `Connect` directly.
class StatusPageTest : public ::testing::Test, protected test::E2eNode {
 protected:
  StatusPageTest() : E2eNode(kSkey) {}
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Provision()); }

  // A failed request gives "", so the polling conditions that search the page read an agent that
  // does not answer yet as "not ready" and try again.
  std::string Fetch(const std::string& url) {
    Result<myutils::Result> reply = myutils::HttpRequest().Get(url);
    return reply.ok() ? reply->Body : "";
  }

  // Headless, without sandbox (the tests run as root), with a profile of
  // its own, and with every name but the loopback address unresolvable so
  // that the browser reaches nothing else.
  test::ChildResult Browse(const std::string& url, const std::string& shot) {
    // Declared before the run so that the directory outlives the browser, which keeps its profile
    // there; a fresh one per call carries no state from one page load to the next.
    test::ScopedTempDir profile;
    // `--dump-dom` prints the document after the browser has parsed it, so the callers search
    // `out` for the page as built, not for the bytes the agent sent.
    return test::RunChild(
        QV_CHROMIUM,
        {"--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + profile.path(),
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--disable-extensions", "--disable-default-apps",
         "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--window-size=1024,768",
         "--screenshot=" + shot, "--dump-dom", url},
        profile.path(), kBrowserDeadline);
  }
};

TEST_F(StatusPageTest, ChromiumShowsTheStoredSequenceNumberAndTheFailingCommand) {
  const int port = test::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  loopback_listen_ = fmt::format("127.0.0.1:{}", port);
  // The third command's name is refused: its job fails and the connection
  // drops; the agent logs in again on the second.
  Connect(test::JoinSteps({
              {test::SendStep(6, 1, {{"name", "status-site.example"}, {"status", 1}}),
               test::SendStep(6, 2, {{"name", "other-site.example"}, {"status", 1}}),
               test::SendStep(6, 3, {{"name", "../x"}, {"status", 1}})},
          }),
          2);
  const std::string url = fmt::format("http://127.0.0.1:{}/status", port);

  // Two commands applied, the third failed, the agent logged in again.
  std::string seq;
  std::string page;
  // `seq` and `page` are captured by reference, so a time-out reports the last values seen. The
  // stored number is the next one expected: commands 1 and 2 move it to 2 and then 3, and the
  // failing command 3 leaves it there.
  bool ready = test::WaitUntil(
      [&] {
        seq = node_.Settings()["sync_seq"];
        page = Fetch(url);
        return seq == "3" && page.find("logged in") != std::string::npos &&
               page.find("id=\"failing\"") != std::string::npos;
      },
      kWait);
  ASSERT_TRUE(ready) << "sync_seq " << seq << "\n" << page << "\n" << agent_->OutTail();

  const std::string shot = std::string(QV_STATUS_SCREENSHOT);
  // A picture left by an earlier run would otherwise pass for this run's; removing a file that
  // does not exist is no error.
  std::filesystem::remove(shot);
  test::ChildResult browser = Browse(url, shot);
  std::cout << "status page screenshot: " << shot << "\n";
  ASSERT_FALSE(browser.timed_out) << browser.err;
  ASSERT_EQ(browser.exit_status, 0) << browser.err;
  std::error_code error;
  EXPECT_GT(std::filesystem::file_size(shot, error), 0u) << shot << " " << error.message();
  // A file shorter than eight bytes gives a shorter string and fails the comparison. The hex
  // escape ends at 'P', which is no hex digit.
  EXPECT_EQ(test::ReadText(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");

  const std::string stored = node_.Settings()["sync_seq"];
  ASSERT_FALSE(stored.empty());
  // These are literal pieces of markup, so a change to the page's tags, classes or wording has to
  // be made here too.
  const std::string shown[] = {
      fmt::format("<td class=\"num\" id=\"sync_seq\">{}</td>", stored),
      "<span class=\"ok\">logged in</span>",
      "Command op 6 seq 3 keeps failing: 1 time in a row",
      "<tr><th>Command</th><td><span class=\"bad\">op 6 seq 3</span> at ",
  };
  for (const std::string& text : shown) {
    EXPECT_NE(browser.out.find(text), std::string::npos) << text << "\nin\n" << browser.out;
  }
  EXPECT_EQ(browser.out.find(kSkey), std::string::npos);
}

// The verdict and its reasons as the browser built the page, and the JSON
// of the same moment.
class StatusVerdictTest : public StatusPageTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base only leaves that call; the lines below still run, and GoogleTest
    // then skips the test body.
    StatusPageTest::SetUp();
    port_ = test::FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    loopback_listen_ = fmt::format("127.0.0.1:{}", port_);
  }

  std::string Url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  // What the browser shows: the verdict's word and each reason's text.
  struct Shown {
    std::string verdict;
    std::vector<std::string> reasons;
  };

  // Text between `open` and `close` from `at`; "" when absent.
  static std::string Between(const std::string& dom, const std::string& open,
                             const std::string& close, size_t& at) {
    size_t start = dom.find(open, at);
    // The comma expression sets `at` before returning "", so a caller's loop can tell "no more
    // matches" from an element that is empty.
    if (start == std::string::npos) return at = std::string::npos, "";
    start += open.size();
    size_t end = dom.find(close, start);
    // `at` is left on the closing tag, where the next search resumes; it becomes npos when the
    // element is not closed.
    at = end;
    return end == std::string::npos ? "" : dom.substr(start, end - start);
  }

  static std::string Unescape(std::string text) {
    // "&amp;" has to come last: "&amp;lt;" stands for the text "&lt;", and decoding the ampersand
    // first would turn it into "<".
    const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"},    {"&gt;", ">"},
                                                            {"&quot;", "\""}, {"&#34;", "\""},
                                                            {"&#39;", "'"},   {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities) {
      // The search resumes one past the character just put in, so "&amp;amp;" becomes "&amp;" and
      // is not decoded a second time.
      for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
        text.replace(at, std::string(entity).size(), plain);
      }
    }
    return text;
  }

  // Returns through a parameter because ASSERT_* needs a void function; callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void Show(Shown& shown) {
    const std::string shot = std::string(QV_STATUS_SCREENSHOT) + ".verdict.png";
    test::ChildResult browser = Browse(Url("/status"), shot);
    ASSERT_FALSE(browser.timed_out) << browser.err;
    ASSERT_EQ(browser.exit_status, 0) << browser.err;
    dom_ = browser.out;
    size_t at = 0;
    shown.verdict = Between(dom_, "<span id=\"verdict\">", "</span>", at);
    // Without a reasons list both searches give npos, the loop does not run and the reasons stay
    // empty.
    size_t list = dom_.find("<ul id=\"reasons\">");
    size_t end = dom_.find("</ul>", list);
    for (at = list; at != std::string::npos && at < end;) {
      std::string reason = Between(dom_, "<li>", "</li>", at);
      // The last pass may find an item beyond this list, or none; either is dropped here and ends
      // the loop.
      if (at != std::string::npos && at < end) shown.reasons.push_back(Unescape(reason));
    }
  }

  // The page's verdict, that of /status.json fetched just after it, and
  // their agreement.
  void ExpectVerdict(const std::string& verdict, const std::string& reason) {
    Shown shown;
    ASSERT_NO_FATAL_FAILURE(Show(shown));
    Result<myutils::Result> reply = myutils::HttpRequest().Get(Url("/status.json"));
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    // With exceptions off, malformed text gives a discarded value, which the next check rejects
    // because it is no object.
    const nlohmann::json json = nlohmann::json::parse(reply->Body, nullptr, false);
    ASSERT_TRUE(json.is_object()) << reply->Body;
    EXPECT_EQ(shown.verdict, verdict) << dom_;
    // The page and the JSON come from two requests, so the callers first wait until the agent has
    // reached a state that lasts.
    EXPECT_EQ(json["verdict"], shown.verdict) << reply->Body;
    // Order counts, and an empty list must be `[]` in the JSON, not null.
    EXPECT_EQ(json["reasons"], nlohmann::json(shown.reasons)) << reply->Body << "\n" << dom_;
    if (reason.empty()) {
      EXPECT_TRUE(shown.reasons.empty()) << dom_;
    } else {
      ASSERT_FALSE(shown.reasons.empty()) << dom_;
      EXPECT_NE(shown.reasons[0].find(reason), std::string::npos) << shown.reasons[0];
    }
    const std::string host = json["node"]["host"];
    EXPECT_NE(dom_.find("<tr><th>Host name</th><td>" + host + "</td></tr>"), std::string::npos)
        << dom_;
    EXPECT_EQ(dom_.find(kSkey), std::string::npos);
    EXPECT_EQ(reply->Body.find(kSkey), std::string::npos);
    // Kept for the test's own checks, and set only when no assertion above ended the function
    // early.
    json_ = json;
  }

  int port_ = 0;
  std::string dom_;
  nlohmann::json json_;
};

TEST_F(StatusVerdictTest, AHealthyNode) {
  ASSERT_NO_FATAL_FAILURE(
      Connect({test::SendStep(6, 1, {{"name", "well.example"}, {"status", 1}})}));
  // Waits for the login as well as for the applied command, since the verdict is read only once
  // after this.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return node_.Settings()["sync_seq"] == "2" &&
               Fetch(Url("/status")).find("logged in") != std::string::npos;
      },
      kWait))
      << agent_->OutTail();
  ASSERT_NO_FATAL_FAILURE(ExpectVerdict("healthy", ""));
  EXPECT_EQ(json_["master"]["connected"], true);
  EXPECT_EQ(json_["seqs"]["sync_seq"], 2);
  // The setting is stored as text while the JSON holds a number, hence the conversion.
  EXPECT_EQ(json_["node"]["uid"], std::stoll(node_.Settings()["master_uid"]));
  EXPECT_NE(dom_.find("<tr><th>Connected since</th>"), std::string::npos) << dom_;
}

TEST_F(StatusVerdictTest, AFailingCommand) {
  ASSERT_NO_FATAL_FAILURE(Connect({test::SendStep(6, 1, {{"name", "well.example"}, {"status", 1}}),
                                   test::SendStep(6, 2, {{"name", "../x"}, {"status", 1}})}));
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Fetch(Url("/status")).find("id=\"failing\"") != std::string::npos; }, kWait))
      << agent_->OutTail();
  ASSERT_NO_FATAL_FAILURE(ExpectVerdict("failing", "command op 6 seq 2 keeps failing"));
  EXPECT_EQ(json_["failing_command"]["seq"], 2);
  const std::string error = json_["last_failures"]["command"]["error"];
  // An empty text is found in any output, so without this check the next one would prove nothing.
  EXPECT_FALSE(error.empty());
  EXPECT_NE(agent_->Out().find(error), std::string::npos) << error << "\n" << agent_->OutTail();
}

TEST_F(StatusVerdictTest, ABrokenStore) {
  const std::string garbage = node_.root() + "/garbage";
  test::WriteText(garbage, std::string(16384, 'g'));
  // The rename puts the garbage in place of the provisioned database before the agent starts, so
  // its first opening already fails.
  std::filesystem::rename(garbage, node_.db_path());
  node_.extra_timings = R"(,"store_retry":0.3)";
  ASSERT_NO_FATAL_FAILURE(
      Connect({test::SendStep(6, 1, {{"name", "well.example"}, {"status", 1}})}));
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Fetch(Url("/status")).find("id=\"store\">broken") != std::string::npos; },
      kWait))
      << agent_->OutTail();
  ASSERT_NO_FATAL_FAILURE(ExpectVerdict("failing", "the store is broken: "));
  EXPECT_NE(json_["reasons"][0].get<std::string>().find("etc/vhs.db: file is not a database"),
            std::string::npos)
      << json_;
  EXPECT_EQ(json_["store"]["ok"], false);
  // Nothing is read yet: the numbers are unknown, not 0.
  EXPECT_EQ(json_["seqs"]["sync_seq"], nullptr);
  // The uid is read from the store's settings, so it is as unknown as the sequence number.
  EXPECT_EQ(json_["node"]["uid"], nullptr);
}

}  // namespace
}  // namespace qv
