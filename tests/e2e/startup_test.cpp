// The real binary started in a sandbox installation tree.

#include <filesystem>

#include <gtest/gtest.h>

#include "child_process.h"
#include "store/db.h"
#include "test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Runs the qvslave binary as a child process and judges it by its exit status, its output and the
// files it leaves behind. The set-up links the binary into the tree and writes a configuration
// that points the system tools at stubs. Each test then prepares the tree, starts the agent, and
// looks at the database and the stub log only once the child has ended.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_symlink(test::BinaryDir() + "/qvslave", tree_.bin() + "/qvslave");
    test::WriteText(tree_.etc() + "/qvslave.json",
                    "{\"iptables_path\":\"" + tree_.root() + "/stubs/iptables\",\"ipset_path\":\"" +
                        tree_.root() + "/stubs/ipset\",\"date_path\":\"" + tree_.root() +
                        "/stubs/date\",\"default_admin_password\":\"pw-from-config\"}");
  }

  // The agent ends by itself only in its diagnostic modes; otherwise it is
  // stopped after `seconds`, by then far into its connection loop.
  test::ChildResult Run(std::vector<std::string> args = {}, double seconds = 30) {
    return test::RunChild(tree_.bin() + "/qvslave", args, tree_.bin(), seconds);
  }

  // Here the timeout is the expected outcome: an agent that reaches its connection loop does not
  // end by itself, so an earlier exit fails the check. The four seconds must cover the whole
  // start-up.
  test::ChildResult RunUntilEngine() {
    test::ChildResult run = Run({}, 4);
    EXPECT_TRUE(run.timed_out);
    EXPECT_NE(run.out.find("engine start..\n"), std::string::npos) << run.out << run.err;
    return run;
  }

  // Returns every row of the table, so comparing the map with an expected one also catches
  // settings that are missing or were added.
  std::map<std::string, std::string> Settings() {
    std::map<std::string, std::string> settings;
    auto db = Db::OpenFile(tree_.etc() + "/vhs.db");
    EXPECT_TRUE(db.ok());
    auto rows = (*db)->Query("select name, value from setting");
    EXPECT_TRUE(rows.ok());
    while (rows->Next()) {
      std::string name, value;
      EXPECT_TRUE(rows->Scan(name, value).ok());
      settings[name] = value;
    }
    return settings;
  }

  test::InstallTree tree_;
};

TEST_F(StartupTest, VersionAndRejectedOptionTouchNoFile) {
  // With the directory removed first, its absence at the end proves that none of the three runs
  // created it.
  fs::remove(tree_.root() + "/cdn_home");
  test::ChildResult version = Run({"-v"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_TRUE(version.out.starts_with("qvslave 4.6.4 "));
  EXPECT_NE(version.out.find("\ntime is ["), std::string::npos);
  EXPECT_NE(version.out.find("],os is [linux]\n"), std::string::npos);

  test::ChildResult rejected = Run({"-x"});
  EXPECT_EQ(rejected.exit_status, 2);
  EXPECT_TRUE(rejected.err.starts_with("flag provided but not defined: -x\nUsage of qvslave:"))
      << rejected.err;
  EXPECT_EQ(Run({"-h"}).exit_status, 2);

  EXPECT_FALSE(test::FileExists(tree_.etc() + "/vhs.db"));
  EXPECT_FALSE(test::FileExists(tree_.root() + "/cdn_home"));
  EXPECT_FALSE(test::FileExists(tree_.StubLogPath()));
}

TEST_F(StartupTest, FirstStartInstallsIdentityAndFirewall) {
  fs::remove(tree_.root() + "/cdn_home");
  // The trailing newline must not reach the store: "12\n" becomes master_uid "12". Without an
  // underscore part, as in "12_sub", master_sub_domain stays empty.
  test::WriteText(tree_.etc() + "/uid", "12\n");
  test::ChildResult run = RunUntilEngine();

  EXPECT_TRUE(fs::is_directory(tree_.root() + "/cdn_home"));
  EXPECT_FALSE(test::FileExists(tree_.etc() + "/uid"));
  EXPECT_EQ(test::ReadText(tree_.etc() + "/install.lock"), "3");
  std::map<std::string, std::string> settings = Settings();
  std::map<std::string, std::string> want = {
      {"master_uid", "12"},    {"sync_seq", "1"},         {"full_sync_seq", "0"},
      {"full_sync_offset", "0"}, {"master_nid", "0"},     {"master_sid", ""},
      {"skey", ""},            {"torvel_user", "admin"},  {"torvel_passwd", "pw-from-config"},
      {"torvel_port", "3311"}, {"master_sub_domain", ""}, {"master_addr", ""},
      {"master_port", ""},     {"last_addr", ""},         {"self_addr", ""},
  };
  EXPECT_EQ(settings, want);
  // Counted before the second start, which could add calls of its own to the log.
  EXPECT_EQ(tree_.StubCalls().size(), 13u);
  EXPECT_EQ(tree_.StubCalls().back(), "iptables -A INPUT ! -s 127.0.0.1 -j torvel");
  EXPECT_NE(run.out.find("uid[12]\n"), std::string::npos);
  // The configured password is stored as torvel_passwd but must not show up in the output.
  EXPECT_EQ(run.out.find("pw-from-config"), std::string::npos);

  // A second start changes no setting and runs no schema statement again.
  test::ChildResult again = RunUntilEngine();
  // The uid file is gone by now, so master_uid "12" can only come from the database.
  EXPECT_EQ(Settings(), want);
  EXPECT_EQ(again.out.find("success."), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("uid file not isset\n"), std::string::npos);
  // Both numbers equal the 3 in install.lock, so no schema step is left to run.
  EXPECT_NE(again.out.find("\tthe seq is[3],the update_seq is [3]\n"), std::string::npos);
}

TEST_F(StartupTest, InvalidConfigurationStopsStartUp) {
  // The missing value makes this invalid JSON. The agent must exit by itself, before it creates
  // the database.
  test::WriteText(tree_.etc() + "/qvslave.json", "{\"master_host\": }");
  test::ChildResult run = Run();
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_NE(run.err.find("qvslave.json"), std::string::npos) << run.err;
  EXPECT_FALSE(test::FileExists(tree_.etc() + "/vhs.db"));
}

}  // namespace
}  // namespace qv
