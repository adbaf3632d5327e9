/*
 * Checks how a node's schema is installed and brought up to date at start-up. Process reads the
 * number in install.lock: without a positive one it runs install.sql, otherwise it runs the
 * sections of update.sql that are newer, and it then records the first marker of update.sql as the
 * new number. The tests write these files into a temporary install tree, run Process or
 * read_sql_file, and compare the printed text, the lock and the tables. The last group installs
 * the shipped schema first and checks its columns, identities, defaults and indexes.
 */
#include "store/schema.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "store/db.h"
#include "test_support.h"

namespace qv {
namespace {

using test::CaptureLog;
using test::FileExists;
using test::InstallTree;
using test::ReadText;
using test::WriteText;

// A marker stands above its own statements, and the first marker is the number of the whole
// schema. From a lock of 5, sections 6 and 7 are due; they run from the bottom up, so that t6 is
// made before t7.
constexpr char kThreeSections[] =
    "-- newest first\n"
    "**7**\n"
    "CREATE TABLE t7 (x);\n"
    "**6**\n"
    "CREATE TABLE t6 (x);\n"
    "**5**\n"
    "CREATE TABLE t5 (x);\n";

// Gives every test its own install tree and a database opened at the path that tree names. The
// helpers return the printed text because much of the behaviour shows only there.
class SchemaTest : public ::testing::Test {
 protected:
  SchemaTest() : db_(std::move(Db::OpenFile(tree_.node().paths.Db())).value()) {}

  void WriteEtc(const std::string& name, const std::string& text) {
    WriteText(tree_.etc() + "/" + name, text);
  }
  // A lock holding a positive number is what marks the schema as installed.
  std::string LockPath() const { return tree_.etc() + "/install.lock"; }
  std::string Lock() const { return ReadText(LockPath()); }

  // Asks through db_, the same connection the schema code writes with.
  bool HasTable(const std::string& name) {
    int64_t count = 0;
    EXPECT_TRUE(db_->QueryRow("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?",
                              {name})
                    .Scan(count)
                    .ok());
    return count == 1;
  }

  // Runs the start-up entry and returns what it printed.
  std::string RunProcess(Result<int64_t>* result = nullptr) {
    // Captures until the function returns, so everything Process prints lands in the returned
    // text. The result is handed over separately, and only if the caller passed a place for it.
    CaptureLog log;
    Result<int64_t> got = Process(*db_, tree_.node().paths);
    if (result) *result = std::move(got);
    return log.Out();
  }

  // Runs one schema file with a stop number in a committed transaction.
  std::string RunFile(const std::string& name, const std::string& stop, Status* status = nullptr) {
    CaptureLog log;
    // The caller owns the transaction: read_sql_file is given an open one, and the commit below
    // keeps whatever statements succeeded, even if it returned an error. That error is visible
    // only through `status`.
    EXPECT_TRUE(db_->Begin().ok());
    Status got = read_sql_file(*db_, tree_.node().paths, name, stop);
    EXPECT_TRUE(db_->Commit().ok());
    if (status) *status = got;
    return log.Out();
  }

  // Declared before db_ because the constructor takes the database path from it; it also outlives
  // the handle on destruction.
  InstallTree tree_;
  std::unique_ptr<Db> db_;
};

TEST_F(SchemaTest, FreshInstallRecordsFirstMarkerAndRunsNoUpdate) {
  WriteEtc("install.sql", "-- schema\nCREATE TABLE a (x);\n");
  // The first marker, 3, is what gets recorded. Its CREATE TABLE must not run, as a fresh install
  // takes only the number from this file.
  WriteEtc("update.sql", "-- changes\n\n**3**\nCREATE TABLE from_update (x);\n**2**\n");
  // Starts as an error, so that the success checked below can only come from Process.
  Result<int64_t> result = Status::Error("not run");
  EXPECT_EQ(RunProcess(&result),
            "install sql begins:.....\n"
            "*********[0]*********\n"
            "\t[CREATE TABLE a (x);] success.\n"
            "*****install complete. last_seq=[3]*****\n");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, 3);
  EXPECT_EQ(Lock(), "3");
  struct stat st {};
  ASSERT_EQ(::stat(LockPath().c_str(), &st), 0);
  // The lock may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(HasTable("a"));
  EXPECT_FALSE(HasTable("from_update"));
}

TEST_F(SchemaTest, ZeroOrEmptyLockMeansNotInstalled) {
  WriteEtc("install.sql", "CREATE TABLE a (x);\n");
  WriteEtc("update.sql", "**4**\n");
  // A missing number, a zero with or without a line feed, and text that is no number all lead to
  // the install path.
  for (const char* lock : {"", "0", "0\n", "abc"}) {
    WriteText(LockPath(), lock);
    // From the second round on, table a exists and its CREATE TABLE fails, so only the first
    // printed line is compared. The number is recorded all the same.
    EXPECT_TRUE(RunProcess().starts_with("install sql begins:.....\n")) << lock;
    EXPECT_EQ(Lock(), "4") << lock;
  }
}

// Covers a lock equal to, behind and ahead of the file's number 7. The result is the number in
// force afterwards: a lock of 9 stays 9, since the schema is never taken back to an older number.
TEST_F(SchemaTest, InstalledSchemaAgainstUpdateNumber) {
  struct Case {
    const char* lock;
    int64_t result;
    const char* out;
    const char* lock_after;
    std::vector<std::string> tables;
  } cases[] = {
      {"7", 7,
       "the lock num is 7\n"
       "the update num is 7\n"
       "\tthe seq is[7],the update_seq is [7]\n",
       "7",
       {}},
      {"5", 7,
       "the lock num is 5\n"
       "the update num is 7\n"
       "*********[6]*********\n"
       "\t[CREATE TABLE t6 (x);] success.\n"
       "*********[7]*********\n"
       "\t[CREATE TABLE t7 (x);] success.\n"
       "*****update complete. last_seq=[7]*****\n",
       "7",
       {"t6", "t7"}},
      // No marker of 3: the statements under the lowest marker are dropped.
      {"3", 7,
       "the lock num is 3\n"
       "the update num is 7\n"
       "*********[6]*********\n"
       "\t[CREATE TABLE t6 (x);] success.\n"
       "*********[7]*********\n"
       "\t[CREATE TABLE t7 (x);] success.\n"
       "*****update complete. last_seq=[7]*****\n",
       "7",
       {"t6", "t7"}},
      {"6\n", 7,
       "the lock num is 6\n"
       "the update num is 7\n"
       "*********[7]*********\n"
       "\t[CREATE TABLE t7 (x);] success.\n"
       "*****update complete. last_seq=[7]*****\n",
       "7",
       {"t7"}},
      {"9", 9,
       "the lock num is 9\n"
       "the update num is 7\n"
       "\tinstall seq [9] is greater update seq [7]\n",
       "9",
       {}},
  };
  for (const Case& c : cases) {
    // A new tree and database for each case; tables made by one case would otherwise still be
    // there in the next.
    InstallTree tree;
    auto db = std::move(Db::OpenFile(tree.node().paths.Db())).value();
    WriteText(tree.etc() + "/update.sql", kThreeSections);
    WriteText(tree.etc() + "/install.lock", c.lock);
    CaptureLog log;
    Result<int64_t> result = Process(*db, tree.node().paths);
    ASSERT_TRUE(result.ok()) << c.lock;
    EXPECT_EQ(*result, c.result) << c.lock;
    EXPECT_EQ(log.Out(), c.out) << c.lock;
    // Compared byte for byte: the number is written without a line feed, even where the old lock
    // ended with one.
    EXPECT_EQ(ReadText(tree.etc() + "/install.lock"), c.lock_after) << c.lock;
    // t5 is looked for as well, though no case expects it: it belongs to the oldest section, which
    // is not newer than a lock of 5 and is dropped for a lock of 3.
    for (const char* table : {"t5", "t6", "t7"}) {
      int64_t count = 0;
      ASSERT_TRUE(db->QueryRow("SELECT count(*) FROM sqlite_master WHERE name=?", {table})
                      .Scan(count)
                      .ok());
      bool want = std::find(c.tables.begin(), c.tables.end(), table) != c.tables.end();
      EXPECT_EQ(count == 1, want) << c.lock << " " << table;
    }
  }
}

TEST_F(SchemaTest, StatementsAreGluedFromTrimmedLines) {
  // Lines are trimmed and joined with nothing between them, and a statement is complete when a
  // trimmed line ends in a semicolon. "CREATE TABLE" followed by "broken (x);" thus becomes
  // "CREATE TABLEbroken (x);", a syntax error, while the line holding two statements is run as one
  // text.
  WriteEtc("glue.sql",
           "  CREATE TABLE glued\n"
           "  (x INTEGER,\n"
           "\ty TEXT)  ;  \n"
           "CREATE TABLE\n"
           "broken (x);\n"
           "CREATE TABLE one (x); INSERT INTO one VALUES (1);\n"
           "-- a comment; not a statement\n"
           "\n"
           "INSERT INTO glued VALUES (1,'a');\n"
           "CREATE TABLE unfinished (x)\n"
           "**2**\n"
           "CREATE TABLE discarded (x)\n"
           "**1**\n"
           "CREATE TABLE after_stop (x);\n");
  // The stop number 1 ends the run at its marker. Statements above the first marker run under an
  // empty number, and section 2 prints nothing because its only line never reaches a semicolon.
  EXPECT_EQ(RunFile("glue.sql", "1"),
            "*********[]*********\n"
            "\t[CREATE TABLE glued(x INTEGER,y TEXT)  ;] success.\n"
            "\t[CREATE TABLEbroken (x);] exec failed,error=[near \"TABLEbroken\": syntax error].\n"
            "\t[CREATE TABLE one (x); INSERT INTO one VALUES (1);] success.\n"
            "\t[INSERT INTO glued VALUES (1,'a');] success.\n");
  EXPECT_TRUE(HasTable("glued"));
  EXPECT_FALSE(HasTable("unfinished"));
  EXPECT_FALSE(HasTable("after_stop"));
  // The printed line shows the two statements as one entry, so this row is the proof that the
  // second of them ran too.
  int64_t one = 0;
  ASSERT_TRUE(db_->QueryRow("SELECT x FROM one").Scan(one).ok());
  EXPECT_EQ(one, 1);
}

TEST_F(SchemaTest, TextAfterLastLineFeedIsNotRead) {
  // Only lines that end in a line feed count, so a schema file has to finish with one or its last
  // statement is left out without a message.
  WriteEtc("tail.sql", "CREATE TABLE head (x);\nCREATE TABLE tail (x);");
  EXPECT_EQ(RunFile("tail.sql", "0"),
            "*********[0]*********\n"
            "\t[CREATE TABLE head (x);] success.\n");
  EXPECT_FALSE(HasTable("tail"));
}

TEST_F(SchemaTest, UnreadableInstallFileStillWritesLock) {
  // An empty file and a file whose only line lacks a line feed fail alike: neither yields a
  // complete line, so reading ends with EOF.
  const std::string read_failed =
      "\tsqldb read file failed err=[EOF]install failed. rollback. error=[EOF].\n";
  // The system's open error appears twice in the output, once from opening the file and once in
  // the rollback message.
  const std::string missing = "open " + tree_.node().paths.Etc() + "install.sql: No such file or directory";
  struct Case {
    const char* install;  // null: no file
    std::string failure;
  } cases[] = {
      {"", read_failed},
      {"CREATE TABLE a (x);", read_failed},
      {nullptr, "\tsqldb open file failed err=[" + missing + "]install failed. rollback. error=[" +
                    missing + "].\n"},
  };
  for (const Case& c : cases) {
    // Supplies the number 2, which is recorded although install.sql ran nothing. Process reports
    // success in all three cases, so a caller cannot tell a failed install from its result.
    WriteText(tree_.etc() + "/update.sql", "**2**\n");
    if (c.install) {
      WriteEtc("install.sql", c.install);
    } else {
      std::remove((tree_.etc() + "/install.sql").c_str());
    }
    // The round before wrote 2 here; left in place, it would send Process down the update path
    // instead of the install path.
    std::remove(LockPath().c_str());
    Result<int64_t> result = int64_t{0};
    EXPECT_EQ(RunProcess(&result), "install sql begins:.....\n" + c.failure +
                                       "*****install complete. last_seq=[2]*****\n");
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(Lock(), "2");
    EXPECT_FALSE(HasTable("a"));
  }
}

TEST_F(SchemaTest, MissingUpdateFileGivesNumberZero) {
  // A missing update file is not an error: its number counts as 0, which is below the lock's 2, so
  // nothing runs and the lock stays.
  std::remove((tree_.etc() + "/update.sql").c_str());
  WriteText(LockPath(), "2");
  Result<int64_t> result = Status::Error("not run");
  EXPECT_EQ(RunProcess(&result), "the lock num is 2\n\topen file=[" + tree_.node().paths.Etc() +
                                     "update.sql] failed"
                                     "the update num is 0\n"
                                     "\tinstall seq [2] is greater update seq [0]\n");
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(Lock(), "2");
}

TEST_F(SchemaTest, UpdateFileWithoutMarkerFails) {
  // A marker counts only at the start of a line, so the one inside the comment is passed over. No
  // number is found before the end of the file, and unlike a missing file this makes Process fail.
  WriteEtc("update.sql", "-- **9** in a comment\n**9**");  // the marker has no line feed
  WriteText(LockPath(), "2");
  Result<int64_t> result = int64_t{0};
  EXPECT_EQ(RunProcess(&result), "the lock num is 2\n\tread file[" + tree_.node().paths.Etc() +
                                     "update.sql] err [EOF]\n"
                                     "\tget update seq err [EOF]\n");
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(Lock(), "2");
}

TEST_F(SchemaTest, FailedStatementDoesNotStopTheUpdate) {
  // The broken statement comes first, so the table `good` can exist only if the run went on after
  // the error.
  WriteEtc("update.sql", "**3**\nCREATE TABLE bad (;\nCREATE TABLE good (x);\n**2**\n");
  WriteText(LockPath(), "2");
  Result<int64_t> result = int64_t{0};
  std::string out = RunProcess(&result);
  EXPECT_NE(out.find("\t[CREATE TABLE bad (;] exec failed,error=["), std::string::npos) << out;
  EXPECT_NE(out.find("\t[CREATE TABLE good (x);] success.\n"), std::string::npos) << out;
  ASSERT_TRUE(result.ok());
  // The number advances despite the failed statement, so a later start will not run this section
  // again.
  EXPECT_EQ(Lock(), "3");
  EXPECT_TRUE(HasTable("good"));
}

TEST_F(SchemaTest, LostCommitKeepsInstalledNumber) {
  // The section ends the transaction itself, so the update's own commit fails
  // and the table it made is gone: the number must not advance.
  WriteEtc("update.sql", "**3**\nCREATE TABLE t3 (x);\nROLLBACK;\n**2**\n");
  WriteText(LockPath(), "2");
  Result<int64_t> result = int64_t{0};
  std::string out = RunProcess(&result);
  // SQLite refuses a COMMIT when no transaction is open, and that refusal is what Process reports
  // here.
  EXPECT_NE(out.find("cann't commit ["), std::string::npos) << out;
  EXPECT_EQ(out.find("update complete"), std::string::npos) << out;
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(Lock(), "2");
  EXPECT_FALSE(HasTable("t3"));
}

TEST_F(SchemaTest, ClearLockRemovesTheLock) {
  WriteText(LockPath(), "4");
  {
    // The block ends the first capture before the second one starts, so each holds the output of
    // one call.
    CaptureLog log;
    EXPECT_TRUE(ClearLock(tree_.node().paths).ok());
    EXPECT_EQ(log.Out(), "\tfile remove OK!");
  }
  EXPECT_FALSE(FileExists(LockPath()));
  CaptureLog log;
  // The file is already gone, and removing a missing lock is reported as a failure.
  EXPECT_FALSE(ClearLock(tree_.node().paths).ok());
  EXPECT_EQ(log.Out(), "\tfile remove Error!\n");
}

// The schema files shipped in etc/.
class ShippedSchemaTest : public SchemaTest {
 protected:
  // Installs the shipped files before each test. The printed text is searched as well because
  // Process returns success even when single statements failed.
  void SetUp() override {
    Result<int64_t> result = int64_t{0};
    std::string out = RunProcess(&result);
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(out.find("failed"), std::string::npos) << out;
  }

  // Lists the columns as "name TYPE" in the order of the table. A table that does not exist gives
  // an empty list and not an error.
  std::vector<std::string> Columns(const std::string& table) {
    std::vector<std::string> columns;
    Result<Rows> rows = db_->Query("SELECT name,type FROM pragma_table_info(?)", {table});
    EXPECT_TRUE(rows.ok());
    while (rows->Next()) {
      std::string name, type;
      EXPECT_TRUE(rows->Scan(name, type).ok());
      columns.push_back(name + " " + type);
    }
    return columns;
  }

  // The name is pasted into the text because SQL cannot bind a table name as an argument; it must
  // come from the tests themselves.
  int64_t Count(const std::string& table) {
    int64_t count = -1;
    EXPECT_TRUE(db_->QueryRow("SELECT count(*) FROM " + table).Scan(count).ok());
    return count;
  }
};

TEST_F(ShippedSchemaTest, InstallRecordsCurrentNumberAndIsRepeatable) {
  std::string update = ReadText(test::SourceDir() + "/etc/update.sql");
  // Finds the first marker that begins a line. For "\n**12**" found at 0, the number starts at 3
  // and the closing stars are at 5, so the length is 5 - 3 - 0 = 2 and the result is "12".
  size_t marker = update.find("\n**");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(Lock(), update.substr(marker + 3, update.find("**", marker + 3) - marker - 3));
  // A second start finds equal numbers and takes the path that runs nothing.
  EXPECT_EQ(RunProcess(), "the lock num is " + Lock() + "\nthe update num is " + Lock() +
                              "\n\tthe seq is[" + Lock() + "],the update_seq is [" + Lock() +
                              "]\n");
  // Runs install.sql once more over the finished schema. No statement may fail, so each has to
  // tolerate what already exists.
  std::string again = RunFile("install.sql", "0");
  EXPECT_EQ(again.find("failed"), std::string::npos) << again;
}

TEST_F(ShippedSchemaTest, EveryTableHasItsColumns) {
  // The order within each list matters as much as the names: the lists are compared element by
  // element with the table's real column order.
  const std::map<std::string, std::vector<std::string>> tables = {
      {"setting", {"name TEXT", "value TEXT"}},
      {"vhost",
       {"name TEXT", "uid INTEGER", "gid INTEGER", "doc_root TEXT", "access TEXT",
        "fflow INTEGER", "status INTEGER", "speed_limit INTEGER", "max_connect INTEGER",
        "log_file TEXT", "log_rotate_time TEXT", "pgid_four INTEGER", "node_router TEXT",
        "certificate TEXT", "certificate_key TEXT", "cipher TEXT", "protocols TEXT",
        "http2 INTEGER", "early_data INTEGER", "max_worker INTEGER", "max_queue INTEGER"}},
      {"domain",
       {"vhost TEXT", "id INTEGER", "domain TEXT", "value TEXT", "public_setting TEXT",
        "private_setting TEXT"}},
      {"port", {"id INTEGER", "vhost TEXT", "ip TEXT", "port INTEGER"}},
      {"vhost_port",
       {"vhost TEXT", "type INTEGER", "port INTEGER", "id INTEGER", "host TEXT",
        "public_setting TEXT", "private_setting TEXT"}},
      {"vhost_config", {"vhost TEXT", "id INTEGER", "name TEXT", "value TEXT"}},
      {"vhost_info",
       {"vhost TEXT", "name TEXT", "type INTEGER", "value TEXT", "id INTEGER"}},
      {"product_node", {"id INTEGER", "pgid INTEGER", "monitor_ip TEXT", "master_id INTEGER"}},
      {"router_config",
       {"id INTEGER", "indexd INTEGER", "dst_ip TEXT", "gateway TEXT", "hash INTEGER"}},
      {"preload_url_task",
       {"id INTEGER", "success_num INTEGER", "fail_num INTEGER", "start_time DATETIME",
        "end_time DATETIME", "status INTEGER", "success_indexs TEXT"}},
      {"black_list", {"ip TEXT", "flags INTEGER"}},
  };
  for (const auto& [table, columns] : tables) EXPECT_EQ(Columns(table), columns) << table;
}

TEST_F(ShippedSchemaTest, ReplaceKeepsOneRowPerIdentity) {
  // Each pair writes the same identity twice with a different payload.
  struct Case {
    const char* table;
    const char* first;
    const char* second;
  } cases[] = {
      {"setting", "replace into setting (name,value) values('k','1')",
       "replace into setting (name,value) values('k','2')"},
      {"vhost", "replace into vhost (name,status) values('s',1)",
       "replace into vhost (name,status) values('s',2)"},
      {"domain", "replace into domain(vhost,id,domain,value) values('s',1,'a.com','x')",
       "replace into domain(vhost,id,domain,value) values('s',1,'b.com','y')"},
      {"port", "replace into port(id,vhost,ip,port) values(1,'s','',80)",
       "replace into port(id,vhost,ip,port) values(1,'s','',81)"},
      {"vhost_port", "replace into vhost_port(vhost,id,port) values('s',1,80)",
       "replace into vhost_port(vhost,id,port) values('s',1,81)"},
      {"vhost_config", "replace into vhost_config (vhost,id,name,value) values('s',1,'n','a')",
       "replace into vhost_config (vhost,id,name,value) values('s',1,'n','b')"},
      {"product_node",
       "replace into product_node(id,pgid,monitor_ip,master_id) values(1,2,'*',3)",
       "replace into product_node(id,pgid,monitor_ip,master_id) values(1,2,'1.2.3.4',4)"},
      {"router_config",
       "replace into router_config(id,indexd,dst_ip,gateway,hash) values(0,1,'a','[]',0)",
       "replace into router_config(id,indexd,dst_ip,gateway,hash) values(0,1,'b','[]',1)"},
      {"preload_url_task",
       "insert or replace into preload_url_task(id,start_time) values(5,datetime('now'))",
       "insert or replace into preload_url_task(id,start_time) values(5,datetime('now'))"},
  };
  // REPLACE removes an old row only when a unique key conflicts. Without a key on the identity
  // columns the second write would add a row and the count would be 2.
  for (const Case& c : cases) {
    ASSERT_TRUE(db_->Exec(c.first).ok()) << c.first;
    ASSERT_TRUE(db_->Exec(c.second).ok()) << c.second;
    EXPECT_EQ(Count(c.table), 1) << c.table;
  }
  // The same identities reject a plain insert; other values add rows.
  EXPECT_FALSE(db_->Exec("insert into domain(vhost,id,domain,value) values('s',1,'c','z')").ok());
  // The key of domain is vhost and id together, not the domain name: 'a.com' may appear under
  // (s,2) and (t,1), which with (s,1) makes 3 rows. In vhost_config the name belongs to the key
  // too, so 'm' is stored beside 'n' under the same vhost and id.
  ASSERT_TRUE(db_->Exec("insert into domain(vhost,id,domain,value) values('s',2,'a.com','z')").ok());
  ASSERT_TRUE(db_->Exec("insert into domain(vhost,id,domain,value) values('t',1,'a.com','z')").ok());
  ASSERT_TRUE(db_->Exec("replace into vhost_config (vhost,id,name,value) values('s',1,'m','a')").ok());
  EXPECT_EQ(Count("domain"), 3);
  EXPECT_EQ(Count("vhost_config"), 2);
}

TEST_F(ShippedSchemaTest, NewRowsReadBackWithoutNulls) {
  // Rows made with only some columns must still scan into plain values.
  ASSERT_TRUE(db_->Exec("insert into preload_url_task(id,start_time) values(9,datetime('now'))").ok());
  // The starting values differ from the expected ones, so a column that Scan left untouched would
  // show.
  int64_t success = -1, fail = -1, status = -1;
  std::string start, indexes = "x";
  // end_time is the one column read here that may be NULL, so it needs an optional; scanning NULL
  // into a plain value is an error.
  std::optional<std::string> end = "x";
  ASSERT_TRUE(db_->QueryRow("select success_num,fail_num,start_time,end_time,status,"
                            "success_indexs from preload_url_task where id=?",
                            {9})
                  .Scan(success, fail, start, end, status, indexes)
                  .ok());
  EXPECT_EQ(success, 0);
  EXPECT_EQ(fail, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(indexes, "");
  EXPECT_FALSE(end.has_value());
  // datetime('now') gives text such as "2000-01-01 00:00:00", which is 19 characters long.
  EXPECT_EQ(start.size(), 19u) << start;
}

TEST_F(ShippedSchemaTest, LookupsUseAnIndex) {
  // A new lookup belongs in this list. The one with "order by id" asks more of its index than the
  // others: it must find the rows and also deliver them in id order.
  const char* queries[] = {
      "select value from vhost_info where vhost=? and type=?",
      "select value from vhost_info where vhost=? and name=? and type=?",
      "SELECT value,id FROM vhost_config WHERE vhost=? and name=? order by id asc",
      "select name from vhost where pgid_four=?",
      "select doc_root from vhost where name=?",
      "SELECT domain,value FROM domain WHERE vhost=?",
      "SELECT id,port,ip FROM port WHERE vhost=?",
      "select port from vhost_port where vhost=?",
      "SELECT id,monitor_ip FROM product_node where master_id=? and pgid=?",
      "select dst_ip from router_config where id=?",
      "SELECT value FROM setting WHERE name=?",
  };
  for (const char* query : queries) {
    std::string plan;
    // The same three values go to every query. Most have fewer placeholders, so the test relies on
    // Query accepting surplus arguments.
    Result<Rows> rows = db_->Query(std::string("EXPLAIN QUERY PLAN ") + query, {1, 2, 3});
    ASSERT_TRUE(rows.ok()) << query << ": " << rows.status().message();
    while (rows->Next()) {
      // The plan has four columns, and only the last, the readable text, is kept.
      int64_t id = 0, parent = 0, unused = 0;
      std::string detail;
      ASSERT_TRUE(rows->Scan(id, parent, unused, detail).ok());
      plan += detail + ";";
    }
    // SQLite writes SEARCH for a step that goes through a key and SCAN for one that walks the
    // whole table or index.
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << query << ": " << plan;
    // A temporary B-tree would mean that the rows are sorted after the lookup instead of being
    // read in order.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << query << ": " << plan;
  }
}

}  // namespace
}  // namespace qv
