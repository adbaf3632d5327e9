/*
 * Checks the node-level operations by what they print, store and write to disk. The fixture puts
 * admin credentials into the tree's database, loads them into the node's settings and starts a
 * stub server expecting the same user and password, so an authorised call shows that the stored
 * values were used. The tests script the stub's replies, run an operation on the node and compare
 * its log lines. The captured log grows through a test, so its length is noted before a step whose
 * output is checked alone.
 */
#include "webadmin/node_ops.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store/db.h"
#include "store/schema.h"
#include "store/settings.h"
#include "test_support.h"
#include "torvel_stub.h"

namespace qv {
namespace {

constexpr char kPassword[] = "stored-pw";

// An installation whose database holds the admin credentials, and a stub
// that accepts them.
class NodeOpsTest : public testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<Db>> db = Db::OpenFile(tree_.node().paths.Db());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(Process(**db, tree_.node().paths).ok());
    for (auto [name, value] : {std::pair{"torvel_user", "op"}, {"torvel_passwd", kPassword},
                               {"torvel_port", "3311"}}) {
      ASSERT_TRUE(ChangeSetting(**db, tree_.node().settings, name, value).ok());
    }
    (*db)->Close();
    // Refills the node's settings from the database file, so the tests start from values that
    // outlived the handle closed above.
    ASSERT_TRUE(LoadSetting(tree_.node()).ok());
    test::TorvelStubOptions options{tree_.root(), true, false, "op", kPassword, "{}"};
    stub_ = std::make_unique<test::TorvelStub>(options);
    ASSERT_TRUE(stub_->started());
  }

  // The lines printed after `from`, without the transport's own lines.
  std::string OwnLines(size_t from) const {
    std::string out = log_.Out().substr(from), own;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      std::string line = out.substr(at, end - at + 1);
      if (!line.starts_with("connect torvel url ") && !line.starts_with("\t try[")) own += line;
      at = end == std::string::npos ? out.size() : end + 1;
    }
    return own;
  }

  test::InstallTree tree_;
  test::CaptureLog log_;
  // Declared last and so destroyed first, while the tree it is rooted in still exists.
  std::unique_ptr<test::TorvelStub> stub_;
};

TEST_F(NodeOpsTest, ReloadsPrintTheirOutcome) {
  struct Case {
    const char* replies;
    bool access;
    std::string name, line;
  } cases[] = {
      {"{}", false, "site1", "torvel reload vh=[site1],success\n"},
      {"{}", false, ".", "torvel reload vh=[.],success\n"},
      {R"({"reload_vh": {"status": "500"}})", false, "",
       "torvel reload vh=[],error=[torvel return status[500]]\n"},
      {"{}", true, "site1", "torvel reload vh access=[site1],success\n"},
      {R"({"reload_vh_access": {"code": 500}})", true, "site1",
       "torvel reload vh access=[site1],error=[code[500]!=200 ]\n"},
  };
  for (const Case& c : cases) {
    stub_->SetReplies(c.replies);
    size_t from = log_.Out().size();
    Status status = c.access ? ReloadVhAccess(tree_.node(), c.name) : ReloadVh(tree_.node(), c.name);
    // The expected status comes from the expected line, so a row states both at once: a line
    // ending in ",success" means ok, anything else an error.
    EXPECT_EQ(status.ok(), c.line.ends_with(",success\n"));
    EXPECT_EQ(OwnLines(from), c.line);
    EXPECT_EQ(stub_->Calls().back()["authorized"], true);  // stored credentials were used
  }
}

TEST_F(NodeOpsTest, GetTorvelInfoStoresTheVersion) {
  stub_->SetReplies(R"({"info": {"fields": {"version": "3.7.0"}}})");
  EXPECT_TRUE(GetTorvelInfo(tree_.node()));
  EXPECT_EQ(tree_.node().settings.Str("torvel_version"), "3.7.0");
  ASSERT_TRUE(LoadSetting(tree_.node()).ok());  // it reached the database, not only memory
  EXPECT_EQ(tree_.node().settings.Str("torvel_version"), "3.7.0");
  EXPECT_NE(log_.Out().find("torvel version=[3.7.0]\n"), std::string::npos);

  // A failed call returns false and must leave the version stored earlier.
  stub_->SetReplies(R"({"info": {"code": 500}})");
  size_t from = log_.Out().size();
  EXPECT_FALSE(GetTorvelInfo(tree_.node()));
  EXPECT_EQ(tree_.node().settings.Str("torvel_version"), "3.7.0");
  EXPECT_NE(log_.Out().find("call get torvel info error=[code!=200]\n", from), std::string::npos);
}

TEST_F(NodeOpsTest, TelnetSwitchFileIsCreatedEmptyAndRemoved) {
  std::string path = tree_.root() + "/manage.sec";
  // Old content gives the size check its meaning: the file must end up empty, not merely exist.
  test::WriteText(path, "old");
  size_t from = log_.Out().size();
  torvelTelnet(tree_.node().paths, false);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // umask can be read only by setting it, so it is cleared and put straight back. With a mask of
  // 022 the expected mode is 0666 & ~022 = 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  torvelTelnet(tree_.node().paths, true);
  EXPECT_FALSE(test::FileExists(path));
  torvelTelnet(tree_.node().paths, true);  // already gone: nothing to report
  EXPECT_EQ(log_.Out().substr(from), "change torvel telnet\nchange torvel telnet\nchange torvel telnet\n");
}

}  // namespace
}  // namespace qv
