// Self-update with recording stubs in place of the installation's updater:
// what is run with which arguments, the one-run-at-a-time rule and the
// restart request. The real updater is never run.

#include "rpc/autoupdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "agent/tables.h"
#include "stub_node.h"
#include "util/strings.h"

namespace qv::test {
namespace {

using std::chrono::seconds;

// A run goes on after AutoupdateThread has returned, so tests wait for its end or its restart
// request before they read what was recorded. The restart callback only counts calls; the test
// process stays alive.
class AutoupdateTest : public StubNode {
 protected:
  void SetUp() override {
    StubNode::SetUp();
    tree_.node().config.update_base = "https://update.test";
    updater_ = std::make_shared<AutoUpdater>(tree_.node(), [this] { ++exits_; });
    RpcEnv env;
    // The service gets the same updater the tests call directly. That is how a request over the
    // connection and a direct call can block each other.
    env.updater = updater_;
    ASSERT_TRUE(RegisterRpcServices(*pair_->engine, env).ok());
  }

  // A web server installation at <root>/<name>/ whose updater programs
  // record "program|arg|arg..." and exit with `status`. With `hold` the
  // download waits (at most 10 s) until Release().
  std::string Installation(const std::string& name, int status = 0, bool hold = false) {
    // The path ends in a slash, which the expected command lines depend on.
    std::string home = tree_.root() + "/" + name + "/";
    std::filesystem::create_directories(home + "bin");
    // The third argument is "down" for a download and "install" for an installation, so only the
    // download waits. The limit is 200 turns of 0.05 s.
    std::string wait = hold ? "i=0; while [ \"$3\" = down ] && [ ! -e '" + ReleasePath() +
                                  "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                            : "";
    for (const char* program : {"autoupdate", "autoupdate.exe"}) {
      std::string path = home + "bin/" + program;
      // Each run appends one line with the program path and its arguments, for example
      // "<home>bin/autoupdate|<home>|<address>|down". The braces gather the pieces into a single
      // redirection.
      WriteText(path, "#!/bin/sh\n" + wait +
                          "{ printf '%s' \"$0\"; for a in \"$@\"; do printf '|%s' "
                          "\"$a\"; done; printf '\\n'; } >> '" +
                          RecordPath() + "'\nexit " + std::to_string(status) + "\n");
      ::chmod(path.c_str(), 0755);
    }
    return home;
  }
  void AddMarker(const std::string& home) { WriteText(home + "/.autoupdate2.conf", "{}"); }
  void Release() { WriteText(ReleasePath(), ""); }

  // The updater learns from this answer where the programs are, and it builds the address from the
  // type, system and update code. A test that skips this call has no web server to ask.
  void StartWebServer(const std::string& home, const std::string& os = "linux") {
    json::Value fields = {{"version", "3.6.1"},
                          {"type", "edge"},
                          {"os", os},
                          {"torvel_home", home},
                          {"update_code", "u1"}};
    StartStub(json::Value{{"info", {{"fields", fields}}}}.dump());
  }

  // m tells who started the run: 1 for a request, 0 for the timer.
  std::string Address(const std::string& os, int m) const {
    return "https://update.test/config.php?uid=42&type=edge&os=" + os +
           "&f=u1&m=" + std::to_string(m) + "&ver=4.6.4";
  }

  // For runs that install nothing. An updater that has asked for the restart keeps refusing new
  // runs, so use Restarted there. The 15 s are longer than the 10 s a held download can last.
  bool Finished() {
    return WaitUntil([&] { return !updater_->Running(); }, std::chrono::milliseconds(15000));
  }
  bool Restarted(int exits) {
    return WaitUntil([&] { return exits_ == exits; }, std::chrono::milliseconds(15000));
  }
  std::vector<std::string> Runs() const {
    std::vector<std::string> lines = Split(ReadText(RecordPath()), "\n");
    lines.pop_back();  // after the last line feed
    return lines;
  }
  // Failures come back as text too, so a failed EXPECT_EQ shows what went wrong instead of
  // stopping on a missing body.
  std::string Message(const Result<wire::Package>& reply) {
    if (!reply.ok()) return "no reply: " + reply.status().message();
    Result<json::Value> body = json::Parse(reply->Body);
    if (!body.ok() || (*body)["status"] != 200) return "bad reply: " + reply->Body;
    return (*body)["msg"].get<std::string>();
  }

  std::string RecordPath() const { return tree_.root() + "/updater.log"; }
  std::string ReleasePath() const { return tree_.root() + "/release"; }

  std::shared_ptr<AutoUpdater> updater_;
  // Atomic because the count is raised by a run in progress while the test polls it.
  std::atomic<int> exits_{0};
};

TEST_F(AutoupdateTest, InstallsWhenTheMarkerIsThereAndAsksForTheRestart) {
  struct Case {
    // The paths are compared as text. The installer part starts with a slash and the home path
    // ends in one, so "//" is expected there but not for the downloader.
    std::string os, downloader, installer, restart;
  } cases[] = {
      {"linux", "bin/autoupdate", "/bin/autoupdate", "/bin/torvel --reboot"},
      {"windows", "bin/autoupdate.exe", "/bin/autoupdate.exe", "torvel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    std::string home = Installation(c.os);
    AddMarker(home);
    StartWebServer(home, c.os);
    // Drops the lines of the previous case, so that Runs returns only the two of this one.
    std::filesystem::remove(RecordPath());
    int exits = exits_;
    // A new updater for each case, because one that has installed refuses further runs. The
    // counter is shared, hence the wait for exits + 1.
    auto updater = std::make_shared<AutoUpdater>(tree_.node(), [this] { ++exits_; });
    ASSERT_TRUE(updater->AutoupdateThread(1).ok());
    ASSERT_TRUE(Restarted(exits + 1));
    std::string restart = c.os == "linux" ? home + c.restart : c.restart;
    EXPECT_EQ(Runs(), (std::vector<std::string>{
                          home + c.downloader + "|" + home + "|" + Address(c.os, 1) + "|down",
                          home + c.installer + "|" + home + "|" + restart + "|install"}));
    // Until the process ends, nothing starts over the fresh installation.
    EXPECT_EQ(updater->AutoupdateThread(1).message(), "正在升级中");
  }
  EXPECT_NE(log_.Out().find("autoupdate now...\n"), std::string::npos);
  EXPECT_NE(log_.Out().find("\tautoupdate end,os exit..."), std::string::npos);
}

TEST_F(AutoupdateTest, SecondRequestDuringARunIsRefused) {
  // Holding the download keeps the first run open for certain while the next two calls are made.
  std::string home = Installation("web", 0, /*hold=*/true);
  StartWebServer(home);
  EXPECT_EQ(Message(Exchange("autoupdate")), "success");
  EXPECT_EQ(Message(Exchange("autoupdate")), "正在升级中");
  // The timer's trigger has to obey the same rule as a request over the connection.
  Status timer = updater_->AutoupdateThread(0);
  EXPECT_EQ(timer.message(), "正在升级中");
  Release();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(Runs().size(), 1u);  // the download of the first run only
}

TEST_F(AutoupdateTest, WithoutTheMarkerNothingIsInstalledAndALaterRunStarts) {
  std::string home = Installation("web");
  StartWebServer(home);
  EXPECT_EQ(Message(Exchange("autoupdate")), "success");
  // The first run must be over before the timer's trigger, which would otherwise be refused.
  ASSERT_TRUE(Finished());
  ASSERT_TRUE(updater_->AutoupdateThread(0).ok());  // the timer's trigger
  ASSERT_TRUE(Finished());
  EXPECT_EQ(Runs(), (std::vector<std::string>{
                        home + "bin/autoupdate|" + home + "|" + Address("linux", 1) + "|down",
                        home + "bin/autoupdate|" + home + "|" + Address("linux", 0) + "|down"}));
  EXPECT_EQ(exits_, 0);
  EXPECT_NE(log_.Out().find("\tautoupdate autoupdate2.conf is not found"), std::string::npos);
}

TEST_F(AutoupdateTest, FailingUpdaterStillEndsInTheRestart) {
  std::string home = Installation("web", 3);
  AddMarker(home);
  StartWebServer(home);
  ASSERT_TRUE(updater_->AutoupdateThread(1).ok());
  ASSERT_TRUE(Restarted(1));
  // Download and installation are both tried although each exits with 3. Neither failure stops the
  // sequence, and the restart is still requested.
  EXPECT_EQ(Runs().size(), 2u);
  EXPECT_NE(log_.Out().find("\tautoupdate download failed,err[exit status 3]"), std::string::npos);
  EXPECT_NE(log_.Out().find("\tautoupdate exec install error[exit status 3]---\n"),
            std::string::npos);
}

TEST_F(AutoupdateTest, WebServerDownRunsNothing) {
  std::string home = Installation("web");
  AddMarker(home);
  // The call succeeds because it only starts the run; the missing web server shows up later, in
  // the log. The programs and the marker are in place, so nothing else keeps them from being run.
  ASSERT_TRUE(updater_->AutoupdateThread(1).ok());
  ASSERT_TRUE(Finished());
  EXPECT_FALSE(FileExists(RecordPath()));
  EXPECT_EQ(exits_, 0);
  EXPECT_NE(log_.Out().find("\tautoupdate get torvel info error"), std::string::npos);
}

TEST(UpdateAddressTest, WebServerTextsCannotAddParameters) {
  InfoResult info;
  info.Type = "edge&f=evil";
  info.Os = "linux os";
  info.Update_code = "u/1?#";
  Config config;
  config.update_base = "https://update.test";
  // "&" would start a new parameter and "#" would cut off the rest of the address, so they become
  // %26 and %23, and the space becomes %20. "=", "/" and "?" stay as they are: "f=evil" remains
  // part of the type value.
  EXPECT_EQ(UpdateAddress(config, 7, info, 0).substr(config.update_base.size()),
            "/config.php?uid=7&type=edge%26f=evil&os=linux%20os&f=u/1?%23&m=0&ver=4.6.4");
}

}  // namespace
}  // namespace qv::test
