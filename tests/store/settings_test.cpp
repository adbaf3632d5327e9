/*
 * Checks how the settings in a node's memory and the setting table stay in step. LoadSetting fills
 * memory from the table, reads then use memory alone, and ChangeSetting and UpdateSetting write
 * both. Memory takes no part in a transaction, so after a rollback ReloadSettings must bring the
 * named entries back in line. The tests compare memory with the table as another connection sees
 * it, which exposes anything left uncommitted.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include "store/schema.h"
#include "test_support.h"

namespace qv {
namespace {

using test::CaptureLog;
using test::InstallTree;

// A node with the shipped schema and the settings loaded from it.
class SettingsTest : public ::testing::Test {
 protected:
  // The schema has to be installed first, since it creates the table that LoadSetting reads. The
  // inner scope swallows the install messages and ends before a test starts its own capture.
  void SetUp() override {
    {
      CaptureLog quiet;
      ASSERT_TRUE(Process(*db_, node().paths).ok());
    }
    ASSERT_TRUE(LoadSetting(node()).ok());
  }

  // Writes the table only and leaves memory as it was, so a test can make the two differ until it
  // calls LoadSetting.
  void Store(const std::string& name, const std::string& value) {
    ASSERT_TRUE(
        db_->Exec("replace into setting (name,value) values(?,?)", {name, value}).ok());
  }

  // The table as committed, read over a separate connection.
  SettingMap Table() {
    // A second connection can't see uncommitted changes of db_, so a write whose transaction is
    // still open would be missing from the result.
    auto db = std::move(Db::OpenFile(node().paths.Db())).value();
    SettingMap m;
    EXPECT_TRUE(getAllSetting(*db, m).ok());
    return m;
  }

  Node& node() { return tree_.node(); }

  InstallTree tree_;
  // Must follow tree_, because this initialiser already reads the path through node().
  std::unique_ptr<Db> db_ = std::move(Db::OpenFile(node().paths.Db())).value();
};

TEST_F(SettingsTest, ReadsComeFromMemory) {
  Store("name", "value");
  Store("number", "42");
  Store("empty", "");
  CaptureLog log;
  EXPECT_EQ(node().settings.Str("name"), "");  // not loaded yet
  ASSERT_TRUE(LoadSetting(node()).ok());
  EXPECT_EQ(node().settings.Str("name"), "value");
  EXPECT_EQ(node().settings.Int("number"), 42);
  EXPECT_EQ(node().settings.Str("missing"), "");
  EXPECT_EQ(node().settings.Int("missing"), 0);
  EXPECT_EQ(node().settings.Int("empty"), 0);
  // A missing name and an empty value both read as 0 without a message; only text that fails to
  // parse is reported.
  EXPECT_EQ(log.Out(), "");
  EXPECT_EQ(node().settings.Snapshot(),
            (SettingMap{{"empty", ""}, {"name", "value"}, {"number", "42"}}));
}

TEST_F(SettingsTest, IntegerReadingIsStrict) {
  // A trailing line feed is tolerated but a leading space is not. "12ab" gives 0 with a message,
  // not the leading 12.
  struct Case {
    const char* value;
    int64_t want;
    const char* out;
  } cases[] = {
      {"-3", -3, ""},
      {"7\n", 7, ""},
      {"12ab", 0, "intval err parsing \"12ab\": invalid syntax\n"},
      {" 5", 0, "intval err parsing \" 5\": invalid syntax\n"},
  };
  for (const Case& c : cases) {
    Result<bool> changed = ChangeSetting(*db_, node().settings, "n", c.value);
    ASSERT_TRUE(changed.ok());
    // Starts after the change was stored, so it holds only what the read itself prints.
    CaptureLog log;
    EXPECT_EQ(node().settings.Int("n"), c.want) << c.value;
    EXPECT_EQ(log.Out(), c.out) << c.value;
  }
}

TEST_F(SettingsTest, RolledBackChangeStaysInMemoryUntilReloaded) {
  Store("sync_seq", "5");
  ASSERT_TRUE(LoadSetting(node()).ok());
  ASSERT_TRUE(db_->Begin().ok());
  Result<bool> changed = ChangeSetting(*db_, node().settings, "sync_seq", "6");
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(*changed);
  changed = ChangeSetting(*db_, node().settings, "fresh", "1");
  ASSERT_TRUE(changed.ok());
  ASSERT_TRUE(db_->Rollback().ok());

  EXPECT_EQ(Table().count("fresh"), 0u);
  EXPECT_EQ(Table()["sync_seq"], "5");
  // The rollback undid both rows in the table, but memory still has the new values. Whoever rolls
  // back must reload the names that were changed.
  EXPECT_EQ(node().settings.Str("sync_seq"), "6");
  EXPECT_EQ(node().settings.Str("fresh"), "1");

  ASSERT_TRUE(ReloadSettings(*db_, node().settings, {"sync_seq", "fresh"}).ok());
  EXPECT_EQ(node().settings.Str("sync_seq"), "5");
  // Str would return an empty string for a blank entry as well as for a missing one, so the
  // snapshot is used to prove that the entry is gone.
  EXPECT_EQ(node().settings.Snapshot().count("fresh"), 0u);
}

TEST_F(SettingsTest, FailedWriteLeavesMemoryAlone) {
  ASSERT_TRUE(ChangeSetting(*db_, node().settings, "k", "old").ok());
  // Without the table the write must fail, and memory may change only after the write has
  // succeeded. Both ways of writing are tried, one through the given handle and one through the
  // node.
  ASSERT_TRUE(db_->Exec("DROP TABLE setting").ok());
  EXPECT_FALSE(ChangeSetting(*db_, node().settings, "k", "new").ok());
  EXPECT_FALSE(UpdateSetting(node(), "k", "new").ok());
  EXPECT_EQ(node().settings.Str("k"), "old");
}

TEST_F(SettingsTest, UpdateSettingAndOpenMonitorWriteTableAndMemory) {
  ASSERT_TRUE(UpdateSetting(node(), "torvel_port", "4411").ok());
  ASSERT_TRUE(SetOpenMonitor(*db_, node().settings, true).ok());
  // The comparison covers the whole table, so it also shows that a new install leaves no settings
  // of its own.
  EXPECT_EQ(Table(), (SettingMap{{"open_monitor", "1"}, {"torvel_port", "4411"}}));
  EXPECT_EQ(node().settings.Snapshot(), Table());
  ASSERT_TRUE(SetOpenMonitor(*db_, node().settings, false).ok());
  // Switching off stores "0" and keeps the entry instead of removing it.
  EXPECT_EQ(node().settings.Str("open_monitor"), "0");
}

TEST_F(SettingsTest, InitSettingWritesDefaults) {
  ASSERT_TRUE(InitSetting(*db_, node(), 12, "sub").ok());
  // The arguments 12 and "sub" end up in master_uid and master_sub_domain. The whole map is
  // compared, so adding a default to InitSetting means extending this list.
  const SettingMap want = {
      {"torvel_user", "admin"},   {"torvel_passwd", "test-admin-password"},
      {"master_addr", ""},        {"master_port", ""},
      {"skey", ""},               {"master_sid", ""},
      {"last_addr", ""},          {"self_addr", ""},
      {"torvel_port", "3311"},    {"master_nid", "0"},
      {"full_sync_seq", "0"},     {"full_sync_offset", "0"},
      {"sync_seq", "1"},          {"master_sub_domain", "sub"},
      {"master_uid", "12"},
  };
  EXPECT_EQ(Table(), want);
  EXPECT_EQ(node().settings.Snapshot(), want);
}

TEST_F(SettingsTest, InitSettingKeepsStoredValuesButNotTheUid) {
  Store("skey", "stored-key");
  Store("sync_seq", "57");
  Store("master_uid", "3");
  Store("master_sub_domain", "old-sub");
  Store("router_flag", "2");
  ASSERT_TRUE(InitSetting(*db_, node(), 12, "new-sub").ok());
  SettingMap table = Table();
  EXPECT_EQ(table["skey"], "stored-key");
  EXPECT_EQ(table["sync_seq"], "57");
  // A stored value wins even over the argument: "new-sub" is ignored. Only master_uid is
  // overwritten, from 3 to 12, while names that InitSetting has no default for, such as
  // router_flag, are left alone.
  EXPECT_EQ(table["master_sub_domain"], "old-sub");
  EXPECT_EQ(table["router_flag"], "2");
  EXPECT_EQ(table["master_uid"], "12");
  EXPECT_EQ(table["master_nid"], "0");
  EXPECT_EQ(node().settings.Str("master_uid"), "12");
}

TEST_F(SettingsTest, InitSettingStoresNothingWhenAWriteFails) {
  Store("skey", "stored-key");
  // raise(abort) undoes only the statement that hit the trigger. Rows written before it disappear
  // only if InitSetting rolls back its own transaction, which the comparison with the earlier
  // table checks.
  ASSERT_TRUE(db_->Exec("create trigger refuse before insert on setting when new.name='sync_seq' "
                        "begin select raise(abort, 'refused'); end")
                  .ok());
  const SettingMap before = Table();
  Status status = InitSetting(*db_, node(), 12, "sub");
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("refused"), std::string::npos) << status.message();
  EXPECT_EQ(Table(), before);
  // The handle is usable again: no transaction was left open.
  ASSERT_TRUE(db_->Exec("drop trigger refuse").ok());
  ASSERT_TRUE(InitSetting(*db_, node(), 12, "sub").ok());
  EXPECT_EQ(Table()["master_uid"], "12");
  EXPECT_EQ(Table()["skey"], "stored-key");
}

TEST_F(SettingsTest, LoadSkipsNullValues) {
  ASSERT_TRUE(db_->Exec("insert into setting (name,value) values('broken',NULL),('ok','1')").ok());
  CaptureLog log;
  ASSERT_TRUE(LoadSetting(node()).ok());
  // Column index 1 counts from zero and means value. The row is reported and skipped, and the load
  // still succeeds with the remaining rows.
  EXPECT_EQ(log.Out(),
            "scan error,err[sql: Scan error on column index 1, name \"value\": converting NULL "
            "is unsupported]\n");
  EXPECT_EQ(node().settings.Snapshot(), (SettingMap{{"ok", "1"}}));
}

TEST_F(SettingsTest, LoadWithoutSettingTableEmptiesMemory) {
  Store("skey", "k");
  ASSERT_TRUE(LoadSetting(node()).ok());
  ASSERT_EQ(node().settings.Str("skey"), "k");
  ASSERT_TRUE(db_->Exec("DROP TABLE setting").ok());
  EXPECT_FALSE(LoadSetting(node()).ok());
  // Once the database is open, a failing read leaves memory empty, so old values are not served
  // after such an error.
  EXPECT_TRUE(node().settings.Snapshot().empty());
  EXPECT_EQ(node().settings.Str("skey"), "");
}

TEST_F(SettingsTest, LoadThatCannotOpenKeepsMemory) {
  Store("skey", "k");
  ASSERT_TRUE(LoadSetting(node()).ok());
  // LoadSetting opens the database from the node's paths and not through db_, so a directory that
  // doesn't exist makes the open fail. That happens before memory is touched, and the old values
  // remain.
  node().paths = Paths::FromBinDir(tree_.root() + "/no/such/bin");
  EXPECT_FALSE(LoadSetting(node()).ok());
  EXPECT_EQ(node().settings.Str("skey"), "k");
}

}  // namespace
}  // namespace qv
