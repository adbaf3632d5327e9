/*
 * Checks the small JSON file that carries a node's identity, written from the settings held in
 * memory. Set stores a value through ChangeSetting, which takes both the database and those
 * settings, while a change made by raw SQL is followed by LoadSetting before the next build. The
 * expected text is exact, including key order and the lack of spaces.
 */
#include "render/info_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/db.h"
#include "store/schema.h"
#include "store/settings.h"
#include "test_support.h"

namespace qv {
namespace {

class InfoExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::CaptureLog quiet;
    Result<std::unique_ptr<Db>> db = Db::OpenFile(tree_.node().paths.Db());
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
    ASSERT_TRUE(Process(*db_, tree_.node().paths).ok());
    ASSERT_TRUE(LoadSetting(tree_.node()).ok());
  }
  void TearDown() override { db_->Close(); }

  void Set(const std::string& name, const std::string& value) {
    ASSERT_TRUE(ChangeSetting(*db_, tree_.node().settings, name, value).ok());
  }
  std::string Path() const { return tree_.etc() + "/nimbrex.vhost.log.json"; }

  test::InstallTree tree_;
  std::unique_ptr<Db> db_;
};

TEST_F(InfoExportTest, WritesTheIdentityCompactlyWithMode0600) {
  Set("master_uid", "12");
  Set("master_nid", "345");
  Set("master_sid", "6");
  Set("skey", "k<e>y&\"\\/\x01\xe2\x80\xa8\xff");
  Set("master_sub_domain", "cdn.example");
  test::CaptureLog log;
  ASSERT_TRUE(BuildVhostInfoToFile(tree_.node()).ok());
  EXPECT_EQ(log.Out(), "build vhost info to json file\n");
  EXPECT_EQ(test::ReadText(Path()),
            "{\"Uid\":12,\"Nid\":345,\"Ngid\":6,"
            "\"Skey\":\"k\\u003ce\\u003ey\\u0026\\\"\\\\/\\u0001\\u2028\\ufffd\","
            "\"Namespace\":\"cdn.example\"}");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(InfoExportTest, MissingSettingsGiveZeroAndEmptyAndASecondWriteReplacesTheFirst) {
  // Long values come first so that leftover bytes would show if the shorter second write did not
  // replace the whole file.
  Set("master_uid", "123456789");
  Set("skey", "a-rather-long-shared-key");
  Set("master_sub_domain", "long.sub.domain.example");
  ASSERT_TRUE(BuildVhostInfoToFile(tree_.node()).ok());
  ASSERT_TRUE(db_->Exec("DELETE FROM setting").ok());
  ASSERT_TRUE(LoadSetting(tree_.node()).ok());
  ASSERT_TRUE(BuildVhostInfoToFile(tree_.node()).ok());
  EXPECT_EQ(test::ReadText(Path()),
            "{\"Uid\":0,\"Nid\":0,\"Ngid\":0,\"Skey\":\"\",\"Namespace\":\"\"}");
}

TEST_F(InfoExportTest, AnUnwritableTargetIsReturned) {
  // A directory with a file in it takes the target's place, so neither opening it for writing nor
  // renaming a file over it can succeed.
  ASSERT_EQ(::mkdir(Path().c_str(), 0755), 0);
  test::WriteText(Path() + "/keep", "x");
  EXPECT_FALSE(BuildVhostInfoToFile(tree_.node()).ok());
}

}  // namespace
}  // namespace qv
