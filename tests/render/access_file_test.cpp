/*
 * Checks how a vhost's stored rows become its access XML, first as text in memory and then as a
 * file on disk. Tests add rows through the fixture, then either render a fresh SiteSnapshot or
 * call BuildVhostConfig, which starts from the database itself. Results are compared as whole
 * strings, so order and whitespace count. Steps within one test share the database and the install
 * tree, so a later step sees the rows and files that earlier ones left.
 */
#include "render/access_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "render/publish.h"
#include "render/site_snapshot.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/site_items.h"
#include "test_support.h"

namespace qv {
namespace {

using test::CaptureLog;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The file of a site without items, split where the fragments go.
constexpr char kHead[] = "<config>\n";
// Fragments with an id below 100000 go before this block and those from 100000 on go after it,
// which is why head and tail are kept as separate pieces.
constexpr char kTables[] =
    "\t<request action='allow'>\n\t\t<table name='BEGIN'>\n\t\t</table>\n\t</request>\n"
    "\t<response action='allow'>\n\t\t<table name='BEGIN'>\n\t\t</table>\n\t</response>\n";
constexpr char kTail[] = "</config>\n";
const std::string kEmptySite = std::string(kHead) + kTables + kTail;

// A node with the shipped schema and its settings loaded.
class AccessFileTest : public ::testing::Test {
 protected:
  // Process has to come first, because LoadSetting reads the setting table of the database it
  // prepares. The capture ends with this function, so set-up output stays out of the logs that
  // tests compare.
  void SetUp() override {
    CaptureLog quiet;
    ASSERT_TRUE(Process(*db_, tree_.node().paths).ok());
    ASSERT_TRUE(LoadSetting(tree_.node()).ok());
  }
  // A second call with the same vhost, name and id replaces the value;
  // BrokenFragmentKeepsTheLastGoodFile relies on this to mend a row.
  void AddItem(const std::string& vhost, const std::string& name, const std::string& value,
               int64_t id) {
    CaptureLog quiet;
    ASSERT_TRUE(vhost_configs::AddConfig(*db_, vhost, name, value, id).ok());
  }
  // The site as the store holds it, on the node of `router_flag`.
  SiteSnapshot Site(const std::string& vhost, int64_t router_flag = 0) {
    return LoadSiteSnapshot(*db_, vhost, Env(router_flag));
  }
  RenderEnv Env(int64_t router_flag) {
    RenderEnv env;
    // The environment only borrows the node, so it must not outlive the fixture.
    env.node = &tree_.node();
    env.node_kind = static_cast<NodeKind>(router_flag);
    return env;
  }
  // Log messages name this same file through paths.Ssl(), so tests read it by this path but expect
  // the other spelling in the log.
  std::string SitePath(const std::string& vhost) const {
    return tree_.root() + "/cdn_home/" + vhost + ".access.xml";
  }

  // Must stay declared before db_: members are initialised in order and db_ opens a path inside
  // this tree. Destruction runs in reverse, so the database goes first.
  test::InstallTree tree_;
  std::unique_ptr<Db> db_ = std::move(Db::OpenFile(tree_.node().paths.Db())).value();
};

TEST_F(AccessFileTest, EmptySiteIsTheSameOnEveryKindOfNode) {
  for (int64_t router_flag : {0, 1, 2, 5}) {
    EXPECT_EQ(RenderVhostAccess(Site("site", router_flag)), kEmptySite) << router_flag;
  }
}

TEST_F(AccessFileTest, FragmentsGoAroundTheTablesExceptOnACenterNode) {
  // Stored out of id order so that only the query's ordering can sort them.
  AddItem("site", "vhost-config", "<!-- 99999 -->", 99999);
  // 99999 and 100000 are the last id of the front group and the first of the back group, so an
  // off-by-one in the split would move one of them across the tables.
  AddItem("site", "vhost-config", "<!-- 100000 -->", 100000);
  AddItem("site", "vhost-config", "<!-- 5 -->", 5);
  AddItem("other", "vhost-config", "<!-- other -->", 6);
  AddItem("site", "advanced", "<!-- not a fragment -->", 7);
  const std::string ordinary =
      std::string(kHead) + "<!-- 5 -->\n<!-- 99999 -->\n" + kTables + "<!-- 100000 -->\n" + kTail;
  struct Case {
    int64_t router_flag;
    std::string want;
  } cases[] = {{0, ordinary}, {2, ordinary}, {1, kEmptySite}};
  for (const Case& c : cases) {
    EXPECT_EQ(RenderVhostAccess(Site("site", c.router_flag)), c.want) << c.router_flag;
  }
}

TEST_F(AccessFileTest, FragmentGroupsSkipUnreadableRowsAndFailQuietly) {
  AddItem("site", "vhost-config", "<a/>", 100001);
  // Raw SQL is needed because AddConfig takes a string and cannot store NULL. Id 3 sorts before
  // the good row 4, so the reader must go on past a bad row instead of stopping there.
  ASSERT_TRUE(db_->Exec("insert into vhost_config (vhost,id,name,value) "
                        "values('site',3,'vhost-config',NULL),('site',100002,'vhost-config',NULL)")
                  .ok());
  AddItem("site", "vhost-config", "<b/>", 4);
  CaptureLog log;
  EXPECT_EQ(getVhostConfigChain(Site("site"), IdGroup::kBelow100000), "<b/>\n");
  EXPECT_EQ(getVhostConfigChain(Site("site"), IdGroup::kFrom100000), "<a/>\n");
  // Without the table the query itself fails, and the result is still an empty string with nothing
  // printed, unlike processVhostConfig below.
  ASSERT_TRUE(db_->Exec("drop table vhost_config").ok());
  EXPECT_EQ(getVhostConfigChain(Site("site"), IdGroup::kBelow100000), "");
  EXPECT_EQ(log.Out(), "");
}

TEST_F(AccessFileTest, ProcessVhostConfigJoinsRenderedRows) {
  AddItem("site", "webp", "a", 1);
  AddItem("site", "webp", "skip", 2);
  ASSERT_TRUE(
      db_->Exec("insert into vhost_config (vhost,id,name,value) values('site',3,'webp',NULL)")
          .ok());
  AddItem("site", "webp", "b", 4);
  AddItem("site", "gzip", "c", 5);
  auto render = [](const std::string& value, int64_t id) {
    return value == "skip" ? std::string() : value + "#" + std::to_string(id) + ";";
  };
  {
    CaptureLog log;
    // Row 1 gives "a#1;", row 2 renders to nothing, row 3 is NULL and is logged and passed over,
    // row 4 gives "b#4;". The gzip row has another name and is not read.
    EXPECT_EQ(processVhostConfig(Site("site"), "webp", render), "a#1;b#4;");
    EXPECT_EQ(log.Out(),
              "scan webp config err [sql: Scan error on column index 0, name \"value\": "
              "converting NULL is unsupported]\n");
  }
  ASSERT_TRUE(db_->Exec("drop table vhost_config").ok());
  CaptureLog log;
  EXPECT_EQ(processVhostConfig(Site("site"), "webp", render), "");
  // Only the frame and the table name are fixed, since the words between come from the database
  // library. Excluding newlines holds the match to a single line.
  EXPECT_THAT(log.Out(), MatchesRegex("get webp config err \\[[^\n]*vhost_config[^\n]*\\]\n"));
}

TEST_F(AccessFileTest, BuildWritesTheFileForTheNodesCurrentKind) {
  AddItem("site", "vhost-config", "<!-- 5 -->", 5);
  struct Case {
    int64_t router_flag;
    std::string want;
  } cases[] = {
      {1, kEmptySite},
      {0, std::string(kHead) + "<!-- 5 -->\n" + kTables + kTail},
  };
  // Both builds write the same path, so the second also shows that the file follows the node kind
  // given now and not the one it was first built for.
  for (const Case& c : cases) {
    CaptureLog log;
    ASSERT_TRUE(BuildVhostConfig(*db_, "site", Env(c.router_flag)).ok()) << c.router_flag;
    EXPECT_EQ(test::ReadText(SitePath("site")), c.want) << c.router_flag;
    struct stat st {};
    ASSERT_EQ(::stat(SitePath("site").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_THAT(log.Out(), StartsWith("\tbuild site access.xml.\n"));
    EXPECT_THAT(log.Out(),
                EndsWith("\taccess file , " + tree_.node().paths.Ssl() + "site.access.xml\n"));
  }
}

TEST_F(AccessFileTest, BrokenFragmentKeepsTheLastGoodFile) {
  {
    CaptureLog quiet;
    ASSERT_TRUE(BuildVhostConfig(*db_, "site", Env(0)).ok());
  }
  // The tag is never closed, so the rendered file is not well-formed XML.
  AddItem("site", "vhost-config", "<broken", 5);
  {
    CaptureLog log;
    Status status = BuildVhostConfig(*db_, "site", Env(0));
    EXPECT_TRUE(status.Is(kErrorBrokenFile)) << status.message();
    EXPECT_EQ(test::ReadText(SitePath("site")), kEmptySite);
    EXPECT_THAT(log.Out(), HasSubstr("keep last good file [" + tree_.node().paths.Ssl() +
                                     "site.access.xml] of [site]: "));
    // The "create [" message belongs to failed writes, and a broken file must be refused before
    // any write is reported.
    EXPECT_THAT(log.Out(), ::testing::Not(HasSubstr("create [")));
  }
  AddItem("site", "vhost-config", "<!-- mended -->", 5);
  CaptureLog quiet;
  ASSERT_TRUE(BuildVhostConfig(*db_, "site", Env(0)).ok());
  EXPECT_EQ(test::ReadText(SitePath("site")),
            std::string(kHead) + "<!-- mended -->\n" + kTables + kTail);
}

TEST_F(AccessFileTest, BuildReportsWhatCannotBeWritten) {
  struct Case {
    const char* what;
    std::string vhost;
    bool remove_dir;
  } cases[] = {
      {"name leaving the directory", "../escape", false},
      {"directory missing", "site", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This case has to be last, because the directory is not put back for a later one.
    if (c.remove_dir) std::filesystem::remove_all(tree_.root() + "/cdn_home");
    CaptureLog log;
    Status status = BuildVhostConfig(*db_, c.vhost, Env(0));
    ASSERT_FALSE(status.ok());
    EXPECT_FALSE(status.Is(kErrorBrokenFile));
    std::string path = tree_.node().paths.Ssl() + c.vhost + ".access.xml";
    EXPECT_THAT(log.Out(), EndsWith("create [" + path + "] error [" + status.message() + "]\n"));
    EXPECT_FALSE(test::FileExists(path));
  }
  // Joining "../escape" to the vhost directory would lead here, one level up, so the check uses
  // the plain path, which resolves even after that directory is removed.
  EXPECT_FALSE(test::FileExists(tree_.root() + "/escape.access.xml"));
}

}  // namespace
}  // namespace qv
