// Which of SQLite's errors make the store broken or only busy, and the check
// of a store file before anything is read from it.

#include "store/store_check.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "store/db.h"
#include "test_support.h"

namespace qv {
namespace {

TEST(ClassifySqliteTest, BrokenBusyOrOther) {
  struct Case {
    int code;
    SqliteFault fault;
  };
  const Case cases[] = {
      {SQLITE_NOTADB, SqliteFault::kBroken},
      {SQLITE_CORRUPT, SqliteFault::kBroken},
      {SQLITE_CORRUPT_INDEX, SqliteFault::kBroken},
      {SQLITE_IOERR, SqliteFault::kBroken},
      {SQLITE_IOERR_READ, SqliteFault::kBroken},
      {SQLITE_IOERR_SHORT_READ, SqliteFault::kBroken},
      {SQLITE_CANTOPEN, SqliteFault::kBroken},
      {SQLITE_CANTOPEN_ISDIR, SqliteFault::kBroken},
      {SQLITE_PERM, SqliteFault::kBroken},
      {SQLITE_READONLY, SqliteFault::kBroken},
      {SQLITE_READONLY_DBMOVED, SqliteFault::kBroken},
      {SQLITE_BUSY, SqliteFault::kBusy},
      {SQLITE_BUSY_SNAPSHOT, SqliteFault::kBusy},
      {SQLITE_LOCKED, SqliteFault::kBusy},
      {SQLITE_LOCKED_SHAREDCACHE, SqliteFault::kBusy},
      // What a statement or its data did wrong says nothing of the file.
      {SQLITE_ERROR, SqliteFault::kOther},
      {SQLITE_CONSTRAINT_UNIQUE, SqliteFault::kOther},
      {SQLITE_FULL, SqliteFault::kOther},
      {SQLITE_MISUSE, SqliteFault::kOther},
      {SQLITE_OK, SqliteFault::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifySqlite(c.code), c.fault) << sqlite3_errstr(c.code) << " (" << c.code << ")";
  }
}

class StoreCheckTest : public ::testing::Test {
 protected:
  // A store of a few hundred pages.
  void Fill() {
    std::unique_ptr<Db> db = std::move(Db::OpenFile(path_)).value();
    ASSERT_TRUE(db->Exec("CREATE TABLE t (x INTEGER PRIMARY KEY, s TEXT)").ok());
    ASSERT_TRUE(db->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 2000) INSERT INTO t SELECT i, printf('%0500d', i) FROM n")
                    .ok());
    db->Close();
  }

  // Writes `bytes` of garbage at `offset` into the file.
  void Scribble(std::streamoff offset, size_t bytes) {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);
    file << std::string(bytes, '\x5a');
  }

  test::ScopedTempDir dir_;
  std::string path_ = dir_.path() + "/vhs.db";
};

TEST_F(StoreCheckTest, ASoundStoreAndAMissingOnePass) {
  EXPECT_TRUE(CheckStore(path_, true).ok());  // created, as the schema step would
  EXPECT_TRUE(std::filesystem::exists(path_));
  Fill();
  EXPECT_TRUE(CheckStore(path_, true).ok());
  EXPECT_TRUE(CheckStore(path_, false).ok());
}

TEST_F(StoreCheckTest, AFileThatIsNoDatabaseIsBrokenAndSaysWhy) {
  test::WriteText(path_, std::string(8192, 'x'));
  for (bool thorough : {true, false}) {
    Status status = CheckStore(path_, thorough);
    EXPECT_TRUE(status.Is(kStoreBroken)) << thorough << " " << status.message();
    EXPECT_EQ(status.message(), "file is not a database");
  }
  // Every statement of a handle says so too.
  std::unique_ptr<Db> db = std::move(Db::OpenFile(path_)).value();
  EXPECT_TRUE(db->Exec("SELECT name FROM setting").status().Is(kStoreBroken));
}

TEST_F(StoreCheckTest, APathThatCannotBeOpenedIsBroken) {
  std::filesystem::create_directory(path_);
  Status status = CheckStore(path_, true);
  EXPECT_TRUE(status.Is(kStoreBroken)) << status.message();
  EXPECT_FALSE(CheckStore(dir_.path() + "/no/such/dir/vhs.db", false).ok());
  EXPECT_TRUE(CheckStore(dir_.path() + "/no/such/dir/vhs.db", false).Is(kStoreBroken));
}

// Damage past the header: only the thorough check, made at start-up, reads
// every page.
TEST_F(StoreCheckTest, DamagedPagesFailTheThoroughCheckOnly) {
  Fill();
  Scribble(4096 * 20, 4096 * 4);
  Status thorough = CheckStore(path_, true);
  EXPECT_TRUE(thorough.Is(kStoreBroken)) << thorough.message();
  EXPECT_FALSE(thorough.message().empty());
  EXPECT_TRUE(CheckStore(path_, false).ok());
}

// The web server holds the file: busy, which is no fault of the file.
TEST_F(StoreCheckTest, AStoreAnotherConnectionHoldsIsBusyNotBroken) {
  Fill();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  Status status = CheckStore(path_, false);  // after the handle's busy wait
  sqlite3_close(other);
  EXPECT_TRUE(status.Is(kStoreBusy)) << status.message();
  EXPECT_FALSE(status.Is(kStoreBroken));
}

}  // namespace
}  // namespace qv
