// The operators' "/status" page end to end, in a real browser: the agent
// applies master-sim's commands and fails one, headless Chromium loads the
// page from the loopback endpoint, a screenshot is kept beside the test
// output, and the page as the browser built it shows the sequence number the
// store holds and the command that keeps failing.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "agent_process.h"
#include "child_process.h"
#include "e2e_node.h"
#include "scenario_steps.h"
#include "test_support.h"
#include "util/http.h"

namespace qv {
namespace {

using std::chrono::milliseconds;

constexpr char kSkey[] = "status-node-key-a41c";
constexpr milliseconds kWait{20000};
constexpr double kBrowserDeadline = 60;

class StatusPageTest : public ::testing::Test, protected test::E2eNode {
 protected:
  StatusPageTest() : E2eNode(kSkey) {}
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Provision()); }

  std::string Fetch(const std::string& url) {
    Result<myutils::Result> reply = myutils::HttpRequest().Get(url);
    return reply.ok() ? reply->Body : "";
  }

  // Headless, without sandbox (the tests run as root), with a profile of
  // its own, and with every name but the loopback address unresolvable so
  // that the browser reaches nothing else.
  test::ChildResult Browse(const std::string& url, const std::string& shot) {
    test::ScopedTempDir profile;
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
  std::filesystem::remove(shot);
  test::ChildResult browser = Browse(url, shot);
  std::cout << "status page screenshot: " << shot << "\n";
  ASSERT_FALSE(browser.timed_out) << browser.err;
  ASSERT_EQ(browser.exit_status, 0) << browser.err;
  std::error_code error;
  EXPECT_GT(std::filesystem::file_size(shot, error), 0u) << shot << " " << error.message();
  EXPECT_EQ(test::ReadText(shot).substr(0, 8), "\x89PNG\r\n\x1a\n");

  const std::string stored = node_.Settings()["sync_seq"];
  ASSERT_FALSE(stored.empty());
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

}  // namespace
}  // namespace qv
