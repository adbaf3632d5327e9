/*
 * Checks the SQLite handle against a real database file in a temporary directory. The fixture
 * opens one handle and creates table t; the tests work through that handle and, where the outcome
 * of a transaction matters, count the rows through a second connection, which sees nothing
 * uncommitted. The later tests follow the statement cache by the growth of its entry count, since
 * a statement in use by an open row set is not counted until it is given back. Opening failures
 * and the read-only handle come last.
 */
#include "store/db.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "test_support.h"

namespace qv {
namespace {

using test::CaptureLog;
using test::ScopedTempDir;

// Every test gets its own directory and file, so row ids and counts start from an empty table.
class DbTest : public ::testing::Test {
 protected:
  DbTest() : db_(Open()) { EXPECT_TRUE(db_->Exec("CREATE TABLE t (x INTEGER, s TEXT)").ok()); }

  // Each call makes a further connection to the same file, independent of db_ and its transaction.
  std::unique_ptr<Db> Open() { return std::move(Db::OpenFile(dir_.path() + "/t.db")).value(); }

  // Rows of t as seen by a separate connection, i.e. what is committed.
  int64_t CommittedRows() {
    // Starts at -1 so that a failed scan cannot pass for an empty table.
    int64_t count = -1;
    EXPECT_TRUE(Open()->QueryRow("SELECT count(*) FROM t").Scan(count).ok());
    return count;
  }

  // Must stay declared before db_: the constructor opens the file inside this directory, and
  // members are destroyed in reverse order, so the handle closes before the directory goes.
  ScopedTempDir dir_;
  std::unique_ptr<Db> db_;
};

using DbDeathTest = DbTest;

// EXPECT_EXIT runs each misuse in a child process, so the handle of the parent is untouched and
// serves the next case. The child must exit with code 2 and its stderr must match the message,
// which is taken as a regular expression.
TEST_F(DbDeathTest, MisuseEndsTheProcess) {
  struct Case {
    const char* message;
    std::function<void(Db&)> misuse;
  } cases[] = {
      {"tx is nil",
       [](Db& db) {
         (void)db.Begin();
         (void)db.Commit();
         (void)db.Commit();
       }},
      {"tx is nil", [](Db& db) { (void)db.Rollback(); }},
      {"tx already begin",
       [](Db& db) {
         (void)db.Begin();
         (void)db.Begin();
       }},
      {"tx is not nil",
       [](Db& db) {
         (void)db.Begin();
         // An explicit Close with a transaction open is misuse, unlike destroying the handle,
         // which rolls back quietly (DestroyingWithOpenTransactionRollsBack).
         db.Close();
       }},
      {"bug",
       [](Db& db) {
         // No transaction is open here, so the Close succeeds and it is the Exec on the closed
         // handle that ends the process.
         db.Close();
         (void)db.Exec("SELECT 1");
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(c.misuse(*db_), ::testing::ExitedWithCode(2), c.message) << c.message;
  }
}

TEST_F(DbTest, TransactionCommitsOrRollsBack) {
  ASSERT_TRUE(db_->Begin().ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO t (x) VALUES (?)", {1}).ok());
  // The insert is still pending in db_, so the other connection must count 0. The later 0 after
  // the rollback shows that the row was dropped and not merely hidden.
  EXPECT_EQ(CommittedRows(), 0);
  EXPECT_TRUE(db_->Rollback().ok());
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(CommittedRows(), 0);

  ASSERT_TRUE(db_->Begin().ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO t (x) VALUES (?)", {1}).ok());
  EXPECT_TRUE(db_->Commit().ok());
  EXPECT_EQ(CommittedRows(), 1);
}

// A commit must survive a power cut: the journal's deletion is synced too
// (synchronous EXTRA, 3), also on a handle opened while another connection
// held the store, once its first transaction begins.
TEST_F(DbTest, WritableHandlesSyncTheJournalsDeletion) {
  // The synchronous level belongs to a connection and not to the file, so it has to be asked on
  // the very handle under test.
  auto synchronous = [](Db& db) {
    int64_t level = -1;
    EXPECT_TRUE(db.QueryRow("PRAGMA synchronous").Scan(level).ok());
    return level;
  };
  EXPECT_EQ(synchronous(*Open()), 3);
  std::unique_ptr<Db> holder = Open();
  // While this lock is held, no other connection can read the file, so `late` is opened against a
  // busy store. The lock is released before `late` begins its transaction, which therefore meets a
  // free one.
  ASSERT_TRUE(holder->Run("BEGIN EXCLUSIVE").ok());
  std::unique_ptr<Db> late = Open();
  ASSERT_TRUE(holder->Run("COMMIT").ok());
  ASSERT_TRUE(late->Begin().ok());
  ASSERT_TRUE(late->Commit().ok());
  EXPECT_EQ(synchronous(*late), 3);
}

TEST_F(DbTest, DestroyingWithOpenTransactionRollsBack) {
  ASSERT_TRUE(db_->Begin().ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO t (x) VALUES (1)").ok());
  // The destructor runs with the insert uncommitted; the count afterwards comes from a new
  // connection.
  db_.reset();
  EXPECT_EQ(CommittedRows(), 0);
  auto db = Open();
  db->Close();
  db->Close();  // a second close is harmless
}

TEST_F(DbTest, ExecRunsEveryStatementWithArgumentsInOrder) {
  Result<ExecResult> result = db_->Exec(
      "INSERT INTO t (x,s) VALUES (?,?); INSERT INTO t (x,s) VALUES (?,'b');", {1, "a", 2});
  ASSERT_TRUE(result.ok()) << result.status().message();
  // The result describes the last statement alone: two rows were inserted, but it reports 1
  // affected row and the second row's id, 2.
  EXPECT_EQ(result->rows_affected, 1);
  EXPECT_EQ(result->last_insert_id, 2);
  Result<Rows> rows = db_->Query("SELECT x,s FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.ok());
  std::string seen;
  while (rows->Next()) {
    int64_t x = 0;
    std::string s;
    ASSERT_TRUE(rows->Scan(x, s).ok());
    seen += std::to_string(x) + s + ";";
  }
  EXPECT_EQ(seen, "1a;2b;");
  // Placeholders are counted over the whole text: one in the first statement and two in the second
  // make 3, against the 2 values given.
  EXPECT_EQ(db_->Exec("INSERT INTO t (x) VALUES (?); INSERT INTO t (x,s) VALUES (?,?)", {1, 2})
                .status()
                .message(),
            "sql: expected 3 arguments, got 2");
}

TEST_F(DbTest, RecordedRowSetsAreClosedTogether) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (x) VALUES (1),(2)").ok());
  Result<Rows> first = db_->Query("SELECT x FROM t");
  Result<Rows> second = db_->Query("SELECT x FROM t");
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(first->Next());
  ASSERT_TRUE(second->Next());
  first->Close();  // leaves the record; closing it again later is harmless
  // A statement still stepping keeps the table busy.
  EXPECT_FALSE(db_->Exec("DROP TABLE t").ok());
  // Closes `second`, the one set still open and stepping, which is what lets the DROP TABLE below
  // succeed.
  db_->CloseRows();
  EXPECT_FALSE(second->Next());
  // A set closed from outside looks like one that reached its end: Next is false and Err is clean.
  // Only Scan reports a failure.
  EXPECT_TRUE(second->Err().ok());
  int64_t x = 0;
  EXPECT_FALSE(second->Scan(x).ok());
  EXPECT_TRUE(db_->Exec("DROP TABLE t").ok());
}

TEST_F(DbTest, CommitAndCloseCloseOpenRowSets) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (x) VALUES (1),(2)").ok());
  ASSERT_TRUE(db_->Begin().ok());
  Result<Rows> in_tx = db_->Query("SELECT x FROM t");
  ASSERT_TRUE(in_tx.ok() && in_tx->Next());
  ASSERT_TRUE(db_->Commit().ok());
  // The set had a second row to give, so false here comes from the commit having closed it, not
  // from the end of the data.
  EXPECT_FALSE(in_tx->Next());

  Result<Rows> left_open = db_->Query("SELECT x FROM t");
  ASSERT_TRUE(left_open.ok() && left_open->Next());
  db_->Close();
  EXPECT_FALSE(left_open->Next());
}

TEST_F(DbTest, ScanConversions) {
  // Row 1 holds NULL and a text that only begins like a number, row 2 a value above the 32-bit
  // maximum of 2147483647 and NULL, row 3 an integer and a numeric text.
  ASSERT_TRUE(db_->Exec("INSERT INTO t (x,s) VALUES (NULL,'12ab'),(5000000000,NULL),(7,'8')").ok());
  struct Case {
    const char* sql;
    std::function<Status(Row)> scan;
    const char* error;  // empty: success
  } cases[] = {
      {"SELECT x FROM t WHERE rowid=1",
       [](Row row) {
         std::string v;
         return row.Scan(v);
       },
       "sql: Scan error on column index 0, name \"x\": converting NULL is unsupported"},
      {"SELECT x FROM t WHERE rowid=1",
       [](Row row) {
         // Starts non-empty, so the case passes only if scanning NULL clears the optional.
         std::optional<std::string> v = "set";
         Status status = row.Scan(v);
         return v ? Status::Error("not reset") : status;
       },
       ""},
      {"SELECT s FROM t WHERE rowid=1",
       [](Row row) {
         int64_t v;
         return row.Scan(v);
       },
       "sql: Scan error on column index 0, name \"s\": converting \"12ab\" to an integer failed"},
      {"SELECT x FROM t WHERE rowid=2",
       [](Row row) {
         int v;
         return row.Scan(v);
       },
       "sql: Scan error on column index 0, name \"x\": value 5000000000 out of range"},
      {"SELECT x,s FROM t WHERE rowid=3",
       [](Row row) {
         // Converts both ways: the integer 7 into a string and the text '8' into an integer.
         std::string x;
         int64_t s = 0;
         Status status = row.Scan(x, s);
         return status.ok() && (x != "7" || s != 8) ? Status::Error("wrong values") : status;
       },
       ""},
      {"SELECT x FROM t WHERE rowid=9",
       [](Row row) {
         // Row 9 does not exist. QueryRow itself reports nothing; the error comes out of Scan.
         int64_t v;
         return row.Scan(v);
       },
       "sql: no rows in result set"},
  };
  for (const Case& c : cases) {
    Status status = c.scan(db_->QueryRow(c.sql));
    EXPECT_EQ(status.message(), c.error) << c.sql;
  }
  int64_t v = 0;
  EXPECT_TRUE(db_->QueryRow("SELECT x FROM t WHERE rowid=9").Scan(v).Is(kNoRows));
}

// The x values of the remaining rows, "1,2,".
std::string Column(Rows& rows) {
  std::string seen;
  while (rows.Next()) {
    int64_t x = 0;
    EXPECT_TRUE(rows.Scan(x).ok());
    seen += std::to_string(x) + ",";
  }
  return seen;
}

TEST_F(DbTest, CachedStatementRunsAgainWithFreshArguments) {
  ASSERT_TRUE(db_->Exec("CREATE UNIQUE INDEX t_x ON t (x)").ok());
  // Taken after the index was made, so the count below covers just the two texts this test
  // repeats.
  const size_t cached = db_->CachedStatements();
  const char* insert = "INSERT INTO t (x,s) VALUES (?,?)";
  struct Case {
    std::function<Result<ExecResult>()> exec;
    const char* error;
  } cases[] = {
      {[&] {
         return db_->Exec(insert, {1, "a"});
       },
       ""},
      {[&] {
         // The constraint failure and the short argument list that follows must both leave the
         // cached insert usable: the last case runs the same text with new values.
         return db_->Exec(insert, {1, "dup"});
       },
       "UNIQUE constraint failed: t.x"},
      {[&] { return db_->Exec(insert, {2}); }, "sql: expected 2 arguments, got 1"},
      {[&] {
         return db_->Exec(insert, {2, "b"});
       },
       ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.exec().status().message(), c.error);
  }
  for (auto [x, want] : {std::pair{1, "a"}, std::pair{2, "b"}}) {
    std::string s;
    ASSERT_TRUE(db_->QueryRow("SELECT s FROM t WHERE x=?", {x}).Scan(s).ok());
    EXPECT_EQ(s, want);
  }
  std::string s;
  EXPECT_TRUE(db_->QueryRow("SELECT s FROM t WHERE x=?", {3}).Scan(s).Is(kNoRows));
  // One entry for the insert and one for the select, however often each ran and whether or not it
  // failed.
  EXPECT_EQ(db_->CachedStatements(), cached + 2);
  Result<ExecResult> last = db_->Exec(insert, {3, "c"});
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->rows_affected, 1);
  // The rejected duplicate used up no row id, so the third stored row gets 3.
  EXPECT_EQ(last->last_insert_id, 3);
}

TEST_F(DbTest, StatementOfOpenRowsIsNotHandedOutAgain) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t (x) VALUES (1),(2),(3)").ok());
  const size_t cached = db_->CachedStatements();
  const char* select = "SELECT x FROM t WHERE x>=? ORDER BY x";
  Result<Rows> outer = db_->Query(select, {1});
  ASSERT_TRUE(outer.ok() && outer->Next());
  // Same text while `outer` stands on row 1. Sharing its statement would rebind it to 3 and lose
  // the position; with a statement of its own, `outer` still goes on to 2 and 3.
  Result<Rows> inner = db_->Query(select, {3});
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(Column(*inner), "3,");
  EXPECT_EQ(Column(*outer), "2,3,");
  inner->Close();
  outer->Close();
  // Two statements of the same text were in use, but only one stays in the cache after both are
  // closed.
  EXPECT_EQ(db_->CachedStatements(), cached + 1);

  Result<Rows> again = db_->Query(select, {2});
  ASSERT_TRUE(again.ok());
  db_->CloseRows();  // gives the statement back, reset
  again = db_->Query(select, {2});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Column(*again), "2,3,");
}

TEST_F(DbTest, CacheKeepsTheMostRecentStatementsOnly) {
  const size_t extra = 5;
  ASSERT_TRUE(db_->Begin().ok());
  // The number is part of the SQL text, so every round is a different statement and takes its own
  // cache entry.
  for (size_t i = 0; i < Db::kStatementCacheSize + extra; ++i) {
    ASSERT_TRUE(db_->Exec("INSERT INTO t (x) VALUES (?+" + std::to_string(i) + ")", {0}).ok());
  }
  ASSERT_TRUE(db_->Commit().ok());
  EXPECT_EQ(db_->CachedStatements(), Db::kStatementCacheSize);
  // An evicted text is prepared afresh.
  ASSERT_TRUE(db_->Exec("INSERT INTO t (x) VALUES (?+0)", {1000}).ok());
  int64_t count = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT count(*) FROM t WHERE x=1000").Scan(count).ok());
  EXPECT_EQ(count, 1);
  // The insert and the count each needed a place, and older entries made room for them.
  EXPECT_EQ(db_->CachedStatements(), Db::kStatementCacheSize);
}

TEST_F(DbTest, SeveralStatementsOrARowOutlivingItsHandleStayCorrect) {
  const size_t cached = db_->CachedStatements();
  const char* two = "INSERT INTO t (x) VALUES (?); INSERT INTO t (x) VALUES (?)";
  ASSERT_TRUE(db_->Exec(two, {1, 2}).ok());
  ASSERT_TRUE(db_->Exec(two, {3, 4}).ok());
  // A text of several statements is not cached, so running it twice leaves the count as it was.
  EXPECT_EQ(db_->CachedStatements(), cached);
  Result<Rows> rows = db_->Query("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(Column(*rows), "1,2,3,4,");

  // Finalized by itself once the handle and its cache are gone.
  Row row = db_->QueryRow("SELECT x FROM t");
  // `row` is destroyed after this, at the end of the test, when its handle no longer exists.
  db_.reset();
}

// The operators' tools read beside a running agent: their handle sees what
// is committed and can neither write nor create a database.
TEST_F(DbTest, ReadOnlyHandleReadsButNeverWritesOrCreates) {
  ASSERT_TRUE(db_->Run("INSERT INTO t VALUES (1, 'a')").ok());
  Result<std::unique_ptr<Db>> reader = Db::OpenReadOnly(dir_.path() + "/t.db");
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  int64_t count = 0;
  ASSERT_TRUE((*reader)->QueryRow("SELECT count(*) FROM t").Scan(count).ok());
  EXPECT_EQ(count, 1);
  EXPECT_FALSE((*reader)->Run("INSERT INTO t VALUES (2, 'b')").ok());
  EXPECT_EQ(CommittedRows(), 1);

  const std::string missing = dir_.path() + "/none.db";
  // SQLite's usual open would create the file, so the test also checks that none was left behind.
  Result<std::unique_ptr<Db>> absent = Db::OpenReadOnly(missing);
  EXPECT_FALSE(absent.ok());
  EXPECT_FALSE(test::FileExists(missing));
}

TEST(DbOpenTest, FailureIsPrintedByThePrintingOpener) {
  ScopedTempDir dir;
  CaptureLog log;
  // SQLite creates a missing file but not a missing directory. This opener prints the error and
  // returns null, where OpenFile hands back a Result.
  EXPECT_EQ(Db::Open(dir.path() + "/missing/vhs.db"), nullptr);
  EXPECT_EQ(log.Out(), "open sqlite database failed,err[unable to open database file]\n");
}

}  // namespace
}  // namespace qv
